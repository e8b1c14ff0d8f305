// The gateway end to end inside one process: a real configuration file, real
// rule engines, and the fixture MCP server as a downstream child process over
// stdio. Messages go to the gateway's MCP server as the front end would hand
// them over; results are checked from the agent's side and from the audit log.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "config/loader.h"
#include "config/testing.h"
#include "gateway/gateway.h"
#include "gateway/gateway_test_util.h"
#include "gateway/validation/audit_handlers.h"
#include "mcp/test_util.h"
#include "net/http_server.h"

namespace tarnwell::gateway {
namespace {

namespace asio = boost::asio;
using mcp::Json;
using testing::Eventually;
using testing::InitializeParams;
using testing::RawAgent;
using testing::ReadJsonLines;
using testing::RpcRequest;

// The fixture server's tools, one downstream per test gateway.
std::string configYaml(const std::string& extra_servers = "") {
  return std::string("server:\n  type: http\n  listen_addr: 127.0.0.1:0\n") +
         "downstream_mcp_servers:\n"
         // Prompts and resources are discovered only from servers that
         // declare listChanged for them.
         "  fx:\n    type: stdio\n    command: " FIXTURE_MCP_SERVER "\n    args: [\"--list-changed\"]\n" +
         extra_servers +
         "policy_validation:\n  enabled: true\n  rules_file: cel-rules.yaml\n"
         "response_validation:\n  enabled: true\n  rules_file: cel-response-rules.yaml\n"
         "audit:\n  path: audit.log\n"
         "logging:\n  level: debug\n  path: app.log\n";
}

constexpr char kCelRules[] = R"(rules:
  - name: no-fail
    expression: request.params.name == 'fx__fail'
    action: deny
    message: failing is not allowed
  - name: no-huge
    expression: request.params.name == 'fx__large' && request.params.arguments.bytes > 1000.0
    action: deny
  - name: also-no-huge
    expression: request.params.name == 'fx__large' && request.params.arguments.bytes > 2000.0
    action: deny
    message: too big
  - name: bad-rule
    expression: request.params.name == 'fx__add' && request.params.arguments.a.missing == 1.0
    action: deny
)";

constexpr char kCelResponseRules[] = R"(rules:
  - name: no-leak
    expression: request.params.name == 'fx__echo' && response.content[0].text.contains('LEAK')
    action: deny
    message: leak
  - name: redact-secret
    expression: "true"
    action: redact
    redaction_pattern: 'secret-[0-9]+'
    redaction_replacement: '[REDACTED]'
)";

// The "Tool call audit*" records of the audit log, in order.
std::vector<Json> auditRecords(const std::string& path) {
  std::vector<Json> out;
  for (Json& line : ReadJsonLines(path)) {
    if (line["msg"].get<std::string>().rfind("Tool call audit", 0) == 0 && line.contains("audit")) out.push_back(line);
  }
  return out;
}

class Harness {
 public:
  explicit Harness(const std::string& extra_servers = "", GatewayOptions options = {},
                   const std::function<void(config::Config&)>& adjust = {})
      : gw_({.files = {{"gateway-config.yaml", configYaml(extra_servers)},
                       {"cel-rules.yaml", kCelRules},
                       {"cel-response-rules.yaml", kCelResponseRules}},
             .log_level = "debug",
             .options = options,
             .adjust = adjust}) {
    gw_.Start();
  }

  Gateway& gateway() { return gw_.gateway(); }
  std::string auditPath() const { return gw_.auditPath(); }
  std::string appLogPath() const { return gw_.appLogPath(); }
  void Cancel() { gw_.Cancel(); }

  // Sends one message to the gateway's MCP server and returns the answer.
  Json Send(Json message, Context ctx = Context::Background()) { return gw_.Send(std::move(message), std::move(ctx)); }

  Json Call(const std::string& tool, Json arguments = Json::object()) {
    return Send(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}});
  }
  Json Request(const std::string& method, Json params = Json::object()) {
    return Send(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}});
  }

 private:
  testing::TestGateway gw_;
  int id_ = 0;
};

// One gateway for the tests that do not end it.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new Harness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  Harness& h() { return *harness_; }
  // The audit records written by the calls of this test only.
  void SetUp() override { audit_seen_ = auditRecords(harness_->auditPath()).size(); }
  std::vector<Json> newAuditRecords() {
    auto all = auditRecords(harness_->auditPath());
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(audit_seen_), all.end());
  }

  static Harness* harness_;
  size_t audit_seen_ = 0;
};
Harness* GatewayTest::harness_ = nullptr;

TEST_F(GatewayTest, OffersEveryItemUnderItsPrefixedName) {
  Json tools = h().Request("tools/list")["result"]["tools"];
  std::set<std::string> names;
  for (const Json& t : tools) names.insert(t["name"].get<std::string>());
  for (const char* n : {"fx__echo", "fx__add", "fx__fail", "fx__slow", "fx__crash", "fx__structured"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  for (const Json& t : tools) EXPECT_EQ(t["name"].get<std::string>().rfind("fx__", 0), 0u) << t.dump();

  Json prompts = h().Request("prompts/list")["result"]["prompts"];
  ASSERT_FALSE(prompts.empty());
  for (const Json& p : prompts) EXPECT_EQ(p["name"].get<std::string>().rfind("fx__", 0), 0u) << p.dump();

  Json resources = h().Request("resources/list")["result"]["resources"];
  bool readme = false;
  for (const Json& r : resources) {
    if (r["uri"] == "fx__fixture://readme") readme = true;
    EXPECT_EQ(r["name"].get<std::string>().find("fx__"), std::string::npos) << "names keep no prefix";
  }
  EXPECT_TRUE(readme) << resources.dump();

  Json templates = h().Request("resources/templates/list")["result"]["resourceTemplates"];
  std::set<std::string> texts;
  for (const Json& t : templates) texts.insert(t["uriTemplate"].get<std::string>());
  EXPECT_TRUE(texts.count("fx__fixture://items/{id}")) << templates.dump();
}

TEST_F(GatewayTest, InitializeAnnouncesTheGatewayAndTheDownstreamCapabilities) {
  Json init = h().Request("initialize", {{"protocolVersion", "2025-06-18"},
                                         {"capabilities", Json::object()},
                                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}})["result"];
  EXPECT_EQ(init["serverInfo"], Json({{"name", "tarnwell"}, {"version", "0.0.1"}}));
  EXPECT_TRUE(init["capabilities"].contains("logging"));
  EXPECT_TRUE(init["capabilities"].contains("tools"));
  EXPECT_TRUE(init["capabilities"].contains("prompts"));
  EXPECT_TRUE(init["capabilities"].contains("resources"));
  // Without a request id (no HTTP request behind it) no lazy loading runs.
  std::ifstream app(h().appLogPath());
  std::stringstream ss;
  ss << app.rdbuf();
  EXPECT_NE(ss.str().find("No request ID found in context for initialize request"), std::string::npos);
}

TEST_F(GatewayTest, AllowedCallIsForwardedJudgedSummarisedAndAudited) {
  Json reply = h().Call("fx__echo", {{"text", "hello"}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Json& result = reply["result"];
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("hello"), std::string::npos);
  // No request rule matched: the engine's own entry is the only one.
  EXPECT_EQ(result["_meta"]["validation_summary"], Json({{"CEL Policy Engine", "passed"}})) << result.dump();
  EXPECT_TRUE(result["_meta"]["response_validation_summary"].contains("redact-secret")) << result.dump();

  auto records = newAuditRecords();
  ASSERT_EQ(records.size(), 1u);
  const Json& rec = records[0];
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(rec["msg"], "Tool call audit");
  const Json& audit = rec["audit"];
  EXPECT_EQ(audit["status"], "success");
  EXPECT_EQ(audit["request"]["params"]["name"], "fx__echo") << "the audit sees the prefixed name";
  EXPECT_EQ(audit["validation"]["allowed"], true);
  EXPECT_EQ(audit["validation"]["message"], "All policies passed, tarngo.");
  EXPECT_EQ(audit["result"], result) << "the audit shows the result as returned, summaries included";
  std::vector<std::string> keys;
  for (auto it = audit.begin(); it != audit.end(); ++it) keys.push_back(it.key());
  // The redact rule matched, but its pattern found nothing in "hello": the
  // record does not claim a redaction.
  EXPECT_EQ(keys, (std::vector<std::string>{"request", "response_validation", "result", "status", "validation"}));
}

// Shadow rules beside the enforcing ones: the agent gets exactly what the
// enforcing rules decide, and the audit record and the summaries say what
// the shadow rules would have done, whatever the call's end.
TEST(GatewayShadowTest, ShadowVerdictsAreAuditedAndSummarisedButNeverApplied) {
  Harness h("", {}, [](config::Config& c) {
    c.policy_validation.rules.push_back(
        {.name = "try-deny-all", .expression = "true", .action = "deny", .message = "would deny", .mode = "shadow"});
    c.response_validation.rules.push_back(
        {.name = "try-redact-digits", .expression = "true", .action = "redact", .redaction_pattern = "[0-9]+",
         .mode = "shadow"});
    c.response_validation.rules.push_back({.name = "try-no-key",
                                           .expression = "response.content[0].text.contains('key')",
                                           .action = "deny",
                                           .mode = "shadow"});
  });
  const std::string text = "key 42 here";
  Json reply = h.Call("fx__echo", {{"text", text}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Json& result = reply["result"];
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find(text), std::string::npos) << result.dump();
  EXPECT_EQ(result["_meta"]["validation_summary"],
            Json({{"CEL Policy Engine", "passed"}, {"try-deny-all", "shadow_failed"}}));
  EXPECT_EQ(result["_meta"]["response_validation_summary"]["try-redact-digits"], "shadow_redacted");
  EXPECT_EQ(result["_meta"]["response_validation_summary"]["try-no-key"], "shadow_failed");

  auto records = auditRecords(h.auditPath());
  ASSERT_EQ(records.size(), 1u);
  const Json& audit = records[0]["audit"];
  EXPECT_EQ(audit["status"], "success");
  EXPECT_FALSE(audit.contains("redacted"));
  EXPECT_EQ(audit["validation"]["deny_count"], 0);
  EXPECT_EQ(audit["response_validation"]["deny_count"], 0);
  ASSERT_EQ(audit["shadow"].size(), 3u) << audit.dump();
  EXPECT_EQ(audit["shadow"][0], Json({{"rule", "try-deny-all"}, {"type", "cel"}, {"stage", "request"},
                                      {"verdict", "deny"}, {"message", "would deny"}}));
  EXPECT_EQ(audit["shadow"][1]["rule"], "try-redact-digits");
  EXPECT_EQ(audit["shadow"][1]["verdict"], "redact");
  const std::string would = audit["shadow"][1]["redacted_content"];
  EXPECT_EQ(would.find("42"), std::string::npos) << would;
  EXPECT_NE(would.find("key [REDACTED] here"), std::string::npos) << would;
  EXPECT_EQ(audit["shadow"][2], Json({{"rule", "try-no-key"}, {"type", "cel"}, {"stage", "response"},
                                      {"verdict", "deny"}}));

  // A call the enforcing rules deny keeps its request-stage shadow verdicts.
  reply = h.Call("fx__fail");
  records = auditRecords(h.auditPath());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["audit"]["status"], "denied");
  EXPECT_EQ(records[1]["audit"]["shadow"],
            Json::array({Json({{"rule", "try-deny-all"}, {"type", "cel"}, {"stage", "request"}, {"verdict", "deny"},
                               {"message", "would deny"}})}));
}

TEST_F(GatewayTest, EveryEndOfACallHasItsStatusAndAnswer) {
  struct Case {
    std::string label;
    std::string tool;
    Json arguments;
    std::string status;
    std::string level;
    std::string audit_msg;
    // Exactly one of these holds.
    std::string error_message;  // a JSON-RPC error's message
    std::string denial_text;    // a denial result's text
  };
  const Case cases[] = {
      {"denied by one rule", "fx__fail", Json::object(), "denied", "warn", "Tool call audit", "",
       "Request denied by policy 'no-fail': failing is not allowed"},
      {"denied by two rules", "fx__large", {{"bytes", 5000}}, "denied", "warn", "Tool call audit", "",
       "Request denied by 2 policies:\n- 'no-huge'\n- 'also-no-huge': too big"},
      {"rule fails to evaluate", "fx__add", {{"a", 1}, {"b", 2}}, "validation_error", "error", "Tool call audit",
       "request validation failed: ", ""},
      {"response denied", "fx__echo", {{"text", "a LEAK"}}, "response_denied", "warn",
       "Tool call audit - response denied", "response denied by policy: leak", ""},
      {"no such server", "nope__echo", Json::object(), "client_not_found", "error", "Tool call audit",
       "client not found: client not found: nope", ""},
  };
  // The unknown server's tool must exist to reach the pipeline.
  h().gateway().server()->AddTool(mcp::Tool("nope__echo"), [g = &h().gateway()](Context c, mcp::CallToolRequest r) {
    return g->handleToolCallWithErrorHandling(std::move(c), std::move(r));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    Json reply = h().Call(c.tool, c.arguments);
    if (!c.denial_text.empty()) {
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      const Json& result = reply["result"];
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(result["content"], Json::array({{{"type", "text"}, {"text", c.denial_text}}}));
      EXPECT_EQ(result["_meta"]["error_code"], -32600);
      EXPECT_EQ(result["_meta"]["error_data"]["tool_name"], c.tool);
    } else {
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], -32603);
      EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind(c.error_message, 0), 0u) << reply.dump();
    }
    auto records = newAuditRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["audit"]["status"], c.status);
    EXPECT_EQ(records[0]["level"], c.level);
    EXPECT_EQ(records[0]["msg"], c.audit_msg);
    const Json& audit = records[0]["audit"];
    EXPECT_FALSE(audit.contains("result"));
    if (c.status == "validation_error") {
      EXPECT_FALSE(audit.contains("validation"));
    }
    if (c.status == "denied") {
      EXPECT_FALSE(audit.contains("error"));
      EXPECT_EQ(audit["validation"]["allowed"], false);
    }
    if (c.status == "response_denied") {
      EXPECT_TRUE(audit.contains("response_validation"));
    }
  }
  EXPECT_EQ(newAuditRecords().back()["audit"]["validation"]["message"], "All policies passed, tarngo.");
}

TEST_F(GatewayTest, RedactsTheFirstTextItem) {
  Json reply = h().Call("fx__echo", {{"text", "key secret-123 and secret-456"}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const std::string text = reply["result"]["content"][0]["text"];
  EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  EXPECT_EQ(reply["result"]["_meta"]["response_validation_summary"]["redact-secret"], "passed") << reply.dump();
  auto records = newAuditRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["audit"]["redacted"], true);
  EXPECT_EQ(records[0]["audit"]["result"]["content"][0]["text"], text);
}

TEST_F(GatewayTest, DownstreamErrorResultIsReturnedLikeAnyResult) {
  // handler_error answers with a JSON-RPC error: that is a failed call.
  Json reply = h().Call("fx__handler_error");
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("tool call failed: ", 0), 0u);
  auto records = newAuditRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["audit"]["status"], "execution_error");
  EXPECT_EQ(records[0]["audit"]["client"], "fx");
  EXPECT_EQ(records[0]["audit"]["original_tool_name"], "handler_error");
}

// The rules never see it (there is nothing to forward), but the attempt is
// audited: probing for tools is what an audit should show.
TEST_F(GatewayTest, UnknownToolIsRefusedAndAudited) {
  Json reply = h().Call("fx__no_such_tool", Json{{"path", "/etc/shadow"}});
  EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  EXPECT_EQ(reply["error"]["message"], "tool 'fx__no_such_tool' not found: tool not found");
  auto records = newAuditRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["msg"], "Tool call audit");
  const Json& audit = records[0]["audit"];
  EXPECT_EQ(audit["status"], "unknown_tool");
  EXPECT_EQ(audit["error"], "tool 'fx__no_such_tool' not found");
  EXPECT_EQ(audit["request"]["params"]["name"], "fx__no_such_tool");
  EXPECT_EQ(audit["request"]["params"]["arguments"]["path"], "/etc/shadow");
  EXPECT_FALSE(audit.contains("validation"));
}

// An audit log that cannot be written (a full disk) is reported on the
// application log; with audit.on_failure: refuse, no result goes out without
// its record until the log can be written again, and with serve (the
// default) calls go on.
TEST(GatewayAuditFailureTest, AnUnwritableAuditLogIsReportedAndRefusesCallsWhenAsked) {
  for (const std::string mode : {"", "serve", "refuse"}) {
    SCOPED_TRACE(mode);
    Harness h("", {}, [&](config::Config& c) {
      c.audit.path = "/dev/full";
      c.audit.on_failure = mode;
    });
    // The first call's own record is the first write to fail: with refuse
    // its result is held back; the second is refused before it runs.
    for (const char* text : {"one", "two"}) {
      Json reply = h.Call("fx__echo", Json{{"text", text}});
      if (mode == "refuse") {
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_EQ(reply["error"]["message"], "tool call refused: the gateway cannot write its audit log");
      } else {
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
      }
    }
    bool reported = false;
    for (const Json& line : ReadJsonLines(h.appLogPath())) {
      if (line["msg"] == "Audit write failed") {
        reported = true;
        EXPECT_EQ(line["error"], "write /dev/full: no space left on device");
        EXPECT_EQ(line["level"], "error");
      }
    }
    EXPECT_TRUE(reported);
  }
}

// A server that does not answer within its call_timeout_ms: the call ends
// with an error naming the server and is audited; other calls go on.
TEST(GatewayCallTimeoutTest, ASilentServerIsGivenUpOn) {
  Harness h("", {}, [](config::Config& c) { c.downstream_mcp_servers.at("fx").call_timeout_ms = 200; });
  Json slow = h.Call("fx__slow", Json{{"ms", 30000}});
  ASSERT_TRUE(slow.contains("error")) << slow.dump();
  EXPECT_EQ(slow["error"]["message"],
            "tool call failed: server fx did not answer within 200 ms (call_timeout_ms); the call was cancelled");
  Json quick = h.Call("fx__echo", Json{{"text", "still here"}});
  EXPECT_TRUE(quick.contains("result")) << quick.dump();
  auto records = auditRecords(h.auditPath());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["audit"]["status"], "execution_error");
  EXPECT_EQ(records[0]["audit"]["error"],
            "server fx did not answer within 200 ms (call_timeout_ms); the call was cancelled");
  EXPECT_EQ(records[1]["audit"]["status"], "success");
}

// Calls whose agent is gone: nobody will read the answer, so the call is
// cancelled on its downstream server, and the audit says so, once. "rec"
// is the fixture server behind `tee`, which keeps every message the gateway
// sends it.
class GatewayAbandonedCallTest : public ::testing::Test {
 protected:
  // A streamable-HTTP session opened and initialized on `agent`: its id, or
  // "" (with the failure reported) when the handshake went wrong.
  static std::string OpenSession(RawAgent& agent) {
    agent.Post("/mcp", RpcRequest(1, "initialize", InitializeParams()));
    const RawAgent::Reply init = agent.Read();
    EXPECT_EQ(init.status, 200) << init.head << init.body;
    const std::string sid = init.Header("Mcp-Session-Id");
    if (init.status != 200 || sid.empty()) return "";
    agent.Post("/mcp", Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, sid);
    const int initialized = agent.Read().status;
    EXPECT_EQ(initialized, 202);
    return initialized == 202 ? sid : "";
  }
  std::string recordingServer() const {
    return "  rec:\n    type: stdio\n    command: /bin/sh\n    args: [\"-c\", \"tee -a " + input_log_ +
           " | exec " FIXTURE_MCP_SERVER "\"]\n";
  }
  // What the gateway sent the recording server, one message per line (a
  // line `tee` is still writing is left out).
  std::vector<Json> downstreamInput() const {
    std::vector<Json> out;
    std::ifstream in(input_log_);
    for (std::string line; std::getline(in, line);) {
      Json m = Json::parse(line, nullptr, false);
      if (m.is_object() && m.contains("params") && m["params"].is_object()) out.push_back(std::move(m));
    }
    return out;
  }
  // The id the gateway gave the call of rec's `slow` tool; null until sent.
  Json forwardedCallId() const {
    for (const Json& m : downstreamInput()) {
      if (m.value("method", "") == "tools/call" && m["params"].value("name", "") == "slow") return m["id"];
    }
    return nullptr;
  }
  bool cancelledDownstream(const Json& id) const {
    for (const Json& m : downstreamInput()) {
      if (m.value("method", "") == "notifications/cancelled" && m["params"].value("requestId", Json()) == id) {
        return true;
      }
    }
    return false;
  }
  // The call reached the server, was cancelled there, and has exactly one
  // audit record, which says it was cancelled.
  void expectCancelledAndAuditedOnce(Harness& h) {
    Json id;
    ASSERT_TRUE(Eventually([&] { return !(id = forwardedCallId()).is_null(); }));
    EXPECT_TRUE(Eventually([&] { return cancelledDownstream(id); })) << "the server was told the call is cancelled";
    ASSERT_TRUE(Eventually([&] { return h.gateway().inFlightToolCalls() == 0; }));
    auto records = auditRecords(h.auditPath());
    ASSERT_EQ(records.size(), 1u);
    const Json& audit = records[0]["audit"];
    EXPECT_EQ(audit["status"], "cancelled") << audit.dump();
    EXPECT_EQ(audit["client"], "rec");
    EXPECT_EQ(audit["original_tool_name"], "slow");
    EXPECT_EQ(audit["request"]["params"]["name"], "rec__slow");
    EXPECT_EQ(records[0]["level"], "warn");
  }
  static Json slowCall(int id) { return RpcRequest(id, "tools/call", {{"name", "rec__slow"}, {"arguments", {{"ms", 3600000}}}}); }

  config::testing::TempDir dir_;
  const std::string input_log_ = dir_.Path("rec-input.jsonl");
};

// Streamable HTTP: the agent's connection drops in the middle of its POST.
TEST_F(GatewayAbandonedCallTest, APostWhoseConnectionDropsCancelsItsCall) {
  Harness h(recordingServer());
  const uint16_t port = h.gateway().listen_port();
  RawAgent agent(port);
  const std::string sid = OpenSession(agent);
  ASSERT_FALSE(sid.empty());

  RawAgent caller(port);
  caller.Post("/mcp", slowCall(2), sid);
  ASSERT_TRUE(Eventually([&] { return !forwardedCallId().is_null(); }));
  caller.Close();  // no DELETE, no cancellation: the agent is simply gone
  expectCancelledAndAuditedOnce(h);
}

// HTTP+SSE: the answers travel on the event stream; when it drops, the
// session and its calls end.
TEST_F(GatewayAbandonedCallTest, AnSseStreamThatDropsCancelsItsSessionsCalls) {
  Harness h(recordingServer(), {}, [](config::Config& c) { c.server.type = "sse"; });
  const uint16_t port = h.gateway().listen_port();
  std::optional<RawAgent> stream(std::in_place, port);
  stream->Send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(stream->ReadUntil("\n\n")) << stream->buffered();
  const std::string prefix = "data: /message?sessionId=";
  const size_t at = stream->buffered().find(prefix);
  ASSERT_NE(at, std::string::npos) << stream->buffered();
  const std::string target = "/message?sessionId=" + stream->buffered().substr(at + prefix.size(), 36);

  RawAgent poster(port);
  poster.Post(target, RpcRequest(1, "initialize", InitializeParams()));
  ASSERT_EQ(poster.Read().status, 202);
  ASSERT_TRUE(stream->ReadUntil("\"id\":1")) << stream->buffered();
  poster.Post(target, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_EQ(poster.Read().status, 202);
  poster.Post(target, slowCall(2));
  ASSERT_EQ(poster.Read().status, 202);
  ASSERT_TRUE(Eventually([&] { return !forwardedCallId().is_null(); }));
  stream.reset();  // the event stream's connection closes
  expectCancelledAndAuditedOnce(h);
}

// Streamable HTTP: the agent stays connected but nothing moves; the idle
// timeout ends the session, and the stuck call with it.
TEST_F(GatewayAbandonedCallTest, ASessionWithOnlyAStuckCallIdlesOut) {
  GatewayOptions options;
  options.http_session_idle_timeout = std::chrono::milliseconds(300);
  Harness h(recordingServer(), options);
  const uint16_t port = h.gateway().listen_port();
  RawAgent agent(port);
  const std::string sid = OpenSession(agent);
  ASSERT_FALSE(sid.empty());

  agent.Post("/mcp", slowCall(2), sid);
  expectCancelledAndAuditedOnce(h);
  // The agent still connected hears that its call ended; the session is gone.
  const RawAgent::Reply answer = agent.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"error\""), std::string::npos) << answer.body;
  RawAgent late(port);
  late.Post("/mcp", RpcRequest(3, "ping", Json::object()), sid);
  EXPECT_EQ(late.Read().status, 404);
}

// Every downstream server failing at start is said at error level, not
// only in each server's own failure record.
TEST(GatewayStartTest, NoUsableDownstreamServerIsSaid) {
  Harness h("", {}, [](config::Config& c) {
    for (auto& [name, server] : c.downstream_mcp_servers) {
      server.command = "/bin/false";
      server.command_args.clear();
      server.args.clear();
      server.initialization_retries = 1;
      server.retry_delay_ms = 1;
    }
  });
  bool said = false;
  for (const Json& line : ReadJsonLines(h.appLogPath())) {
    if (line["msg"] == "No downstream server is usable") {
      said = true;
      EXPECT_EQ(line["level"], "error");
    }
  }
  EXPECT_TRUE(said);
}

// A request handler that throws, as a fault in a rule engine would.
class ThrowingHandler final : public ToolValidationHandler {
 public:
  mcp::Task<Result<ValidationResults>> HandleToolCall(Context, const mcp::CallToolRequest&) const override {
    throw std::runtime_error("index out of range");
    co_return ValidationResults{};
  }
};

TEST_F(GatewayTest, CrashInThePipelineIsAuditedAndConfinedToItsCall) {
  Gateway& gw = h().gateway();
  auto request_chain = gw.validationChain();
  auto response_chain = gw.responseValidationChain();
  gw.setChainsForTesting(std::make_shared<ToolValidationChain>(
                             std::vector<std::shared_ptr<const ToolValidationHandler>>{
                                 std::make_shared<ThrowingHandler>()}),
                         response_chain);
  Json crashed = h().Call("fx__echo", {{"text", "x"}});
  gw.setChainsForTesting(request_chain, response_chain);

  EXPECT_EQ(crashed["error"]["code"], -32603) << crashed.dump();
  EXPECT_EQ(crashed["error"]["message"], "panic recovered in fx__echo tool handler: index out of range");
  auto records = newAuditRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "Tool call audit (panic)");
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["audit"]["status"], "panic");
  EXPECT_EQ(records[0]["audit"]["error"], "panic: index out of range");

  Json next = h().Call("fx__echo", {{"text", "after"}});
  EXPECT_TRUE(next.contains("result")) << next.dump();
}

TEST_F(GatewayTest, PromptsAndResourcesAreForwardedWithoutAudit) {
  Json prompt = h().Request("prompts/get", {{"name", "fx__greeting"}, {"arguments", {{"name", "Ann"}}}});
  ASSERT_TRUE(prompt.contains("result")) << prompt.dump();
  EXPECT_NE(prompt["result"]["messages"].dump().find("Ann"), std::string::npos) << prompt.dump();

  Json read = h().Request("resources/read", {{"uri", "fx__fixture://readme"}});
  ASSERT_TRUE(read.contains("result")) << read.dump();
  EXPECT_EQ(read["result"]["contents"][0]["uri"], "fixture://readme") << "contents keep the downstream URI";

  Json item = h().Request("resources/read", {{"uri", "fx__fixture://items/42"}});
  ASSERT_TRUE(item.contains("result")) << item.dump();
  EXPECT_EQ(item["result"]["contents"][0]["uri"], "fixture://items/42") << item.dump();

  Json missing = h().Request("resources/read", {{"uri", "nothing://here"}});
  EXPECT_EQ(missing["error"]["code"], -32002);
  Json no_prompt = h().Request("prompts/get", {{"name", "fx__nope"}});
  EXPECT_EQ(no_prompt["error"]["code"], -32602);

  EXPECT_TRUE(newAuditRecords().empty());
}

TEST_F(GatewayTest, ForwardingErrorsNameWhatWasWrong) {
  Gateway& gw = h().gateway();
  struct Case {
    std::string label;
    std::function<mcp::Task<std::string>()> run;
    std::string message;
  };
  auto prompt = [&gw](std::string name) {
    return [&gw, name]() -> mcp::Task<std::string> {
      auto r = co_await gw.HandlePromptCall(Context::Background(), mcp::GetPromptRequest(std::string_view(name)));
      co_return r ? std::string("ok") : r.error().Text();
    };
  };
  auto read = [&gw](std::string uri, bool tmpl) {
    return [&gw, uri, tmpl]() -> mcp::Task<std::string> {
      mcp::ReadResourceRequest req{std::string_view(uri)};
      Result<std::vector<mcp::ResourceContents>> r = Error("not run");
      if (tmpl) {
        r = co_await gw.HandleResourceTemplateCall(Context::Background(), req);
      } else {
        r = co_await gw.HandleResourceCall(Context::Background(), req);
      }
      co_return r ? std::string("ok") : r.error().Text();
    };
  };
  const Case cases[] = {
      {"prompt without prefix", prompt("greeting"),
       "invalid prompt name format: invalid prefixed name format: greeting"},
      {"prompt of an unknown server", prompt("zz__greeting"), "client not found: client not found: zz"},
      {"resource without prefix", read("fixture://readme", false),
       "invalid resource URI format: invalid prefixed name format: fixture://readme"},
      {"template read without prefix", read("fixture://items/1", true),
       "invalid resource template URI format: invalid prefixed name format: fixture://items/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::promise<std::string> done;
    auto text = done.get_future();
    asio::co_spawn(
        asio::make_strand(gw.io_context()),
        [](std::function<mcp::Task<std::string>()> f, std::promise<std::string>& p) -> mcp::Task<void> {
          std::string s = co_await f();
          p.set_value(s);
        }(c.run, done),
        asio::detached);
    EXPECT_EQ(text.get(), c.message);
  }
}

TEST(GatewayLifecycleTest, DeadDownstreamFailsItsCallsOnly) {
  Harness h("  dead:\n    type: stdio\n    command: " FIXTURE_MCP_SERVER "\n");
  Json crashed = h.Call("dead__crash");
  ASSERT_TRUE(crashed.contains("error")) << crashed.dump();
  EXPECT_EQ(crashed["error"]["message"].get<std::string>().rfind("tool call failed: ", 0), 0u) << crashed.dump();
  Json again = h.Call("dead__echo", {{"text", "x"}});
  EXPECT_EQ(again["error"]["message"].get<std::string>().rfind("tool call failed: ", 0), 0u) << again.dump();
  Json alive = h.Call("fx__echo", {{"text", "x"}});
  EXPECT_TRUE(alive.contains("result")) << alive.dump();
  auto records = auditRecords(h.auditPath());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["audit"]["status"], "execution_error");
  EXPECT_EQ(records[0]["audit"]["client"], "dead");
  EXPECT_EQ(records[0]["audit"]["original_tool_name"], "crash");
  EXPECT_EQ(records[2]["audit"]["status"], "success");
}

TEST(GatewayLifecycleTest, StopWaitsForCallsInFlightToBeAudited) {
  Harness h;
  std::thread caller;
  std::promise<Json> reply;
  auto answer = reply.get_future();
  caller = std::thread([&] { reply.set_value(h.Call("fx__slow", {{"ms", 500}})); });
  // Wait for the call to be under way in the pipeline.
  while (h.gateway().inFlightToolCalls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.Cancel();
  ASSERT_TRUE(h.gateway().Stop(Context::Background()));
  // Stop returned: the call has been audited, and it ran to its end rather
  // than being cut off by the closing connection.
  auto records = auditRecords(h.auditPath());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["audit"]["status"], "success") << records[0].dump();
  caller.join();
  EXPECT_TRUE(answer.get().contains("result"));
}

// The listen address is bound before any downstream server starts: a port
// in use fails the start at once, says what to do, and starts nothing.
TEST(GatewayLifecycleTest, StartFailsWhenTheFrontEndCannotListen) {
  config::testing::TempDir dir;
  struct Case {
    std::string label;
    std::string server_yaml;
    std::string log_msg;
  };
  // A listener holding a port, to collide with.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  const Case cases[] = {
      {"port in use", "type: http\n  listen_addr: " + taken, "Failed to start HTTP server"},
      // (A listen address without a port is refused when the configuration loads.)
      {"sse, port in use", "type: sse\n  listen_addr: " + taken, "Failed to start SSE server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.Write("gateway-config.yaml", "server:\n  " + c.server_yaml + "\naudit:\n  path: " + dir.Path("audit.log") +
                                         "\ndownstream_mcp_servers:\n  fx:\n    type: stdio\n    command: " +
                                         FIXTURE_MCP_SERVER + "\n");
    auto cfg = config::LoadConfig(dir.path());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    std::filesystem::remove(dir.Path("app.log"));
    auto logger = log::GetLogger({.level = "info", .path = dir.Path("app.log"), .server_type = cfg->server.type});
    ASSERT_TRUE(logger);
    auto gw = Gateway::New(Context::Background(), *cfg, *logger);
    ASSERT_TRUE(gw) << gw.error().Text();
    auto started = (*gw)->Start(Context::Background());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), "cannot listen on " + taken +
                                          " (server.listen_addr): the address is already in use by another program "
                                          "(another tarnwell?); stop it or set server.listen_addr to a free address");
    EXPECT_TRUE(started.error().Is(net::kAddressInUse));
    bool logged = false;
    for (const Json& line : ReadJsonLines(dir.Path("app.log"))) {
      EXPECT_NE(line["msg"], "Initialized MCP client") << "a downstream server was started";
      if (line["msg"] != c.log_msg) continue;
      logged = true;
      EXPECT_EQ(line["level"], "warn");
      EXPECT_FALSE(line.contains("stacktrace")) << "an operator's mistake, not a fault: " << line.dump();
    }
    EXPECT_TRUE(logged);
  }
}

TEST(GatewayLifecycleTest, NewLogsEachEngineAndFailsOnABadRule) {
  config::testing::TempDir dir;
  dir.Write("rules.yaml", "rules:\n  - name: broken\n    expression: 'request.params.name =='\n    action: deny\n");
  dir.Write("gateway-config.yaml", "policy_validation:\n  enabled: true\n  rules_file: rules.yaml\n"
                                   "audit:\n  path: " + dir.Path("audit.log") + "\n" +
                                   "downstream_mcp_servers:\n  fx:\n    type: stdio\n    command: " +
                                   FIXTURE_MCP_SERVER + "\n");
  auto cfg = config::LoadConfig(dir.path());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto logger = log::GetLogger({.level = "info", .path = dir.Path("app.log"), .server_type = "stdio"});
  ASSERT_TRUE(logger);
  auto gw = Gateway::New(Context::Background(), *cfg, *logger);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().Text().rfind("failed to load CEL policies: ", 0), 0u) << gw.error().Text();

  cfg->policy_validation.rules.clear();
  auto ok = Gateway::New(Context::Background(), *cfg, *logger);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The construction lines of both runs, in order (the engines log lines of
  // their own in between).
  const std::set<std::string> construction = {"Initializing CEL policy engine", "CEL policy validation is disabled",
                                              "AI policy validation is disabled", "CEL response validation is disabled",
                                              "AI response validation is disabled"};
  std::vector<std::string> msgs;
  for (const Json& line : ReadJsonLines(dir.Path("app.log"))) {
    if (construction.count(line["msg"])) msgs.push_back(line["msg"]);
  }
  ASSERT_EQ(msgs.size(), 5u) << "the failed run stops after its first line";
  EXPECT_EQ(msgs.front(), "Initializing CEL policy engine");
  const std::vector<std::string> second_run(msgs.begin() + 1, msgs.end());
  EXPECT_EQ(second_run, (std::vector<std::string>{"Initializing CEL policy engine", "AI policy validation is disabled",
                                                  "CEL response validation is disabled",
                                                  "AI response validation is disabled"}));
}

}  // namespace
}  // namespace tarnwell::gateway
