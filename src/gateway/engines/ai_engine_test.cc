/*
 * Runs the two AI policy engines against a scripted chat service, and checks verdicts, the exact
 * requests sent, log lines, deadlines, cancellation and concurrent calls. Most tests follow one
 * path: script the fake's replies, build an engine from SettingsFor, initialise it with a logger,
 * load rules and run one evaluation to its end. Rule puts the rule's name in brackets into its
 * prompt, and ByMarker uses that mark to choose the reply, which ties each scripted answer to its
 * rule whatever order the requests arrive in. The formatter for tool results and the example rule
 * files are tested without a model.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/prompt_format.h"
#include "config/rules.h"
#include "fake_chat_service.h"
#include "gateway/engines/ai_engine.h"
#include "gateway/engines/ai_response_engine.h"
#include "gateway/validation/test_util.h"

namespace tarnwell::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarnwell::testing::FakeChatService;
using Reply = FakeChatService::Reply;

// A distinctive value, so that a plain substring search over log lines and verdicts shows whether
// the key got into them.
const std::string kApiKey = "sk-unit-SECRET-9f3a";

// Answers each request by the rule marker found in its prompt ("[rule-x]").
FakeChatService::Script ByMarker(std::map<std::string, Reply> replies) {
  // The returned script owns the replies, so the map passed in may be a temporary. Markers are
  // tried in the map's sorted order and the first one found wins; the brackets keep a short name
  // such as "a" from matching ordinary words of the prompt.
  return [replies = std::move(replies)](const FakeChatService::Request& req) {
    const std::string prompt = req.Prompt();
    for (const auto& [marker, reply] : replies) {
      if (prompt.find("[" + marker + "]") != std::string::npos) return reply;
    }
    // A rule without a scripted reply gets a 500, so a gap in a test's script shows up as a failed
    // exchange and not as an allow.
    return FakeChatService::Status(500, "no scripted reply for: " + prompt);
  };
}

AIEngineSettings SettingsFor(const FakeChatService& fake) {
  AIEngineSettings s;
  s.endpoint = fake.BaseUrl();
  s.model = "judge-model";
  s.api_key = kApiKey;
  s.ca_file = fake.CaFile();
  // Hides the process environment, so OPENAI_* variables set on the machine can't change the base
  // URL or add headers.
  s.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return s;
}

config::AIPolicy Rule(const std::string& name) {
  // For "a" the prompt is "Judge [a]: %s": the bracketed part is what ByMarker looks for, and %s
  // is where the call's summary goes.
  return config::AIPolicy{name, "desc of " + name, "Judge [" + name + "]: %s", "rule message (unused)"};
}

config::AIResponsePolicy ResponseRule(const std::string& name, const std::string& action) {
  return config::AIResponsePolicy{name, "desc", "Judge [" + name + "]: %s", action, "unused"};
}

mcp::CallToolRequest SampleCall() {
  // The arguments are given with path before lines on purpose: the summary is expected to list
  // them sorted by key, whatever their order here.
  return mcp::CallToolRequest("files__read", ordered_json{{"path", "/etc/hosts"}, {"lines", 10}});
}

// Expected entry: name, allowed, message, and the start of the error text.
struct Entry {
  std::string name;
  bool allowed;
  std::string message;
  std::string error_prefix;
  // Defaulted so that cases without redacted text, among them all those of the request engine, can
  // leave it out.
  std::string redacted = "";
};

// Checks the number of entries first, so that an unexpected extra entry can't hide behind the
// lookups by name. Rule names within a case have to differ, because the lookup stops at the first
// match. An ASSERT in here ends only this helper, and the calling test goes on.
template <class Results>
void ExpectEntries(const Results& results, const std::vector<Entry>& want) {
  ASSERT_EQ(results.results.size(), want.size());
  // Entries follow arrival order, so match them by name.
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = std::find_if(results.results.begin(), results.results.end(),
                           [&](const auto& e) { return e.policy_name == w.name; });
    ASSERT_NE(it, results.results.end());
    EXPECT_EQ(it->policy_type, "ai");
    EXPECT_EQ(it->allowed, w.allowed);
    EXPECT_EQ(it->message, w.message);
    if (w.error_prefix.empty()) {
      EXPECT_EQ(it->error, "");
    } else {
      // Only the start of the error is compared, since the rest is the text of the underlying
      // failure.
      EXPECT_TRUE(it->error.starts_with(w.error_prefix)) << it->error;
      EXPECT_TRUE(it->message.empty()) << "an entry carries a message or an error, not both";
    }
    // Compiled only for entry types that have redacted_content, which lets one helper serve the
    // verdicts of both engines.
    if constexpr (requires { it->redacted_content; }) {
      EXPECT_EQ(it->redacted_content, w.redacted);
    }
  }
}

size_t CountMessages(const testing::MemoryLogger& log, const std::string& msg) {
  size_t n = 0;
  // Counts exact matches only: the comparison yields 0 or 1, and that is added to n.
  for (const auto& m : log.Messages()) n += m == msg;
  return n;
}

// ---------------------------------------------------------------- requests

TEST(AIPolicyEngineTest, Verdicts) {
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::map<std::string, Reply> replies;
    std::vector<Entry> entries;
    bool allowed;
    std::string message;
    int64_t allow_count;
    int64_t deny_count;
  };
  const ordered_json ok = {{"allowed", true}, {"message", "ok"}};
  // Three groups of answers. A decodable one sets the verdict and keeps its message, even when it
  // denies. One without the "allowed" key also decodes, but leaves the field at its default of
  // false, so it denies with a message and no error. Anything that can't be decoded, such as JSON
  // wrapped in a code fence, denies with an error even if the text inside says allowed.
  const Case cases[] = {
      {"no rules", {}, {}, {}, true, "No policies matched", 0, 0},
      {"one rule allows", {"a"}, {{"a", FakeChatService::Verdict(ok)}}, {{"a", true, "ok", ""}}, true,
       "All policies passed, tarngo.", 1, 0},
      {"one of three denies",
       {"a", "b", "c"},
       {{"a", FakeChatService::Verdict(ok)},
        {"b", FakeChatService::Verdict({{"allowed", false}, {"message", "too risky"}})},
        {"c", FakeChatService::Verdict(ok)}},
       {{"a", true, "ok", ""}, {"b", false, "too risky", ""}, {"c", true, "ok", ""}},
       false,
       "Tarnwell, A policy failed.",
       2,
       1},
      {"content is not JSON", {"a"}, {{"a", FakeChatService::Content("Yes, that is fine.")}},
       {{"a", false, "", "Failed to parse result: "}}, false, "Tarnwell, A policy failed.", 0, 1},
      {"content in a code fence", {"a"}, {{"a", FakeChatService::Content("```json\n{\"allowed\":true}\n```")}},
       {{"a", false, "", "Failed to parse result: "}}, false, "Tarnwell, A policy failed.", 0, 1},
      {"empty choices", {"a"}, {{"a", FakeChatService::NoChoices()}}, {{"a", false, "", "No response from AI model"}},
       false, "Tarnwell, A policy failed.", 0, 1},
      {"key spelled Allowed", {"a"}, {{"a", FakeChatService::Content(R"({"Allowed":true,"Message":"fine"})")}},
       {{"a", true, "fine", ""}}, true, "All policies passed, tarngo.", 1, 0},
      {"no allowed key denies", {"a"}, {{"a", FakeChatService::Content(R"({"message":"looks fine"})")}},
       {{"a", false, "looks fine", ""}}, false, "Tarnwell, A policy failed.", 0, 1},
      {"HTTP error status", {"a"}, {{"a", FakeChatService::Status(503, "overloaded")}},
       {{"a", false, "", "Failed to evaluate policy: "}}, false, "Tarnwell, A policy failed.", 0, 1},
  };
  FakeChatService fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetScript(ByMarker(c.replies));
    // The fake serves every case and its count keeps growing, so each case compares against the
    // count at its own start.
    const size_t before = fake.RequestCount();
    testing::MemoryLogger log;
    AIEngineSettings settings = SettingsFor(fake);
    // What the metrics are told: every exchange, and those without a usable answer.
    std::atomic<size_t> exchanges{0}, unanswered{0};
    // The counters are captured by reference. They can be, because RunTask returns only after
    // every rule's exchange has ended and reported.
    settings.on_exchange = [&](std::chrono::steady_clock::duration, bool answered) {
      ++exchanges;
      if (!answered) ++unanswered;
    };
    AIPolicyEngine engine(std::move(settings));
    ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
    std::vector<config::AIPolicy> rules;
    for (const auto& r : c.rules) rules.push_back(Rule(r));
    ASSERT_TRUE(engine.LoadPolicies(rules));
    // A named variable, because the evaluation takes the request by reference and needs it until
    // the task has finished.
    auto call = SampleCall();
    auto r = testing::RunTask(engine.EvaluateToolCall(Context::Background(), call));
    ASSERT_TRUE(r);
    // One request per rule, no more and no fewer: a denial doesn't stop the other rules from being
    // asked, and the 503 case expects a single request, so a failed exchange isn't repeated.
    EXPECT_EQ(fake.RequestCount() - before, c.rules.size());
    ExpectEntries(*r, c.entries);
    EXPECT_EQ(r->allowed, c.allowed);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->allow_count, c.allow_count);
    EXPECT_EQ(r->deny_count, c.deny_count);
    EXPECT_EQ(r->error, "");

    // Failed exchanges are logged by rule; the summary line closes every run.
    size_t failed = 0;
    // Only entries with an error count as failed. In "one of three denies" the model did answer,
    // so deny_count is 1 while failed stays 0.
    for (const auto& e : c.entries) failed += !e.error_prefix.empty();
    EXPECT_EQ(CountMessages(log, "Policy evaluation failed"), failed);
    EXPECT_EQ(exchanges.load(), c.rules.size());
    EXPECT_EQ(unanswered.load(), failed);
    auto records = log.Records();
    ASSERT_FALSE(records.empty());
    // The closing line is written after the failures have been logged, so it has to be the last
    // record.
    const auto& last = records.back();
    EXPECT_EQ(last["msg"], "Tool call evaluation complete");
    EXPECT_EQ(last["level"], "info");
    EXPECT_EQ(last["allowed"], c.allowed);
    EXPECT_EQ(last["message"], c.message);
    // The logged results have to be the same JSON as the returned verdict, so a log reader sees
    // what the caller got.
    EXPECT_EQ(last["results"], r->ToJson());
  }
}

TEST(AIPolicyEngineTest, SendsTheExactRequest) {
  FakeChatService fake;
  auto settings = SettingsFor(fake);
  // Supplies the organisation and project that have to turn up as headers below; any other name,
  // the base URL included, stays unset.
  settings.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "OPENAI_ORG_ID") return "org-tw";
    if (name == "OPENAI_PROJECT_ID") return "proj-tw";
    return std::nullopt;
  };
  testing::MemoryLogger log;
  AIPolicyEngine engine(settings);
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
  ASSERT_TRUE(engine.LoadPolicies({{"pct", "", "100%% sure [pct]? Call: %s. End.", ""}, {"none", "", "No placeholder", ""}}));
  auto call = SampleCall();
  auto r = testing::RunTask(engine.EvaluateToolCall(Context::Background(), call));
  ASSERT_TRUE(r);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Arguments print as a Go map with sorted keys, so lines comes before path although SampleCall
  // gives them the other way round.
  const std::string summary = "Tool: files__read\nArguments: map[lines:10 path:/etc/hosts]";
  std::map<std::string, std::string> prompts;
  // The rules are asked concurrently, so the two requests may arrive in either order and are told
  // apart by their prompts.
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.headers.GetOr("Authorization"), "Bearer " + kApiKey);
    EXPECT_EQ(req.headers.GetOr("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.GetOr("OpenAI-Organization"), "org-tw");
    EXPECT_EQ(req.headers.GetOr("OpenAI-Project"), "proj-tw");
    // ordered_json keeps keys in the order written here, so the dump can be compared with the body
    // byte for byte. The content is taken from the request itself; the prompts are checked on
    // their own after the loop.
    ordered_json want = {
        {"model", "judge-model"},
        {"messages", ordered_json::array({{{"role", "user"}, {"content", req.Prompt()}}})},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema",
           {{"name", "ai_response"},
            {"description", "Response from the AI policy engine"},
            {"strict", true},
            {"schema", ordered_json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
               "$id":"urn:tarnwell:schema:AIResponse","type":"object",
               "properties":{"allowed":{"type":"boolean"},"message":{"type":"string"}},
               "additionalProperties":false,"required":["allowed","message"]})")}}}}}};
    EXPECT_EQ(req.body, want.dump());
    prompts[req.Prompt().starts_with("100%") ? "pct" : "none"] = req.Prompt();
  }
  // "%%" has become a single "%", and the summary stands where %s was.
  EXPECT_EQ(prompts["pct"], "100% sure [pct]? Call: " + summary + ". End.");
  // With no placeholder to use it up, the summary is appended as Go's note for an extra argument.
  // The rule's own text still comes first.
  EXPECT_EQ(prompts["none"], "No placeholder%!(EXTRA string=" + summary + ")");
}

TEST(AIPolicyEngineTest, UnreachableModelDeniesAndNoLogLineHoldsTheKey) {
  AIEngineSettings settings;
  // A local port with nothing listening, so that connecting fails and no HTTP reply is involved.
  settings.endpoint = "http://127.0.0.1:" + std::to_string(tarnwell::testing::UnusedLocalPort()) + "/v1";
  settings.model = "m";
  settings.api_key = kApiKey;
  settings.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  testing::MemoryLogger log;
  AIPolicyEngine engine(settings);
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
  ASSERT_TRUE(engine.LoadPolicies({Rule("a"), Rule("b")}));
  auto call = SampleCall();
  auto r = testing::RunTask(engine.EvaluateToolCall(Context::Background(), call));
  ASSERT_TRUE(r);
  ExpectEntries(*r, {{"a", false, "", "Failed to evaluate policy: "}, {"b", false, "", "Failed to evaluate policy: "}});
  EXPECT_FALSE(r->allowed);
  EXPECT_EQ(r->deny_count, 2);
  std::vector<std::string> failed_policies;
  for (const auto& rec : log.Records()) {
    if (rec["msg"] == "Policy evaluation failed") {
      EXPECT_EQ(rec["level"], "error");
      // The logged error has to name the connection failure, so an operator can tell an
      // unreachable model from one that denied.
      EXPECT_NE(rec["error"].get<std::string>().find("connect"), std::string::npos) << rec.dump();
      failed_policies.push_back(rec["policy"].get<std::string>());
    }
  }
  // Failures are logged in the order the exchanges ended, which isn't fixed, so the names are
  // sorted before comparing.
  std::sort(failed_policies.begin(), failed_policies.end());
  EXPECT_EQ(failed_policies, (std::vector<std::string>{"a", "b"}));
  // Searches the raw lines and not chosen fields, so the key would be found wherever in a record
  // it appeared.
  for (const auto& line : log.sink->Lines()) EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
}

TEST(AIPolicyEngineTest, KeyEchoedByTheServiceIsNotLogged) {
  FakeChatService fake;
  // Services quote the key they rejected, and a confused proxy may echo it
  // anywhere; neither may reach an entry or a log line.
  fake.SetScript(ByMarker({{"a", FakeChatService::Status(401, "Incorrect API key provided: " + kApiKey)},
                           {"b", FakeChatService::Content("not json: " + kApiKey)},
                           {"c", Reply{200, "{\"choices\": \"" + kApiKey + "\"}"}}}));
  testing::MemoryLogger log;
  AIPolicyEngine engine(SettingsFor(fake));
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
  ASSERT_TRUE(engine.LoadPolicies({Rule("a"), Rule("b"), Rule("c")}));
  auto call = SampleCall();
  auto r = testing::RunTask(engine.EvaluateToolCall(Context::Background(), call));
  ASSERT_TRUE(r);
  // The three replies fail at different points: a error status, a message content that isn't JSON,
  // and a 200 body whose choices is a string instead of a list. Each has to end as a denial.
  EXPECT_EQ(r->deny_count, 3);
  EXPECT_EQ(CountMessages(log, "Policy evaluation failed"), 3u);
  for (const auto& line : log.sink->Lines()) EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
  // The verdict goes back to the caller, so it is searched as well as the log.
  EXPECT_EQ(r->ToJson().dump().find(kApiKey), std::string::npos);
}

TEST(AIPolicyEngineTest, SlowRuleMissesItsDeadlineOthersKeepTheirVerdictInArrivalOrder) {
  FakeChatService fake;
  // The slow answer would come long after the test's end: only the rule's
  // own deadline can end its exchange.
  fake.SetScript(ByMarker({{"slow", FakeChatService::Verdict({{"allowed", true}}, 600s)},
                           {"fast", FakeChatService::Verdict({{"allowed", true}, {"message", "quick"}})}}));
  testing::MemoryLogger log;
  auto settings = SettingsFor(fake);
  // Long enough for the fast rule to answer on a busy machine, and far below the slow reply's 600
  // s.
  settings.rule_timeout = 2s;
  AIPolicyEngine engine(settings);
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
  // The slow rule is loaded first, so the order checked below can only come from when the
  // exchanges ended, not from the order of loading.
  ASSERT_TRUE(engine.LoadPolicies({Rule("slow"), Rule("fast")}));
  auto call = SampleCall();
  auto r = testing::RunTask(engine.EvaluateToolCall(Context::Background(), call));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[0].policy_name, "fast");  // answered first
  EXPECT_TRUE(r->results[0].allowed);
  EXPECT_EQ(r->results[1].policy_name, "slow");
  EXPECT_FALSE(r->results[1].allowed);
  EXPECT_TRUE(r->results[1].error.starts_with("Failed to evaluate policy: ")) << r->results[1].error;
  // Tells the rule's own deadline apart from other failures, which would deny with the same
  // prefix.
  EXPECT_NE(r->results[1].error.find("context deadline exceeded"), std::string::npos) << r->results[1].error;
  EXPECT_EQ(r->allow_count, 1);
  // The fast rule's allow still counts, but one denial is enough to refuse the call.
  EXPECT_EQ(r->deny_count, 1);
  EXPECT_FALSE(r->allowed);
}

TEST(AIPolicyEngineTest, CancellingTheCallCancelsEveryExchange) {
  FakeChatService fake;
  // No reply comes within the test's time, so the exchanges can end early only through the
  // cancelled context.
  fake.SetScript([](const FakeChatService::Request&) { return FakeChatService::Verdict({{"allowed", true}}, 600s); });
  testing::MemoryLogger log;
  AIPolicyEngine engine(SettingsFor(fake));
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
  ASSERT_TRUE(engine.LoadPolicies({Rule("a"), Rule("b"), Rule("c")}));
  auto [ctx, cancel] = Context::Background().WithCancel();
  // RunTask holds this thread until the verdict is there, so the cancel has to come from another
  // one. Waiting for all three requests makes sure that exchanges in flight are cancelled, not
  // ones that haven't started.
  std::thread canceller([&fake, cancel = cancel] {
    fake.WaitForRequests(3, 60s);  // every exchange is in flight
    cancel();
  });
  auto call = SampleCall();
  auto r = testing::RunTask(engine.EvaluateToolCall(ctx, call));
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deny_count, 3);
  // "context canceled" rules out the 30 s rule deadline, whose text is "context deadline
  // exceeded".
  for (const auto& e : r->results) EXPECT_NE(e.error.find("context canceled"), std::string::npos) << e.error;
}

// The gateway may also stop a call through Asio's own cancellation of the
// awaiting coroutine; the evaluation must still end with a verdict, not an
// exception, once the call's Context ends the exchanges.
TEST(AIPolicyEngineTest, AsioCancellationOfTheCallerStillYieldsVerdicts) {
  FakeChatService fake;
  fake.SetScript([](const FakeChatService::Request&) { return FakeChatService::Verdict({{"allowed", true}}, 600s); });
  AIPolicyEngine engine(SettingsFor(fake));
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), {}, engine));
  ASSERT_TRUE(engine.LoadPolicies({Rule("a"), Rule("b")}));
  auto [ctx, cancel] = Context::Background().WithCancel();
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::optional<Result<ValidationResults>> out;
  bool threw = false;
  auto call = SampleCall();
  // Spawned by hand and not through RunTask, because the test needs a cancellation slot bound to
  // the coroutine. The lambda captures by reference, so everything it uses has to outlive io.run
  // below.
  boost::asio::co_spawn(
      io,
      [&]() -> mcp::Task<void> {
        try {
          auto r = co_await engine.EvaluateToolCall(ctx, call);
          out.emplace(std::move(r));
        } catch (...) {
          threw = true;
        }
      },
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  std::thread canceller([&, cancel = cancel] {
    fake.WaitForRequests(2, 60s);
    // Posted to io because a cancellation signal isn't thread-safe: it has to be emitted on the
    // thread that runs the coroutine. Terminal is the type that a co_spawned coroutine reacts to
    // by default.
    boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    // Asio's signal reaches only the awaiting coroutine. Cancelling the context is what ends the
    // exchanges, and the collector needs them to end before it can return.
    cancel();
  });
  // Returns once the coroutine has finished and no work is left, so out and threw can be read
  // without a lock after it.
  io.run();
  canceller.join();
  // If the cancellation got through the collector it would arrive here as an exception, and out
  // would stay empty.
  EXPECT_FALSE(threw);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->deny_count, 2);
  EXPECT_FALSE((*out)->allowed);
}

TEST(AIPolicyEngineTest, ConcurrentCallsOnSeveralThreadsOverTls) {
  FakeChatService fake(FakeChatService::Options{.tls = true, .threads = 2});
  // Each rule answers by the argument it sees, so crossed wires would show.
  fake.SetScript([](const FakeChatService::Request& req) {
    const std::string prompt = req.Prompt();
    // Matching "n:1" as a substring works only while n has one digit; n:10 would count as odd.
    // With kCalls at 10 the largest value is 9.
    bool odd = prompt.find("n:1") != std::string::npos || prompt.find("n:3") != std::string::npos ||
               prompt.find("n:5") != std::string::npos || prompt.find("n:7") != std::string::npos ||
               prompt.find("n:9") != std::string::npos;
    return FakeChatService::Verdict({{"allowed", !odd}, {"message", prompt.substr(prompt.find("Arguments:"))}});
  });
  testing::MemoryLogger log;
  AIPolicyEngine engine(SettingsFor(fake));
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), log.logger, engine));
  ASSERT_TRUE(engine.LoadPolicies({Rule("a"), Rule("b"), Rule("c")}));

  // Ten calls with three rules each make 30 exchanges, shared by two client threads and two
  // service threads.
  constexpr int kCalls = 10;
  // Sized in advance, so each coroutine writes an element of its own and the vector never
  // reallocates under the others.
  std::vector<std::optional<ValidationResults>> out(kCalls);
  std::vector<mcp::CallToolRequest> calls;
  // Filled completely before any coroutine starts, since each evaluation holds a reference into
  // this vector and a later reallocation would leave it dangling.
  for (int i = 0; i < kCalls; ++i) calls.emplace_back("t__x", ordered_json{{"n", i}});
  boost::asio::io_context io;
  for (int i = 0; i < kCalls; ++i) {
    // One strand per call: the coroutines of one evaluation never run at the same moment, while
    // different calls can run in parallel on the two threads.
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&, i]() -> mcp::Task<void> {
          auto r = co_await engine.EvaluateToolCall(Context::Background(), calls[i]);
          if (r) out[i] = std::move(*r);
        },
        boost::asio::detached);
  }
  // Both threads run the same io_context, and the results are read only after the join.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out[i].has_value());
    EXPECT_EQ(out[i]->allowed, i % 2 == 0);
    ASSERT_EQ(out[i]->results.size(), 3u);
    // Each rule's message repeats the arguments from its prompt, so call 3 has to hold "Arguments:
    // map[n:3]" three times. An answer that went to the wrong call would show another number.
    for (const auto& e : out[i]->results) EXPECT_EQ(e.message, "Arguments: map[n:" + std::to_string(i) + "]");
  }
}

TEST(AIPolicyEngineTest, LoadPoliciesAppends) {
  FakeChatService fake;
  AIPolicyEngine engine(SettingsFor(fake));
  ASSERT_TRUE(InitAIPolicyEngine(Context::Background(), {}, engine));
  ASSERT_TRUE(engine.LoadPolicies({Rule("a")}));
  // A second load has to add to the first: 1 + 2 gives the 3 rules counted below.
  ASSERT_TRUE(engine.LoadPolicies({Rule("b"), Rule("c")}));
  EXPECT_EQ(engine.PolicyCount(), 3u);
  auto call = SampleCall();
  auto r = testing::RunTask(engine.EvaluateToolCall(Context::Background(), call));
  ASSERT_TRUE(r);
  // The count of loaded rules alone wouldn't show that they are used; this checks that rules from
  // both loads were asked.
  EXPECT_EQ(r->allow_count, 3);
}

// --------------------------------------------------------------- responses

TEST(FormatResponseForAITest, Layout) {
  struct Case {
    std::string name;
    std::string result_json;
    std::string want;
  };
  // The number in brackets is the item's place in the content list, so a skipped item leaves a
  // gap: a text after an audio item is still [1]. The image length counts the encoded characters,
  // 8 for "aGVsbG8h", not the 6 bytes they decode to. A missing isError prints as false, and
  // progressToken is left out of Meta, so the Meta line disappears when nothing else is there.
  const Case cases[] = {
      {"text and image",
       R"({"isError":false,"content":[{"type":"text","text":"hello"},{"type":"image","mimeType":"image/png","data":"aGVsbG8h"}]})",
       "IsError: false\nContent:\n  [0] Text: hello\n  [1] Image (MIME: image/png, Data length: 8 bytes)\n"},
      {"audio keeps its number", R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAA="},{"type":"text","text":"t"}]})",
       "IsError: false\nContent:\n  [1] Text: t\n"},
      {"resource link skipped", R"({"isError":true,"content":[{"type":"resource_link","uri":"file:///x","name":"x"},{"type":"text","text":"t"}]})",
       "IsError: true\nContent:\n  [1] Text: t\n"},
      {"empty content", R"({"content":[]})", "IsError: false\n"},
      {"embedded text resource",
       R"({"content":[{"type":"resource","resource":{"uri":"file:///a.txt","mimeType":"text/plain","text":"hi there"}}]})",
       "IsError: false\nContent:\n  [0] Resource: {URI:file:///a.txt MIMEType:text/plain Text:hi there}\n"},
      {"embedded blob resource", R"({"content":[{"type":"resource","resource":{"uri":"file:///b","blob":"AAEC"}}]})",
       "IsError: false\nContent:\n  [0] Resource: {URI:file:///b MIMEType: Blob:AAEC}\n"},
      {"progress token only", R"({"content":[],"_meta":{"progressToken":7}})", "IsError: false\n"},
      {"meta fields", R"({"content":[],"_meta":{"zeta":"z","progressToken":7,"alpha":1}})",
       "IsError: false\nMeta: map[alpha:1 zeta:z]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatResponseForAI(mcp::CallToolResult(ordered_json::parse(c.result_json))), c.want);
  }
}

TEST(AIResponsePolicyEngineTest, LoadPoliciesChecksActions) {
  testing::MemoryLogger log;
  AIResponsePolicyEngine engine(AIEngineSettings{});
  ASSERT_TRUE(InitAIResponsePolicyEngine(Context::Background(), log.logger, engine));
  ASSERT_TRUE(engine.LoadPolicies({ResponseRule("a", "allow"), ResponseRule("b", "redact")}));
  // Actions are matched by exact case, so "Deny" is refused. By then "c" has been added, and
  // loading stops before "e".
  auto bad = engine.LoadPolicies({ResponseRule("c", "deny"), ResponseRule("d", "Deny"), ResponseRule("e", "allow")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid action Deny for AI response policy d");
  // Two rules from the first load plus "c" from the second.
  EXPECT_EQ(engine.PolicyCount(), 3u);  // rules before the bad one stay
  auto records = log.Records();
  // Three records and not four: the batch that failed has its opening line but no "Loaded" line.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["msg"], "Loading AI response policies");
  EXPECT_EQ(records[0]["count"], 2);
  EXPECT_EQ(records[1]["msg"], "Loaded AI response policies");
  EXPECT_EQ(records[1]["count"], 2);
  EXPECT_EQ(records[2]["msg"], "Loading AI response policies");
  // The opening line counts the rules offered, 3, although only one of them was kept.
  EXPECT_EQ(records[2]["count"], 3);
}

TEST(AIResponsePolicyEngineTest, Verdicts) {
  // Within this test the name hides the Rule helper above; the rules are built with ResponseRule
  // instead.
  struct Rule {
    std::string name;
    std::string action;
  };
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    std::map<std::string, Reply> replies;
    std::vector<Entry> entries;
    bool allowed;
    std::string message;
    int64_t allow_count, deny_count, redact_count;
    std::optional<std::string> redacted;
  };
  // Leaving out the third argument omits redacted_content from the answer, while "" sends the key
  // with an empty value. The cases need both forms.
  auto verdict = [](bool allowed, std::string message, std::optional<std::string> redacted = std::nullopt) {
    ordered_json v = {{"allowed", allowed}, {"message", std::move(message)}};
    if (redacted) v["redacted_content"] = *redacted;
    return FakeChatService::Verdict(v);
  };
  // The model's allowed decides the outcome whatever the rule's action is: a deny rule answered
  // with true passes, and an allow rule answered with false refuses. Replacement text counts only
  // for a redact rule and only when it isn't empty. Redaction and denial are counted separately,
  // so a redact rule that denies with text gives deny_count 1 and redact_count 1, and the denial's
  // message wins.
  const Case cases[] = {
      {"no rules", {}, {}, {}, true, "No AI response policies matched", 0, 0, 0, std::nullopt},
      {"deny rule answered allowed", {{"a", "deny"}}, {{"a", verdict(true, "fine", "")}}, {{"a", true, "fine", ""}},
       true, "All AI response policies passed", 1, 0, 0, std::nullopt},
      {"allow rule answered denied", {{"a", "allow"}}, {{"a", verdict(false, "bad", "")}}, {{"a", false, "bad", ""}},
       false, "Response denied by AI policy", 0, 1, 0, std::nullopt},
      {"redact rule with text", {{"a", "redact"}}, {{"a", verdict(true, "cleaned", "hello [name]")}},
       {{"a", true, "cleaned", "", "hello [name]"}}, true, "Response content redacted by AI policy", 1, 0, 1,
       "hello [name]"},
      {"deny rule's text ignored", {{"a", "deny"}}, {{"a", verdict(true, "m", "ignored")}}, {{"a", true, "m", ""}},
       true, "All AI response policies passed", 1, 0, 0, std::nullopt},
      {"redact rule denying with text", {{"a", "redact"}}, {{"a", verdict(false, "no", "partial")}},
       {{"a", false, "no", "", "partial"}}, false, "Response denied by AI policy", 0, 1, 1, "partial"},
      {"redact rule with empty text", {{"a", "redact"}}, {{"a", verdict(true, "m", "")}}, {{"a", true, "m", ""}},
       true, "All AI response policies passed", 1, 0, 0, std::nullopt},
      {"answer without redacted_content", {{"a", "redact"}}, {{"a", verdict(true, "m")}}, {{"a", true, "m", ""}},
       true, "All AI response policies passed", 1, 0, 0, std::nullopt},
      {"not JSON", {{"a", "allow"}}, {{"a", FakeChatService::Content("{\"allowed\":true")}},
       {{"a", false, "", "Failed to parse AI response: "}}, false, "Response denied by AI policy", 0, 1, 0,
       std::nullopt},
      {"no choices", {{"a", "allow"}, {"b", "redact"}},
       {{"a", FakeChatService::NoChoices()}, {"b", verdict(true, "m", "x")}},
       {{"a", false, "", "No response from AI model"}, {"b", true, "m", "", "x"}}, false,
       "Response denied by AI policy", 1, 1, 1, "x"},
      {"server error", {{"a", "allow"}}, {{"a", FakeChatService::Status(500, "down")}},
       {{"a", false, "", "Failed to evaluate response policy: "}}, false, "Response denied by AI policy", 0, 1, 0,
       std::nullopt},
  };
  FakeChatService fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetScript(ByMarker(c.replies));
    testing::MemoryLogger log;
    AIResponsePolicyEngine engine(SettingsFor(fake));
    ASSERT_TRUE(InitAIResponsePolicyEngine(Context::Background(), log.logger, engine));
    std::vector<config::AIResponsePolicy> rules;
    // Every rule gets its name as marker through ResponseRule, so the replies scripted for this
    // case find it.
    for (const auto& r : c.rules) rules.push_back(ResponseRule(r.name, r.action));
    ASSERT_TRUE(engine.LoadPolicies(rules));
    auto call = SampleCall();
    auto result = mcp::CallToolResult::MakeText("Alice lives at 1 Main St");
    auto r = testing::RunTask(engine.EvaluateResponse(Context::Background(), call, result));
    ASSERT_TRUE(r);
    ExpectEntries(*r, c.entries);
    EXPECT_EQ(r->allowed, c.allowed);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->allow_count, c.allow_count);
    EXPECT_EQ(r->deny_count, c.deny_count);
    EXPECT_EQ(r->redact_count, c.redact_count);
    // Compares optionals, so an empty redaction has to come back as no value at all and not as an
    // empty string.
    EXPECT_EQ(r->redacted_content, c.redacted);
    // The engine never edits the result itself.
    EXPECT_EQ(result.ContentItems()[0].Text(), "Alice lives at 1 Main St");

    size_t failed = 0;
    for (const auto& e : c.entries) failed += !e.error_prefix.empty();
    EXPECT_EQ(CountMessages(log, "Response policy evaluation failed"), failed);
    auto records = log.Records();
    ASSERT_GE(records.size(), 2u);
    // Records after loading: the opening line, failures, the closing line.
    auto first = std::find_if(records.begin(), records.end(),
                              [](const auto& rec) { return rec["msg"] == "Evaluating response with AI policies"; });
    ASSERT_NE(first, records.end());
    EXPECT_EQ((*first)["tool"], "files__read");
    // The size is cast to a signed type to match the integer type of the logged count.
    EXPECT_EQ((*first)["policy_count"], static_cast<int64_t>(c.rules.size()));
    const auto& last = records.back();
    EXPECT_EQ(last["msg"], "Response evaluation complete");
    EXPECT_EQ(last["allowed"], c.allowed);
    EXPECT_EQ(last["message"], c.message);
    EXPECT_EQ(last["deny_count"], c.deny_count);
    // Both counts are in the closing line, so the log shows a redaction even when the message
    // reports only the denial.
    EXPECT_EQ(last["redact_count"], c.redact_count);
  }
}

TEST(AIResponsePolicyEngineTest, SendsTheFormattedResultOnly) {
  FakeChatService fake;
  fake.SetScript([](const FakeChatService::Request&) {
    return FakeChatService::Verdict({{"allowed", true}, {"message", "m"}, {"redacted_content", ""}});
  });
  AIResponsePolicyEngine engine(SettingsFor(fake));
  ASSERT_TRUE(InitAIResponsePolicyEngine(Context::Background(), {}, engine));
  // Uses %v where the other rules use %s; the formatted result has to fill either one in the same
  // way.
  ASSERT_TRUE(engine.LoadPolicies({{"r", "", "Check this: %v", "redact", ""}}));
  auto call = SampleCall();
  // isError stands last in this JSON, but the text sent to the model has to begin with it.
  auto result = mcp::CallToolResult(ordered_json::parse(
      R"({"content":[{"type":"text","text":"hello"},{"type":"image","mimeType":"image/png","data":"aGVsbG8h"}],"isError":false})"));
  auto r = testing::RunTask(engine.EvaluateResponse(Context::Background(), call, result));
  ASSERT_TRUE(r);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer " + kApiKey);
  // Written in the order in which the engine sends the keys, because the comparison below is on
  // the serialised text.
  ordered_json want = {
      {"model", "judge-model"},
      {"messages",
       ordered_json::array(
           {{{"role", "user"},
             {"content",
              "Check this: IsError: false\nContent:\n  [0] Text: hello\n  [1] Image (MIME: image/png, Data length: 8 "
              "bytes)\n"}}})},
      {"response_format",
       {{"type", "json_schema"},
        {"json_schema",
         {{"name", "ai_response_evaluation"},
          {"description", "AI evaluation of a tool response"},
          {"strict", true},
          {"schema", ordered_json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
             "$id":"urn:tarnwell:schema:AIResponseEvaluation","type":"object",
             "properties":{"allowed":{"type":"boolean"},"message":{"type":"string"},
             "redacted_content":{"type":"string"}},
             "additionalProperties":false,"required":["allowed","message","redacted_content"]})")}}}}}};
  EXPECT_EQ(reqs[0].body, want.dump());
  // Neither the tool's name nor its arguments go to the model.
  EXPECT_EQ(reqs[0].body.find("files__read"), std::string::npos);
  // The evaluation is handed the call too, so this makes sure its arguments stay out of the
  // prompt.
  EXPECT_EQ(reqs[0].body.find("/etc/hosts"), std::string::npos);
}

TEST(AIResponsePolicyEngineTest, UnreachableModelDeniesWithoutLeakingTheKey) {
  AIEngineSettings settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(tarnwell::testing::UnusedLocalPort()) + "/v1";
  settings.api_key = kApiKey;
  testing::MemoryLogger log;
  AIResponsePolicyEngine engine(settings);
  ASSERT_TRUE(InitAIResponsePolicyEngine(Context::Background(), log.logger, engine));
  // A redact rule whose model can't be reached has to deny the response and not pass it on
  // unredacted.
  ASSERT_TRUE(engine.LoadPolicies({ResponseRule("a", "redact")}));
  auto call = SampleCall();
  auto result = mcp::CallToolResult::MakeText("x");
  auto r = testing::RunTask(engine.EvaluateResponse(Context::Background(), call, result));
  ASSERT_TRUE(r);
  ExpectEntries(*r, {{"a", false, "", "Failed to evaluate response policy: "}});
  EXPECT_FALSE(r->allowed);
  EXPECT_EQ(r->message, "Response denied by AI policy");
  EXPECT_EQ(CountMessages(log, "Response policy evaluation failed"), 1u);
  for (const auto& line : log.sink->Lines()) EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
}

// The shipped example rule files load, and every prompt takes the summary
// through one placeholder (no formatter notes reach the model).
TEST(AIExampleRulesTest, ExamplesLoadAndPlaceTheSummary) {
  // The macro has to expand to a string literal, since it is joined to "/rules/" at compile time.
  const std::string dir = TARNWELL_EXAMPLES_DIR "/rules/";
  auto requests = config::LoadAIPoliciesFromFile(dir + "ai-rules.yaml");
  ASSERT_TRUE(requests) << requests.error().Text();
  auto responses = config::LoadAIResponsePoliciesFromFile(dir + "ai-response-rules.yaml");
  ASSERT_TRUE(responses) << responses.error().Text();
  ASSERT_FALSE(requests->empty());
  ASSERT_FALSE(responses->empty());
  // Loading rules needs no Init for this engine: it neither logs nor uses the client, so empty
  // settings will do.
  AIPolicyEngine request_engine(AIEngineSettings{});
  EXPECT_TRUE(request_engine.LoadPolicies(*requests));
  AIResponsePolicyEngine response_engine(AIEngineSettings{});
  // This load also checks each rule's action, so an example with an unknown action would fail
  // here.
  EXPECT_TRUE(response_engine.LoadPolicies(*responses));
  std::vector<std::string> prompts;
  for (const auto& p : *requests) prompts.push_back(p.prompt);
  for (const auto& p : *responses) prompts.push_back(p.prompt);
  for (const auto& prompt : prompts) {
    SCOPED_TRACE(prompt);
    const std::string filled = FillPrompt(prompt, "<SUMMARY>");
    EXPECT_NE(filled.find("<SUMMARY>"), std::string::npos);
    // "%!" opens the formatter's notes. A prompt without a placeholder would give "%!(EXTRA
    // string=<SUMMARY>)", which contains the summary and passes the check above, so only this one
    // catches it.
    EXPECT_EQ(filled.find("%!"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell::gateway
