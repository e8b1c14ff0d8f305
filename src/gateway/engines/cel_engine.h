// CELPolicyEngine: judges tool calls against CEL request rules.
//
// Each rule is a CEL expression over `request` ({method, params: {name,
// arguments, meta}}; `meta` is always an empty map) and an action, "allow" or
// "deny". Every rule is evaluated for every call; a true expression records
// the rule's action. Without any match the verdict carries the entry
// "CEL Policy Engine" / "No policies matched". The environment also declares
// `auth` and `response` and the functions has(map, key) and get(map, key,
// default). `response` is never bound, nor is `auth` unless the call's
// context carries a caller (inbound authentication configured; see
// CallerCelValue): a rule reading an unbound one fails when evaluated.
//
// Rules are compiled and planned once, when loaded. The loaded rule set is one
// immutable value behind a shared pointer; an evaluation takes it once at its
// start, so loading more rules later never disturbs calls in flight and the
// evaluation path takes no lock. The `request` value is built once per call
// and shared by all rules.
//
// Any failure while evaluating (a rule that errs, or yields no boolean) ends
// the evaluation with the error and no verdict: the caller refuses the call.
// Shadow rules (mode: shadow) are evaluated like the others, but a match only
// adds a ShadowVerdict, and a failure adds one with verdict "error" and the
// evaluation goes on.
//
// Thread-safety: EvaluateToolCall may run from many threads at once, also
// while LoadPolicies runs; LoadPolicies calls are serialised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/authenticator.h"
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

namespace tarnwell::gateway {

class CELPolicyEngine final : public CELToolCallEngine {
 public:
  // Compiles, checks and appends the rules in order. The first rule that
  // does not compile ("failed to compile policy %s: %w") or whose action is
  // not exactly "allow" or "deny" ("invalid action %s for policy %s") stops
  // loading; the rules before it stay loaded.
  Result<void> LoadPolicies(const std::vector<config::CELPolicy>& policies);

  // The verdict on the call, or the first evaluation error.
  Result<ValidationResults> EvaluateToolCall(const Context& ctx,
                                             const mcp::CallToolRequest& request) const override;

  // The number of loaded rules.
  size_t PolicyCount() const;

  // The `request` value the rules see for this call.
  static cel::Value BuildRequestValue(const mcp::CallToolRequest& request);

  struct Rule {
    config::CELPolicy policy;
    // Planned once at load. Planning can fail where compiling did not (a
    // constant pattern that is no regular expression); that error is kept
    // and reported when a call reaches the rule.
    Result<cel::Program> program;
  };
  using RuleSet = std::vector<Rule>;

 private:
  friend Result<std::shared_ptr<CELPolicyEngine>> NewCELPolicyEngine(const Context& ctx,
                                                                     log::SessionLogger logger);
  CELPolicyEngine(log::SessionLogger logger, std::shared_ptr<const cel::Env> env);

  std::shared_ptr<const RuleSet> Snapshot() const;

  log::SessionLogger logger_;
  std::shared_ptr<const cel::Env> env_;
  std::mutex load_mu_;  // serialises loaders
  std::atomic<std::shared_ptr<const RuleSet>> rules_;
};

// Builds the environment; the engine starts with no rules. Fails with
// "failed to create CEL environment: %w".
Result<std::shared_ptr<CELPolicyEngine>> NewCELPolicyEngine(const Context& ctx, log::SessionLogger logger);

// A JSON value as the rules see it: objects become maps with string keys,
// arrays lists, numbers doubles except integers that a double cannot hold
// exactly, which become ints or uints (cel::FromJsonInteger says why).
cel::Value JsonToCelValue(const mcp::Json& json);

// Declares has(map, key) and get(map, key, default), as request rules have
// them, in another environment (listing rules).
Result<void> AddMapFunctions(cel::Env& env);

// The `auth` value rules see for a caller: {method, subject, name, scopes
// (list), claims (the token's claims; empty for other methods), attributes}.
cel::Value CallerCelValue(const auth::Identity& caller);

}  // namespace tarnwell::gateway
