/*
 * Runs a rule engine for each validation step and hands back what it returns, timing the run when
 * a histogram is set. The CEL handlers call their engine directly, while the AI handlers await
 * theirs and may suspend. An EngineTimer local to each coroutine reports on destruction.
 */
#include "gateway/validation/adapters.h"

#include <chrono>

namespace tarnwell::gateway {

namespace {

// Records the time from its construction to its end, when given a histogram.
class EngineTimer {
 public:
  // Without a histogram the clock is not read, and the zero time point is never used.
  explicit EngineTimer(telemetry::Histogram* took)
      : took_(took), started_(took ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ~EngineTimer() {
    // The value is in seconds: a run of 250 ms is recorded as 0.25.
    if (took_) took_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  }
  EngineTimer(const EngineTimer&) = delete;
  EngineTimer& operator=(const EngineTimer&) = delete;

 private:
  telemetry::Histogram* took_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

// The CEL engines judge in-process in microseconds, so they run inline on the
// calling thread.
mcp::Task<Result<ValidationResults>> ToolCELValidationHandler::HandleToolCall(
    Context ctx, const mcp::CallToolRequest& request) const {
  EngineTimer timer(took_);
  co_return engine_->EvaluateToolCall(ctx, request);
}

mcp::Task<Result<ValidationResults>> ToolAIValidationHandler::HandleToolCall(
    Context ctx, const mcp::CallToolRequest& request) const {
  // The timer lives in the coroutine frame, so time spent suspended in the await below counts too.
  EngineTimer timer(took_);
  Result<ValidationResults> r = co_await engine_->EvaluateToolCall(ctx, request);
  co_return r;
}

mcp::Task<Result<ResponseValidationResults>> ResponseCELValidationHandler::HandleResponse(
    Context ctx, const mcp::CallToolRequest& request, mcp::CallToolResult& result) const {
  EngineTimer timer(took_);
  co_return engine_->EvaluateResponse(ctx, request, result);
}

// Both request and result are held by reference across the await, so the caller must keep them
// alive until the task finishes.
mcp::Task<Result<ResponseValidationResults>> ResponseAIValidationHandler::HandleResponse(
    Context ctx, const mcp::CallToolRequest& request, mcp::CallToolResult& result) const {
  EngineTimer timer(took_);
  Result<ResponseValidationResults> r = co_await engine_->EvaluateResponse(ctx, request, result);
  co_return r;
}

}  // namespace tarnwell::gateway
