// The audit handlers: first in each chain, they write the call or its result
// to the audit log and always approve.
//
// ToolLoggingHandler logs "Tool call audit log" (method, tool_name,
// arguments) and returns one "audit" entry with both counts 0.
// ResponseLoggingHandler logs "Response audit log" (tool_name, is_error,
// content_items) and returns one "audit" entry with an allow count of 1.
// Neither ever fails. Given a rule-set version, each record also names it
// (`rule_set_version`), so that a record can be matched with the rules that
// judged the call; without one the records are as they always were.
//
// Thread-safety: stateless apart from the shared logger; safe from many calls.
#pragma once

#include <string>

#include "gateway/validation/handlers.h"
#include "log/session_logger.h"

namespace tarnwell::gateway {

class ToolLoggingHandler final : public ToolValidationHandler {
 public:
  explicit ToolLoggingHandler(log::SessionLogger audit_logger, std::string rule_set_version = {})
      : audit_logger_(std::move(audit_logger)), rule_set_version_(std::move(rule_set_version)) {}

  mcp::Task<Result<ValidationResults>> HandleToolCall(Context ctx,
                                                      const mcp::CallToolRequest& request) const override;

  // The work of HandleToolCall without the coroutine, for callers that are
  // not coroutines (and the benchmarks).
  ValidationResults Audit(const Context& ctx, const mcp::CallToolRequest& request) const;

 private:
  log::SessionLogger audit_logger_;
  std::string rule_set_version_;
};

class ResponseLoggingHandler final : public ResponseValidationHandler {
 public:
  explicit ResponseLoggingHandler(log::SessionLogger audit_logger, std::string rule_set_version = {})
      : audit_logger_(std::move(audit_logger)), rule_set_version_(std::move(rule_set_version)) {}

  mcp::Task<Result<ResponseValidationResults>> HandleResponse(Context ctx, const mcp::CallToolRequest& request,
                                                              mcp::CallToolResult& result) const override;

  ResponseValidationResults Audit(const Context& ctx, const mcp::CallToolRequest& request,
                                  const mcp::CallToolResult& result) const;

 private:
  log::SessionLogger audit_logger_;
  std::string rule_set_version_;
};

}  // namespace tarnwell::gateway
