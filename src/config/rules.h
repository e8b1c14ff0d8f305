// Rule files: YAML documents whose top-level mapping holds a `rules` sequence
// of rule records. Keys are matched exactly (case-sensitive); other top-level
// keys and keys that name no field are ignored; a file without `rules` yields
// no rules. Environment references in rule files are not expanded.
//
// Each loader reads one file and returns its rules, or an error worded
// "error reading <what>: <cause>" / "error unmarshaling <what>: <cause>";
// LoadConfig adds the section's own context around it.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tarnwell::config {

Result<std::vector<CELPolicy>> LoadCELPoliciesFromFile(const std::string& path);
Result<std::vector<AIPolicy>> LoadAIPoliciesFromFile(const std::string& path);
Result<std::vector<CELResponsePolicy>> LoadCELResponsePoliciesFromFile(const std::string& path);
Result<std::vector<AIResponsePolicy>> LoadAIResponsePoliciesFromFile(const std::string& path);

// The same for the text of a rule file already read: only the
// "error unmarshaling <what>: <cause>" errors.
Result<std::vector<CELPolicy>> ParseCELPolicies(std::string_view text);
Result<std::vector<AIPolicy>> ParseAIPolicies(std::string_view text);
Result<std::vector<CELResponsePolicy>> ParseCELResponsePolicies(std::string_view text);
Result<std::vector<AIResponsePolicy>> ParseAIResponsePolicies(std::string_view text);

// The 1-based line of each record of a rule file's `rules` list, in order (0
// where unknown); empty when the text does not parse. What a caller uses to
// point at the rule that a later step (compiling it) refused.
std::vector<int> RuleLines(std::string_view text);

// An empty value stays empty, an absolute path is used unchanged, and a
// relative one is joined to config_dir (the directory of the configuration
// file that was read), not to the current directory.
std::string resolveRulesFilePath(std::string_view rules_file, std::string_view config_dir);

}  // namespace tarnwell::config
