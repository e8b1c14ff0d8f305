/*
 * Writes one info record for a tool call or its result, then returns a fixed approving verdict.
 * Each coroutine handler only wraps its Audit method, which does the work without suspending. The
 * record is built only when the info level is enabled, but the verdict is built either way, so log
 * settings cannot change the outcome of a call.
 */
#include "gateway/validation/audit_handlers.h"

#include "gateway/validation/caller.h"

#include "log/field.h"
#include "log/level.h"

namespace tarnwell::gateway {

ValidationResults ToolLoggingHandler::Audit(const Context& ctx, const mcp::CallToolRequest& request) const {
  // The record refers to the arguments instead of copying them; the fields
  // are not built at all when the audit log would drop the line.
  if (audit_logger_.Logger().Enabled(log::Level::kInfo)) {
    std::vector<log::Field> fields{log::Str("method", request.Method()), log::Str("tool_name", request.Name()),
                                   log::JsonRef("arguments", request.Arguments())};
    // When the context has no caller, the field is left out rather than written as null.
    if (const auth::Identity* caller = CallerOf(ctx)) fields.push_back(log::Json("caller", CallerAuditJson(*caller)));
    if (!rule_set_version_.empty()) fields.push_back(log::Str("rule_set_version", rule_set_version_));
    audit_logger_.Info(ctx, "Tool call audit log", std::move(fields));
  }
  // Outside the level check, since the chain needs this verdict even when nothing was logged.
  ValidationResults out;
  out.results.push_back(ValidationResult{"Audit Logging", kPolicyTypeAudit, true, "Tool call logged for audit", ""});
  out.allowed = true;
  return out;
}

mcp::Task<Result<ValidationResults>> ToolLoggingHandler::HandleToolCall(Context ctx,
                                                                        const mcp::CallToolRequest& request) const {
  co_return Audit(ctx, request);
}

ResponseValidationResults ResponseLoggingHandler::Audit(const Context& ctx, const mcp::CallToolRequest& request,
                                                        const mcp::CallToolResult& result) const {
  if (audit_logger_.Logger().Enabled(log::Level::kInfo)) {
    // Stays 0 when the result is not an object, or its content is absent or not an array; a
    // content array of three items gives 3.
    int64_t items = 0;
    const mcp::Json& json = result.ToJson();
    if (json.is_object()) {
      auto content = json.find("content");
      if (content != json.end() && content->is_array()) items = static_cast<int64_t>(content->size());
    }
    std::vector<log::Field> fields{log::Str("tool_name", request.Name()), log::Bool("is_error", result.IsError()),
                                   log::Int("content_items", items)};
    if (const auth::Identity* caller = CallerOf(ctx)) fields.push_back(log::Json("caller", CallerAuditJson(*caller)));
    if (!rule_set_version_.empty()) fields.push_back(log::Str("rule_set_version", rule_set_version_));
    audit_logger_.Info(ctx, "Response audit log", std::move(fields));
  }
  ResponseValidationResults out;
  out.results.push_back(
      ResponseValidationResult{"Response Audit Logging", kPolicyTypeAudit, true, "Response logged for audit", "", ""});
  out.allowed = true;
  // Adding an entry does not update the count, so it is set by hand to match the single approving
  // entry above.
  out.allow_count = 1;
  return out;
}

// The interface passes the result as mutable, but Audit takes it as const, so this handler leaves
// it as it was.
mcp::Task<Result<ResponseValidationResults>> ResponseLoggingHandler::HandleResponse(
    Context ctx, const mcp::CallToolRequest& request, mcp::CallToolResult& result) const {
  co_return Audit(ctx, request, result);
}

}  // namespace tarnwell::gateway
