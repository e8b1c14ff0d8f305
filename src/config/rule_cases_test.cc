/*
 * Fixes the behaviour of the case parser from both sides: texts that must decode, with each
 * resulting field compared, and texts that must fail, with the exact message compared. The first
 * two tests feed strings to ParseRuleCases; the last goes through a temporary directory to cover
 * the wrapping that LoadRuleCasesFromFile adds. Because whole messages are compared, a change of
 * wording, line number or order of checks shows up here.
 */
#include "config/rule_cases.h"

#include <gtest/gtest.h>

#include "config/testing.h"

namespace tarnwell::config {
namespace {

// The first case uses the optional parts and the second leaves most of them out, so the pair shows
// both decoded values and defaults.
TEST(RuleCasesTest, ReadsEveryField) {
  auto cases = ParseRuleCases(R"(
cases:
  - name: full
    tool: demo__echo
    arguments:
      path: /tmp/a
      count: 12
      ratio: 1.5
      big: 18446744073709551615
      flag: true
      quoted: "12"
      none: null
      list: [1, two]
      nested: {a: {b: false}}
    caller:
      name: ci-bot
      scopes: [tools:read, tools:write]
      attributes: {team: platform}
    ai:
      judge: deny
      helper: {allowed: true, message: fine, redacted_content: "x"}
    result: "secret 42"
    expect:
      verdict: allow
      denied_by: []
      redacted_text: "secret [REDACTED]"
  - name: minimal
    tool: demo__crash
    result: {content: [{type: text, text: hi}], isError: true}
    expect: {verdict: deny}
)");
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_EQ(cases->size(), 2u);
  const RuleCase& c = (*cases)[0];
  EXPECT_EQ(c.name, "full");
  EXPECT_EQ(c.line, 3);
  EXPECT_EQ(c.tool, "demo__echo");
  // Comparing the dump checks key order as well as types: 12 is a number and "12" a string, and
  // the keys stand as in the file. The value of big is the largest uint64_t, which reaches the
  // unsigned conversion in toJson.
  EXPECT_EQ(c.arguments.dump(),
            R"({"path":"/tmp/a","count":12,"ratio":1.5,"big":18446744073709551615,"flag":true,"quoted":"12",)"
            R"("none":null,"list":[1,"two"],"nested":{"a":{"b":false}}})");
  ASSERT_TRUE(c.caller);
  EXPECT_EQ(c.caller->method, "api_key");
  EXPECT_EQ(c.caller->subject, "ci-bot") << "the name stands for the subject when none is given";
  EXPECT_EQ(c.caller->scopes, (std::vector<std::string>{"tools:read", "tools:write"}));
  EXPECT_EQ(c.caller->attributes.at("team"), "platform");
  // judge uses the one-word form of an answer and helper the mapping form, so both branches of
  // decodeAnswer run.
  EXPECT_FALSE(c.ai.at("judge").allowed);
  EXPECT_TRUE(c.ai.at("helper").allowed);
  EXPECT_EQ(c.ai.at("helper").message, "fine");
  EXPECT_EQ(c.ai.at("helper").redacted_content, "x");
  ASSERT_TRUE(c.result);
  // The plain text result has been expanded to a full result record.
  EXPECT_EQ(c.result->dump(), R"({"content":[{"type":"text","text":"secret 42"}]})");
  EXPECT_EQ(c.expect_verdict, "allow");
  // An empty list must arrive as a set optional; the minimal case below checks the unset one.
  ASSERT_TRUE(c.expect_denied_by);
  EXPECT_TRUE(c.expect_denied_by->empty());
  EXPECT_EQ(c.expect_redacted_text, "secret [REDACTED]");

  const RuleCase& m = (*cases)[1];
  // Without an arguments key the default has to be an empty object, not null.
  EXPECT_TRUE(m.arguments.is_object() && m.arguments.empty());
  EXPECT_FALSE(m.caller);
  EXPECT_FALSE(m.expect_denied_by) << "absent: not checked, unlike an empty list";
  EXPECT_FALSE(m.expect_redacted_text);
  // A result given as a record keeps its extra keys, and the plain true becomes a JSON boolean.
  EXPECT_EQ(m.result->dump(), R"({"content":[{"type":"text","text":"hi"}],"isError":true})");
}

// A case that cannot say what its author meant is refused with its line,
// never run as something that checks less.
TEST(RuleCasesTest, Errors) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string head = "cases:\n  - name: a\n    tool: t\n";
  // Parsing stops at the first problem, so a row also fixes which check wins. With `expected` in
  // place of `expect`, the unknown key is reported before the missing expect is noticed.
  const Case cases[] = {
      {"empty file", "", "yaml: a cases file must be a mapping with a list under 'cases'"},
      {"no cases", "cases: []\n", "yaml: line 1: the cases file has no cases"},
      {"misspelt top-level key", "case:\n  - name: a\n",
       "yaml: line 1: unknown key 'case' in the cases file; did you mean 'cases'?"},
      {"misspelt expect", head + "    expected: {verdict: deny}\n",
       "yaml: line 4: unknown key 'expected' in a case; did you mean 'expect'?"},
      {"misspelt expectation", head + "    expect: {verdict: deny, denied: [x]}\n",
       "yaml: line 4: unknown key 'denied' in expect; known keys: verdict, denied_by, redacted_text"},
      {"no verdict", head + "    expect: {denied_by: [x]}\n",
       "yaml: line 4: case 'a' has no expect.verdict (allow or deny)"},
      {"bad verdict", head + "    expect: {verdict: denied}\n",
       "yaml: line 4: invalid expect.verdict 'denied' (valid values: allow, deny)"},
      {"no expect", head, "yaml: line 2: case 'a' has no expect"},
      {"no tool", "cases:\n  - name: a\n    expect: {verdict: deny}\n", "yaml: line 2: case 'a' has no tool"},
      {"no name", "cases:\n  - tool: t\n    expect: {verdict: deny}\n", "yaml: line 2: a case has no name"},
      {"same name twice", head + "    expect: {verdict: deny}\n" + "  - name: a\n    tool: u\n    expect: {verdict: allow}\n",
       "yaml: line 5: two cases are named 'a'"},
      {"arguments not a mapping", head + "    arguments: [1]\n    expect: {verdict: deny}\n",
       "yaml: line 4: arguments of case 'a' must be a mapping"},
      {"bad AI answer", head + "    ai: {judge: maybe}\n    expect: {verdict: deny}\n",
       "yaml: line 4: invalid answer 'maybe' for AI rule 'judge' (allow, deny, or a mapping of allowed, message, "
       "redacted_content)"},
      {"AI answer without allowed", head + "    ai: {judge: {message: m}}\n    expect: {verdict: deny}\n",
       "yaml: line 4: the answer for AI rule 'judge' needs allowed: true or false"},
      {"AI answer with a quoted allowed", head + "    ai: {judge: {allowed: 'true'}}\n    expect: {verdict: deny}\n",
       "yaml: line 4: the answer for AI rule 'judge' needs allowed: true or false"},
      {"bad caller method", head + "    caller: {name: x, method: oauth}\n    expect: {verdict: deny}\n",
       "yaml: line 4: invalid caller.method 'oauth' (valid values: api_key, jwt, anonymous, stdio)"},
      {"claims without jwt", head + "    caller: {name: x, claims: {a: 1}}\n    expect: {verdict: deny}\n",
       "yaml: line 4: caller.claims apply only to method jwt"},
      {"result without content", head + "    result: {isError: true}\n    expect: {verdict: deny}\n",
       "yaml: line 4: result of case 'a' must be a text or a result record with a content list"},
      {"redacted text without result", head + "    expect: {verdict: allow, redacted_text: x}\n",
       "yaml: line 4: case 'a' expects redacted_text but gives no result to redact"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since the assertions below are the same for each row.
    SCOPED_TRACE(c.name);
    auto r = ParseRuleCases(c.text);
    // Reading the error needs a failed result, so this one ends the test at once; a wrong message
    // only marks the row as failed and the loop goes on.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(RuleCasesTest, FileErrorsNameTheFile) {
  testing::TempDir dir;
  // Nothing has been written under this name, so the failure comes from reading, before any
  // parsing. The path appears once in the message, inside the cause.
  auto missing = LoadRuleCasesFromFile(dir.Path("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "error reading cases file: open " + dir.Path("none.yaml") + ": no such file or directory");
  // This is valid YAML of the wrong shape: the file is read and parsed, and then refused by the
  // decoder. The message must therefore carry both the path and the line.
  const std::string path = dir.Write("c.yaml", "cases: {}\n");
  auto bad = LoadRuleCasesFromFile(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error unmarshaling cases file " + path + ": yaml: line 1: cases must be a list");
}

}  // namespace
}  // namespace tarnwell::config
