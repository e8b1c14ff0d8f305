#include "gateway/engines/cel_response_engine.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cel/activation.h"
#include "config/rules.h"
#include "gateway/validation/audit_handlers.h"
#include "gateway/validation/adapters.h"
#include "gateway/validation/chains.h"
#include "gateway/validation/test_util.h"

namespace tarnwell::gateway {
namespace {

using mcp::Json;
using testing::MemoryLogger;

std::shared_ptr<CELResponsePolicyEngine> NewResponseEngine(const log::SessionLogger& logger) {
  Result<std::shared_ptr<CELResponsePolicyEngine>> e = NewCELResponsePolicyEngine(Context::Background(), logger);
  EXPECT_TRUE(e.ok());
  return *e;
}

config::CELResponsePolicy ResponseRule(std::string name, std::string expr, std::string action, std::string message = "",
                               std::string pattern = "", std::string replacement = "") {
  return config::CELResponsePolicy{std::move(name), "",      std::move(expr),        std::move(action),
                                   std::move(message), std::move(pattern), std::move(replacement)};
}

Json Text(std::string t) { return Json{{"type", "text"}, {"text", std::move(t)}}; }
const Json kImage = {{"type", "image"}, {"data", "aGk="}, {"mimeType", "image/png"}};
const Json kAudio = {{"type", "audio"}, {"data", "AAA="}, {"mimeType", "audio/wav"}};

TEST(ApplyRedactionTest, Templates) {
  struct Case {
    const char* content;
    const char* pattern;
    const char* replacement;
    const char* want;
  };
  const Case cases[] = {
      {"call 555-1234", R"((\d{3})-\d{4})", "$1-XXXX", "call 555-XXXX"},
      {"call 555-1234", R"((\d{3})-\d{4})", "${1}-XXXX", "call 555-XXXX"},
      {"call 555-1234", R"((?P<area>\d{3})-\d{4})", "$area-XXXX", "call 555-XXXX"},
      {"call 555-1234", R"((?P<area>\d{3})-\d{4})", "${area}x", "call 555x"},
      // The bare name runs as far as letters, digits and underscores go.
      {"call 555-1234", R"((?P<area>\d{3})-\d{4})", "$areax", "call "},
      {"call 555-1234", R"((\d{3})-\d{4})", "$1x", "call "},
      {"call 555-1234", R"((\d{3})-\d{4})", "$1_", "call "},
      {"call 555-1234", R"((\d{3})-\d{4})", "$1-", "call 555-"},
      {"a1b2", R"(\d)", "$$", "a$b$"},
      {"a1b2", R"(\d)", "$$1", "a$1b$1"},
      {"a1b2", R"((\d))", "<$2>", "a<>b<>"},           // no group 2: nothing
      {"a1b2", R"((\d))", "<$nope>", "a<>b<>"},        // no such named group
      {"a1b2", R"((\d))", "<$01>", "a<>b<>"},          // a leading zero is a name, not a number
      {"a1b2", R"((\d))", "<${1>", "a<${1>b<${1>"},    // unclosed brace: plain text
      {"a1b2", R"((\d))", "<$>", "a<$>b<$>"},          // lone dollar
      {"a1b2", R"((\d))", "<$-1>", "a<$-1>b<$-1>"},
      {"a1b2", R"((\d))", "$0$0", "a11b22"},
      {"ab", R"((x)?b)", "[$1]", "a[]"},               // an unmatched group inserts nothing
      {"secret and secret", "secret", "", "[REDACTED] and [REDACTED]"},
      {"anything", "", "ignored", "[REDACTED]"},
      {"", "", "", "[REDACTED]"},
      {"no match here", R"(\d+)", "N", "no match here"},
      // Empty matches: one replacement per position, none right after a match.
      {"baaac", "a*", "X", "XbXcX"},
      {"abc", "", "-", "[REDACTED]"},
      {"héllo", "x*", "-", "-h-é-l-l-o-"},
      {"line1\nline2", "(?m)^line", "L", "L1\nL2"},
      {"foo bar", R"(\bbar)", "baz", "foo baz"},
      {"AKIAABCDEFGHIJKLMNOP!", "AKIA[0-9A-Z]{16}", "[AWS ACCESS KEY]", "[AWS ACCESS KEY]!"},
      {"Ünïcödé", "ï", "i", "Ünicödé"},
      // Leftmost-first, not longest.
      {"abcd", "a|ab", "X", "Xbcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " / " + c.pattern + " / " + c.replacement);
    EXPECT_EQ(applyRedaction(Context::Background(), log::SessionLogger(), c.content, c.pattern, c.replacement),
              c.want);
  }
}

TEST(ApplyRedactionTest, BadPatternIsLoggedAndLeavesTheText) {
  MemoryLogger app;
  EXPECT_EQ(applyRedaction(Context::Background(), app.logger, "keep (me)", "(unclosed", "x"), "keep (me)");
  auto records = app.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], "Failed to compile redaction pattern");
  EXPECT_EQ(records[0]["pattern"], "(unclosed");
  EXPECT_THAT(records[0]["error"].get<std::string>(), ::testing::HasSubstr("missing )"));
}

TEST(ExtractResponseDataTest, Shapes) {
  struct Case {
    const char* name;
    Json result;
    Json want;
  };
  const Json resource = {{"uri", "file:///a"}, {"mimeType", "text/plain"}, {"text", "hello"}};
  auto J = [](const char* text) { return Json::parse(text); };
  const Case cases[] = {
      {"no content", Json::object(), J(R"({"isError":false})")},
      {"empty content list", J(R"({"content":[],"isError":true})"), J(R"({"isError":true})")},
      {"audio is left out", Json{{"content", {kAudio, Text("hi")}}},
       J(R"({"isError":false,"content":[{"type":"text","text":"hi"}]})")},
      {"only skipped kinds leave an empty list",
       Json{{"content", {kAudio, J(R"({"type":"resource_link","uri":"file:///x","name":"x"})")}}},
       J(R"({"isError":false,"content":[]})")},
      {"image and embedded resource", Json{{"content", {kImage, Json{{"type", "resource"}, {"resource", resource}}}}},
       Json{{"isError", false},
            {"content", {J(R"({"type":"image","data":"aGk=","mimeType":"image/png"})"),
                         Json{{"type", "resource"}, {"resource", resource}}}}}},
      {"meta without the progress token, structured output",
       J(R"({"_meta":{"progressToken":3,"trace":"t1"},"structuredContent":{"x":1}})"),
       J(R"({"isError":false,"structuredContent":{"x":1},"meta":{"trace":"t1"}})")},
      {"meta with only the progress token", J(R"({"_meta":{"progressToken":3}})"),
       J(R"({"isError":false,"meta":{}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> got = cel::ToJson(extractResponseData(mcp::CallToolResult(c.result)));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, nlohmann::json::parse(c.want.dump()));
  }
  // A number that a double cannot hold keeps its value (nlohmann's equality
  // would compare it as a double, hence the text).
  Result<nlohmann::json> big =
      cel::ToJson(extractResponseData(mcp::CallToolResult(J(R"({"_meta":{"ledger":9007199254740993,"n":2}})"))));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->dump(), R"({"isError":false,"meta":{"ledger":9007199254740993,"n":2.0}})");
}

TEST(CELResponsePolicyEngineTest, Verdicts) {
  const Json hi = {{"content", {Text("hi")}}};
  struct Case {
    const char* name;
    std::vector<config::CELResponsePolicy> rules;
    Json result;
    bool allowed;
    std::string message;
    int64_t allows, denies, redacts;
    std::optional<std::string> redacted;
    std::vector<std::string> entry_redactions;  // each entry's redacted_content, in order
  };
  const Case cases[] = {
      {"no rules", {}, hi, true, "No CEL response policies matched", 0, 0, 0, {}, {}},
      {"only allow rules match", {ResponseRule("a", "true", "allow", "fine"), ResponseRule("b", "true", "allow")}, hi, true,
       "No CEL response policies matched", 2, 0, 0, {}, {"", ""}},
      {"second deny supplies the message",
       {ResponseRule("d1", "true", "deny", ""), ResponseRule("d2", "true", "deny", "leak"), ResponseRule("d3", "true", "deny", "later")}, hi,
       false, "leak", 0, 3, 0, {}, {"", "", ""}},
      {"deny without any message", {ResponseRule("d", "true", "deny")}, hi, false, "Response denied by CEL policy", 0, 1, 0,
       {}, {""}},
      {"redaction over an image only", {ResponseRule("r", "true", "redact", "", "i", "x")}, {{"content", {kImage}}}, true,
       "No CEL response policies matched", 0, 0, 0, {}, {}},
      {"only empty texts: skipped", {ResponseRule("r", "true", "redact", "", "i", "x")},
       {{"content", {Text(""), Text("")}}}, true, "No CEL response policies matched", 0, 0, 0, {}, {}},
      {"every text item, not only the first", {ResponseRule("r", "true", "redact", "", "i", "x")},
       {{"content", {Text(""), Text("hi"), Text("bit")}}}, true, "Response content redacted by CEL policy", 0, 0, 1,
       "", {""}},
      {"empty pattern", {ResponseRule("r", "true", "redact", "", "", "whatever")}, {{"content", {kImage, Text("hi")}}}, true,
       "Response content redacted by CEL policy", 0, 0, 1, "[REDACTED]", {"[REDACTED]"}},
      {"digits", {ResponseRule("r", "true", "redact", "", R"((\d{3})-\d{4})", "$1-XXXX")},
       {{"content", {Text("call 555-1234")}}}, true, "Response content redacted by CEL policy", 0, 0, 1,
       "call 555-XXXX", {"call 555-XXXX"}},
      {"no replacement", {ResponseRule("r", "true", "redact", "", "secret", "")}, {{"content", {Text("a secret b")}}}, true,
       "Response content redacted by CEL policy", 0, 0, 1, "a [REDACTED] b", {"a [REDACTED] b"}},
      {"bad pattern counts but replaces nothing", {ResponseRule("r", "true", "redact", "", "(", "x")},
       {{"content", {Text("a (b")}}}, true, "Response content redacted by CEL policy", 0, 0, 1, {}, {"a (b"}},
      {"redactions add up in file order",
       {ResponseRule("r1", "true", "redact", "", "a", "x"), ResponseRule("r2", "true", "redact", "", "b", "y")},
       {{"content", {Text("ab")}}}, true, "Response content redacted by CEL policy", 0, 0, 2, "xy", {"xb", "xy"}},
      {"a later rule sees the earlier replacement",
       {ResponseRule("r1", "true", "redact", "", "secret", "S"), ResponseRule("r2", "true", "redact", "", "S+", "[2]")},
       {{"content", {Text("a secret")}}}, true, "Response content redacted by CEL policy", 0, 0, 2, "a [2]",
       {"a S", "a [2]"}},
      {"a matching rule whose pattern finds nothing is no redaction",
       {ResponseRule("r", "true", "redact", "", "zzz", "x")}, hi, true, "Response content redacted by CEL policy", 0, 0,
       1, {}, {"hi"}},
      {"a rule that puts the text back is no redaction",
       {ResponseRule("r1", "true", "redact", "", "h", "H"), ResponseRule("r2", "true", "redact", "", "H", "h")}, hi,
       true, "Response content redacted by CEL policy", 0, 0, 2, {}, {"Hi", "hi"}},
      {"redact message is the rule's own", {ResponseRule("r", "true", "redact", "masked", "b", "")},
       {{"content", {Text("ab")}}}, true, "Response content redacted by CEL policy", 0, 0, 1, "a[REDACTED]",
       {"a[REDACTED]"}},
      {"denied and redacted", {ResponseRule("r", "true", "redact", "", "b", "y"), ResponseRule("d", "true", "deny", "no")},
       {{"content", {Text("ab")}}}, false, "no", 0, 1, 1, "ay", {"ay", ""}},
      {"rules see both values",
       {ResponseRule("d", "request.params.name == 'fs__read' && response.content[0].text.contains('hi')", "deny", "m")}, hi,
       false, "m", 0, 1, 0, {}, {""}},
      {"has guard on a result without content", {ResponseRule("d", "has(response.content) && size(response.content) > 0",
                                                      "deny")},
       Json::object(), true, "No CEL response policies matched", 0, 0, 0, {}, {}},
      {"result flagged as error", {ResponseRule("d", "response.isError", "deny", "error results are hidden")},
       {{"content", {Text("x")}}, {"isError", true}}, false, "error results are hidden", 0, 1, 0, {}, {""}},
      {"request value has no meta", {ResponseRule("d", "!has(request.params.meta)", "deny")}, hi, false,
       "Response denied by CEL policy", 0, 1, 0, {}, {""}},
      {"the helpers and extension libraries are declared here too",
       {ResponseRule("d", "path.clean(request.params.arguments.path + '/x/..') == '/a' && "
                          "ip('10.0.0.1').isPrivate() && url('https://h/p').getHost() == 'h' && "
                          "base64.encode(bytes(response.content[0].text.upperAscii())) == 'SEk='",
                     "deny", "m")},
       hi, false, "m", 0, 1, 0, {}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLogger app;
    auto engine = NewResponseEngine(app.logger);
    ASSERT_TRUE(engine->LoadPolicies(c.rules).ok());
    mcp::CallToolRequest request("fs__read", Json{{"path", "/a"}});
    mcp::CallToolResult result(c.result);
    Result<ResponseValidationResults> got = engine->EvaluateResponse(Context::Background(), request, result);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->allowed, c.allowed);
    EXPECT_EQ(got->message, c.message);
    EXPECT_EQ(got->allow_count, c.allows);
    EXPECT_EQ(got->deny_count, c.denies);
    EXPECT_EQ(got->redact_count, c.redacts);
    EXPECT_EQ(got->redacted_content, c.redacted);
    std::vector<std::string> entry_redactions;
    for (const auto& e : got->results) {
      entry_redactions.push_back(e.redacted_content);
      EXPECT_EQ(e.policy_type, "cel");
      EXPECT_EQ(e.error, "");
    }
    EXPECT_EQ(entry_redactions, c.entry_redactions);
    EXPECT_EQ(got->redacted_result.has_value(), c.redacted.has_value());
    EXPECT_EQ(result.ToJson(), c.result);  // the engine never changes the result
  }
}

// Every text the agent receives is redacted: text items, the text of
// embedded resources and every string in structuredContent, at any depth;
// what is not text (numbers, keys, images, blobs) is left as it came.
TEST(CELResponsePolicyEngineTest, RedactsEveryTextTheAgentReceives) {
  auto J = [](const char* text) { return Json::parse(text); };
  struct Case {
    const char* name;
    Json result;
    Json want;  // the result as the agent receives it; null: not redacted
  };
  const Case cases[] = {
      {"text items and structured output",
       J(R"({"content":[{"type":"text","text":"k=AKIAABCDEFGHIJKLMNOP"},{"type":"text","text":"AKIAABCDEFGHIJKLMNOP"}],
             "structuredContent":{"key":"AKIAABCDEFGHIJKLMNOP","n":7,
                                  "nested":[{"AKIAABCDEFGHIJKLMNOP":["x AKIAABCDEFGHIJKLMNOP"]}]}})"),
       J(R"({"content":[{"type":"text","text":"k=[KEY]"},{"type":"text","text":"[KEY]"}],
             "structuredContent":{"key":"[KEY]","n":7,"nested":[{"AKIAABCDEFGHIJKLMNOP":["x [KEY]"]}]}})")},
      {"structured output alone",
       J(R"({"content":[],"structuredContent":{"s":"AKIAABCDEFGHIJKLMNOP"}})"),
       J(R"({"content":[],"structuredContent":{"s":"[KEY]"}})")},
      {"a structured string at the top",
       J(R"({"structuredContent":"AKIAABCDEFGHIJKLMNOP"})"), J(R"({"structuredContent":"[KEY]"})")},
      {"embedded resource text, not its blob or uri",
       J(R"({"content":[{"type":"resource","resource":{"uri":"file:///AKIAABCDEFGHIJKLMNOP","text":"AKIAABCDEFGHIJKLMNOP"}},
                        {"type":"resource","resource":{"uri":"file:///b","blob":"QUtJQUFCQ0RFRkdISUpLTE1OT1A="}}]})"),
       J(R"({"content":[{"type":"resource","resource":{"uri":"file:///AKIAABCDEFGHIJKLMNOP","text":"[KEY]"}},
                        {"type":"resource","resource":{"uri":"file:///b","blob":"QUtJQUFCQ0RFRkdISUpLTE1OT1A="}}]})")},
      {"nothing to replace", J(R"({"content":[{"type":"text","text":"fine"}],"structuredContent":{"a":"fine"}})"),
       nullptr},
  };
  MemoryLogger app;
  auto engine = NewResponseEngine(app.logger);
  ASSERT_TRUE(engine->LoadPolicies({ResponseRule("keys", "true", "redact", "", "AKIA[0-9A-Z]{16}", "[KEY]")}).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CallToolRequest request("fs__read");
    Result<ResponseValidationResults> got =
        engine->EvaluateResponse(Context::Background(), request, mcp::CallToolResult(c.result));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    if (c.want.is_null()) {
      EXPECT_FALSE(got->redacted_result.has_value());
      EXPECT_FALSE(got->redacted_content.has_value());
    } else {
      ASSERT_TRUE(got->redacted_result.has_value());
      EXPECT_EQ(*got->redacted_result, c.want);
    }
  }

  // A deny rule judges structured output too.
  auto deny = NewResponseEngine(app.logger);
  ASSERT_TRUE(deny->LoadPolicies({ResponseRule("pem", "has(response.structuredContent) && "
                                                      "string(response.structuredContent.content).contains('PRIVATE KEY')",
                                               "deny", "key material")})
                  .ok());
  mcp::CallToolRequest request("fs__read");
  Result<ResponseValidationResults> denied = deny->EvaluateResponse(
      Context::Background(), request,
      mcp::CallToolResult(J(R"j({"content":[{"type":"text","text":"(hidden)"}],
                                 "structuredContent":{"content":"-----BEGIN PRIVATE KEY-----"}})j")));
  ASSERT_TRUE(denied.ok()) << denied.error().Text();
  EXPECT_FALSE(denied->allowed);
  EXPECT_EQ(denied->message, "key material");
}

TEST(CELResponsePolicyEngineTest, BadPatternIsLoggedAtEachUse) {
  MemoryLogger app(log::Level::kError);
  auto engine = NewResponseEngine(app.logger);
  ASSERT_TRUE(engine->LoadPolicies({ResponseRule("r", "true", "redact", "", "(unclosed", "x")}).ok());
  EXPECT_TRUE(app.Records().empty());  // loading does not look at the pattern
  mcp::CallToolRequest request("fs__read");
  mcp::CallToolResult result = mcp::CallToolResult::MakeText("text");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->EvaluateResponse(Context::Background(), request, result).ok());
  EXPECT_EQ(app.Messages(), std::vector<std::string>(3, "Failed to compile redaction pattern"));
}

TEST(CELResponsePolicyEngineTest, EvaluationErrors) {
  struct Case {
    const char* name;
    const char* expr;
    Json result;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"number instead of bool", "1 + 1", Json::object(), "response policy p1 did not return a boolean"},
      {"content of a result without content", "size(response.content) > 0", Json::object(),
       "failed to evaluate response policy p1: no such key: content"},
      {"missing argument", "request.params.arguments.nope == 1.0", Json::object(),
       "failed to evaluate response policy p1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLogger app(log::Level::kInfo);
    auto engine = NewResponseEngine(app.logger);
    ASSERT_TRUE(engine->LoadPolicies({ResponseRule("ok", "true", "deny", "m"), ResponseRule("p1", c.expr, "deny")}).ok());
    mcp::CallToolRequest request("fs__read", Json::object());
    mcp::CallToolResult result(c.result);
    Result<ResponseValidationResults> got = engine->EvaluateResponse(Context::Background(), request, result);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want_prefix));
  }
}

TEST(CELResponsePolicyEngineTest, LoadingChecksAndAppends) {
  struct Case {
    const char* name;
    std::vector<config::CELResponsePolicy> rules;
    std::string want_error;
    size_t want_loaded;
  };
  const Case cases[] = {
      {"capitalised action", {ResponseRule("p0", "true", "redact"), ResponseRule("p1", "true", "Deny")},
       "invalid action Deny for response policy p1", 1},
      {"auth is not declared here", {ResponseRule("p1", "auth.user == 'x'", "deny")},
       "failed to compile response policy p1: ", 0},
      {"nor are the custom functions", {ResponseRule("p1", "get(response.meta, 'k', 1) == 1", "deny")},
       "failed to compile response policy p1: ", 0},
      {"non-boolean and bad patterns load", {ResponseRule("p1", "'x'", "allow"), ResponseRule("p2", "true", "redact", "", "((")}, "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = NewResponseEngine(log::SessionLogger());
    Result<void> r = engine->LoadPolicies(c.rules);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want_error));
    }
    EXPECT_EQ(engine->PolicyCount(), c.want_loaded);
  }
}

TEST(CELResponsePolicyEngineTest, LogLines) {
  MemoryLogger app(log::Level::kDebug);
  auto engine = NewResponseEngine(app.logger);
  ASSERT_TRUE(engine->LoadPolicies({ResponseRule("r", "true", "redact", "", "b", "y"), ResponseRule("a", "false", "allow")}).ok());
  Context ctx = Context::Background().WithValue(log::kRequestIDKey, std::string("r9"));
  mcp::CallToolRequest request("fs__read");
  mcp::CallToolResult result = mcp::CallToolResult::MakeText("ab");
  ASSERT_TRUE(engine->EvaluateResponse(ctx, request, result).ok());
  std::vector<std::string> lines;
  for (const auto& r : app.Records()) {
    std::string line = r["level"].get<std::string>() + " " + r["msg"].get<std::string>();
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (it.key() == "level" || it.key() == "ts" || it.key() == "caller" || it.key() == "msg" ||
          it.key() == "logger") {
        continue;
      }
      line += " " + it.key() + "=" + it.value().dump();
    }
    lines.push_back(line);
  }
  EXPECT_THAT(lines,
              ::testing::ElementsAre(
                  R"(info Loading CEL response policies request_id="n/a" count=2)",
                  R"(info Loading CEL response policy request_id="n/a" name="r" action="redact")",
                  R"(info Loading CEL response policy request_id="n/a" name="a" action="allow")",
                  R"(info Loaded CEL response policies request_id="n/a" count=2)",
                  R"(info Evaluating response with CEL policies request_id="r9" tool="fs__read" policy_count=2)",
                  R"(debug Evaluating CEL response policy request_id="r9" name="r" action="redact" expression="true")",
                  R"(debug CEL response policy evaluation result request_id="r9" name="r" matched=true action="redact")",
                  R"(debug Evaluating CEL response policy request_id="r9" name="a" action="allow" expression="false")",
                  R"(debug CEL response policy evaluation result request_id="r9" name="a" matched=false action="allow")",
                  R"(info CEL response policy evaluation complete request_id="r9" allowed=true message="Response content redacted by CEL policy" deny_count=0 redact_count=1)"));
}

// The response chain with the audit handler, the CEL engine and a later
// handler: the redaction is written into the result before the later handler
// runs, and an engine error is skipped rather than failing the chain.
class RecordingHandler final : public ResponseValidationHandler {
 public:
  mcp::Task<Result<ResponseValidationResults>> HandleResponse(Context, const mcp::CallToolRequest&,
                                                              mcp::CallToolResult& result) const override {
    for (const mcp::Content& c : result.ContentItems()) {
      if (c.IsText()) {
        seen = c.Text();
        break;
      }
    }
    ResponseValidationResults r;
    r.allowed = true;
    co_return r;
  }
  mutable std::string seen;
};

TEST(CELResponsePolicyEngineTest, InTheResponseChain) {
  MemoryLogger audit(log::Level::kInfo, "audit");
  MemoryLogger app(log::Level::kWarn);
  auto engine = NewResponseEngine(app.logger);
  ASSERT_TRUE(engine->LoadPolicies({ResponseRule("keys", "true", "redact", "", "AKIA[0-9A-Z]{16}", "[KEY]")}).ok());
  auto later = std::make_shared<RecordingHandler>();
  ResponseValidationChain chain({std::make_shared<ResponseLoggingHandler>(audit.logger),
                                 std::make_shared<ResponseCELValidationHandler>(app.logger, engine), later},
                                app.logger);
  mcp::CallToolRequest request("aws__whoami");
  mcp::CallToolResult result(Json{{"content", {kImage, Text("key AKIAABCDEFGHIJKLMNOP"), Text("AKIAABCDEFGHIJKLMNOP")}}});
  ResponseValidationResults got = testing::RunTask(chain.Handle(Context::Background(), request, result));
  EXPECT_TRUE(got.allowed);
  // The engine approved, so its message is not the chain's.
  EXPECT_EQ(got.message, "Response content redacted");
  EXPECT_EQ(got.allow_count, 1);
  EXPECT_EQ(got.redact_count, 1);
  EXPECT_EQ(got.redacted_content, "key [KEY]");
  EXPECT_EQ(later->seen, "key [KEY]");  // the later handler judges the redacted text
  auto items = result.ContentItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ToJson(), kImage);
  EXPECT_EQ(items[1].Text(), "key [KEY]");
  EXPECT_EQ(items[2].Text(), "[KEY]");

  // A broken rule: the engine fails, the chain logs and goes on.
  auto broken = NewResponseEngine(app.logger);
  ASSERT_TRUE(broken->LoadPolicies({ResponseRule("b", "response.nope", "deny")}).ok());
  ResponseValidationChain chain2({std::make_shared<ResponseLoggingHandler>(audit.logger),
                                  std::make_shared<ResponseCELValidationHandler>(app.logger, broken)},
                                 app.logger);
  mcp::CallToolResult result2 = mcp::CallToolResult::MakeText("x");
  ResponseValidationResults got2 = testing::RunTask(chain2.Handle(Context::Background(), request, result2));
  EXPECT_TRUE(got2.allowed);
  EXPECT_EQ(got2.message, "Response validation passed");
  EXPECT_EQ(got2.results.size(), 1u);
  EXPECT_THAT(app.Messages(), ::testing::Contains("Response validation handler error"));
}

struct ResponseRuleFileCase {
  const char* name;
  std::string tool;
  Json result;
  bool allowed;
  std::optional<std::string> redacted;
};

// Loads a response rule file of the repository and checks the verdict and
// the redacted text for each result.
void CheckResponseRuleFile(const std::string& relative_path, const std::vector<ResponseRuleFileCase>& cases) {
  Result<std::vector<config::CELResponsePolicy>> rules =
      config::LoadCELResponsePoliciesFromFile(std::string(TARNWELL_SOURCE_DIR) + "/" + relative_path);
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  auto engine = NewResponseEngine(log::SessionLogger());
  ASSERT_TRUE(engine->LoadPolicies(*rules).ok());
  for (const ResponseRuleFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CallToolRequest request{std::string_view(c.tool)};
    Result<ResponseValidationResults> got =
        engine->EvaluateResponse(Context::Background(), request, mcp::CallToolResult(c.result));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    for (const auto& e : got->results) EXPECT_TRUE(e.error.empty()) << e.error;
    EXPECT_EQ(got->allowed, c.allowed);
    EXPECT_EQ(got->redacted_content, c.redacted);
  }
}

TEST(CELResponsePolicyEngineTest, ExampleRulesBehaveAsDescribed) {
  CheckResponseRuleFile(
      "examples/rules/cel-response-rules.yaml",
      {
          {"AWS key id", "aws__describe", {{"content", {Text("id=AKIAIOSFODNN7EXAMPLE ok")}}}, true,
           "id=[AWS ACCESS KEY] ok"},
          {"private key block", "fs__read_file",
           {{"content", {Text("x\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\ny")}}},
           true, "x\n[PRIVATE KEY REMOVED]\ny"},
          {"email kept for the domain", "crm__lookup", {{"content", {Text("mail ann.lee@example.com now")}}}, true,
           "mail [email]@example.com now"},
          {"error result carrying a stack trace", "build__run",
           {{"content", {Text("Traceback (most recent call last): ...")}}, {"isError", true}}, false, std::nullopt},
          {"plain text", "fs__read_file", {{"content", {Text("hello")}}}, true, std::nullopt},
          {"a key and an e-mail address in one result", "fs__read_file",
           {{"content", {Text("AKIAIOSFODNN7EXAMPLE ann.lee@example.com")}}}, true,
           "[AWS ACCESS KEY] [email]@example.com"},
      });
}

// The rules `make run` starts the demo with.
TEST(CELResponsePolicyEngineTest, DemoRulesBehaveAsDescribed) {
  CheckResponseRuleFile("examples/demo/cel-response-rules.yaml",
                {
                    {"card number and key id", "demo__echo",
                     {{"content", {Text("card 4111 1111 1111 1111, key AKIAABCDEFGHIJKLMNOP")}}}, true,
                     "card [REDACTED], key [REDACTED]"},
                    // The redact rule matches every result; where its pattern
                    // finds nothing, nothing counts as redacted.
                    {"private key", "demo__echo", {{"content", {Text("BEGIN RSA PRIVATE KEY")}}}, false,
                     std::nullopt},
                    {"plain text", "demo__echo", {{"content", {Text("hello")}}}, true, std::nullopt},
                });
}

}  // namespace
}  // namespace tarnwell::gateway
