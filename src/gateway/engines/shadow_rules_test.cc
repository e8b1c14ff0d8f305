// Shadow rules (mode: shadow) of all four kinds, run by the real engines in
// the real chains: their verdicts are recorded, and they never deny, refuse
// or redact.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_chat_service.h"
#include "gateway/engines/ai_engine.h"
#include "gateway/engines/ai_response_engine.h"
#include "gateway/engines/cel_engine.h"
#include "gateway/engines/cel_response_engine.h"
#include "gateway/validation/adapters.h"
#include "gateway/validation/chains.h"
#include "gateway/validation/test_util.h"

namespace tarnwell::gateway {
namespace {

using nlohmann::ordered_json;
using tarnwell::testing::FakeChatService;

// The message reads p.name, not the parameter, which has already been moved from.
config::CELPolicy celRule(std::string name, std::string expression, std::string action, std::string mode) {
  config::CELPolicy p;
  p.name = std::move(name);
  p.expression = std::move(expression);
  p.action = std::move(action);
  p.message = "message of " + p.name;
  p.mode = std::move(mode);
  return p;
}

// The name is copied because the prompt needs it again. Its bracketed form is the marker by which
// the scripted model recognises the rule that is asking.
config::AIPolicy aiRule(std::string name, std::string mode) {
  config::AIPolicy p;
  p.name = name;
  p.prompt = "Judge [" + name + "]: %s";
  p.mode = std::move(mode);
  return p;
}

// Rules that do not redact pass an empty pattern.
config::CELResponsePolicy celResponseRule(std::string name, std::string expression, std::string action,
                                          std::string pattern, std::string mode) {
  config::CELResponsePolicy p;
  p.name = std::move(name);
  p.expression = std::move(expression);
  p.action = std::move(action);
  p.message = "message of " + p.name;
  p.redaction_pattern = std::move(pattern);
  p.mode = std::move(mode);
  return p;
}

// Uses the same bracketed marker as aiRule, so one script can answer both request and response
// rules.
config::AIResponsePolicy aiResponseRule(std::string name, std::string action, std::string mode) {
  config::AIResponsePolicy p;
  p.name = name;
  p.prompt = "Judge [" + name + "]: %s";
  p.action = std::move(action);
  p.mode = std::move(mode);
  return p;
}

// "rule stage verdict", sorted (AI verdicts arrive in any order).
std::vector<std::string> shadowSummary(const std::vector<ShadowVerdict>& shadow) {
  std::vector<std::string> out;
  // Messages and error texts are left out; the test checks the parts of them that matter on the
  // verdicts themselves.
  for (const auto& v : shadow) out.push_back(v.rule + " " + v.stage + " " + v.verdict);
  std::sort(out.begin(), out.end());
  return out;
}

// Each case loads its rules into real engines, runs the request chain and then the response chain
// over the same text, and compares the outcome with the table. Shadow rules must show up in the
// recorded verdicts and nowhere else.
TEST(ShadowRulesTest, NeverDenyRefuseOrRedact) {
  // The four rule lists decide which engines are built; an empty list means that engine is not
  // part of the chain. The expected shadow entries must be written in sorted order, because
  // shadowSummary sorts what it returns.
  struct Case {
    std::string name;
    std::vector<config::CELPolicy> cel;
    std::vector<config::AIPolicy> ai;
    std::vector<config::CELResponsePolicy> cel_response;
    std::vector<config::AIResponsePolicy> ai_response;
    std::map<std::string, ordered_json> answers;  // the model's answer per AI rule
    int64_t deny_count;              // request chain
    bool response_allowed;
    std::string delivered;           // the result's text after the response chain
    std::vector<std::string> shadow;  // shadowSummary of both chains
  };
  const ordered_json allow = {{"allowed", true}, {"message", "fine"}};
  const ordered_json deny = {{"allowed", false}, {"message", "no"}};
  // Both redaction patterns find something here: "secret-[0-9]+" matches "secret-123", and
  // "[0-9]+" matches "123" and "42". When only the first is enforced, the delivered "key
  // [REDACTED] for 42" still holds its 42, which shows that the shadow pattern was not applied.
  const std::string text = "key secret-123 for 42";
  // An empty mode enforces just as "enforce" does, as deny-all shows with its count of 1. In that
  // case the text is still delivered, since the test runs the response chain regardless of the
  // request verdict. In the last case the response is refused, yet the chain leaves the result's
  // text as it was.
  const Case cases[] = {
      {"CEL request: a shadow deny beside an enforcing allow",
       {celRule("try-deny", "true", "deny", "shadow"), celRule("ok", "true", "allow", "enforce")}, {}, {}, {}, {},
       0, true, text, {"try-deny request deny"}},
      {"CEL request: an enforcing deny still denies beside a shadow allow",
       {celRule("deny-all", "true", "deny", ""), celRule("try-allow", "true", "allow", "shadow")}, {}, {}, {}, {},
       1, true, text, {"try-allow request allow"}},
      {"CEL request: a shadow rule that errs does not refuse",
       {celRule("try-broken", "request.params.arguments.missing.x == 1", "deny", "shadow")}, {}, {}, {}, {}, 0,
       true, text, {"try-broken request error"}},
      {"CEL request: a shadow rule that does not match records nothing",
       {celRule("try-never", "false", "deny", "shadow")}, {}, {}, {}, {}, 0, true, text, {}},
      {"AI request: the model denies a shadow rule beside an allowing one",
       {}, {aiRule("ai-try", "shadow"), aiRule("ai-ok", "enforce")}, {}, {},
       {{"ai-try", deny}, {"ai-ok", allow}}, 0, true, text, {"ai-try request deny"}},
      {"CEL response: shadow deny and shadow redaction change nothing",
       {}, {},
       {celResponseRule("try-deny-out", "true", "deny", "", "shadow"),
        celResponseRule("try-redact", "true", "redact", "secret-[0-9]+", "shadow")},
       {}, {}, 0, true, text, {"try-deny-out response deny", "try-redact response redact"}},
      {"CEL response: a shadow redaction beside an enforcing one",
       {}, {},
       {celResponseRule("redact-secret", "true", "redact", "secret-[0-9]+", "enforce"),
        celResponseRule("try-redact-digits", "true", "redact", "[0-9]+", "shadow")},
       {}, {}, 0, true, "key [REDACTED] for 42", {"try-redact-digits response redact"}},
      {"AI response: shadow deny and shadow redaction change nothing",
       {}, {}, {},
       {aiResponseRule("ai-try-deny", "deny", "shadow"), aiResponseRule("ai-try-redact", "redact", "shadow")},
       {{"ai-try-deny", deny}, {"ai-try-redact", {{"allowed", true}, {"message", "m"}, {"redacted_content", "XXX"}}}},
       0, true, text, {"ai-try-deny response deny", "ai-try-redact response redact"}},
      {"AI response: an enforcing deny still denies beside a shadow allow",
       {}, {}, {},
       {aiResponseRule("ai-deny", "deny", ""), aiResponseRule("ai-try-allow", "allow", "shadow")},
       {{"ai-deny", deny}, {"ai-try-allow", allow}}, 0, false, text, {"ai-try-allow response allow"}},
  };

  FakeChatService fake;
  testing::MemoryLogger log;
  AIEngineSettings settings;
  settings.endpoint = fake.BaseUrl();
  settings.model = "judge";
  settings.api_key = "sk-test";
  // The lookup finds no variable at all, so the environment of the machine running the test cannot
  // influence the engines.
  settings.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's script and holds its own copy of the answers. The closing
    // bracket in the search keeps "ai-try" from matching a prompt written for "ai-try-deny".
    fake.SetScript([answers = c.answers](const FakeChatService::Request& req) {
      for (const auto& [rule, answer] : answers) {
        if (req.Prompt().find("[" + rule + "]") != std::string::npos) return FakeChatService::Verdict(answer);
      }
      // A rule that asks without a scripted answer gets a server error, so a gap in the table is
      // not mistaken for an allow.
      return FakeChatService::Status(500, "no answer scripted");
    });
    const Context ctx = Context::Background();
    std::vector<std::shared_ptr<const ToolValidationHandler>> request_handlers;
    std::vector<std::shared_ptr<const ResponseValidationHandler>> response_handlers;
    // Engines are built anew in each case, so no rules carry over from the one before.
    if (!c.cel.empty()) {
      auto engine = NewCELPolicyEngine(ctx, log.logger);
      ASSERT_TRUE(engine);
      ASSERT_TRUE((*engine)->LoadPolicies(c.cel));
      request_handlers.push_back(std::make_shared<ToolCELValidationHandler>(log.logger, *engine));
    }
    if (!c.ai.empty()) {
      auto engine = std::make_shared<AIPolicyEngine>(settings);
      // Unlike the CEL engines, which come ready from a factory function, the AI engines are
      // constructed first and initialised here before their policies are loaded.
      ASSERT_TRUE(InitAIPolicyEngine(ctx, log.logger, *engine));
      ASSERT_TRUE(engine->LoadPolicies(c.ai));
      request_handlers.push_back(std::make_shared<ToolAIValidationHandler>(log.logger, engine));
    }
    if (!c.cel_response.empty()) {
      auto engine = NewCELResponsePolicyEngine(ctx, log.logger);
      ASSERT_TRUE(engine);
      ASSERT_TRUE((*engine)->LoadPolicies(c.cel_response));
      response_handlers.push_back(std::make_shared<ResponseCELValidationHandler>(log.logger, *engine));
    }
    if (!c.ai_response.empty()) {
      auto engine = std::make_shared<AIResponsePolicyEngine>(settings);
      ASSERT_TRUE(InitAIResponsePolicyEngine(ctx, log.logger, *engine));
      ASSERT_TRUE(engine->LoadPolicies(c.ai_response));
      response_handlers.push_back(std::make_shared<ResponseAIValidationHandler>(log.logger, engine));
    }
    // Either list may be empty: the response cases run an empty request chain and expect it to
    // deny nothing.
    const ToolValidationChain request_chain(std::move(request_handlers));
    const ResponseValidationChain response_chain(std::move(response_handlers), log.logger);

    // The arguments hold only "text", so the try-broken rule fails when it reads
    // arguments.missing.x.
    const mcp::CallToolRequest request("fx__echo", ordered_json{{"text", text}});
    ToolValidationOutcome judged = testing::RunTask(request_chain.Handle(ctx, request));
    // A shadow rule that fails must not turn into an error of the chain. The message dereferences
    // the error only when the check fails, and then it is set.
    EXPECT_FALSE(judged.error) << judged.error->Text();
    EXPECT_EQ(judged.results.deny_count, c.deny_count);
    mcp::CallToolResult result = mcp::CallToolResult::MakeText(text);
    // The chain edits `result` in place, so the next check but one reads the delivered text from
    // it.
    ResponseValidationResults verdict = testing::RunTask(response_chain.Handle(ctx, request, result));
    EXPECT_EQ(verdict.allowed, c.response_allowed) << verdict.message;
    EXPECT_EQ(result.ToJson()["content"][0]["text"], c.delivered);
    // Unchanged text is not enough: the verdict must not claim a redaction either, or a shadow
    // redaction would be counted as a real one. The case with an enforced redaction is exempt.
    if (c.delivered == text) {
      EXPECT_FALSE(verdict.redacted);
      EXPECT_FALSE(verdict.redacted_content.has_value());
      EXPECT_EQ(verdict.redact_count, 0);
    }

    // Verdicts from both chains are joined into one list; the stage in each summary line still
    // tells them apart.
    std::vector<ShadowVerdict> shadow = judged.results.shadow;
    shadow.insert(shadow.end(), verdict.shadow.begin(), verdict.shadow.end());
    EXPECT_EQ(shadowSummary(shadow), c.shadow);
    for (const ShadowVerdict& v : shadow) {
      // A shadow rule is never an entry of the verdicts that decide.
      for (const auto& e : judged.results.results) EXPECT_NE(e.policy_name, v.rule);
      for (const auto& e : verdict.results) EXPECT_NE(e.policy_name, v.rule);
      // The text a shadow redaction would have produced is kept on its verdict, even though the
      // delivered result does not contain it.
      if (v.verdict == kShadowRedact) {
        EXPECT_FALSE(v.redacted_content.empty()) << "what it would have sent";
      }
      // In the table only try-broken expects this verdict, and it must say why the rule failed.
      if (v.verdict == kShadowError) {
        EXPECT_FALSE(v.error.empty());
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::gateway
