// CELResponsePolicyEngine: judges tool results against CEL response rules.
//
// Each rule is a CEL expression over `request` ({method, params: {name,
// arguments}}) and `response` (extractResponseData below) with an action:
// "allow" (an approving entry), "deny" (a denying entry; the verdict is
// denied) or "redact" (the first text item of the result, as it arrived,
// rewritten with the rule's pattern and replacement template). Each redacting
// rule works on the original text; the verdict carries the last one's output.
// The engine never changes the result: the response chain writes the
// redaction in. Shadow rules (mode: shadow) add only ShadowVerdicts: a
// matching allow or deny rule its action, a matching redact rule "redact"
// with the first text as it alone would have left the arrived result (only
// when that differs), a rule that errs "error" (the evaluation goes on).
//
// Expressions and redaction patterns are compiled once, when loaded; a pattern
// that does not compile is kept as such and logged ("Failed to compile
// redaction pattern") each time a rule uses it, leaving the text unchanged.
// The loaded rule set is one immutable value behind a shared pointer taken
// once per evaluation (no lock on the evaluation path).
//
// Thread-safety: EvaluateResponse may run from many threads at once, also
// while LoadPolicies runs; LoadPolicies calls are serialised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cel/env.h"
#include "cel/program.h"
#include "cel/value.h"
#include "config/config.h"
#include "gateway/validation/engines.h"
#include "gateway/validation/results.h"
#include "log/session_logger.h"
#include "mcp/types.h"

namespace re2 {
class RE2;
}

namespace tarnwell::gateway {

class CELResponsePolicyEngine final : public CELResponseEngine {
 public:
  // Compiles and appends the rules in order. Stops at the first rule that does
  // not compile ("failed to compile response policy %s: %w") or whose action
  // is not exactly "allow", "deny" or "redact" ("invalid action %s for
  // response policy %s"); the rules before it stay loaded. Redaction patterns
  // are compiled here too, but a bad one does not fail loading.
  Result<void> LoadPolicies(const std::vector<config::CELResponsePolicy>& policies);

  // The verdict on the result, or the first evaluation error.
  Result<ResponseValidationResults> EvaluateResponse(const Context& ctx, const mcp::CallToolRequest& request,
                                                     const mcp::CallToolResult& result) const override;

  size_t PolicyCount() const;

  // The `request` value the rules see for this call.
  static cel::Value BuildRequestValue(const mcp::CallToolRequest& request);

  struct Rule;
  using RuleSet = std::vector<Rule>;

 private:
  friend Result<std::shared_ptr<CELResponsePolicyEngine>> NewCELResponsePolicyEngine(const Context& ctx,
                                                                                     log::SessionLogger logger,
                                                                                     bool declare_auth);
  CELResponsePolicyEngine(log::SessionLogger logger, std::shared_ptr<const cel::Env> env);

  std::shared_ptr<const RuleSet> Snapshot() const;

  log::SessionLogger logger_;
  std::shared_ptr<const cel::Env> env_;
  std::mutex load_mu_;
  std::atomic<std::shared_ptr<const RuleSet>> rules_;
};

// Builds the two-variable environment (`request`, `response`), with `auth`
// as a third when `declare_auth` (inbound authentication configured: the
// caller is bound as for request rules); the engine starts with no rules.
// Fails with "failed to create CEL environment: %w".
Result<std::shared_ptr<CELResponsePolicyEngine>> NewCELResponsePolicyEngine(const Context& ctx,
                                                                           log::SessionLogger logger,
                                                                           bool declare_auth = false);

// The `response` value: {isError, content? (text, image and embedded-resource
// items only, in order; present whenever the result has any content item),
// meta? (the result's _meta without progressToken, when it has _meta)}.
// An embedded resource's contents appear as a map of their JSON fields.
cel::Value extractResponseData(const mcp::CallToolResult& result);

// Replaces every non-overlapping match of `pattern` in `content` by the
// expanded `replacement` ("[REDACTED]" when it is empty). The template takes
// $1 / ${1} and $name / ${name} (a missing group inserts nothing) and $$ for
// a dollar sign. An empty pattern gives "[REDACTED]" for the whole text. A
// pattern that does not compile is logged at error ("Failed to compile
// redaction pattern") and leaves the text unchanged. Compiles the pattern on
// each call; the engine itself uses the precompiled form below.
std::string applyRedaction(const Context& ctx, const log::SessionLogger& logger, std::string_view content,
                           std::string_view pattern, std::string_view replacement);

// The same with a compiled pattern.
std::string ApplyCompiledRedaction(std::string_view content, const re2::RE2& pattern,
                                   std::string_view replacement);

}  // namespace tarnwell::gateway
