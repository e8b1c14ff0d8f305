// One loaded rule set: the engines of the enabled rule sections and the two
// validation chains over them, with a short digest naming the rules.
//
// A rule set is built whole and never changed afterwards: a tool call takes
// the set in force when it starts (one shared pointer) and runs its request
// and response rules on that set to the end, whatever a reload publishes
// meanwhile. Engines and chains are shared, never copied.
//
// Thread-safety: a built set is immutable; share it freely.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/validation/chains.h"
#include "log/session_logger.h"

namespace tarnwell::gateway {

class CELPolicyEngine;
class CELResponsePolicyEngine;
class AIPolicyEngine;
class AIResponsePolicyEngine;
class GatewayMetrics;

struct RuleSet {
  // RuleSetVersion of the configuration the engines were built from.
  std::string version;
  // Null for a section that is disabled.
  std::shared_ptr<CELPolicyEngine> policy_engine;
  std::shared_ptr<AIPolicyEngine> ai_policy_engine;
  std::shared_ptr<CELResponsePolicyEngine> response_policy_engine;
  std::shared_ptr<AIResponsePolicyEngine> ai_response_policy_engine;
  // Null until WithChains.
  std::shared_ptr<const ToolValidationChain> request_chain;
  std::shared_ptr<const ResponseValidationChain> response_chain;
};

// Where building the engines failed, for pointing the operator at it.
struct RuleBuildFailure {
  std::string section;   // "policy_validation", ...; empty when no section is at fault
  long rule_index = -1;  // 0-based position of the rule refused; -1 when no single rule is
};

// Builds the engines of the enabled sections of `config` (CEL request, AI
// request, CEL response, AI response, in that order) and names the set; the
// chains are left null. Errors: "failed to create CEL policy engine: %w",
// "failed to load CEL policies: %w", "failed to init AI policy engine: %w",
// "failed to load AI policies: %w", and the same four for the response
// engines; `where` (if given) then says which section and rule.
// With `telemetry`, the AI engines report their exchanges to it.
Result<RuleSet> BuildRuleEngines(const Context& ctx, const config::Config& config, const log::SessionLogger& logger,
                                 RuleBuildFailure* where = nullptr, GatewayMetrics* telemetry = nullptr);

// `engines` with both chains built over its engines, each opening with its
// audit handler (which names the set's version in its records when
// `name_version`); with `telemetry`, each rule handler times its evaluation there. With `log_steps` each handler added is logged, as at start.
std::shared_ptr<const RuleSet> WithChains(const RuleSet& engines, const log::SessionLogger& audit_logger,
                                          const log::SessionLogger& logger, bool log_steps, bool name_version,
                                          GatewayMetrics* telemetry = nullptr);

// The first 12 hex digits of the SHA-256 of the effective rules: each
// section's enabled flag and, when enabled, its rules field by field (and for
// the AI sections the model endpoint and name, never the key). A comment or a
// blank line in a rule file does not change it; any change to a rule does.
std::string RuleSetVersion(const config::Config& config);

}  // namespace tarnwell::gateway
