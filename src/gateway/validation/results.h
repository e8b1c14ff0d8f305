// Verdict records: what every validation handler and rule engine returns, and
// what the chains combine.
//
// ValidationResult / ValidationResults judge a tool call request;
// ResponseValidationResult / ResponseValidationResults judge its result. The
// records are written to the audit log as JSON with a fixed key order:
//
//   ValidationResult          policy_name, policy_type, allowed, message?, error?
//   ResponseValidationResult  ... the same, then redacted_content?
//   ValidationResults         results, allowed, message?, error?, allow_count, deny_count
//   ResponseValidationResults ... the same, then redact_count, redacted_content?
//
// "?" marks keys left out when the string is empty. The one exception is the
// combined response verdict's redacted_content, which is optional: absent
// means "no redaction", while a present empty string still replaces the text.
// `results` is always written, as [] when there are no entries.
//
// The counts are whatever the handlers reported; nothing recounts them from
// the entries (the request audit handler reports no allow, the response audit
// handler one).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwell::gateway {

// Policy types of verdict entries. Entries of type "audit" are the audit
// handlers' and are not rule verdicts.
inline constexpr char kPolicyTypeAudit[] = "audit";
inline constexpr char kPolicyTypeCEL[] = "cel";
inline constexpr char kPolicyTypeAI[] = "ai";

// Stages and verdicts of shadow entries.
inline constexpr char kShadowStageRequest[] = "request";
inline constexpr char kShadowStageResponse[] = "response";
inline constexpr char kShadowAllow[] = "allow";
inline constexpr char kShadowDeny[] = "deny";
inline constexpr char kShadowRedact[] = "redact";
// The rule could not be judged (a CEL rule that errs): an enforcing rule
// would have refused the call.
inline constexpr char kShadowError[] = "error";

// What a shadow rule (mode: shadow) would have done. Recorded, never applied:
// not an entry of `results`, not in the counts, no redaction. JSON: rule,
// type, stage, verdict, message?, error?, redacted_content? ("?" as above).
struct ShadowVerdict {
  std::string rule;
  std::string type;     // "cel" or "ai"
  std::string stage;    // "request" or "response"
  std::string verdict;  // "allow", "deny", "redact" or "error"
  std::string message;
  std::string error;
  // A redacting rule: the result's first text as the rule would have left it.
  std::string redacted_content;

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const ShadowVerdict&, const ShadowVerdict&) = default;
};

// One rule's verdict on a tool call request.
struct ValidationResult {
  std::string policy_name;  // the rule, or the handler for entries not a rule's
  std::string policy_type;  // "audit", "cel" or "ai"
  bool allowed = false;
  std::string message;
  std::string error;  // what went wrong while judging, when something did

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

// The combined verdict of one handler, or of the whole request chain.
struct ValidationResults {
  std::vector<ValidationResult> results;
  bool allowed = false;
  std::string message;
  std::string error;  // never set by the chains; reserved for the engines
  int64_t allow_count = 0;
  int64_t deny_count = 0;
  // The shadow rules' verdicts; not part of the JSON (the audit record
  // carries them under `shadow`).
  std::vector<ShadowVerdict> shadow;

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const ValidationResults&, const ValidationResults&) = default;
};

// One rule's verdict on a tool result.
struct ResponseValidationResult {
  std::string policy_name;
  std::string policy_type;
  bool allowed = false;
  std::string message;
  std::string error;
  // The text this rule would put in place of the result's text; left out of
  // the JSON when empty.
  std::string redacted_content;

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const ResponseValidationResult&, const ResponseValidationResult&) = default;
};

// The combined verdict of one response handler, or of the whole response chain.
struct ResponseValidationResults {
  std::vector<ResponseValidationResult> results;
  bool allowed = false;
  std::string message;
  std::string error;
  int64_t allow_count = 0;
  int64_t deny_count = 0;
  int64_t redact_count = 0;
  // The replacement for the result's first text item. Absent: nothing to
  // replace. Present and empty: the text becomes empty.
  std::optional<std::string> redacted_content;
  // The whole result after redaction, when a handler redacts every text the
  // agent receives (text items, embedded resources' text, strings in
  // structuredContent); it takes the place of redacted_content. Present only
  // when something was replaced; not part of the JSON.
  std::optional<nlohmann::ordered_json> redacted_result;
  // Set by the response chain when a handler's redaction was applied to the
  // result; not part of the JSON.
  bool redacted = false;
  // The shadow rules' verdicts; not part of the JSON.
  std::vector<ShadowVerdict> shadow;

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const ResponseValidationResults&, const ResponseValidationResults&) = default;
};

}  // namespace tarnwell::gateway
