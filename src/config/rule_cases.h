// Rule test cases: the YAML file `tarnwell check --cases` reads. Each case is
// one tool call (name, arguments, optionally the caller and the downstream
// server's result) with what the rules are expected to decide about it.
//
//   cases:
//     - name: reading outside the sandbox is denied
//       tool: demo__echo                  # as the agent calls it (prefixed)
//       arguments: {path: /etc/passwd}    # a mapping; {} when absent
//       caller:                           # optional
//         name: ci-bot                    # also the subject unless given
//         subject: ci-bot
//         method: api_key                 # api_key (default), jwt, anonymous, stdio
//         scopes: [tools:read]
//         attributes: {team: platform}
//         claims: {tenant: a}             # jwt only
//       ai:                               # answers of AI rules, by rule name
//         no-exfiltration: deny           # allow | deny | {allowed, message, redacted_content}
//       result: "text the server returns"  # or the result record {content: [...], isError, ...}
//       expect:
//         verdict: deny                   # allow | deny (required)
//         denied_by: [writes-stay-in-sandbox]  # the denying rules, any order
//         redacted_text: "..."            # the first text the agent receives
//
// Keys are matched exactly; an unknown key is an error naming the nearest
// known one, as in rule files. Unquoted scalars in `arguments`, `claims` and
// `result` take their YAML types (true, 12, 1.5, null); quoted ones are
// strings.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwell::config {

struct RuleCaseCaller {
  std::string method = "api_key";
  std::string subject;
  std::string name;
  std::vector<std::string> scopes;
  std::map<std::string, std::string> attributes;
  nlohmann::json claims = nlohmann::json::object();
};

// What an AI rule is taken to answer in a case.
struct RuleCaseAIAnswer {
  bool allowed = false;
  std::string message;
  std::string redacted_content;
};

inline constexpr char kCaseVerdictAllow[] = "allow";
inline constexpr char kCaseVerdictDeny[] = "deny";

struct RuleCase {
  std::string name;
  int line = 0;  // of the case in the file
  std::string tool;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  std::optional<RuleCaseCaller> caller;
  // The downstream result as a tools/call result record.
  std::optional<nlohmann::ordered_json> result;
  std::map<std::string, RuleCaseAIAnswer> ai;

  std::string expect_verdict;  // "allow" or "deny"
  std::optional<std::vector<std::string>> expect_denied_by;
  std::optional<std::string> expect_redacted_text;
};

// The cases of a file's text. Errors read "yaml: line N: <problem>" (or the
// YAML parser's own), without context.
Result<std::vector<RuleCase>> ParseRuleCases(std::string_view text);

// The same from a file: "error reading cases file: <cause>" or
// "error unmarshaling cases file <path>: <cause>".
Result<std::vector<RuleCase>> LoadRuleCasesFromFile(const std::string& path);

}  // namespace tarnwell::config
