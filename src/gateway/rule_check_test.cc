// RuleCheck: cases through the real engines and chains, AI rules answered by
// the case, callers as inbound authentication would set them.
#include "gateway/rule_check.h"

#include <gtest/gtest.h>

#include "config/rule_cases.h"

namespace tarnwell::gateway {
namespace {

// Switches on all four rule sections, so one configuration can serve the whole table. Tests that
// need something else change their own copy.
config::Config ruleCheckConfig() {
  config::Config c;
  c.inbound_auth.present = true;
  c.policy_validation.enabled = true;
  // The first rule denies "ops__" tools to callers without the admin scope. The second errors for
  // ops__broken, because the cases give no argument named missing. For other tools the left side
  // of its && is false, which settles the expression in CEL without the right side.
  c.policy_validation.rules = {
      {.name = "admin-tools-need-admin",
       .expression = "request.params.name.startsWith('ops__') && !('admin' in auth.scopes)",
       .action = "deny",
       .message = "admins only"},
      {.name = "broken",
       .expression = "request.params.name == 'ops__broken' && request.params.arguments.missing == 1.0",
       .action = "deny"},
  };
  c.ai_validation.enabled = true;
  c.ai_validation.endpoint = "http://127.0.0.1:1/v1";  // never contacted
  c.ai_validation.model = "m";
  c.ai_validation.api_key = "k";
  // judge can deny a call, while trial is in shadow mode, so its answers show up in the shadow
  // list and leave the verdict alone.
  c.ai_validation.rules = {{.name = "judge", .prompt = "judge %s"},
                           {.name = "trial", .prompt = "trial %s", .mode = "shadow"}};
  c.ai_response_validation.enabled = true;
  c.ai_response_validation.rules = {{.name = "scrub", .prompt = "scrub %s", .action = "redact"}};
  c.response_validation.enabled = true;
  // The index lies past the end of the short result the cases give, so this rule errors instead of
  // judging and its handler is skipped.
  c.response_validation.rules = {
      {.name = "erring", .expression = "response.content[5].text == 'x'", .action = "deny"}};
  return c;
}

// Takes one list item that starts with "- name" and puts it under the "cases:" key. Text that does
// not parse throws, which ends the test as a failure.
config::RuleCase parseOne(const std::string& yaml) {
  auto cases = config::ParseRuleCases("cases:\n" + yaml);
  if (!cases) throw std::runtime_error(cases.error().Text());
  return cases->front();
}

TEST(RuleCheckTest, CasesMeetTheRulesAsTheGatewayWould) {
  const config::Config cfg = ruleCheckConfig();
  // One loaded RuleCheck serves all rows, so the rows also show that a case leaves nothing behind
  // for the next.
  auto check = RuleCheck::Load(Context::Background(), cfg, log::SessionLogger());
  ASSERT_TRUE(check) << check.error();
  // judge and trial make two request rules, and trial is the one shadow rule among all sections.
  EXPECT_EQ((*check)->counts().ai_request, 2u);
  EXPECT_EQ((*check)->counts().shadow, 1u);

  struct Case {
    std::string yaml;
    std::string verdict;
    std::vector<std::string> denied_by;
    // Unset when the call is denied or the case has no result.
    std::optional<std::string> text;
    std::vector<std::string> shadow;  // "rule verdict"
    std::vector<std::string> notes;   // beginnings
  };
  // In the row for ops__restart with the scope read, the prefix matches and admin is missing, so
  // the CEL rule denies although judge allows. In the redaction row, "dirty" goes in, the CEL
  // response rule errors and is skipped, and scrub still turns the text into "clean".
  const Case cases[] = {
      {"- name: the model's answer is the AI rule's verdict\n  tool: fs__read\n  caller: {name: bot}\n"
       "  ai: {judge: deny, trial: allow}\n  expect: {verdict: deny}\n",
       "deny", {"judge"}, std::nullopt, {"trial allow"}, {}},
      {"- name: a shadow AI rule's denial denies nothing\n  tool: fs__read\n  caller: {name: bot}\n"
       "  ai: {judge: allow, trial: {allowed: false, message: would stop}}\n  expect: {verdict: allow}\n",
       "allow", {}, std::nullopt, {"trial deny"}, {"response rules not run"}},
      {"- name: AI rules without an answer are skipped\n  tool: fs__read\n  caller: {name: bot}\n"
       "  expect: {verdict: allow}\n",
       "allow", {}, std::nullopt, {},
       {"AI rule 'judge' skipped", "AI rule 'trial' skipped", "response rules not run"}},
      {"- name: the caller's scopes reach the rules\n  tool: ops__restart\n  caller: {name: bot, scopes: [read]}\n"
       "  ai: {judge: allow}\n  expect: {verdict: deny}\n",
       "deny", {"admin-tools-need-admin"}, std::nullopt, {}, {"AI rule 'trial' skipped"}},
      {"- name: an admin passes\n  tool: ops__restart\n  caller: {name: root, scopes: [admin]}\n"
       "  ai: {judge: allow, trial: allow}\n  expect: {verdict: allow}\n",
       "allow", {}, std::nullopt, {"trial allow"}, {"response rules not run"}},
      {"- name: a rule that cannot judge refuses the call\n  tool: ops__broken\n  caller: {name: root, scopes: [admin]}\n"
       "  ai: {judge: allow, trial: allow}\n  expect: {verdict: deny}\n",
       "deny", {}, std::nullopt, {"trial allow"}, {"a request rule could not be judged"}},
      {"- name: the AI redaction replaces the first text, a failing response rule is skipped\n  tool: fs__read\n"
       "  caller: {name: bot}\n  ai: {judge: allow, trial: allow, scrub: {allowed: true, redacted_content: clean}}\n"
       "  result: dirty\n  expect: {verdict: allow}\n",
       "allow", {}, "clean", {"trial allow"}, {"a response rule could not be judged"}},
      {"- name: the AI response rule denies\n  tool: fs__read\n  caller: {name: bot}\n"
       "  ai: {judge: allow, trial: allow, scrub: deny}\n  result: dirty\n  expect: {verdict: deny}\n",
       "deny", {"scrub"}, std::nullopt, {"trial allow"}, {"a response rule could not be judged"}},
  };
  for (const Case& c : cases) {
    const config::RuleCase rc = parseOne(c.yaml);
    SCOPED_TRACE(rc.name);
    auto out = (*check)->Run(rc);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->verdict, c.verdict);
    EXPECT_EQ(out->denied_by, c.denied_by);
    EXPECT_EQ(out->text, c.text);
    std::vector<std::string> shadow;
    // Rule and verdict are joined into one string, such as "trial deny", to compare the lists in
    // one step.
    for (const auto& v : out->shadow) shadow.push_back(v.rule + " " + v.verdict);
    EXPECT_EQ(shadow, c.shadow);
    // An assertion and not an expectation, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(out->notes.size(), c.notes.size()) << ::testing::PrintToString(out->notes);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the error text after it may vary.
    for (size_t i = 0; i < c.notes.size(); ++i) EXPECT_EQ(out->notes[i].rfind(c.notes[i], 0), 0u) << out->notes[i];
    // Holds because the rows expect a verdict and nothing more. A row with expected denying rules
    // or redacted text could differ there too.
    EXPECT_EQ(out->Passed(), out->verdict == rc.expect_verdict);
  }

  // Cases that could not test what they say are refused.
  auto unknown = (*check)->Run(parseOne("- name: u\n  tool: t\n  ai: {jduge: deny}\n  expect: {verdict: deny}\n"));
  // The case expects a denial, yet the misspelled name gives an error and not an outcome, so it
  // cannot pass or fail by accident.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "case 'u': ai answers 'jduge', which is no AI rule of an enabled section");

  // Loading without inbound_auth succeeds. It is the caller in the case that is refused, before
  // any rule runs.
  config::Config no_auth = ruleCheckConfig();
  no_auth.inbound_auth.present = false;
  no_auth.policy_validation.enabled = false;
  auto anonymous = RuleCheck::Load(Context::Background(), no_auth, log::SessionLogger());
  ASSERT_TRUE(anonymous) << anonymous.error();
  auto with_caller = (*anonymous)->Run(parseOne("- name: c\n  tool: t\n  caller: {name: x}\n  expect: {verdict: deny}\n"));
  ASSERT_FALSE(with_caller);
  EXPECT_EQ(with_caller.error().Text(),
            "case 'c' gives a caller, but the configuration has no inbound_auth section: no call would carry one");
}

// A rule set that keeps the gateway from starting fails to load here with the
// gateway's own words.
TEST(RuleCheckTest, LoadFailsAsTheGatewayDoes) {
  config::Config c = ruleCheckConfig();
  // The word now stands for both the action and the rule's name, so it appears twice in the
  // message: first as the invalid action, then as the policy.
  c.ai_response_validation.rules[0].action = "scrub";
  auto check = RuleCheck::Load(Context::Background(), c, log::SessionLogger());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "failed to load AI response policies: invalid action scrub for AI response policy scrub");
}

}  // namespace
}  // namespace tarnwell::gateway
