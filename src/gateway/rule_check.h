// RuleCheck: the rules of a configuration run against test cases, without a
// gateway (`tarnwell check`).
//
// Load builds and loads the rule engines that the configuration enables, and
// the listing and screening rules, as Gateway::New does and with its errors,
// but creates no audit log, pin directory, downstream server or listener.
//
// Run sends one case through the request chain (CEL, then AI rules) and, when
// the case gives a result and the call is allowed, through the response chain
// (CEL, then AI response rules), both the gateway's own chain classes. AI
// rules never reach a model: each takes the answer the case gives for it by
// name, and one without an answer is skipped with a note. Shadow rules run
// and are reported but, as in the gateway, never deny or redact.
//
// Thread-safety: Run may be called from one thread at a time; it runs each
// case on an io_context of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "config/rule_cases.h"
#include "gateway/validation/results.h"
#include "log/session_logger.h"

namespace tarnwell::gateway {

class CELPolicyEngine;
class CELResponsePolicyEngine;

// What one case came to, and how that compares with what it expects.
struct CaseOutcome {
  std::string name;
  int line = 0;
  std::string verdict;  // "allow" or "deny"
  // Where a denial happened: "request" or "response"; empty when allowed.
  std::string stage;
  // The text the agent receives in place of the result when denied.
  std::string message;
  std::vector<std::string> denied_by;  // the denying rules, in verdict order
  // The result's first text as the agent receives it (allowed, with a result).
  std::optional<std::string> text;
  std::vector<ShadowVerdict> shadow;
  std::vector<std::string> notes;  // rules skipped or not run, handler errors

  struct Difference {
    std::string field;  // "verdict", "denied_by", "redacted_text"
    std::string expected;
    std::string actual;
  };
  std::vector<Difference> differences;  // empty: the case passed

  bool Passed() const { return differences.empty(); }
};

class RuleCheck {
 public:
  // Counts of the loaded rules, for the summary of a check without cases.
  struct Counts {
    size_t cel_request = 0;
    size_t ai_request = 0;
    size_t cel_response = 0;
    size_t ai_response = 0;
    size_t listing = 0;
    size_t screening = 0;
    size_t shadow = 0;  // of the four kinds above
  };

  // `logger` receives what the engines log (a quiet one suits a report on
  // standard output).
  static Result<std::unique_ptr<RuleCheck>> Load(const Context& ctx, const config::Config& config,
                                                 log::SessionLogger logger);
  ~RuleCheck();

  const Counts& counts() const { return counts_; }

  // The outcome of one case. Errors are a case that cannot be run as
  // written (an answer for an AI rule that is not loaded, a caller without
  // inbound_auth, a result that is not a result record).
  Result<CaseOutcome> Run(const config::RuleCase& c) const;

 private:
  RuleCheck() = default;

  log::SessionLogger logger_;
  bool inbound_auth_ = false;
  // The AI rules as loaded; each case answers them (nullopt: not enabled).
  std::optional<std::vector<config::AIPolicy>> ai_request_;
  std::optional<std::vector<config::AIResponsePolicy>> ai_response_;
  Counts counts_;
  std::shared_ptr<CELPolicyEngine> cel_request_;
  std::shared_ptr<CELResponsePolicyEngine> cel_response_;
};

}  // namespace tarnwell::gateway
