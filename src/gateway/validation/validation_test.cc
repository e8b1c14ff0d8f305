/*
 * Checks the verdict JSON, both validation chains, the audit handlers and the rule-engine
 * adapters, without a network or a model. Fake handlers and engines hand back fixed results and
 * note what reached them, so a test can compare the combined verdict with what went in. RunTask
 * drives each coroutine to its end, which lets requests and results live as plain locals of the
 * test. Log output goes to memory loggers and is read back as parsed JSON, so the wording and
 * fields of log records are pinned here too.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/validation/adapters.h"
#include "gateway/validation/audit_handlers.h"
#include "gateway/validation/chains.h"
#include "gateway/validation/results.h"
#include "gateway/validation/test_util.h"

namespace tarnwell::gateway {
namespace {

using mcp::Json;
using testing::MemoryLogger;
using testing::RunTask;

// ---- JSON forms ----

TEST(ResultsJsonTest, KeysInOrderAndLeftOutWhenEmpty) {
  // Each row pairs a record's JSON with the exact text expected; the name only labels a failure.
  struct Case {
    const char* name;
    Json got;
    const char* want;
  };
  ResponseValidationResults absent;
  absent.allowed = true;
  // Copied before the redaction is set, so the two records differ only in redacted_content and
  // redact_count. The last two rows then show an absent redaction against one that is present and
  // empty.
  ResponseValidationResults present_empty = absent;
  present_empty.redacted_content = "";
  present_empty.redact_count = 1;
  const Case cases[] = {
      {"entry without message or error", ValidationResult{"p", "cel", true, "", ""}.ToJson(),
       R"({"policy_name":"p","policy_type":"cel","allowed":true})"},
      {"entry with both", ValidationResult{"p", "ai", false, "m", "e"}.ToJson(),
       R"({"policy_name":"p","policy_type":"ai","allowed":false,"message":"m","error":"e"})"},
      {"response entry, no redaction", ResponseValidationResult{"p", "cel", true, "m", "", ""}.ToJson(),
       R"({"policy_name":"p","policy_type":"cel","allowed":true,"message":"m"})"},
      {"response entry with redaction", ResponseValidationResult{"p", "cel", true, "", "", "x"}.ToJson(),
       R"({"policy_name":"p","policy_type":"cel","allowed":true,"redacted_content":"x"})"},
      {"empty verdict", ValidationResults{}.ToJson(),
       R"({"results":[],"allowed":false,"allow_count":0,"deny_count":0})"},
      {"full verdict",
       ValidationResults{{{"a", "audit", true, "", ""}}, false, "no", "bad", 2, 3}.ToJson(),
       R"({"results":[{"policy_name":"a","policy_type":"audit","allowed":true}],"allowed":false,)"
       R"("message":"no","error":"bad","allow_count":2,"deny_count":3})"},
      {"response verdict, redaction absent", absent.ToJson(),
       R"({"results":[],"allowed":true,"allow_count":0,"deny_count":0,"redact_count":0})"},
      {"response verdict, redaction present and empty", present_empty.ToJson(),
       R"({"results":[],"allowed":true,"allow_count":0,"deny_count":0,"redact_count":1,"redacted_content":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the serialized text checks key order and left-out keys as well as the values.
    EXPECT_EQ(c.got.dump(), c.want);
  }
}

// ---- request chain ----

// A handler that returns what it was given and records that it ran.
class FakeToolHandler final : public ToolValidationHandler {
 public:
  // Takes a verdict or an error alike, so one fake serves for both judging and failing handlers.
  explicit FakeToolHandler(Result<ValidationResults> r) : r_(std::move(r)) {}
  mcp::Task<Result<ValidationResults>> HandleToolCall(Context, const mcp::CallToolRequest&) const override {
    ++calls;
    // Returns a copy, since the member is const in this method. The chain moves entries out of
    // what it receives, and the stored result stays whole.
    co_return r_;
  }
  // Mutable because the handler interface is const, while the test must still count the runs.
  mutable int calls = 0;

 private:
  Result<ValidationResults> r_;
};

// Builds a verdict by position in the field order of ValidationResults. The error is always empty
// and the shadow list is left at its default, so tables built with this say nothing about shadow
// verdicts.
ValidationResults Verdict(bool allowed, std::string message, int64_t allows, int64_t denies,
                          std::vector<ValidationResult> entries) {
  return ValidationResults{std::move(entries), allowed, std::move(message), "", allows, denies};
}

// Two distinct kinds, so that a test can tell which handler's error it has reached inside a joined
// one.
const ErrorKind kErrX{"x"};
const ErrorKind kErrY{"y"};

TEST(ToolValidationChainTest, CombinesHandlers) {
  // Entries shared by the rows. The chain does not interpret them, so a row may pair an entry with
  // verdict flags and counts that do not match it.
  const ValidationResult audit{"Audit Logging", "audit", true, "Tool call logged for audit", ""};
  const ValidationResult deny_a{"a", "cel", false, "m1", ""};
  const ValidationResult deny_b{"b", "ai", false, "m2", ""};
  const ValidationResult allow_c{"c", "cel", true, "ok", ""};
  struct Case {
    const char* name;
    // One element per handler, in the order they run; an Error element makes that handler fail.
    std::vector<Result<ValidationResults>> handlers;
    ValidationResults want;
    std::string want_error;  // empty: none
  };
  // The counts are sums over the handlers. In the row where the first deny message wins, allows
  // are 0+0+1 = 1 and denies 0+1+1 = 2, while the message is m1 because the second denial finds it
  // already taken. The rows with a deny count but allowed true pin that the combined flag follows
  // a denying handler's non-empty message and not the count.
  const Case cases[] = {
      {"audit only", {Verdict(true, "", 0, 0, {audit})}, Verdict(true, "", 0, 0, {audit}), ""},
      {"rules match nothing",
       {Verdict(true, "", 0, 0, {audit}),
        Verdict(true, "No policies matched", 0, 0, {{"CEL Policy Engine", "cel", true, "No policies matched", ""}})},
       Verdict(true, "No policies matched", 0, 0,
               {audit, {"CEL Policy Engine", "cel", true, "No policies matched", ""}}),
       ""},
      {"first deny message wins, counts add up",
       {Verdict(true, "", 0, 0, {audit}), Verdict(false, "m1", 0, 1, {deny_a}), Verdict(false, "m2", 1, 1, {deny_b})},
       Verdict(false, "m1", 1, 2, {audit, deny_a, deny_b}), ""},
      {"deny message beats an earlier allow message",
       {Verdict(true, "ok", 1, 0, {allow_c}), Verdict(false, "m2", 0, 1, {deny_b})},
       Verdict(false, "m2", 1, 1, {allow_c, deny_b}), ""},
      {"deny count without a denying verdict stays allowed",
       {Verdict(true, "", 0, 1, {deny_a})}, Verdict(true, "", 0, 1, {deny_a}), ""},
      {"a deny without message leaves allowed",
       {Verdict(false, "", 0, 1, {deny_a}), Verdict(true, "ok", 1, 0, {allow_c})},
       Verdict(true, "ok", 1, 1, {deny_a, allow_c}), ""},
      {"counts are taken as reported, not recounted",
       {Verdict(true, "", 7, 0, {})}, Verdict(true, "", 7, 0, {}), ""},
      {"failing handlers drop out and their errors join",
       {Error("x", kErrX), Verdict(false, "m1", 0, 1, {deny_a}), Error("y", kErrY)},
       Verdict(false, "m1", 0, 1, {deny_a}), "x y"},
      {"one failing handler", {Verdict(true, "", 0, 0, {audit}), Error("boom")}, Verdict(true, "", 0, 0, {audit}),
       "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const ToolValidationHandler>> handlers;
    // The chain needs pointers to the const interface; this second list shares the same objects
    // under their concrete type so that the run counts can be read afterwards.
    std::vector<std::shared_ptr<FakeToolHandler>> fakes;
    for (const auto& r : c.handlers) {
      fakes.push_back(std::make_shared<FakeToolHandler>(r));
      handlers.push_back(fakes.back());
    }
    ToolValidationChain chain(handlers);
    // A named local, because Handle takes the request by reference and reads it while the task
    // runs inside RunTask.
    mcp::CallToolRequest request("fs__read", Json{{"path", "/tmp"}});
    ToolValidationOutcome got = RunTask(chain.Handle(Context::Background(), request));
    // Both sides go through ToJson, so the shadow lists, which it leaves out, are not compared.
    EXPECT_EQ(got.results.ToJson().dump(), c.want.ToJson().dump());
    if (c.want_error.empty()) {
      // gtest evaluates the streamed text only when the check fails, which is when an error is
      // present, so the optional is not dereferenced while empty.
      EXPECT_FALSE(got.error.has_value()) << got.error->Text();
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional.
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Text(), c.want_error);
    }
    for (const auto& f : fakes) EXPECT_EQ(f->calls, 1);  // every handler runs, also after a failure
  }
}

// Joining must not flatten errors into text: the first error stays reachable through the cause and
// the others through the JoinedErrors payload.
TEST(ToolValidationChainTest, JoinedErrorKeepsEveryCause) {
  // A wrapped error, so that finding its kind takes a walk down more than one level of causes.
  auto x = std::make_shared<FakeToolHandler>(Error::Wrap(Error("inner", kErrX), "first"));
  auto y = std::make_shared<FakeToolHandler>(Error("second", kErrY));
  ToolValidationChain chain({x, y});
  mcp::CallToolRequest request("fs__read");
  ToolValidationOutcome got = RunTask(chain.Handle(Context::Background(), request));
  ASSERT_TRUE(got.error.has_value());
  // The first error's own text is "first: inner"; a space and the second text follow it.
  EXPECT_EQ(got.error->Text(), "first: inner second");
  // Reached from the joined error through its cause, the wrapped error, to the inner one.
  EXPECT_TRUE(got.error->Is(kErrX));
  const JoinedErrors* all = got.error->As<JoinedErrors>();
  // Stops here on a missing payload, because the lines below read through the pointer; the size
  // check likewise guards the index.
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->errors.size(), 2u);
  EXPECT_TRUE(all->errors[1].Is(kErrY));
}

// ---- response chain ----

// A response handler that returns what it was given, and records the text of
// the result's first item as it saw it.
class FakeResponseHandler final : public ResponseValidationHandler {
 public:
  // Like the request-side fake, it holds either a verdict or an error.
  explicit FakeResponseHandler(Result<ResponseValidationResults> r) : r_(std::move(r)) {}
  mcp::Task<Result<ResponseValidationResults>> HandleResponse(Context, const mcp::CallToolRequest&,
                                                              mcp::CallToolResult& result) const override {
    // The snapshot is taken before this handler's own redaction, which the chain writes only after
    // the handler has returned. It therefore shows what earlier handlers left.
    seen = result.ToJson();
    co_return r_;
  }
  // Holds the whole result, not just the text, and keeps only the latest call.
  mutable Json seen;

 private:
  Result<ResponseValidationResults> r_;
};

// Sets fields by name because the response verdict has more of them. error, redacted_result and
// shadow keep their defaults, so tests using this exercise text redaction only.
ResponseValidationResults RVerdict(bool allowed, std::string message, int64_t allows, int64_t denies,
                                   int64_t redacts, std::optional<std::string> redacted = std::nullopt,
                                   std::vector<ResponseValidationResult> entries = {}) {
  ResponseValidationResults r;
  r.results = std::move(entries);
  r.allowed = allowed;
  r.message = std::move(message);
  r.allow_count = allows;
  r.deny_count = denies;
  r.redact_count = redacts;
  r.redacted_content = std::move(redacted);
  return r;
}

// Each row checks the verdict, the rewritten result and the application log together, since a
// redaction shows in both the verdict and the result.
TEST(ResponseValidationChainTest, CombinesHandlersAndAppliesRedaction) {
  // Placed first in the content, so the first text item sits at index 1 and code that simply took
  // item 0 would fail.
  const Json image = {{"type", "image"}, {"data", "aGk="}, {"mimeType", "image/png"}};
  // The annotations and _meta are there to be lost if the item were rebuilt instead of edited in
  // place.
  const Json text1 = {{"type", "text"}, {"text", "secret 1"}, {"annotations", {{"priority", 1}}}, {"_meta", {{"k", 1}}}};
  const Json text2 = {{"type", "text"}, {"text", "secret 2"}};
  const Json mixed = {{"content", {image, text1, text2}}, {"structuredContent", {{"s", "secret"}}}};
  // Derived from the input by changing one field, so the second text item and structuredContent,
  // which also hold the secret, are expected to stay as they were.
  Json mixed_redacted = mixed;
  mixed_redacted["content"][1]["text"] = "[gone]";
  const Json no_text = {{"content", {image}}};
  Json emptied = mixed;
  emptied["content"][1]["text"] = "";

  const ResponseValidationResult deny_entry{"d", "cel", false, "", "", ""};
  struct Case {
    const char* name;
    Json result;
    std::vector<Result<ResponseValidationResults>> handlers;
    bool allowed;
    std::string message;
    // What the combined verdict should report; empty braces in a row mean absent, which differs
    // from an empty string.
    std::optional<std::string> redacted;
    int64_t allows, denies, redacts;
    Json want_result;
  };
  // Two rows depend on order. With two redactions, "first" is written and then overwritten by
  // "[gone]", and redact_count is 1+1 = 2. With a redaction followed by a denial, the result is
  // already rewritten when the denial arrives, so the text stays redacted while allowed is false
  // and the message is "no".
  const Case cases[] = {
      {"nothing to say", mixed, {RVerdict(true, "", 1, 0, 0)}, true, "Response validation passed", {}, 1, 0, 0,
       mixed},
      {"later denial supplies the message",
       mixed, {RVerdict(false, "", 0, 1, 0), RVerdict(false, "m", 0, 1, 0), RVerdict(false, "m3", 0, 1, 0)},
       false, "m", {}, 0, 3, 0, mixed},
      {"denial without any message", mixed, {RVerdict(false, "", 0, 1, 0)}, false, "Response denied by policy", {},
       0, 1, 0, mixed},
      {"an approving handler's message is not taken", mixed, {RVerdict(true, "fine", 1, 0, 0)}, true,
       "Response validation passed", {}, 1, 0, 0, mixed},
      {"redaction changes only the first text item", mixed, {RVerdict(true, "", 0, 0, 1, "[gone]")}, true,
       "Response content redacted", "[gone]", 0, 0, 1, mixed_redacted},
      {"redaction without a text item", no_text, {RVerdict(true, "", 0, 0, 1, "x")}, true,
       "Response content redacted", "x", 0, 0, 1, no_text},
      {"an empty redaction still replaces", mixed, {RVerdict(true, "", 0, 0, 1, "")}, true,
       "Response content redacted", "", 0, 0, 1, emptied},
      {"the last redaction wins",
       mixed, {RVerdict(true, "", 0, 0, 1, "first"), RVerdict(true, "", 0, 0, 1, "[gone]")}, true,
       "Response content redacted", "[gone]", 0, 0, 2, mixed_redacted},
      {"denied and redacted", mixed, {RVerdict(true, "", 0, 0, 1, "[gone]"), RVerdict(false, "no", 0, 1, 0)}, false,
       "no", "[gone]", 0, 1, 1, mixed_redacted},
      {"a failing handler is skipped",
       mixed, {Error("engine down"), RVerdict(true, "", 1, 0, 0)}, true, "Response validation passed", {}, 1, 0, 0,
       mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger for each row, so the record count below belongs to this row alone.
    MemoryLogger app;
    std::vector<std::shared_ptr<const ResponseValidationHandler>> handlers;
    for (const auto& r : c.handlers) handlers.push_back(std::make_shared<FakeResponseHandler>(r));
    ResponseValidationChain chain(handlers, app.logger);
    mcp::CallToolRequest request("fs__read");
    // Built from a copy of the row's JSON; the chain may rewrite this object without touching the
    // table.
    mcp::CallToolResult result(c.result);
    ResponseValidationResults got = RunTask(chain.Handle(Context::Background(), request, result));
    EXPECT_EQ(got.allowed, c.allowed);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.redacted_content, c.redacted);
    EXPECT_EQ(got.allow_count, c.allows);
    EXPECT_EQ(got.deny_count, c.denies);
    EXPECT_EQ(got.redact_count, c.redacts);
    EXPECT_EQ(result.ToJson().dump(), c.want_result.dump());
    // Errors are logged, never returned.
    bool failed = !c.handlers.front().ok();
    auto records = app.Records();
    // Only the first handler of a row is looked at to decide whether a record is expected, so a
    // new failing row must put its failing handler first and have just one.
    ASSERT_EQ(records.size(), failed ? 1u : 0u);
    if (failed) {
      EXPECT_EQ(records[0]["msg"], "Response validation handler error");
      EXPECT_EQ(records[0]["level"], "error");
      EXPECT_EQ(records[0]["error"], "engine down");
    }
  }
}

// Proves that redaction happens between handlers and not after the loop, by comparing what each of
// the two saw.
TEST(ResponseValidationChainTest, EntriesAppendAndLaterHandlersSeeRedactedText) {
  MemoryLogger app;
  ResponseValidationResult redact_entry{"r", "cel", true, "", "", "hidden"};
  auto redactor = std::make_shared<FakeResponseHandler>(RVerdict(true, "", 0, 0, 1, "hidden", {redact_entry}));
  ResponseValidationResult ai_entry{"judge", "ai", true, "", "", ""};
  // Carries no redaction of its own, so the text it sees can only have been changed on behalf of
  // the handler before it.
  auto judge = std::make_shared<FakeResponseHandler>(RVerdict(true, "", 1, 0, 0, std::nullopt, {ai_entry}));
  ResponseValidationChain chain({redactor, judge}, app.logger);
  mcp::CallToolRequest request("fs__read");
  mcp::CallToolResult result = mcp::CallToolResult::MakeText("the password is x");
  ResponseValidationResults got = RunTask(chain.Handle(Context::Background(), request, result));
  EXPECT_EQ(redactor->seen["content"][0]["text"], "the password is x");
  EXPECT_EQ(judge->seen["content"][0]["text"], "hidden");
  // The size must hold before the entries are indexed; their order is the handler order.
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0], redact_entry);
  EXPECT_EQ(got.results[1], ai_entry);
}

// With no handlers the loop does not run: allowed keeps its initial true and the zero counts
// select the passed message.
TEST(ResponseValidationChainTest, EmptyChainStillAnswers) {
  // A default logger is enough, because only a failing handler makes the chain write a record.
  ResponseValidationChain chain({}, log::SessionLogger());
  mcp::CallToolRequest request("fs__read");
  mcp::CallToolResult result = mcp::CallToolResult::MakeText("x");
  ResponseValidationResults got = RunTask(chain.Handle(Context::Background(), request, result));
  EXPECT_EQ(got.ToJson().dump(),
            R"({"results":[],"allowed":true,"message":"Response validation passed","allow_count":0,)"
            R"("deny_count":0,"redact_count":0})");
}

// ---- audit handlers ----

TEST(AuditHandlersTest, RequestAuditLogsAndApproves) {
  // The threshold equals the level of the audit record, which shows that info records pass at
  // info.
  MemoryLogger audit(log::Level::kInfo, "audit");
  ToolLoggingHandler handler(audit.logger);
  // Nested arguments, so that a logger which flattened or stringified them would be noticed.
  Json args = {{"path", "/tmp/x"}, {"options", {{"recursive", true}, {"depth", 2}}}};
  mcp::CallToolRequest request("fs__list", args);
  // The id travels in the context and not in the request, and is expected back in the record as
  // request_id.
  Context ctx = Context::Background().WithValue(log::kRequestIDKey, std::string("req-7"));
  Result<ValidationResults> got = RunTask(handler.HandleToolCall(ctx, request));
  ASSERT_TRUE(got.ok());
  // The handler approves yet reports no allow, so allow_count is 0. Its message sits in the entry
  // only, and the verdict itself has none.
  EXPECT_EQ(got->ToJson().dump(),
            R"({"results":[{"policy_name":"Audit Logging","policy_type":"audit","allowed":true,)"
            R"("message":"Tool call logged for audit"}],"allowed":true,"allow_count":0,"deny_count":0})");
  auto records = audit.Records();
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["msg"], "Tool call audit log");
  EXPECT_EQ(r["logger"], "audit");
  EXPECT_EQ(r["request_id"], "req-7");
  EXPECT_EQ(r["method"], "tools/call");
  EXPECT_EQ(r["tool_name"], "fs__list");
  EXPECT_EQ(r["arguments"], args);  // a structured value, not text
  // Own fields follow the fixed ones in the order given.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // ElementsAre demands exactly these keys in this order, so a new log field breaks the test. The
  // leading colons are needed: inside this namespace, plain testing names the project's own helper
  // namespace and not gtest's.
  EXPECT_THAT(keys, ::testing::ElementsAre("level", "ts", "caller", "msg", "logger", "request_id", "method",
                                           "tool_name", "arguments"));
}

// Unlike the request side, this handler reports an allow_count of 1, also for a result flagged as
// an error.
TEST(AuditHandlersTest, ResponseAuditLogsAndCountsOneAllow) {
  struct Case {
    const char* name;
    Json result;
    bool is_error;
    int content_items;
  };
  // The last row has neither content nor isError; the record must then show 0 items and false
  // instead of leaving the fields out.
  const Case cases[] = {
      {"two items", {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "audio"}, {"data", ""}}}}}, false, 2},
      {"error flag", {{"content", Json::array()}, {"isError", true}}, true, 0},
      {"no content at all", Json::object(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLogger audit(log::Level::kInfo, "audit");
    ResponseLoggingHandler handler(audit.logger);
    mcp::CallToolRequest request("fs__list");
    mcp::CallToolResult result(c.result);
    Result<ResponseValidationResults> got = RunTask(handler.HandleResponse(Context::Background(), request, result));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ToJson().dump(),
              R"({"results":[{"policy_name":"Response Audit Logging","policy_type":"audit","allowed":true,)"
              R"("message":"Response logged for audit"}],"allowed":true,"allow_count":1,"deny_count":0,)"
              R"("redact_count":0})");
    auto records = audit.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], "Response audit log");
    // The background context carries no request id, and the record says so with this placeholder.
    EXPECT_EQ(records[0]["request_id"], "n/a");
    EXPECT_EQ(records[0]["tool_name"], "fs__list");
    EXPECT_EQ(records[0]["is_error"], c.is_error);
    EXPECT_EQ(records[0]["content_items"], c.content_items);
    EXPECT_EQ(result.ToJson(), c.result);  // the audit handler changes nothing
  }
}

// Runs the audit handlers through the real chains, where a handler's verdict meets the chain's own
// defaults.
TEST(AuditHandlersTest, OnlyAuditHandlersThroughBothChains) {
  // The audit logger is separate from the application logger, so the final check on messages sees
  // audit records only.
  MemoryLogger audit(log::Level::kInfo, "audit");
  MemoryLogger app;
  ToolValidationChain tools({std::make_shared<ToolLoggingHandler>(audit.logger)});
  ResponseValidationChain responses({std::make_shared<ResponseLoggingHandler>(audit.logger)}, app.logger);
  mcp::CallToolRequest request("fs__read", Json{{"path", "/a"}});
  ToolValidationOutcome req = RunTask(tools.Handle(Context::Background(), request));
  ASSERT_FALSE(req.error.has_value());
  EXPECT_TRUE(req.results.allowed);
  // The request chain adds no default text, and it reads messages from verdicts and not from
  // entries, so the audit entry's message does not surface here.
  EXPECT_EQ(req.results.message, "");
  EXPECT_EQ(req.results.results.size(), 1u);
  EXPECT_EQ(req.results.allow_count, 0);
  EXPECT_EQ(req.results.deny_count, 0);
  mcp::CallToolResult result = mcp::CallToolResult::MakeText("ok");
  ResponseValidationResults resp = RunTask(responses.Handle(Context::Background(), request, result));
  EXPECT_TRUE(resp.allowed);
  // The response chain does fill in a default when no handler denied with a message.
  EXPECT_EQ(resp.message, "Response validation passed");
  EXPECT_EQ(resp.allow_count, 1);
  EXPECT_EQ(resp.results.size(), 1u);
  // The two records share one sink, so their order also shows that the request side ran first.
  EXPECT_EQ(audit.Messages(), (std::vector<std::string>{"Tool call audit log", "Response audit log"}));
}

// ---- adapters ----

class FakeEngines final : public CELToolCallEngine,
                          public CELResponseEngine,
                          public AIToolCallEngine,
                          public AIResponseEngine {
 public:
  // One object stands in for all four engine interfaces. The synchronous and coroutine overloads
  // differ only in taking the context by reference or by value, so they are to be called through
  // an interface pointer; a direct call on this class would be ambiguous.
  FakeEngines(Result<ValidationResults> tool, Result<ResponseValidationResults> response)
      : tool_(std::move(tool)), response_(std::move(response)) {}
  Result<ValidationResults> EvaluateToolCall(const Context&, const mcp::CallToolRequest& r) const override {
    seen_tool = r.Name();
    return tool_;
  }
  Result<ResponseValidationResults> EvaluateResponse(const Context&, const mcp::CallToolRequest& r,
                                                     const mcp::CallToolResult&) const override {
    seen_tool = r.Name();
    return response_;
  }
  mcp::Task<Result<ValidationResults>> EvaluateToolCall(Context, const mcp::CallToolRequest& r) const override {
    seen_tool = r.Name();
    co_return tool_;
  }
  mcp::Task<Result<ResponseValidationResults>> EvaluateResponse(Context, const mcp::CallToolRequest& r,
                                                                const mcp::CallToolResult&) const override {
    seen_tool = r.Name();
    co_return response_;
  }
  // Shared by all four methods and mutable because they are const. It shows that some engine
  // method was reached and with which tool name, not which one.
  mutable std::string seen_tool;

 private:
  Result<ValidationResults> tool_;
  Result<ResponseValidationResults> response_;
};

// An adapter should add nothing of its own, so what comes out is compared with the engine's fixed
// answer, once as a verdict and once as an error.
TEST(AdaptersTest, PassVerdictsAndErrorsThroughUnchanged) {
  ValidationResults tool_verdict = Verdict(false, "no", 0, 1, {{"r", "cel", false, "no", ""}});
  // The redaction appears in both the verdict and its entry, so losing either one on the way would
  // be noticed.
  ResponseValidationResults resp_verdict = RVerdict(true, "", 0, 0, 1, "x", {{"r", "cel", true, "", "", "x"}});
  struct Case {
    const char* name;
    Result<ValidationResults> tool;
    Result<ResponseValidationResults> response;
  };
  const Case cases[] = {
      {"verdicts", tool_verdict, resp_verdict},
      {"errors", Error("tool engine failed"), Error("response engine failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adapters on both sides share this object, each converting the pointer to the one interface
    // it needs.
    auto engines = std::make_shared<FakeEngines>(c.tool, c.response);
    std::vector<std::shared_ptr<const ToolValidationHandler>> tool_handlers = {
        std::make_shared<ToolCELValidationHandler>(log::SessionLogger(), engines),
        std::make_shared<ToolAIValidationHandler>(log::SessionLogger(), engines)};
    std::vector<std::shared_ptr<const ResponseValidationHandler>> response_handlers = {
        std::make_shared<ResponseCELValidationHandler>(log::SessionLogger(), engines),
        std::make_shared<ResponseAIValidationHandler>(log::SessionLogger(), engines)};
    for (const auto& h : tool_handlers) {
      // Cleared before each adapter, since a name left by the previous one would hide an adapter
      // that did not call its engine.
      engines->seen_tool.clear();
      mcp::CallToolRequest request("srv__tool");
      Result<ValidationResults> got = RunTask(h->HandleToolCall(Context::Background(), request));
      EXPECT_EQ(engines->seen_tool, "srv__tool");
      // Must match before going on, because the branches below read either the value or the error
      // from both sides.
      ASSERT_EQ(got.ok(), c.tool.ok());
      if (got.ok()) {
        // Compares the records themselves and not their JSON, so fields that ToJson leaves out,
        // such as shadow, count too.
        EXPECT_EQ(*got, *c.tool);
      } else {
        EXPECT_EQ(got.error().Text(), c.tool.error().Text());
      }
    }
    for (const auto& h : response_handlers) {
      // The same steps as above for the response side, which needs a result to judge as well as
      // the request.
      engines->seen_tool.clear();
      mcp::CallToolRequest request("srv__tool");
      mcp::CallToolResult result = mcp::CallToolResult::MakeText("x");
      Result<ResponseValidationResults> got = RunTask(h->HandleResponse(Context::Background(), request, result));
      EXPECT_EQ(engines->seen_tool, "srv__tool");
      ASSERT_EQ(got.ok(), c.response.ok());
      if (got.ok()) {
        // Covers redacted_result and redacted as well, neither of which is part of the JSON.
        EXPECT_EQ(*got, *c.response);
      } else {
        EXPECT_EQ(got.error().Text(), c.response.error().Text());
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::gateway
