// Reloading the rules of a running gateway: a real configuration file and
// rule files rewritten on disk, real engines, and the fixture MCP server as
// the downstream child process. The start command's SIGHUP calls
// RequestRuleReload; the signal itself is exercised end to end by the
// interop suite.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "config/loader.h"
#include "config/testing.h"
#include "gateway/gateway.h"
#include "gateway/gateway_test_util.h"
#include "mcp/test_util.h"

namespace tarnwell::gateway {
namespace reload_test {

namespace asio = boost::asio;
using mcp::Json;

std::string reloadConfigYaml(const std::string& fx_extra = "") {
  return std::string("server:\n  type: http\n  listen_addr: 127.0.0.1:0\n") +
         "downstream_mcp_servers:\n"
         "  fx:\n    type: stdio\n    command: " FIXTURE_MCP_SERVER "\n" + fx_extra +
         "policy_validation:\n  enabled: true\n  rules_file: rules.yaml\n"
         "response_validation:\n  enabled: true\n  rules_file: response-rules.yaml\n"
         "audit:\n  path: audit.log\n"
         "logging:\n  level: info\n  path: app.log\n";
}

constexpr char kRulesV1[] = R"(rules:
  - name: no-fail
    expression: request.params.name == 'fx__fail'
    action: deny
    message: failing is not allowed
)";

// V1 and one more rule: echo is refused.
constexpr char kRulesV2[] = R"(rules:
  - name: no-fail
    expression: request.params.name == 'fx__fail'
    action: deny
    message: failing is not allowed
  - name: no-echo
    expression: request.params.name == 'fx__echo'
    action: deny
    message: echo is off
)";

// The slow tool's answer is refused by the first response rules.
constexpr char kResponseRulesV1[] = R"(rules:
  - name: no-sleepers
    expression: request.params.name == 'fx__slow' && response.content[0].text.startsWith('slept')
    action: deny
    message: no sleeping
)";
constexpr char kNoResponseRules[] = "rules: []\n";

// Reloads and their calls are waited for this long at most (a failure then,
// never a measure of speed).
constexpr std::chrono::seconds kReloadWait{30};

bool waitUntil(const std::function<bool()>& done) { return testing::Eventually(done, kReloadWait); }

class ReloadGateway {
 public:
  explicit ReloadGateway(bool watch = false)
      : gw_({.files = {{"gateway-config.yaml", reloadConfigYaml()},
                       {"rules.yaml", kRulesV1},
                       {"response-rules.yaml", kResponseRulesV1}}}) {
    gateway().EnableRuleReload(gw_.dir().Path("gateway-config.yaml"), gw_.dir().path());
    if (watch) gateway().WatchRuleFiles();
    gw_.Start();
  }
  ~ReloadGateway() {
    gw_.Cancel();
    (void)gateway().Stop(Context::Background());
  }

  Gateway& gateway() { return gw_.gateway(); }
  const config::testing::TempDir& dir() const { return gw_.dir(); }
  std::string version() { return gateway().ruleSet()->version; }

  Json Call(int id, const std::string& tool, Json arguments = Json::object()) {
    return gw_.Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}});
  }

  // A reload as SIGHUP asks for it, waited for to its end.
  void Reload() {
    const uint64_t before = gateway().ruleReloadsFinished();
    gateway().RequestRuleReload();
    if (!waitUntil([&] { return gateway().ruleReloadsFinished() > before; })) {
      throw std::runtime_error("the reload did not finish");
    }
  }

  // Records of the audit log with the given message.
  std::vector<Json> Audit(const std::string& msg = "Tool call audit") {
    std::vector<Json> out;
    for (Json& r : testing::ReadJsonLines(gw_.auditPath())) {
      if (r["msg"] == msg) out.push_back(std::move(r));
    }
    return out;
  }
  // Records of the application log whose message starts with `prefix`.
  std::vector<Json> AppLog(const std::string& prefix) {
    std::vector<Json> out;
    for (Json& r : testing::ReadJsonLines(gw_.appLogPath())) {
      if (r["msg"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  testing::TestGateway gw_;
};

// `text` with the first `from` replaced by `to`.
std::string reloadReplaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no '" + from + "' in the text");
  return text.replace(at, from.size(), to);
}

bool isDenied(const Json& reply) { return reply.contains("result") && reply["result"].value("isError", false); }
bool isAllowed(const Json& reply) { return reply.contains("result") && !reply["result"].value("isError", false); }

TEST(RuleReloadTest, ANewRuleAppliesToTheNextCallAndEveryRecordNamesItsVersion) {
  ReloadGateway g;
  const std::string v1 = g.version();
  ASSERT_EQ(v1.size(), 12u);
  ASSERT_TRUE(isAllowed(g.Call(1, "fx__echo", {{"text", "hi"}})));

  g.dir().Write("rules.yaml", kRulesV2);
  g.Reload();
  const std::string v2 = g.version();
  EXPECT_NE(v2, v1);
  Json denied = g.Call(2, "fx__echo", {{"text", "hi"}});
  ASSERT_TRUE(isDenied(denied)) << denied.dump();
  EXPECT_EQ(denied["result"]["content"][0]["text"], "Request denied by policy 'no-echo': echo is off");

  auto records = g.Audit();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["audit"]["status"], "success");
  EXPECT_EQ(records[0]["audit"]["rule_set_version"], v1);
  EXPECT_EQ(records[1]["audit"]["status"], "denied");
  EXPECT_EQ(records[1]["audit"]["rule_set_version"], v2);
  // The chains' own audit records name the same set.
  auto requests = g.Audit("Tool call audit log");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["rule_set_version"], v1);
  EXPECT_EQ(requests[1]["rule_set_version"], v2);
  auto responses = g.Audit("Response audit log");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["rule_set_version"], v1);

  auto reloaded = g.AppLog("Rules reloaded");
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0]["level"], "info");
  EXPECT_EQ(reloaded[0]["old_version"], v1);
  EXPECT_EQ(reloaded[0]["new_version"], v2);
  EXPECT_TRUE(g.AppLog("The downstream servers").empty()) << "only the rules changed";
}

// What changes the version, and what a reload says about the parts of the
// configuration it does not apply.
TEST(RuleReloadTest, TheVersionFollowsTheEffectiveRules) {
  struct Case {
    std::string label;
    std::string file;
    std::string text;
    bool same_version;
    bool downstream_warning;
  };
  const std::vector<Case> cases = {
      {"comments and blank lines", "rules.yaml", std::string("# reviewed\n\n") + kRulesV1 + "\n# end\n", true, false},
      {"a message", "rules.yaml", reloadReplaced(kRulesV1, "failing", "failure"), false, false},
      {"a second rule", "rules.yaml", kRulesV2, false, false},
      {"a rule put in shadow mode", "rules.yaml",
       reloadReplaced(kRulesV1, "    action: deny\n", "    action: deny\n    mode: shadow\n"), false, false},
      {"a response rule removed", "response-rules.yaml", kNoResponseRules, false, false},
      {"a section disabled", "gateway-config.yaml",
       reloadReplaced(reloadConfigYaml(), "response_validation:\n  enabled: true",
                      "response_validation:\n  enabled: false"),
       false, false},
      {"a downstream setting", "gateway-config.yaml", reloadConfigYaml("    call_timeout_ms: 5000\n"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReloadGateway g;
    const std::string v1 = g.version();
    g.dir().Write(c.file, c.text);
    g.Reload();
    auto reloaded = g.AppLog("Rules reloaded");
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0]["old_version"], v1);
    EXPECT_EQ(reloaded[0]["new_version"], g.version());
    EXPECT_EQ(g.version() == v1, c.same_version) << v1 << " -> " << g.version();
    // A fresh load of the same files names the same version.
    auto fresh = config::LoadConfig(g.dir().path());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(RuleSetVersion(*fresh), g.version());
    auto warned = g.AppLog("The downstream servers in the configuration file changed");
    EXPECT_EQ(warned.size(), c.downstream_warning ? 1u : 0u);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0]["level"], "warn");
    }
  }
}

// A reload that cannot load its files leaves the rules in force, and the
// log line names the file and the line to fix.
TEST(RuleReloadTest, ABrokenFileKeepsTheRulesInForceAndSaysWhere) {
  struct Case {
    std::string label;
    std::string file;  // written, relative to the configuration directory
    std::string text;
    std::string at_file;  // named in the log line
    int at_line;          // 0: no line named
    std::string error_has;
  };
  const std::vector<Case> cases = {
      // The parser finds the list unclosed where the text ends, line 4.
      {"YAML that does not parse", "rules.yaml", "rules:\n  - name: a\n    expression: [oops\n", "rules.yaml", 4,
       "error loading CEL policies from file"},
      {"an expression that does not compile, second rule", "rules.yaml",
       "rules:\n  - name: fine\n    expression: 'true'\n    action: allow\n"
       "  - name: broken\n    expression: request.params.name ==\n    action: deny\n",
       "rules.yaml", 5, "failed to compile policy broken"},
      {"an action that is neither allow nor deny", "rules.yaml",
       "rules:\n  - name: odd\n    expression: 'true'\n    action: permit\n", "rules.yaml", 2,
       "invalid action permit for policy odd"},
      {"a misspelt key", "rules.yaml", "rules:\n  - name: a\n    expresion: 'true'\n    action: deny\n", "rules.yaml",
       3, "unknown key 'expresion'"},
      {"a response rule that does not compile", "response-rules.yaml",
       "rules:\n  - name: r\n    expression: response.(\n    action: deny\n", "response-rules.yaml", 2,
       "failed to compile response policy r"},
      {"a rule file that is missing", "gateway-config.yaml",
       reloadReplaced(reloadConfigYaml(), "rules_file: rules.yaml", "rules_file: gone.yaml"), "gone.yaml", 0,
       "error reading rules file"},
      {"a configuration file that does not parse", "gateway-config.yaml", reloadConfigYaml() + "logging: [\n",
       "gateway-config.yaml", 0, "error reading config"},
  };
  ReloadGateway g;
  const std::string v1 = g.version();
  const std::string config_text = reloadConfigYaml();
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t failures_before = g.AppLog("Rules reload failed").size();
    g.dir().Write(c.file, c.text);
    g.Reload();
    auto failures = g.AppLog("Rules reload failed");
    ASSERT_EQ(failures.size(), failures_before + 1);
    const Json& line = failures.back();
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["msg"], "Rules reload failed, keeping rules version " + v1);
    EXPECT_EQ(line["file"], g.dir().Path(c.at_file));
    if (c.at_line > 0) {
      EXPECT_EQ(line.value("line", 0), c.at_line) << line.dump();
    }
    EXPECT_NE(line["error"].get<std::string>().find(c.error_has), std::string::npos) << line.dump();

    // The old rules still judge: fail is refused, echo goes through, and
    // the records name the old version.
    EXPECT_EQ(g.version(), v1);
    EXPECT_TRUE(isDenied(g.Call(++id, "fx__fail")));
    EXPECT_TRUE(isAllowed(g.Call(++id, "fx__echo", {{"text", "x"}})));
    EXPECT_EQ(g.Audit().back()["audit"]["rule_set_version"], v1);

    // Put the file right again for the next case.
    g.dir().Write("gateway-config.yaml", config_text);
    g.dir().Write("rules.yaml", kRulesV1);
    g.dir().Write("response-rules.yaml", kResponseRulesV1);
  }
  EXPECT_TRUE(g.AppLog("Rules reloaded").empty());
}

// A call that started before a reload is judged to its end, response rules
// included, by the set it started with; the next call by the new one.
TEST(RuleReloadTest, ACallInFlightFinishesOnTheRulesItStartedWith) {
  ReloadGateway g;
  const std::string v1 = g.version();
  std::promise<Json> first_reply;
  auto first = first_reply.get_future();
  std::thread caller([&] { first_reply.set_value(g.Call(1, "fx__slow", {{"ms", 3000}})); });
  ASSERT_TRUE(waitUntil([&] { return g.gateway().inFlightToolCalls() == 1; }));

  // The new set lets the slow tool's answer through.
  g.dir().Write("response-rules.yaml", kNoResponseRules);
  g.Reload();
  const std::string v2 = g.version();
  ASSERT_NE(v2, v1);
  // The precondition of this test: the first call is still under way.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the slow call ended before the reload; nothing was in flight";

  Json second = g.Call(2, "fx__slow", {{"ms", 1}});
  EXPECT_TRUE(isAllowed(second)) << second.dump();
  Json first_answer = first.get();
  caller.join();
  EXPECT_TRUE(first_answer.contains("error")) << first_answer.dump();

  auto records = g.Audit();
  auto records_response_denied = g.Audit("Tool call audit - response denied");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records_response_denied.size(), 1u);
  EXPECT_EQ(records[0]["audit"]["status"], "success");
  EXPECT_EQ(records[0]["audit"]["rule_set_version"], v2);
  const Json& old_call = records_response_denied[0]["audit"];
  EXPECT_EQ(old_call["status"], "response_denied");
  EXPECT_EQ(old_call["rule_set_version"], v1);
  EXPECT_EQ(old_call["request"]["params"]["arguments"]["ms"], 3000);
}

// A reload asked for while one runs is not dropped: the files as they are
// after the last request are the ones in force at the end.
TEST(RuleReloadTest, ARequestDuringAReloadIsNotLost) {
  ReloadGateway g;
  g.gateway().RequestRuleReload();
  g.dir().Write("rules.yaml", kRulesV2);
  g.gateway().RequestRuleReload();
  auto fresh = config::LoadConfig(g.dir().path());
  ASSERT_TRUE(fresh) << fresh.error();
  const std::string want = RuleSetVersion(*fresh);
  EXPECT_TRUE(waitUntil([&] { return g.version() == want; })) << g.version() << " != " << want;
  EXPECT_TRUE(isDenied(g.Call(1, "fx__echo", {{"text", "x"}})));
}

// The watch: an edit written in pieces is one reload once it has settled; a
// broken edit is reported once, not every second; a good one after it is
// taken up.
TEST(RuleReloadTest, TheWatchReloadsOnceAnEditHasSettled) {
  ReloadGateway g(/*watch=*/true);
  const std::string v1 = g.version();
  {
    // An editor's save: truncate, then the text in two writes.
    std::ofstream out(g.dir().Path("rules.yaml"), std::ios::binary | std::ios::trunc);
    out << "rules:\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out << std::string(kRulesV2).substr(7) << std::flush;
  }
  ASSERT_TRUE(waitUntil([&] { return g.gateway().ruleReloadsFinished() >= 1; }));
  EXPECT_NE(g.version(), v1);
  EXPECT_TRUE(isDenied(g.Call(1, "fx__echo", {{"text", "x"}})));
  // Two more looks at unchanged files: no second reload.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(g.gateway().ruleReloadsFinished(), 1u);
  EXPECT_EQ(g.AppLog("Rules reloaded").size(), 1u);

  g.dir().Write("rules.yaml", "rules:\n  - name: a\n    expression: [oops\n");
  ASSERT_TRUE(waitUntil([&] { return g.gateway().ruleReloadsFinished() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(g.AppLog("Rules reload failed").size(), 1u) << "a broken file is reported once per change";

  g.dir().Write("rules.yaml", kRulesV1);
  ASSERT_TRUE(waitUntil([&] { return g.gateway().ruleReloadsFinished() >= 3; }));
  EXPECT_EQ(g.version(), v1);
  EXPECT_TRUE(isAllowed(g.Call(2, "fx__echo", {{"text", "x"}})));
}

}  // namespace reload_test
}  // namespace tarnwell::gateway
