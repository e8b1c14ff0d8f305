// The gateway's metrics and health endpoints end to end: a real gateway with
// the fixture MCP server as its downstream child, driven over its
// streamable-HTTP front end, scraped over a socket and read with the strict
// exposition reader.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "config/loader.h"
#include "config/testing.h"
#include "gateway/gateway.h"
#include "gateway/gateway_metrics.h"
#include "gateway/gateway_test_util.h"
#include "log/log.h"
#include "telemetry/exposition_test_util.h"

namespace tarnwell::gateway {
namespace {

using mcp::Json;
using telemetry::testing::Exposition;
using telemetry::testing::ParseExposition;

using PromReply = testing::RawAgent::Reply;
using testing::HttpExchange;

// Its checks are non-fatal, and an unreadable page comes back as an empty Exposition. Lookups in
// that find nothing, so the caller fails at its own expectations instead of on a bad dereference.
Exposition promScrape(uint16_t port) {
  PromReply reply = HttpExchange(port, "GET", "/metrics");
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string error;
  auto parsed = ParseExposition(reply.body, error);
  EXPECT_TRUE(parsed) << error << "\n" << reply.body;
  return parsed ? *parsed : Exposition{};
}

// The first rule denies fx__fail cleanly. The second asks for a field of the number `a`, so for
// fx__add it cannot give a true or false answer and exercises the error outcome; for other tools
// the name test on the left is already false.
constexpr char kPromCelRules[] = R"(rules:
  - name: no-fail
    expression: request.params.name == 'fx__fail'
    action: deny
  - name: bad-rule
    expression: request.params.name == 'fx__add' && request.params.arguments.a.missing == 1.0
    action: deny
)";

// The redact rule applies to every response, but only text matching the pattern is changed: "key
// secret-42" counts as redacted while "hello" stays allowed.
constexpr char kPromCelResponseRules[] = R"(rules:
  - name: no-leak
    expression: request.params.name == 'fx__echo' && response.content[0].text.contains('LEAK')
    action: deny
  - name: redact-secret
    expression: "true"
    action: redact
    redaction_pattern: 'secret-[0-9]+'
    redaction_replacement: '[REDACTED]'
)";

// A gateway with metrics on 127.0.0.1 (a port of its own) in front of the
// servers in `servers` (YAML under downstream_mcp_servers).
class PromGateway {
 public:
  // Both listeners ask for port 0, so the system picks free ports and tests must read the real
  // ones from the gateway. `servers` is pasted into YAML and needs its two-space indentation. With
  // `start` false the caller runs Start itself, for instance on another thread.
  explicit PromGateway(const std::string& servers, bool start = true)
      : gw_({.files = {{"gateway-config.yaml",
                        "server:\n  type: http\n  listen_addr: 127.0.0.1:0\n"
                        "downstream_mcp_servers:\n" +
                            servers +
                            "policy_validation:\n  enabled: true\n  rules_file: cel-rules.yaml\n"
                            "response_validation:\n  enabled: true\n  rules_file: cel-response-rules.yaml\n"
                            "audit:\n  path: audit.log\n"
                            "logging:\n  level: info\n  path: app.log\n"
                            "metrics:\n  listen: 127.0.0.1:0\n"},
                       {"cel-rules.yaml", kPromCelRules},
                       {"cel-response-rules.yaml", kPromCelResponseRules}}}) {
    if (start) Start();
  }
  // Runs on early ASSERT returns as well, so the gateway is cancelled and stopped however a test
  // ends.
  ~PromGateway() {
    gw_.Cancel();
    (void)gateway().Stop(Context::Background());
  }
  void Start() { gw_.Start(); }
  Gateway& gateway() { return gw_.gateway(); }
  std::string auditPath() const { return gw_.auditPath(); }
  // Reads the file afresh at each call, and gives an empty string if it cannot be opened.
  std::string appLog() const {
    std::ifstream in(gw_.appLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Opens a streamable-HTTP session on the front end; its id.
  std::string OpenSession() {
    // The session needs two messages: initialize, whose reply header carries the session id, then
    // the initialized notification sent with that id. A notification has no JSON-RPC answer, hence
    // 202 instead of 200.
    Json init = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", "2025-06-18"},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "prom-test"}, {"version", "1"}}}}}};
    PromReply reply = HttpExchange(gateway().listen_port(), "POST", "/mcp", init.dump());
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
    const std::string sid = reply.Header("Mcp-Session-Id");
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    EXPECT_EQ(HttpExchange(gateway().listen_port(), "POST", "/mcp", note.dump(), "Mcp-Session-Id: " + sid + "\r\n")
                  .status,
              202);
    return sid;
  }
  // Expects HTTP 200 even for a denied or failed call, because the refusal travels inside the
  // JSON-RPC body. A body that does not parse gives a discarded value instead of an exception, and
  // the caller's contains() checks then fail.
  Json Call(const std::string& sid, const std::string& tool, Json arguments = Json::object()) {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", ++id_},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    PromReply reply =
        HttpExchange(gateway().listen_port(), "POST", "/mcp", call.dump(), "Mcp-Session-Id: " + sid + "\r\n");
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }
  void EndSession(const std::string& sid) {
    EXPECT_EQ(HttpExchange(gateway().listen_port(), "DELETE", "/mcp", "", "Mcp-Session-Id: " + sid + "\r\n").status,
              200);
  }

 private:
  testing::TestGateway gw_;
  int id_ = 1;
};

// The macro must expand to a string literal, since it is joined to its neighbours. The key "fx" is
// what puts "fx__" in front of the tool names used below.
const std::string kFixtureServer = "  fx:\n    type: stdio\n    command: " FIXTURE_MCP_SERVER "\n";

size_t promAuditLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  // Adds 1 for each non-empty line, as the audit log holds one record per line.
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// Sends one call for each way a call can end, then checks the counters, histograms, gauges and
// audit totals against numbers worked out by hand from that list.
TEST(GatewayMetricsTest, KnownCallsGiveExactCounts) {
  PromGateway g(kFixtureServer);
  const uint16_t port = g.gateway().metrics_port();
  ASSERT_NE(port, 0);
  const std::string sid = g.OpenSession();
  ASSERT_FALSE(sid.empty());

  // What each call must end as.
  struct Step {
    std::string tool;
    Json arguments;
  };
  // Every count further down is derived from this table, so adding or removing a step means
  // adjusting those numbers too.
  const std::vector<Step> steps = {
      {"fx__echo", {{"text", "hello"}}},           // allowed
      {"fx__echo", {{"text", "again"}}},           // allowed
      {"fx__echo", {{"text", "key secret-42"}}},   // redacted
      {"fx__echo", {{"text", "a LEAK"}}},          // denied by a response rule
      {"fx__fail", Json::object()},                // denied by a request rule
      {"fx__add", {{"a", 1}, {"b", 2}}},           // a rule that cannot judge: error
      {"fx__handler_error", Json::object()},       // the server fails the call: error
      {"fx__no_such_tool", {{"x", "y"}}},          // offered by nobody: unknown
      {"fx__no_such_tool_either", Json::object()}, // unknown again, same labels
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.tool);
    Json reply = g.Call(sid, s.tool, s.arguments);
    // Accepts either form of answer here; how each call ended is judged from the metrics.
    EXPECT_TRUE(reply.contains("result") || reply.contains("error")) << reply.dump();
  }

  // A single scrape after the last call, so the checks that read `m` see the same snapshot.
  Exposition m = promScrape(port);
  using Labels = std::map<std::string, std::string>;
  // The lookup's result is empty when the series is missing, and empty does not equal 0. An
  // expected count of 0 therefore also proves that the series is exposed.
  auto calls = [&](const std::string& server, const std::string& tool, const std::string& outcome) {
    return m.Value("tarnwell_tool_calls_total", Labels{{"server", server}, {"tool", tool}, {"outcome", outcome}});
  };
  struct Expect {
    std::string tool, outcome;
    double count;
  };
  // fx__slow is never called: its 0 shows that a tool's counters exist from discovery on.
  const std::vector<Expect> expected = {
      {"fx__echo", "allowed", 2},        {"fx__echo", "redacted", 1},       {"fx__echo", "denied_response", 1},
      {"fx__echo", "denied_request", 0}, {"fx__echo", "error", 0},          {"fx__fail", "denied_request", 1},
      {"fx__fail", "allowed", 0},        {"fx__add", "error", 1},           {"fx__handler_error", "error", 1},
      {"fx__slow", "allowed", 0},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.tool + " " + e.outcome);
    EXPECT_EQ(calls("fx", e.tool, e.outcome), e.count);
  }
  // The two invented names share one series, so their calls add up to 2.
  EXPECT_EQ(calls("unknown", "unknown", "error"), 2.0);
  // The names the agent made up appear nowhere.
  for (const auto& s : m.samples) {
    for (const auto& [k, v] : s.labels) EXPECT_EQ(v.find("no_such"), std::string::npos) << s.name;
  }

  // A success is looked up without the error_type label, because Prometheus treats an empty label
  // value as an absent label. When nothing matches, the series that do exist are listed to make
  // the failure readable.
  auto opCount = [&](const std::string& tool, const std::string& error_type) {
    Labels l{{"mcp_method_name", "tools/call"}, {"gen_ai_tool_name", tool}};
    if (!error_type.empty()) l["error_type"] = error_type;
    auto v = m.Value("mcp_server_operation_duration_seconds_count", l);
    if (!v) {
      for (const auto& s : m.Named("mcp_server_operation_duration_seconds_count")) {
        ADD_FAILURE() << "present: " << s.labels.at("gen_ai_tool_name") << " "
                      << (s.labels.count("error_type") ? s.labels.at("error_type") : "-");
      }
    }
    return v;
  };
  // Two allowed calls plus the redacted one, since redaction is not an error type. The fourth echo
  // call has "response_denied" and is counted on the next line.
  EXPECT_EQ(opCount("fx__echo", ""), 3.0);
  EXPECT_EQ(opCount("fx__echo", "response_denied"), 1.0);
  EXPECT_EQ(opCount("fx__fail", "denied"), 1.0);
  EXPECT_EQ(opCount("fx__add", "validation_error"), 1.0);
  EXPECT_EQ(opCount("fx__handler_error", "execution_error"), 1.0);

  // Seven calls reached the request rules; four got a result to judge; five
  // were forwarded.
  EXPECT_EQ(m.Value("tarnwell_rule_evaluation_duration_seconds_count", Labels{{"engine", "cel"}}), 7.0);
  // The four are the fx__echo calls, including the one then denied for LEAK. fx__handler_error was
  // forwarded but brought back no result to judge.
  EXPECT_EQ(m.Value("tarnwell_rule_evaluation_duration_seconds_count", Labels{{"engine", "cel_response"}}), 4.0);
  // No AI rules are configured, so the series must be absent, not 0.
  EXPECT_FALSE(m.Value("tarnwell_rule_evaluation_duration_seconds_count", Labels{{"engine", "ai"}}));
  // Four fx__echo calls and fx__handler_error. fx__fail and fx__add were stopped at the request
  // rules and never reached the server.
  EXPECT_EQ(m.Value("tarnwell_downstream_call_duration_seconds_count", Labels{{"server", "fx"}}), 5.0);

  EXPECT_EQ(m.Value("tarnwell_downstream_connection_state", Labels{{"server", "fx"}, {"state", "ready"}}), 1.0);
  EXPECT_EQ(m.Value("tarnwell_downstream_connection_state", Labels{{"server", "fx"}, {"state", "initializing"}}), 0.0);
  EXPECT_EQ(m.Value("tarnwell_sessions_open", Labels{{"front_end", "http"}}), 1.0);
  // No call is made between the scrape and reading the file, so the two totals can be compared
  // exactly.
  EXPECT_EQ(m.Value("tarnwell_audit_records_total"), double(promAuditLines(g.auditPath())));
  // Nine is one record for each step above; as a lower bound it tolerates further records.
  EXPECT_GE(*m.Value("tarnwell_audit_records_total"), 9.0);
  EXPECT_EQ(m.Value("tarnwell_audit_write_failures_total"), 0.0);

  g.EndSession(sid);
  // Needs a new scrape because `m` still holds the value from before the session ended.
  EXPECT_EQ(promScrape(port).Value("tarnwell_sessions_open", Labels{{"front_end", "http"}}), 0.0);
  EXPECT_NE(g.appLog().find("Serving metrics and health"), std::string::npos);
  EXPECT_EQ(g.appLog().find("reachable from other hosts"), std::string::npos) << "127.0.0.1 is not warned about";
}

// /readyz waits for every server: 503 naming the one still starting while
// the gateway starts, 200 once all are up; a server that failed keeps it at
// 503. /healthz answers all along.
TEST(GatewayMetricsTest, ReadyOnlyWhenEveryServerIsInitialized) {
  // The 1500 ms handshake delay opens a window in which the gateway is up but one server is not.
  // The startup timeout is far longer, so the delay does not count as a failure.
  PromGateway g(kFixtureServer + "  slow:\n    type: stdio\n    command: " FIXTURE_MCP_SERVER
                                 "\n    args: [\"--handshake-delay-ms\", \"1500\"]\n    startup_timeout_ms: 20000\n",
                /*start=*/false);
  // Start does not return until the slow server is up, so it runs on its own thread. A future from
  // std::async waits in its destructor, and `started` is destroyed before `g`, so even an early
  // ASSERT return lets Start finish before teardown.
  auto started = std::async(std::launch::async, [&] { g.Start(); });
  // The listener comes up before the downstream servers start.
  uint16_t port = 0;
  // The port reads 0 until the listener is up. The lambda stores the value as it tests it, so
  // `port` is set once the wait succeeds.
  ASSERT_TRUE(testing::Eventually([&] { return (port = g.gateway().metrics_port()) != 0; }, std::chrono::seconds(20)));
  PromReply during = HttpExchange(port, "GET", "/readyz");
  EXPECT_EQ(during.status, 503) << during.body;
  // Searches for the slow server only, because fx may or may not be ready at this moment and could
  // be named as well.
  EXPECT_NE(during.body.find("slow (initializing)"), std::string::npos) << during.body;
  EXPECT_EQ(HttpExchange(port, "GET", "/healthz").body, "ok");
  EXPECT_EQ(promScrape(port).Value("tarnwell_downstream_connection_state", {{"server", "slow"}, {"state", "initializing"}}),
            1.0);
  // Waits for Start to finish, after which both servers must have completed their handshake.
  started.get();
  PromReply after = HttpExchange(port, "GET", "/readyz");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "ok");
}

TEST(GatewayMetricsTest, AFailedServerKeepsItNotReady) {
  // The command does not exist, so this server cannot start. The gateway still comes up, and by
  // the time the constructor returns the failure has been recorded.
  PromGateway g(kFixtureServer + "  broken:\n    type: stdio\n    command: /nonexistent/server\n");
  const uint16_t port = g.gateway().metrics_port();
  PromReply ready = HttpExchange(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  // An exact match also proves that the healthy fx is not listed.
  EXPECT_EQ(ready.body, "not ready: broken (failed)");
  Exposition m = promScrape(port);
  EXPECT_EQ(m.Value("tarnwell_downstream_connection_state", {{"server", "broken"}, {"state", "failed"}}), 1.0);
  EXPECT_EQ(m.Value("tarnwell_downstream_connection_state", {{"server", "broken"}, {"state", "ready"}}), 0.0);
  EXPECT_EQ(m.Value("tarnwell_downstream_connection_state", {{"server", "fx"}, {"state", "ready"}}), 1.0);
}

// A stdio server that dies is restarting until it is back (its restart
// waits half a second first); the gauge and /readyz follow it.
TEST(GatewayMetricsTest, ACrashedServerIsRestartingThenReadyAgain) {
  PromGateway g(kFixtureServer);
  const uint16_t port = g.gateway().metrics_port();
  const std::string sid = g.OpenSession();
  (void)g.Call(sid, "fx__crash");
  // The gauge and /readyz are read by separate requests and may see different moments, so each
  // remembers on its own whether it ever showed the restart.
  bool gauge_restarting = false, readyz_restarting = false, back = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!back && std::chrono::steady_clock::now() < deadline) {
    Exposition m = promScrape(port);
    const bool restarting =
        m.Value("tarnwell_downstream_connection_state", {{"server", "fx"}, {"state", "restarting"}}) == 1.0;
    gauge_restarting |= restarting;
    PromReply ready = HttpExchange(port, "GET", "/readyz");
    if (ready.status == 503) {
      EXPECT_EQ(ready.body, "not ready: fx (restarting)");
      readyz_restarting = true;
    }
    // Both restarting flags are required first; otherwise a pass made before the crash was noticed
    // would look like a finished recovery and end the loop too early.
    back = gauge_restarting && readyz_restarting && ready.status == 200 &&
           m.Value("tarnwell_downstream_connection_state", {{"server", "fx"}, {"state", "ready"}}) == 1.0;
    // Polling every 10 ms fits many passes into the half-second restart delay, so the short
    // restarting state is not missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gauge_restarting);
  EXPECT_TRUE(readyz_restarting);
  EXPECT_TRUE(back);
}

// Off by default: no listener, nothing said about metrics.
TEST(GatewayMetricsTest, WithoutTheKeyNothingListens) {
  // Built by hand because PromGateway's configuration always contains the metrics key.
  config::testing::TempDir dir;
  dir.Write("gateway-config.yaml", "server:\n  type: http\n  listen_addr: 127.0.0.1:0\n"
                                   "downstream_mcp_servers:\n" +
                                       kFixtureServer + "audit:\n  path: audit.log\n");
  auto cfg = config::LoadConfig(dir.path());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Puts the audit file in the temporary directory, independent of the process's working
  // directory.
  cfg->audit.path = dir.Path("audit.log");
  // At debug level an info line would be written, so its absence from the log at the end means
  // something.
  auto logger = log::GetLogger({.level = "debug", .path = dir.Path("app.log"), .server_type = "http"});
  ASSERT_TRUE(logger);
  auto gw = Gateway::New(Context::Background(), *cfg, *logger);
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ((*gw)->telemetry(), nullptr);
  auto [ctx, cancel] = Context::Background().WithCancel();
  ASSERT_TRUE((*gw)->Start(ctx));
  // Checked after Start, because the port is also 0 on a gateway whose listener has yet to come
  // up.
  EXPECT_EQ((*gw)->metrics_port(), 0);
  cancel();
  (void)(*gw)->Stop(Context::Background());
  // Read after Stop, so messages from startup through shutdown are covered.
  std::ifstream in(dir.Path("app.log"));
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(log.find("Serving metrics and health"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwell::gateway
