/*
 * Loads the configuration's rules and, when a cases file is given, runs its cases against them.
 * The action first validates the format, then loads the rules through a logger that writes to
 * standard error, and stops with a count of rules if there are no cases to run. Otherwise it
 * collects one outcome per case and hands them all to the text or JSON report. The report is
 * written before failures become an error, so it appears in both situations.
 */
#include "cli/check.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/root.h"
#include "config/rule_cases.h"
#include "gateway/rule_check.h"
#include "log/field.h"
#include "log/logger.h"
#include "log/sink.h"

namespace tarnwell::cli {
namespace {

using Json = nlohmann::ordered_json;

// Used both to register the flag and to read its value, so the two can't drift apart.
constexpr char kCasesFlag[] = "cases";
constexpr char kFormatFlag[] = "format";

constexpr char kCheckShort[] = "Check the configuration and rule files, and run rule test cases";
constexpr char kCheckLong[] =
    "Load the configuration and every rule file as start would, without starting anything: no downstream\n"
    "server, no listener, no audit log. With --cases FILE, run each test case of FILE (a tool call, optionally\n"
    "its caller and the downstream server's result) through the request and response rules and compare the\n"
    "verdict, the denying rules and the redacted text with what the case expects. AI rules take the answer\n"
    "the case gives them and never reach a model. Exits with status 1 when a case fails.";

// A value as one line of the report (a text may hold line breaks).
std::string quoted(const std::string& text) {
  // JSON quoting turns a line break into \n, which keeps the text on one line. Bytes that are not
  // valid UTF-8 are replaced, since the default handler would throw on them.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds "shadow: R (S, T) would V: M (E) -> "text"" for rule R, stage S, type T, verdict V,
// message M and error E; the parts after the verdict are left out when empty.
std::string shadowLine(const gateway::ShadowVerdict& v) {
  std::string line = "shadow: " + v.rule + " (" + v.stage + ", " + v.type + ") would ";
  // An error verdict reads "would fail: ..." and ends there, without message or redacted text.
  if (v.verdict == gateway::kShadowError) {
    line += "fail: " + v.error;
    return line;
  }
  line += v.verdict;
  if (!v.message.empty()) line += ": " + v.message;
  if (!v.error.empty()) line += " (" + v.error + ")";
  if (!v.redacted_content.empty()) line += " -> " + quoted(v.redacted_content);
  return line;
}

// Passed cases take one line plus any shadow verdicts and notes; failed ones add a diff-like block
// of expected and actual values. The failed count must come from these same outcomes, because the
// passed count is found by unsigned subtraction.
std::string textReport(const std::vector<gateway::CaseOutcome>& outcomes, size_t failed) {
  constexpr char kIndent[] = "      ";
  std::string out;
  for (const auto& o : outcomes) {
    out += std::string(o.Passed() ? "PASS" : "FAIL") + "  " + o.name;
    // A line of 0 or less is not printed as a position.
    if (!o.Passed() && o.line > 0) out += "  (line " + std::to_string(o.line) + ")";
    out += "\n";
    if (!o.Passed()) {
      out += std::string(kIndent) + "--- expected\n" + kIndent + "+++ actual\n";
      for (const auto& d : o.differences) {
        const bool text = d.field == "redacted_text";
        out += std::string(kIndent) + "- " + d.field + ": " + (text ? quoted(d.expected) : d.expected) + "\n";
        // Only redacted_text is quoted, and an actual value that opens with a parenthesis is
        // printed bare, so it reads as a remark and not as quoted output.
        const bool placeholder = text && !d.actual.empty() && d.actual[0] == '(';
        out += std::string(kIndent) + "+ " + d.field + ": " + (text && !placeholder ? quoted(d.actual) : d.actual) +
               "\n";
      }
      if (!o.message.empty()) out += std::string(kIndent) + "message: " + o.message + "\n";
    }
    for (const auto& v : o.shadow) out += kIndent + shadowLine(v) + "\n";
    for (const auto& note : o.notes) out += std::string(kIndent) + "note: " + note + "\n";
  }
  // For example, 5 outcomes with 2 failed give "5 cases: 3 passed, 2 failed".
  out += "\n" + std::to_string(outcomes.size()) + " cases: " + std::to_string(outcomes.size() - failed) +
         " passed, " + std::to_string(failed) + " failed\n";
  return out;
}

// Keys come out in the order they are set here, because Json is the ordered variant. The stage,
// message and text keys appear only when there is something to put in them; shadow and differences
// are present even as empty arrays.
Json jsonReport(const std::vector<gateway::CaseOutcome>& outcomes, size_t failed) {
  Json cases = Json::array();
  for (const auto& o : outcomes) {
    Json c = Json::object();
    c["name"] = o.name;
    c["line"] = o.line;
    c["passed"] = o.Passed();
    c["verdict"] = o.verdict;
    if (!o.stage.empty()) c["stage"] = o.stage;
    if (!o.message.empty()) c["message"] = o.message;
    c["denied_by"] = o.denied_by;
    if (o.text) c["text"] = *o.text;
    Json shadow = Json::array();
    for (const auto& v : o.shadow) shadow.push_back(v.ToJson());
    c["shadow"] = std::move(shadow);
    c["notes"] = o.notes;
    Json differences = Json::array();
    for (const auto& d : o.differences) {
      // A braced list whose items are all pairs starting with a string becomes a JSON object, not
      // an array of arrays.
      differences.push_back(Json{{"field", d.field}, {"expected", d.expected}, {"actual", d.actual}});
    }
    c["differences"] = std::move(differences);
    cases.push_back(std::move(c));
  }
  Json summary = {{"total", outcomes.size()}, {"passed", outcomes.size() - failed}, {"failed", failed}};
  return Json{{"cases", std::move(cases)}, {"summary", std::move(summary)}};
}

std::string countsText(const gateway::RuleCheck::Counts& n) {
  // Only a count of 1 takes the singular: "1 listing rule", but "0 listing rules".
  auto rules = [](size_t count, const char* kind) {
    return std::to_string(count) + " " + kind + (count == 1 ? " rule" : " rules");
  };
  return rules(n.cel_request, "CEL request") + ", " + rules(n.ai_request, "AI request") + ", " +
         rules(n.cel_response, "CEL response") + ", " + rules(n.ai_response, "AI response") + " (" +
         std::to_string(n.shadow) + " in shadow mode), " + rules(n.listing, "listing") + ", " +
         rules(n.screening, "screening");
}

Result<void> runCheck(const State& state, const Invocation& inv, const Streams& streams) {
  const std::string format = inv.FlagValue(kFormatFlag);
  // Tested before anything is loaded, so a mistyped format fails at once.
  if (format != "text" && format != "json") {
    return Error("invalid --format " + format + " (valid values: text, json)");
  }
  // Standard output is the report's: the engines' own records go to standard
  // error, and only their warnings and errors (a redaction pattern that does
  // not compile, say).
  log::LoggerOptions options;
  options.level = log::Level::kWarn;
  options.output = log::StderrSink();
  options.fixed_fields.push_back(log::Str("logger", "application"));
  const log::SessionLogger logger{log::Logger(std::move(options))};

  auto check = gateway::RuleCheck::Load(Context::Background(), *state.config, logger);
  // Worded as `start` words it: the same configuration fails the same way.
  if (!check) return Error::Wrap(check.error(), "failed to create gateway");

  const std::string cases_path = inv.FlagValue(kCasesFlag);
  // An empty path means the flag was not given; loading the rules was then the whole check, and
  // the counts are the report.
  if (cases_path.empty()) {
    const auto& n = (*check)->counts();
    if (format == "json") {
      Json rules = {{"cel_request", n.cel_request}, {"ai_request", n.ai_request},   {"cel_response", n.cel_response},
                    {"ai_response", n.ai_response}, {"shadow", n.shadow},           {"listing", n.listing},
                    {"screening", n.screening}};
      // The default strict dump is enough here, since the object holds only fixed strings and
      // counts.
      streams.out(Json{{"configuration", "ok"}, {"rules", std::move(rules)}}.dump(2) + "\n");
    } else {
      streams.out("configuration OK: " + countsText(n) + "; no cases run (--cases FILE runs rule test cases)\n");
    }
    return Ok();
  }

  auto cases = config::LoadRuleCasesFromFile(cases_path);
  if (!cases) return cases.error();
  std::vector<gateway::CaseOutcome> outcomes;
  size_t failed = 0;
  for (const config::RuleCase& c : *cases) {
    auto outcome = (*check)->Run(c);
    // A case that can't be run ends the command before any report is written, unlike a case that
    // runs and fails, which is only counted.
    if (!outcome) return Error::Wrap(outcome.error(), "error in cases file " + cases_path);
    // Read before the next line moves the outcome away.
    if (!outcome->Passed()) ++failed;
    outcomes.push_back(std::move(*outcome));
  }
  if (format == "json") {
    // Names and texts from the cases may hold invalid UTF-8, so bad bytes are replaced instead of
    // making dump throw.
    streams.out(jsonReport(outcomes, failed).dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    streams.out(textReport(outcomes, failed));
  }
  // Comes after the report, so the details are already on standard output when the command fails,
  // for example with "2 of 5 cases failed".
  if (failed > 0) return Error(std::to_string(failed) + " of " + std::to_string(outcomes.size()) + " cases failed");
  return Ok();
}

}  // namespace

// The action keeps a reference to state, so state must outlive the returned command. Its config is
// read only when the action runs and must be set by then, not when the command is built.
std::unique_ptr<Command> NewCheckCommand(State& state) {
  auto check = std::make_unique<Command>("check", kCheckShort, kCheckLong);
  check->SetArgs(Command::Args::kNone);
  // Has no default value, and runCheck treats an empty value as a request to check the
  // configuration alone.
  check->AddFlag({.name = kCasesFlag, .usage = "Run the rule test cases of this YAML file", .value_type = "string"});
  check->AddFlag({.name = kFormatFlag,
                  .usage = "Report format: text or json",
                  .value_type = "string",
                  .default_value = "text"});
  check->SetAction([&state](const Invocation& inv, const Streams& streams) { return runCheck(state, inv, streams); });
  return check;
}

}  // namespace tarnwell::cli
