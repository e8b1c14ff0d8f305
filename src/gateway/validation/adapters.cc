#include "gateway/validation/adapters.h"

namespace tarnwell::gateway {

// The CEL engines judge in-process in microseconds, so they run inline on the
// calling thread.
mcp::Task<Result<ValidationResults>> ToolCELValidationHandler::HandleToolCall(
    Context ctx, const mcp::CallToolRequest& request) const {
  co_return engine_->EvaluateToolCall(ctx, request);
}

mcp::Task<Result<ValidationResults>> ToolAIValidationHandler::HandleToolCall(
    Context ctx, const mcp::CallToolRequest& request) const {
  Result<ValidationResults> r = co_await engine_->EvaluateToolCall(ctx, request);
  co_return r;
}

mcp::Task<Result<ResponseValidationResults>> ResponseCELValidationHandler::HandleResponse(
    Context ctx, const mcp::CallToolRequest& request, mcp::CallToolResult& result) const {
  co_return engine_->EvaluateResponse(ctx, request, result);
}

mcp::Task<Result<ResponseValidationResults>> ResponseAIValidationHandler::HandleResponse(
    Context ctx, const mcp::CallToolRequest& request, mcp::CallToolResult& result) const {
  Result<ResponseValidationResults> r = co_await engine_->EvaluateResponse(ctx, request, result);
  co_return r;
}

}  // namespace tarnwell::gateway
