// Adapters that put a rule engine into a validation chain. Each passes the
// call through unchanged and returns the engine's verdict and error unchanged.
//
// Each keeps the application logger it was given (for symmetry with the other
// handlers; it logs nothing itself) and shares its engine with the gateway.
// Given a histogram (metrics on), each records how long its engine took.
//
// Thread-safety: as safe as the engine, which must allow concurrent calls.
#pragma once

#include <memory>

#include "gateway/validation/engines.h"
#include "gateway/validation/handlers.h"
#include "log/session_logger.h"
#include "telemetry/registry.h"

namespace tarnwell::gateway {

class ToolCELValidationHandler final : public ToolValidationHandler {
 public:
  ToolCELValidationHandler(log::SessionLogger logger, std::shared_ptr<const CELToolCallEngine> engine,
      telemetry::Histogram* took = nullptr)
      : logger_(std::move(logger)), engine_(std::move(engine)), took_(took) {}
  mcp::Task<Result<ValidationResults>> HandleToolCall(Context ctx,
                                                      const mcp::CallToolRequest& request) const override;

 private:
  log::SessionLogger logger_;
  std::shared_ptr<const CELToolCallEngine> engine_;
  telemetry::Histogram* took_;
};

class ToolAIValidationHandler final : public ToolValidationHandler {
 public:
  ToolAIValidationHandler(log::SessionLogger logger, std::shared_ptr<const AIToolCallEngine> engine,
      telemetry::Histogram* took = nullptr)
      : logger_(std::move(logger)), engine_(std::move(engine)), took_(took) {}
  mcp::Task<Result<ValidationResults>> HandleToolCall(Context ctx,
                                                      const mcp::CallToolRequest& request) const override;

 private:
  log::SessionLogger logger_;
  std::shared_ptr<const AIToolCallEngine> engine_;
  telemetry::Histogram* took_;
};

class ResponseCELValidationHandler final : public ResponseValidationHandler {
 public:
  ResponseCELValidationHandler(log::SessionLogger logger, std::shared_ptr<const CELResponseEngine> engine,
      telemetry::Histogram* took = nullptr)
      : logger_(std::move(logger)), engine_(std::move(engine)), took_(took) {}
  mcp::Task<Result<ResponseValidationResults>> HandleResponse(Context ctx, const mcp::CallToolRequest& request,
                                                              mcp::CallToolResult& result) const override;

 private:
  log::SessionLogger logger_;
  std::shared_ptr<const CELResponseEngine> engine_;
  telemetry::Histogram* took_;
};

class ResponseAIValidationHandler final : public ResponseValidationHandler {
 public:
  ResponseAIValidationHandler(log::SessionLogger logger, std::shared_ptr<const AIResponseEngine> engine,
      telemetry::Histogram* took = nullptr)
      : logger_(std::move(logger)), engine_(std::move(engine)), took_(took) {}
  mcp::Task<Result<ResponseValidationResults>> HandleResponse(Context ctx, const mcp::CallToolRequest& request,
                                                              mcp::CallToolResult& result) const override;

 private:
  log::SessionLogger logger_;
  std::shared_ptr<const AIResponseEngine> engine_;
  telemetry::Histogram* took_;
};

}  // namespace tarnwell::gateway
