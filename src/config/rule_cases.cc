/*
 * Turns the text of a YAML cases file into RuleCase records, or into a single error.
 * ParseRuleCases checks the document and hands each list item to decodeCase, which passes the
 * caller, the AI answers and the expectations to their own decoders. Each decoder takes a tree
 * node and returns a Result, and the first problem ends the whole parse, so no partial list comes
 * out. Free-form parts go through toJson, which gives plain scalars their types, while named
 * fields keep the scalar's text as written.
 */
#include "config/rule_cases.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "config/files.h"
#include "config/yaml_tree.h"

namespace tarnwell::config {
namespace {

using yaml::Value;

// A line of 0 or less means the position is unknown and is left out of the message. An empty
// document is reported that way, as "yaml: " followed directly by the problem.
Error at(const Value& v, const std::string& problem) {
  std::string text = "yaml: ";
  if (v.line > 0) text += "line " + std::to_string(v.line) + ": ";
  return Error(text + problem);
}

// Every key of a mapping must be one of `known`: a misspelt `expect` would
// otherwise leave a case that checks nothing and always passes.
Result<void> onlyKnownKeys(const Value& v, std::string_view where, const std::vector<std::string_view>& known) {
  for (const auto& entry : v.entries) {
    if (std::find(known.begin(), known.end(), entry.first) != known.end()) continue;
    std::string text = "yaml: ";
    // A value may start on a later line than its key, so the key's line is preferred and the
    // value's line is only the fallback.
    const int line = entry.second.key_line > 0 ? entry.second.key_line : entry.second.line;
    if (line > 0) text += "line " + std::to_string(line) + ": ";
    text += "unknown key '" + entry.first + "' in " + std::string(where);
    return Error(text + yaml::UnknownKeyHint(entry.first, known));
  }
  return Ok();
}

// Quoting makes no difference here: `name: 12` and `name: "12"` both give the string 12. Callers
// that accept an empty value test IsNull() first.
Result<std::string> scalar(const Value& v, std::string_view what) {
  if (!v.IsScalar()) return at(v, std::string(what) + " must be a string, not a " + std::string(v.KindName()));
  return v.text;
}

// Takes one optional sign and then at least one decimal digit: "-7" and "+12" pass, while "-", ""
// and "0x1F" do not. Range is not checked here; toJson finds out when it converts.
bool isInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits before and after the dot share one count, so "1." and ".5" are floats but "." is not. An
// exponent needs a digit of its own: "1e3" passes and "1e" fails.
bool isFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover characters disqualify the text. In "1.5.2" the scan stops at index 3 of 5, so a
  // version number stays a string.
  return i == s.size();
}

// A YAML value as JSON, plain scalars typed as YAML's core schema types them
// (numbers that JSON cannot hold, such as .inf, stay strings).
template <class Json>
Json toJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kScalar: {
      const std::string& t = v.text;
      // This has to come before the type tests, or a quoted "12" or "true" would lose its string
      // type.
      if (v.quoted) return t;
      if (t == "true" || t == "True" || t == "TRUE") return true;
      if (t == "false" || t == "False" || t == "FALSE") return false;
      if (isInteger(t)) {
        // std::from_chars accepts a minus but not a plus, so a plus is skipped by hand. Otherwise
        // "+5" would fail both integer attempts and come out as the double 5.0.
        const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
        int64_t i = 0;
        if (auto [p, ec] = std::from_chars(begin, t.data() + t.size(), i); ec == std::errc() && p == t.data() + t.size()) {
          return i;
        }
        // Second attempt for values above 9223372036854775807: 18446744073709551615 still fits
        // here exactly. Anything larger, or below the int64_t range, falls through to the float
        // test and loses precision as a double.
        uint64_t u = 0;
        if (auto [p, ec] = std::from_chars(begin, t.data() + t.size(), u); ec == std::errc() && p == t.data() + t.size()) {
          return u;
        }
      }
      if (isFloat(t)) {
        const double d = std::strtod(t.c_str(), nullptr);
        // "1e999" has the form of a float but overflows to infinity, which JSON cannot hold, so it
        // drops to the string return below.
        if (std::isfinite(d)) return d;
      }
      return t;
    }
    case Value::Kind::kSequence: {
      Json out = Json::array();
      for (const Value& item : v.items) out.push_back(toJson<Json>(item));
      return out;
    }
    case Value::Kind::kMapping: {
      // The Json type decides the key order: nlohmann::ordered_json keeps the order of the file,
      // as for arguments and results, while nlohmann::json sorts the keys, as for claims.
      Json out = Json::object();
      for (const auto& entry : v.entries) out[entry.first] = toJson<Json>(entry.second);
      return out;
    }
  }
  return nullptr;
}

// A null value counts as an empty list, so `scopes:` with nothing after it equals `scopes: []`.
// One bad entry fails the whole list.
Result<std::vector<std::string>> stringList(const Value& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsSequence()) return at(v, std::string(what) + " must be a list of strings");
  for (const Value& item : v.items) {
    auto s = scalar(item, std::string(what) + " entries");
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// Decodes over the defaults of RuleCaseCaller: an absent or null key leaves its field alone, so a
// caller without a method stays "api_key".
Result<RuleCaseCaller> decodeCaller(const Value& v) {
  if (!v.IsMapping()) return at(v, "caller must be a mapping (name, subject, method, scopes, attributes, claims)");
  if (auto r = onlyKnownKeys(v, "caller", {"name", "subject", "method", "scopes", "attributes", "claims"}); !r) {
    return r.error();
  }
  RuleCaseCaller c;
  // Pairs each key with a pointer to the member it fills, so one loop serves the three plain
  // string fields.
  for (const auto& [key, member] : {std::pair{"name", &RuleCaseCaller::name},
                                    std::pair{"subject", &RuleCaseCaller::subject},
                                    std::pair{"method", &RuleCaseCaller::method}}) {
    const Value* f = v.Find(key);
    if (f == nullptr || f->IsNull()) continue;
    auto s = scalar(*f, std::string("caller.") + key);
    if (!s) return s.error();
    c.*member = std::move(*s);
  }
  if (c.method != "api_key" && c.method != "jwt" && c.method != "anonymous" && c.method != "stdio") {
    // Find cannot return null here. The default method passes the test above, so a bad value can
    // only have come from the key itself.
    return at(*v.Find("method"),
              "invalid caller.method '" + c.method + "' (valid values: api_key, jwt, anonymous, stdio)");
  }
  // Has to follow the loop, when both fields are known. A subject given as an empty string is
  // replaced by the name too.
  if (c.subject.empty()) c.subject = c.name;
  if (const Value* f = v.Find("scopes")) {
    auto scopes = stringList(*f, "caller.scopes");
    if (!scopes) return scopes.error();
    c.scopes = std::move(*scopes);
  }
  if (const Value* f = v.Find("attributes"); f != nullptr && !f->IsNull()) {
    if (!f->IsMapping()) return at(*f, "caller.attributes must be a mapping of strings");
    for (const auto& entry : f->entries) {
      auto s = scalar(entry.second, "caller.attributes." + entry.first);
      if (!s) return s.error();
      c.attributes[entry.first] = std::move(*s);
    }
  }
  if (const Value* f = v.Find("claims"); f != nullptr && !f->IsNull()) {
    if (!f->IsMapping()) return at(*f, "caller.claims must be a mapping");
    // Relies on method having been decoded above. Even an empty `claims: {}` is refused for the
    // other methods.
    if (c.method != "jwt") return at(*f, "caller.claims apply only to method jwt");
    c.claims = toJson<nlohmann::json>(*f);
  }
  return c;
}

// Accepts a short and a long form. `judge: deny` sets only allowed and leaves the message and
// redacted content empty; the mapping form can fill all three.
Result<RuleCaseAIAnswer> decodeAnswer(const std::string& rule, const Value& v) {
  RuleCaseAIAnswer a;
  if (v.IsScalar()) {
    if (v.text != kCaseVerdictAllow && v.text != kCaseVerdictDeny) {
      return at(v, "invalid answer '" + v.text + "' for AI rule '" + rule +
                       "' (allow, deny, or a mapping of allowed, message, redacted_content)");
    }
    a.allowed = v.text == kCaseVerdictAllow;
    return a;
  }
  if (!v.IsMapping()) return at(v, "the answer for AI rule '" + rule + "' must be allow, deny or a mapping");
  if (auto r = onlyKnownKeys(v, "the answer for AI rule '" + rule + "'", {"allowed", "message", "redacted_content"});
      !r) {
    return r.error();
  }
  // Stricter than toJson: only a plain lower-case true or false counts, so True and 'true' are
  // errors. The key is required because the field's default of false would otherwise pass for a
  // deny.
  const Value* allowed = v.Find("allowed");
  if (allowed == nullptr || !allowed->IsScalar() || allowed->quoted ||
      (allowed->text != "true" && allowed->text != "false")) {
    // Points at the bad value when there is one, and at the whole answer when the key is absent.
    return at(allowed != nullptr ? *allowed : v, "the answer for AI rule '" + rule + "' needs allowed: true or false");
  }
  a.allowed = allowed->text == "true";
  if (const Value* f = v.Find("message"); f != nullptr && !f->IsNull()) {
    auto s = scalar(*f, "message");
    if (!s) return s.error();
    a.message = std::move(*s);
  }
  if (const Value* f = v.Find("redacted_content"); f != nullptr && !f->IsNull()) {
    auto s = scalar(*f, "redacted_content");
    if (!s) return s.error();
    a.redacted_content = std::move(*s);
  }
  return a;
}

// Writes straight into `c` and needs c.name to be set already, since a missing verdict is reported
// by case name. After an error `c` may be half filled; decodeCase then drops it.
Result<void> decodeExpect(const Value& v, RuleCase& c) {
  if (!v.IsMapping()) return at(v, "expect must be a mapping (verdict, denied_by, redacted_text)");
  if (auto r = onlyKnownKeys(v, "expect", {"verdict", "denied_by", "redacted_text"}); !r) return r.error();
  const Value* verdict = v.Find("verdict");
  if (verdict == nullptr || verdict->IsNull()) return at(v, "case '" + c.name + "' has no expect.verdict (allow or deny)");
  auto s = scalar(*verdict, "expect.verdict");
  if (!s) return s.error();
  if (*s != kCaseVerdictAllow && *s != kCaseVerdictDeny) {
    return at(*verdict, "invalid expect.verdict '" + *s + "' (valid values: allow, deny)");
  }
  c.expect_verdict = std::move(*s);
  // The presence of the key is what counts: `denied_by:` with no value sets an empty list, while
  // an absent key leaves the optional unset.
  if (const Value* f = v.Find("denied_by")) {
    auto names = stringList(*f, "expect.denied_by");
    if (!names) return names.error();
    c.expect_denied_by = std::move(*names);
  }
  if (const Value* f = v.Find("redacted_text"); f != nullptr) {
    if (f->IsNull()) {
      // A null value is an expectation of empty text, which differs from an absent key, where the
      // optional stays unset.
      c.expect_redacted_text = "";
    } else {
      auto t = scalar(*f, "expect.redacted_text");
      if (!t) return t.error();
      c.expect_redacted_text = std::move(*t);
    }
  }
  return Ok();
}

Result<RuleCase> decodeCase(const Value& v) {
  if (!v.IsMapping()) return at(v, "a case must be a mapping (name, tool, arguments, caller, ai, result, expect)");
  if (auto r = onlyKnownKeys(v, "a case", {"name", "tool", "arguments", "caller", "ai", "result", "expect"}); !r) {
    return r.error();
  }
  RuleCase c;
  c.line = v.line;
  // The name is decoded before the other fields because later messages quote it.
  const Value* name = v.Find("name");
  if (name == nullptr || name->IsNull()) return at(v, "a case has no name");
  auto n = scalar(*name, "name");
  if (!n) return n.error();
  if (n->empty()) return at(*name, "a case has an empty name");
  c.name = std::move(*n);
  const Value* tool = v.Find("tool");
  if (tool == nullptr || tool->IsNull()) return at(v, "case '" + c.name + "' has no tool");
  auto t = scalar(*tool, "tool");
  if (!t) return t.error();
  c.tool = std::move(*t);
  if (const Value* f = v.Find("arguments"); f != nullptr && !f->IsNull()) {
    if (!f->IsMapping()) return at(*f, "arguments of case '" + c.name + "' must be a mapping");
    c.arguments = toJson<nlohmann::ordered_json>(*f);
  }
  if (const Value* f = v.Find("caller"); f != nullptr && !f->IsNull()) {
    auto caller = decodeCaller(*f);
    if (!caller) return caller.error();
    c.caller = std::move(*caller);
  }
  if (const Value* f = v.Find("ai"); f != nullptr && !f->IsNull()) {
    if (!f->IsMapping()) return at(*f, "ai of case '" + c.name + "' must map AI rule names to answers");
    // The keys are taken as they come; whether a rule of that name exists is not checked here.
    for (const auto& entry : f->entries) {
      auto answer = decodeAnswer(entry.first, entry.second);
      if (!answer) return answer.error();
      c.ai[entry.first] = std::move(*answer);
    }
  }
  if (const Value* f = v.Find("result"); f != nullptr && !f->IsNull()) {
    if (f->IsScalar()) {
      // The short form is expanded to the same record as the long one: `result: hi` becomes
      // {"content":[{"type":"text","text":"hi"}]}. It uses the scalar's text, so `result: 42`
      // gives the string "42", not a number.
      nlohmann::ordered_json item = {{"type", "text"}, {"text", f->text}};
      c.result = nlohmann::ordered_json{{"content", nlohmann::ordered_json::array({std::move(item)})}};
    } else if (f->IsMapping()) {
      c.result = toJson<nlohmann::ordered_json>(*f);
      // Only the outer shape is checked: content must be a list, but it may be empty and its items
      // are not looked at.
      const auto content = c.result->find("content");
      if (content == c.result->end() || !content->is_array()) {
        return at(*f, "result of case '" + c.name + "' must be a text or a result record with a content list");
      }
    } else {
      return at(*f, "result of case '" + c.name + "' must be a text or a result record with a content list");
    }
  }
  const Value* expect = v.Find("expect");
  if (expect == nullptr || expect->IsNull()) return at(v, "case '" + c.name + "' has no expect");
  if (auto r = decodeExpect(*expect, c); !r) return r.error();
  // Needs both the result and the expectations decoded, so it comes last. The order of the keys in
  // the file does not matter, as each one is looked up by name.
  if (c.expect_redacted_text && !c.result) {
    return at(*expect, "case '" + c.name + "' expects redacted_text but gives no result to redact");
  }
  return c;
}

}  // namespace

// Cases come back in file order. An error from the YAML parser is passed on unchanged, and checks
// made here add the line where it is known.
Result<std::vector<RuleCase>> ParseRuleCases(std::string_view text) {
  auto doc = yaml::ParseYaml(text);
  if (!doc) return doc.error();
  if (!doc->IsMapping()) return at(*doc, "a cases file must be a mapping with a list under 'cases'");
  if (auto r = onlyKnownKeys(*doc, "the cases file", {"cases"}); !r) return r.error();
  const Value* list = doc->Find("cases");
  if (list == nullptr || list->IsNull()) return at(*doc, "the cases file has no cases");
  if (!list->IsSequence()) return at(*list, "cases must be a list");
  std::vector<RuleCase> out;
  std::set<std::string> names;
  for (const Value& item : list->items) {
    auto c = decodeCase(item);
    if (!c) return c.error();
    // Reports and CI logs name cases: two of one name could not be told apart.
    if (!names.insert(c->name).second) return at(item, "two cases are named '" + c->name + "'");
    // The move comes after names has taken its own copy of the name, since it empties `c`.
    out.push_back(std::move(*c));
  }
  // `cases: []` passes the sequence test and is caught here, so a successful result holds at least
  // one case.
  if (out.empty()) return at(*list, "the cases file has no cases");
  return out;
}

// The two wrappers differ on purpose: a read error already carries the path in its cause, while a
// parse error knows only lines, so the path is added to it here.
Result<std::vector<RuleCase>> LoadRuleCasesFromFile(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) return Error::Wrap(text.error(), "error reading cases file");
  auto cases = ParseRuleCases(*text);
  if (!cases) return Error::Wrap(cases.error(), "error unmarshaling cases file " + path);
  return cases;
}

}  // namespace tarnwell::config
