/*
 * Reads four kinds of rule records from YAML with one shared set of templates. Each kind supplies
 * a table that pairs file keys with string members; parseRules checks the document and decodeRule
 * fills one record per list item from that table. The Load functions read a file first and pass
 * its path along for messages, while the Parse functions start from text. The first error ends the
 * parse, wrapped in a context that names the kind of file. RuleLines parses the text separately,
 * to give a line for each rule.
 */
#include "config/rules.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/files.h"
#include "config/yaml_tree.h"

namespace tarnwell::config {
namespace {

using yaml::Value;

// Used for messages only. The tree does not type its scalars, so a plain 12 is reported as !!str
// as well.
std::string yamlTag(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return "!!null";
    case Value::Kind::kScalar: return "!!str";
    case Value::Kind::kSequence: return "!!seq";
    case Value::Kind::kMapping: return "!!map";
  }
  return "!!unknown";
}

Error cannotUnmarshal(const Value& v, std::string_view into) {
  std::string text = "yaml: ";
  if (v.line > 0) text += "line " + std::to_string(v.line) + ": ";
  text += "cannot unmarshal " + yamlTag(v);
  if (v.IsScalar()) text += " `" + v.text + "`";
  text += " into ";
  text.append(into);
  return Error(std::move(text));
}

// A rule record's fields: key in the file and the member it fills.
template <class Rule>
using FieldList = std::vector<std::pair<std::string_view, std::string Rule::*>>;

// A misspelt key (say "expresion") would leave a field empty and the rule
// doing something else than its author meant, so unknown keys are errors.
Error unknownKey(const Value::Entry& entry, std::string_view where, const std::vector<std::string_view>& known) {
  std::string text = "yaml: ";
  if (entry.second.key_line > 0) text += "line " + std::to_string(entry.second.key_line) + ": ";
  text += "unknown key '" + entry.first + "' in " + std::string(where);
  return Error(text + yaml::UnknownKeyHint(entry.first, known));
}

// Beyond the members in the table, Rule needs string members called name and mode, which the check
// at the end uses directly.
template <class Rule>
Result<void> decodeRule(const Value& v, const FieldList<Rule>& fields, Rule& out, const std::string& in_file) {
  // An empty list item is not an error: the record keeps its defaults and still takes its place in
  // the list, which keeps the positions in step with RuleLines.
  if (v.IsNull()) return Ok();
  if (!v.IsMapping()) return cannotUnmarshal(v, "a rule");
  // The accepted keys come from the field table itself, so a field added there is accepted here
  // without a second list to update.
  std::vector<std::string_view> known;
  for (const auto& field : fields) known.push_back(field.first);
  for (const auto& entry : v.entries) {
    if (std::find(known.begin(), known.end(), entry.first) == known.end()) return unknownKey(entry, "a rule" + in_file, known);
  }
  // A key that is absent or null leaves the member at its default.
  for (const auto& [key, member] : fields) {
    const Value* f = v.Find(key);
    if (f == nullptr || f->IsNull()) continue;
    if (!f->IsScalar()) return cannotUnmarshal(*f, "string");
    // The text is copied as written, quoted or not, so `message: 12` gives the string "12".
    out.*member = f->text;
  }
  // A misspelt mode must not quietly enforce (or quietly stop enforcing).
  if (!out.mode.empty() && out.mode != kRuleModeEnforce && out.mode != kRuleModeShadow) {
    // The loop above kept only the text of the mode, so the key is looked up again for its line.
    // The name is already filled by then, whichever key came first in the file. An empty mode is
    // not checked and stays empty.
    const Value* f = v.Find("mode");
    std::string text = "yaml: ";
    if (f != nullptr && f->line > 0) text += "line " + std::to_string(f->line) + ": ";
    text += "invalid mode '" + out.mode + "' for rule '" + out.name + "'" + in_file +
            " (valid values: enforce, shadow)";
    return Error(std::move(text));
  }
  return Ok();
}

// A file without rules is valid: an empty document and a null `rules` both give an empty list.
// ParseRuleCases, by contrast, refuses a file with no cases.
template <class Rule>
Result<std::vector<Rule>> parseRules(std::string_view text, const FieldList<Rule>& fields,
                                     std::string_view unmarshal_context, std::string_view path = {}) {
  // Where an unknown key is: the file, when there is one.
  const std::string in_file = path.empty() ? std::string() : " of " + std::string(path);
  auto doc = yaml::ParseYaml(text);
  if (!doc) return Error::Wrap(doc.error(), unmarshal_context);

  std::vector<Rule> rules;
  if (doc->IsNull()) return rules;
  if (!doc->IsMapping()) return Error::Wrap(cannotUnmarshal(*doc, "a rule file"), unmarshal_context);
  // Runs before the lookup of `rules`; otherwise a file that says `rule:` would load as one with
  // no rules at all.
  for (const auto& entry : doc->entries) {
    if (entry.first != "rules") return Error::Wrap(unknownKey(entry, "the rule file" + in_file, {"rules"}), unmarshal_context);
  }
  const Value* list = doc->Find("rules");
  if (list == nullptr || list->IsNull()) return rules;
  if (!list->IsSequence()) {
    return Error::Wrap(cannotUnmarshal(*list, "a list of rules"), unmarshal_context);
  }
  rules.reserve(list->items.size());
  for (const Value& item : list->items) {
    Rule rule;
    // Each record starts fresh from its defaults, and one that fails to decode discards those
    // already read.
    if (auto r = decodeRule(item, fields, rule, in_file); !r) return Error::Wrap(r.error(), unmarshal_context);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Takes two contexts so that a file that cannot be read and one that cannot be decoded are told
// apart in the message.
template <class Rule>
Result<std::vector<Rule>> loadRules(const std::string& path, const FieldList<Rule>& fields,
                                    std::string_view read_context,
                                    std::string_view unmarshal_context) {
  auto text = files::ReadFile(path);
  if (!text) return Error::Wrap(text.error(), read_context);
  return parseRules(*text, fields, unmarshal_context, path);
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. C++ makes the initialisation of a local static safe when several threads arrive at
// once.
const FieldList<CELPolicy>& celFields() {
  static const FieldList<CELPolicy> kFields = {
      {"name", &CELPolicy::name},         {"description", &CELPolicy::description},
      {"expression", &CELPolicy::expression}, {"action", &CELPolicy::action},
      {"message", &CELPolicy::message},   {"mode", &CELPolicy::mode},
  };
  return kFields;
}

// There is no action in this table, so an `action` key in such a file is an unknown-key error,
// although the response counterpart below accepts it.
const FieldList<AIPolicy>& aiFields() {
  static const FieldList<AIPolicy> kFields = {
      {"name", &AIPolicy::name},
      {"description", &AIPolicy::description},
      {"prompt", &AIPolicy::prompt},
      {"message", &AIPolicy::message},
      {"mode", &AIPolicy::mode},
  };
  return kFields;
}

// Has the same keys as celFields plus the two for redaction.
const FieldList<CELResponsePolicy>& celResponseFields() {
  static const FieldList<CELResponsePolicy> kFields = {
      {"name", &CELResponsePolicy::name},
      {"description", &CELResponsePolicy::description},
      {"expression", &CELResponsePolicy::expression},
      {"action", &CELResponsePolicy::action},
      {"message", &CELResponsePolicy::message},
      {"redaction_pattern", &CELResponsePolicy::redaction_pattern},
      {"redaction_replacement", &CELResponsePolicy::redaction_replacement},
      {"mode", &CELResponsePolicy::mode},
  };
  return kFields;
}

const FieldList<AIResponsePolicy>& aiResponseFields() {
  static const FieldList<AIResponsePolicy> kFields = {
      {"name", &AIResponsePolicy::name},     {"description", &AIResponsePolicy::description},
      {"prompt", &AIResponsePolicy::prompt}, {"action", &AIResponsePolicy::action},
      {"message", &AIResponsePolicy::message}, {"mode", &AIResponsePolicy::mode},
  };
  return kFields;
}

// Shared by the Load and Parse function of each kind, so the same mistake gets the same prefix
// whether the text came from a file or not.
constexpr char kCELContext[] = "error unmarshaling rules";
constexpr char kAIContext[] = "error unmarshaling AI policies";
constexpr char kCELResponseContext[] = "error unmarshaling response rules";
constexpr char kAIResponseContext[] = "error unmarshaling AI response policies";

}  // namespace

// Rule is deduced from the field table passed in, here and in the functions below. Since loadRules
// hands on the path, an unknown key is reported as "in a rule of <path>".
Result<std::vector<CELPolicy>> LoadCELPoliciesFromFile(const std::string& path) {
  return loadRules(path, celFields(), "error reading rules file", kCELContext);
}

Result<std::vector<AIPolicy>> LoadAIPoliciesFromFile(const std::string& path) {
  return loadRules(path, aiFields(), "error reading AI policies file", kAIContext);
}

Result<std::vector<CELResponsePolicy>> LoadCELResponsePoliciesFromFile(const std::string& path) {
  return loadRules(path, celResponseFields(), "error reading response rules file", kCELResponseContext);
}

Result<std::vector<AIResponsePolicy>> LoadAIResponsePoliciesFromFile(const std::string& path) {
  return loadRules(path, aiResponseFields(), "error reading AI response policies file", kAIResponseContext);
}

// No path is given here or in the other Parse functions, so the same message ends at "in a rule".
Result<std::vector<CELPolicy>> ParseCELPolicies(std::string_view text) {
  return parseRules(text, celFields(), kCELContext);
}

Result<std::vector<AIPolicy>> ParseAIPolicies(std::string_view text) {
  return parseRules(text, aiFields(), kAIContext);
}

Result<std::vector<CELResponsePolicy>> ParseCELResponsePolicies(std::string_view text) {
  return parseRules(text, celResponseFields(), kCELResponseContext);
}

Result<std::vector<AIResponsePolicy>> ParseAIResponsePolicies(std::string_view text) {
  return parseRules(text, aiResponseFields(), kAIResponseContext);
}

// Entry i is the line of rule i as the parsers above return it, because both walk the same list
// without skipping items. Text that does not parse, or has no list under `rules`, gives an empty
// vector and no error.
std::vector<int> RuleLines(std::string_view text) {
  std::vector<int> lines;
  auto doc = yaml::ParseYaml(text);
  if (!doc || !doc->IsMapping()) return lines;
  const Value* list = doc->Find("rules");
  if (list == nullptr || !list->IsSequence()) return lines;
  for (const Value& item : list->items) {
    // A mapping's own line can be that of its first key or of the "-" before
    // it; the first key's line is the one an editor shows for the rule.
    int line = item.line;
    // Items that are not mappings, empty mappings and keys without a known line keep the item's
    // own line.
    if (item.IsMapping() && !item.entries.empty() && item.entries.front().second.key_line > 0) {
      line = item.entries.front().second.key_line;
    }
    lines.push_back(line);
  }
  return lines;
}

// An empty name stays empty instead of being joined to the directory, so "no file" remains
// recognisable. An absolute path is returned unchanged, and a relative one is joined to
// config_dir.
std::string resolveRulesFilePath(std::string_view rules_file, std::string_view config_dir) {
  if (rules_file.empty()) return "";
  if (files::IsAbs(rules_file)) return std::string(rules_file);
  return files::Join(config_dir, rules_file);
}

}  // namespace tarnwell::config
