// The pieces of the tool call pipeline that are pure functions of a verdict:
// the decision by deny count, the denial the agent receives, and the
// validation summaries added to a result's `_meta`. The pipeline itself is
// Gateway::HandleToolCall (tool_pipeline.cc).
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/validation/results.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

// What a call denied by the request rules returns inside the gateway; its
// text is `message`. `data` holds denied_policies (the denying rules' names,
// null when none), denied_count and tool_name (the name as the agent called
// it, with its prefix).
struct PolicyDeniedError {
  std::string message;
  mcp::Json data;

  const std::string& Error() const { return message; }
  // An Error whose text is `message` and that carries this record.
  tarnwell::Error ToError() const;
};

// The JSON-RPC code a denial carries in the result's `_meta.error_code`.
inline constexpr int kPolicyDeniedCode = -32600;

// Status words of the audit record.
namespace audit_status {
inline constexpr char kValidationError[] = "validation_error";
inline constexpr char kDenied[] = "denied";
inline constexpr char kInvalidToolName[] = "invalid_tool_name";
inline constexpr char kUnknownTool[] = "unknown_tool";
inline constexpr char kAuditUnavailable[] = "audit_unavailable";
inline constexpr char kClientNotFound[] = "client_not_found";
inline constexpr char kExecutionError[] = "execution_error";
// The call's own context ended while it waited for its server: the agent
// cancelled it, its connection or session ended, or the gateway stopped.
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kResponseDenied[] = "response_denied";
// Refused by tool pinning: the tool changed since it was approved (mode deny),
// or its server's pin file cannot be read.
inline constexpr char kPinDenied[] = "pin_denied";
inline constexpr char kSuccess[] = "success";
inline constexpr char kPanic[] = "panic";
}  // namespace audit_status

// Replaces the verdict's allowed and message from its deny count: 0 or less
// "All policies passed, tarngo.", 1 "Tarnwell, a policy failed.", more
// "Tarnwell, %d policies failed.".
void decideByDenyCount(ValidationResults& verdict);

// The denial message and data for a denied verdict (entries of type "audit"
// and approving entries are left out; each denying rule keeps its message).
PolicyDeniedError buildPolicyDeniedError(const ValidationResults& verdict, const std::string& tool_name);

// The tool result the agent receives for a denial: one text item with the
// message, isError true, `_meta` {error_code: -32600, error_data: data}.
mcp::CallToolResult policyDeniedResult(const PolicyDeniedError& denied);

// {rule name: "passed" | "failed"} over the non-audit entries, in order (a
// later entry of the same name wins).
mcp::Json validationSummary(const std::vector<ValidationResult>& entries);
mcp::Json validationSummary(const std::vector<ResponseValidationResult>& entries);

// Adds the shadow verdicts to a summary: "shadow_passed" (allow),
// "shadow_failed" (deny), "shadow_redacted" or "shadow_error". A name the
// summary already holds keeps its value: what was enforced comes first.
void addShadowSummary(mcp::Json& summary, const std::vector<ShadowVerdict>& shadow);

}  // namespace tarnwell::gateway
