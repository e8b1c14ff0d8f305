// The client manager against real downstream servers: the fixture MCP server
// as a stdio child, and the scripted streamable-HTTP server of
// scripted_server_test_util.h, which records what the gateway sends.
#include "gateway/downstream/client_manager.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/downstream/client_manager_test_util.h"
#include "gateway/downstream/downstream_test_util.h"
#include "gateway/downstream/request_identity.h"
#include "gateway/downstream/scripted_server_test_util.h"
#include "fixture_server.h"
#include "mcp/transport/http/sse_server.h"
#include "mcp/transport/http/streamable_http_server.h"

namespace tarnwell::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::CapturedLog;
using testing::Loop;
using testing::ScriptedMcpServer;
using testing::ScriptOptions;
using testing::ClientManagerTest;
using testing::Http;
using testing::Stdio;
using testing::PassThrough;
using testing::AgentRequest;
using testing::CountOf;
using testing::ToolNames;
using testing::WaitUntil;
using testing::SessionScript;
using testing::Timings;


// Starts one good and one unstartable server together: InitializeClients returns an error, yet the
// good server is stored and usable. The rest of the test uses that stored record to check
// discovery, a repeated initialization and a real call.
TEST_F(ClientManagerTest, OneServerFailingLeavesTheOthersAndIsReportedNumbered) {
  std::map<std::string, config::ClientConfig> servers;
  servers["fixture"] = Stdio({"--page-size", "2"});
  servers["missing"] = Stdio({});
  servers["missing"].command = "tarnwell-no-such-command-h10";
  auto result = loop.Run(manager->InitializeClients(Context::Background(), servers));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(),
              StartsWith("failed to initialize 1 client(s):\n"
                         "  1. failed to initialize client missing: failed to create MCP client: failed to start "
                         "tarnwell-no-such-command-h10"));
  // The heading line and the one numbered entry each end in a newline, so a count of 2 with a
  // newline as last character means one failure was listed and nothing followed it.
  EXPECT_EQ(result.error().Text().back(), '\n');
  EXPECT_EQ(std::count(result.error().Text().begin(), result.error().Text().end(), '\n'), 2);

  auto missing = Get("missing");
  // A server that failed to start leaves no record, so a lookup gives the same "not found" answer
  // as a name that was not configured.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "client not found: missing");
  auto failed = log.WithMsg("Client initialization failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["client"], "missing");

  // Paginated lists are joined; prompts, resources and templates are listed
  // although the fixture does not declare listChanged.
  auto fixture = Get("fixture");
  ASSERT_TRUE(fixture) << fixture.error();
  const ClientInfo& info = **fixture;
  EXPECT_FALSE(info.requires_lazy_init);
  ASSERT_TRUE(info.capabilities.has_value());
  EXPECT_TRUE(info.capabilities->HasPrompts());
  std::vector<std::string> want_tools;
  for (const auto& n : fixtures::FixtureToolNames()) {
    // The expected list is the fixture's own names without "register". ElementsAreArray also
    // compares order, so with a page size of 2 a lost, repeated or swapped page would fail here.
    if (n != "register") want_tools.push_back(n);
  }
  EXPECT_THAT(ToolNames(info), ElementsAreArray(want_tools));
  std::vector<std::string> prompt_names, resource_uris, template_uris;
  for (const auto& p : info.prompts) prompt_names.push_back(p.Name());
  for (const auto& r : info.resources) resource_uris.push_back(r.Uri());
  for (const auto& t : info.templates) template_uris.push_back(t.UriTemplate());
  EXPECT_THAT(prompt_names, Contains("greeting"));
  EXPECT_THAT(resource_uris, Contains("fixture://readme"));
  EXPECT_THAT(template_uris, Contains("fixture://items/{id}"));
  EXPECT_EQ(log.WithMsg("Initialized MCP client").size(), 1u);
  // One line for two servers: the missing command fails before its connection reaches the pause,
  // so the fixture alone waits.
  ASSERT_EQ(log.WithMsg("Waiting before capability discovery").size(), 1u);
  EXPECT_EQ(log.WithMsg("Waiting before capability discovery")[0]["delay"], "1ms");

  // A second initialization of a known name changes nothing.
  auto again = Init("fixture", Stdio({}));
  // The second configuration differs from the first (no page size), but it is the name that
  // decides. The attempt is refused, and the next check compares record pointers to show the
  // stored entry was not replaced.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "client fixture already initialized");
  EXPECT_EQ(*Get("fixture"), *fixture);

  // A call goes through the stored connection.
  auto called = loop.Run(info.client->CallTool(Context::Background(), mcp::CallToolRequest("add", {{"a", 2}, {"b", 3}})));
  ASSERT_TRUE(called) << called.error();
  EXPECT_THAT(called->ToJson().dump(), HasSubstr("5"));
}

// Two refused handshakes, then success on the third attempt. The retry delay is the base of the
// doubling: 15 ms after attempt 1 and 30 ms after attempt 2, as HandshakeBackoff gives for indexes
// 0 and 1.
TEST_F(ClientManagerTest, StdioHandshakeRetriesWithBackoffUntilItSucceeds) {
  auto c = Stdio({"--fail-handshake", "2"});
  c.retry_delay_ms = 15;
  ASSERT_TRUE(Init("flaky", c));
  auto waits = log.WithMsg("Waiting before retry");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0]["delay"], "15ms");
  EXPECT_EQ(waits[1]["delay"], "30ms");
  EXPECT_THAT(waits[0]["error"].get<std::string>(), HasSubstr("initialize refused on purpose (attempt 1"));
  // The first attempt and the later ones are logged under different messages, so "Attempting"
  // appears once and the second "Retrying" line already carries attempt 3.
  auto first = log.WithMsg("Attempting MCP initialization");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["attempt"], 1);
  auto retries = log.WithMsg("Retrying MCP initialization");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[1]["attempt"], 3);
  // Attempts are retries plus the first try: 5 retries make 6 attempts at most.
  EXPECT_EQ(retries[1]["max_attempts"], 6);
  auto ok = log.WithMsg("MCP initialization successful");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["attempt"], 3);
  auto start = log.WithMsg("Starting MCP initialization with retry logic");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["max_retries"], 5);
  EXPECT_EQ(start[0]["base_delay"], "15ms");
  EXPECT_EQ(start[0]["timeout"], "20s");
}

// Checks the wait as base times two to the power of the attempt index, limited to 2000 ms. For
// base 100, index 4 gives 1600 and index 5 would give 3200, so it is cut to 2000. A base of 3000
// is cut on the very first wait.
TEST(HandshakeBackoffTest, DoublesAndCapsAtTwoSeconds) {
  struct Case {
    int64_t base;
    // The position in this list is the attempt index passed to HandshakeBackoff, starting at 0.
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {100, {100, 200, 400, 800, 1600, 2000, 2000}},
      {1500, {1500, 2000, 2000, 2000}},
      {2000, {2000, 2000}},
      {3000, {2000}},
      {1, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2000, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(HandshakeBackoff(c.base, int64_t(i)).count(), c.want[i]) << "attempt " << i;
    }
  }
  // 100 doubled 200 times does not fit in 64 bits, so the limit has to take effect before the
  // arithmetic can overflow.
  EXPECT_EQ(HandshakeBackoff(100, 200).count(), 2000) << "large attempt numbers do not overflow";
}

// Three ways for a stdio handshake to fail: refused until the retries run out, unanswered until
// the timeout, and answered with a protocol revision the gateway does not accept. Each has its own
// error text, and none may leave a record behind.
TEST_F(ClientManagerTest, StdioHandshakeFailuresCloseTheConnectionAndStoreNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Counted on top of the first attempt, so 1 retry reads "after 2 attempts" in the error and 0
    // retries read "after 1 attempts".
    int64_t retries;
    // Limit for the handshake. In the unanswered case 300 ms run out first, so the error names the
    // timeout and no attempt count although 3 retries are allowed. The 20 s of the other cases
    // leave room for their attempts to finish.
    int64_t timeout_ms;
    std::string want_error;
    std::string want_log;
  };
  const Case cases[] = {
      {"refused every time", {"--fail-handshake", "9"}, 1, 20000,
       "failed to check capabilities: failed to initialize MCP server after retries: initialization failed after 2 "
       "attempts: initialize refused on purpose (attempt 2, --fail-handshake)",
       "MCP initialization failed after all retries"},
      {"never answered", {"--never-answer-initialize"}, 3, 300,
       "failed to check capabilities: failed to initialize MCP server after retries: initialization timed out after "
       "300ms: context deadline exceeded",
       "MCP initialization timed out"},
      {"unsupported revision", {"--protocol-version", "1999-01-01"}, 0, 20000,
       "failed to check capabilities: failed to initialize MCP server after retries: initialization failed after 1 "
       "attempts: unsupported protocol version: 1999-01-01",
       "MCP initialization failed after all retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Stdio(c.args);
    cfg.initialization_retries = c.retries;
    cfg.startup_timeout_ms = c.timeout_ms;
    auto result = Init(c.name, cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want_error);
    EXPECT_FALSE(Get(c.name));
    auto lines = log.WithMsg(c.want_log);
    ASSERT_FALSE(lines.empty());
    // The log is shared by all cases, and two of them end with the same message, so the last
    // matching line is the one that belongs to this case.
    EXPECT_EQ(lines.back()["client"], c.name);
  }
  EXPECT_EQ(log.WithMsg("MCP initialization timed out")[0]["timeout"], "300ms");
  // Looks at the whole map once more, since the lookups above would miss a record stored under
  // some other name.
  EXPECT_THAT(loop.Run(manager->GetAllClients()), IsEmpty());
}

// Runs one scripted server per set of declared capabilities and compares the full sequence of
// requests. A declared capability is listed whatever its listChanged or subscribe value, resources
// bring a second request for templates, and an undeclared one is not asked for.
TEST_F(ClientManagerTest, DiscoveryListsWhatTheCapabilitiesCallFor) {
  using mcp::Json;
  const Json tool = {{"name", "t1"}, {"inputSchema", {{"type", "object"}}}};
  const Json prompt = {{"name", "p1"}};
  const Json resource = {{"uri", "x://r"}, {"name", "r"}};
  const Json templ = {{"uriTemplate", "x://{id}"}, {"name", "t"}};
  struct Case {
    std::string name;
    Json capabilities;
    std::vector<std::string> want_lists;
    // Answered "method not found": asked once, the list stays empty, the
    // server stays usable.
    std::vector<std::string> not_implemented = {};
  };
  const Case cases[] = {
      {"nothing declared", Json::object(), {}},
      {"tools without listChanged", {{"tools", Json::object()}}, {"tools/list"}},
      {"prompts without listChanged", {{"prompts", Json::object()}}, {"prompts/list"}},
      {"prompts with listChanged false", {{"prompts", {{"listChanged", false}}}}, {"prompts/list"}},
      {"prompts with listChanged", {{"prompts", {{"listChanged", true}}}}, {"prompts/list"}},
      {"resources without listChanged", {{"resources", Json::object()}},
       {"resources/list", "resources/templates/list"}},
      {"resources subscribe only", {{"resources", {{"subscribe", true}}}},
       {"resources/list", "resources/templates/list"}},
      {"resources with listChanged", {{"resources", {{"listChanged", true}}}},
       {"resources/list", "resources/templates/list"}},
      {"everything",
       {{"tools", {{"listChanged", true}}}, {"prompts", {{"listChanged", true}}}, {"resources", {{"listChanged", true}}}},
       {"tools/list", "prompts/list", "resources/list", "resources/templates/list"}},
      {"templates not implemented", {{"tools", Json::object()}, {"resources", Json::object()}},
       {"tools/list", "resources/list", "resources/templates/list"}, {"resources/templates/list"}},
      {"prompts not implemented", {{"prompts", Json::object()}}, {"prompts/list"}, {"prompts/list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptOptions script;
    script.capabilities = c.capabilities;
    // Each server has one item of every kind to offer, whatever it declares. An empty list in the
    // record therefore means the gateway did not ask or was refused, not that there was nothing to
    // find.
    script.tools = {tool};
    script.prompts = {prompt};
    script.resources = {resource};
    script.templates = {templ};
    script.not_implemented = c.not_implemented;
    ScriptedMcpServer server(loop.io(), script);
    // Despite its name this is the count of all records so far. It marks where this case's part of
    // the log begins, and the warnings are counted from there.
    const size_t warnings_before = log.Records().size();
    ASSERT_TRUE(Init(c.name, Http(server.Url())));
    std::vector<std::string> want = {"initialize", "notifications/initialized"};
    want.insert(want.end(), c.want_lists.begin(), c.want_lists.end());
    // Exact equality fixes the order of the requests and rules out extra ones. In the "prompts not
    // implemented" case, a second prompts/list after the refusal would fail here.
    EXPECT_EQ(server.Methods(), want);
    auto info = Get(c.name);
    ASSERT_TRUE(info);
    auto listed = [&](const std::string& m) {
      return std::find(c.want_lists.begin(), c.want_lists.end(), m) != c.want_lists.end();
    };
    // True for a list that was requested and not refused. With templates not implemented, tools
    // and resources are expected to hold one item each while templates stay empty.
    auto answered = [&](const std::string& m) {
      return listed(m) &&
             std::find(c.not_implemented.begin(), c.not_implemented.end(), m) == c.not_implemented.end();
    };
    EXPECT_EQ((*info)->tools.size(), answered("tools/list") ? 1u : 0u);
    EXPECT_EQ((*info)->prompts.size(), answered("prompts/list") ? 1u : 0u);
    EXPECT_EQ((*info)->resources.size(), answered("resources/list") ? 1u : 0u);
    EXPECT_EQ((*info)->templates.size(), answered("resources/templates/list") ? 1u : 0u);
    size_t warnings = 0;
    auto records = log.Records();
    for (size_t i = warnings_before; i < records.size(); ++i) {
      if (records[i].value("level", "") == "warn" && records[i].value("client", "") == c.name) ++warnings;
    }
    // Each refused list costs exactly one warning naming the client: 1 in the two "not
    // implemented" cases and 0 in the others, so normal discovery stays quiet.
    EXPECT_EQ(warnings, c.not_implemented.size());
  }
  // The handshake request is exactly the gateway's.
  ScriptOptions script;
  ScriptedMcpServer server(loop.io(), script);
  ASSERT_TRUE(Init("handshake", Http(server.Url())));
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_EQ(requests[0].rpc_method, "initialize");
  // Parsing the dumped text gives a plain nlohmann::json, whose comparison ignores key order. The
  // whole params object is compared, so an additional member in the request would fail too.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body["params"].dump()),
            (nlohmann::json{{"protocolVersion", "1.0"},
                            {"clientInfo", {{"name", "tarnwell"}, {"version", "0.0.1"}}},
                            {"capabilities", nlohmann::json::object()}}));
  EXPECT_EQ(requests[0].body["id"], 1) << "ids count up from 1 on each connection";
}

// An empty answer from a server that declares tools is asked for again, but it is no error: with 2
// retries there are 3 requests, and the third empty list is taken as the result.
TEST_F(ClientManagerTest, EmptyToolListIsAskedAgainThenAccepted) {
  ScriptOptions script;  // tools capability, no tools
  ScriptedMcpServer server(loop.io(), script);
  auto c = Http(server.Url());
  c.capability_discovery_retries = 2;
  ASSERT_TRUE(Init("empty", c));
  EXPECT_EQ(CountOf(server.Methods(), "tools/list"), 3);
  auto retrying = log.WithMsg("Tool discovery returned empty list, retrying");
  // Attempts 1 and 2 are logged as retries; attempt 3 is logged as a success with a count of 0.
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[1]["attempt"], 2);
  auto accepted = log.WithMsg("Tool discovery successful");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["attempt"], 3);
  EXPECT_EQ(accepted[0]["tools_count"], 0);
  // This message differs from the one above in its capital D alone. They are two separate log
  // lines, each expected once, so changing the case of either breaks a check.
  EXPECT_EQ(log.WithMsg("Tool Discovery successful").size(), 1u);
  auto start = log.WithMsg("Starting tool discovery with retry logic");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["max_retries"], 2);
  EXPECT_EQ(start[0]["retry_delay"], "10ms");
  EXPECT_THAT((*Get("empty"))->tools, IsEmpty());

  // Over stdio too: the fixture declaring tools but listing none.
  auto s = Stdio({"--empty-tools"});
  s.capability_discovery_retries = 1;
  ASSERT_TRUE(Init("empty-stdio", s));
  EXPECT_THAT((*Get("empty-stdio"))->tools, IsEmpty());
}

// In contrast to the stdio handshake, a failed HTTP handshake is not repeated: the server sees a
// single initialize, and the error text lacks "after retries".
TEST_F(ClientManagerTest, HttpHandshakeIsSentOnceUnderTheStartupTimeout) {
  struct Case {
    std::string name;
    ScriptOptions script;
    int64_t timeout_ms;
    std::string want_error;
  };
  ScriptOptions silent;
  silent.never_answer_initialize = true;
  ScriptOptions old;
  old.protocol_version = "2023-01-01";
  const Case cases[] = {
      {"never answers", silent, 300,
       "failed to check capabilities: failed to initialize MCP server: context deadline exceeded"},
      {"unsupported revision", old, 20000,
       "failed to check capabilities: failed to initialize MCP server: unsupported protocol version: 2023-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the count of initialize requests below starts from zero.
    ScriptedMcpServer server(loop.io(), c.script);
    auto cfg = Http(server.Url());
    // The 300 ms end the case that gets no answer. With 20 s the refusal of the old revision comes
    // long before the limit and decides the error.
    cfg.startup_timeout_ms = c.timeout_ms;
    auto result = Init(c.name, cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want_error);
    EXPECT_EQ(CountOf(server.Methods(), "initialize"), 1);
    EXPECT_FALSE(Get(c.name));
  }
}

// Each configuration carries two competing values, and the test finds out which one was used: by
// whether the connection succeeds for HTTP, and by the name the server reports for stdio.
TEST_F(ClientManagerTest, UrlAndArgumentsComeFromTheirDownstreamKeys) {
  ScriptOptions script;
  script.tools = {{{"name", "t1"}}};
  ScriptedMcpServer server(loop.io(), script);
  auto h = Http(server.Url());
  // Nothing is expected to listen on this port, so initialization can succeed only through the
  // address that Http put in the downstream field.
  h.url = "http://127.0.0.1:1/mcp";
  ASSERT_TRUE(Init("by-url", h)) << "downstream_url wins over url";

  auto s = Stdio({"--server-name", "from-command-args"});
  // Both lists set the same flag to different names, so the server name returned in the handshake
  // tells which list reached the command line.
  s.args = {"--server-name", "from-args"};
  ASSERT_TRUE(Init("by-args", s));
  auto info = Get("by-args");
  ASSERT_TRUE(info);
  auto init = (*info)->client->ServerInitializeResult();
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->ServerInfo().Name(), "from-command-args");
}

// The pause is set to ten minutes, so the test can finish in reasonable time only if cancelling
// the Context interrupts the wait.
TEST_F(ClientManagerTest, CancellingDuringTheDiscoveryPauseEndsIt) {
  ScriptedMcpServer server(loop.io(), ScriptOptions{});
  auto c = Http(server.Url());
  c.capability_discovery_delay_ms = 600000;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Init blocks its caller until it is done, so it runs on another thread while this one cancels.
  // The init-capture gives the lambda its own copy of the Context.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return Init("paused", c, ctx); });
  // Cancelling has to wait for this line. A cancel during the handshake would end the
  // initialization at an earlier step, with a different error from the one expected below.
  ASSERT_TRUE(log.WaitForMsg("Waiting before capability discovery"));
  EXPECT_EQ(log.WithMsg("Waiting before capability discovery")[0]["delay"], "10m0s");
  cancel();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to check capabilities: context cancelled during capability discovery delay: context canceled");
  // The cause can still be recognised by its kind after two layers of text have been put in front
  // of it.
  EXPECT_TRUE(result.error().Is(kCanceled));
}

TEST_F(ClientManagerTest, ReadersWaitForTheInitializationInProgress) {
  auto c = Stdio({"--handshake-delay-ms", "300"});
  auto pending = std::async(std::launch::async, [&] { return Init("slow", c); });
  // Makes sure the initialization is under way before the map is read. Without this wait,
  // GetAllClients could run first and return an empty map.
  ASSERT_TRUE(log.WaitForMsg("Attempting MCP initialization"));
  // The lock is held through the handshake: the snapshot comes after it.
  auto all = loop.Run(manager->GetAllClients());
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.contains("slow"));
  EXPECT_TRUE(pending.get());
}

TEST_F(ClientManagerTest, CloseJoinsEveryFailureAndKeepsTheRecords) {
  // A child that ignores SIGTERM once the server has gone has to be killed,
  // which the stdio client reports as a close failure.
  auto stubborn = [] {
    config::ClientConfig c = Stdio({});
    c.command = "/bin/sh";
    // The fixture path is the shell's $0. The shell ignores SIGTERM and runs the server as its
    // child; when the server exits, exec turns the same process into sleep. An ignored signal
    // stays ignored across exec, so the process outlives both the server and the SIGTERM.
    c.command_args = {"-c", "trap '' TERM; \"$0\"; exec sleep 60", FIXTURE_MCP_SERVER_PATH};
    return c;
  };
  ASSERT_TRUE(Init("a", stubborn()));
  ASSERT_TRUE(Init("b", stubborn()));
  ASSERT_TRUE(Init("fine", Stdio({})));
  auto closed = loop.Run(manager->Close());
  ASSERT_FALSE(closed);
  const std::string text = closed.error().Text();
  EXPECT_THAT(text, StartsWith("failed to close client a: "));
  EXPECT_THAT(text, HasSubstr("\nfailed to close client b: "));
  // Two failures are joined by one newline with none at the end, unlike the list from
  // InitializeClients. Together with the checks above this shows a before b and no entry for the
  // server that closed well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_THAT(text, Not(HasSubstr("fine")));
  EXPECT_TRUE(Get("a")) << "records stay after Close";
  // Closing continues past the failures of a and b: the third client is closed as well, and its
  // record can still be looked up.
  EXPECT_TRUE((*Get("fine"))->client->Closed());

  // A second manager with one well-behaved server shows the other outcome, where Close reports
  // success.
  auto clean = std::make_unique<ClientManager>(loop.io(), log.logger());
  auto fine = loop.Run(clean->InitializeClient(Context::Background(), "fine", Stdio({})));
  ASSERT_TRUE(fine);
  EXPECT_TRUE(loop.Run(clean->Close()));
}

// Counts 0 and 1 both give the initial 500 ms; from there each further failure doubles the wait.
// Count 6 gives 16000, and count 7 would give 32000, so it is held at 30000.
TEST(RestartBackoffTest, DoublesPerFastFailureAndCaps) {
  RestartPolicy policy;
  const int64_t want[] = {500, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int n = 0; n < 9; ++n) EXPECT_EQ(RestartBackoff(policy, n).count(), want[n]) << n;
  EXPECT_EQ(RestartBackoff(policy, 1000).count(), 30000) << "large counts do not overflow";
}

// The manager with a restart policy short enough for tests.
struct RestartingManager {
  explicit RestartingManager(RestartPolicy policy) {
    ClientManagerOptions options;
    options.restart = policy;
    manager = std::make_unique<ClientManager>(loop.io(), log.logger(), options);
  }
  // Ends the servers and any waiting restart while the loop still runs. A test may have closed the
  // manager already or left a crashed server behind, so the result is dropped.
  ~RestartingManager() { (void)loop.Run(manager->Close()); }
  Result<ClientInfoPtr> Get(const std::string& name) { return loop.Run(manager->GetClient(name)); }
  Result<mcp::CallToolResult> Call(const std::string& name, mcp::CallToolRequest request) {
    auto info = Get(name);
    // Between a crash and the restart the lookup itself fails, and the caller gets that error
    // without a call being made.
    if (!info) return info.error();
    return loop.Run((*info)->client->CallTool(Context::Background(), std::move(request)));
  }

  // Members are destroyed in reverse order, so the manager goes before the loop and the log it was
  // built on. Keep it declared last.
  CapturedLog log;
  Loop loop;
  std::unique_ptr<ClientManager> manager;
};

// Follows one server through a crash, the gap, the restart and a second crash. The call that was
// running when the server died fails with a closed connection and is not repeated; later calls
// must look the client up again to get the new connection.
TEST(ClientManagerRestartTest, ACrashedStdioServerIsRestartedAndCalledAgain) {
  // The first wait is long enough to look at the gap; the second is never
  // reached: Close ends it.
  RestartingManager m({.initial_backoff = std::chrono::milliseconds(1000)});
  ASSERT_TRUE(m.loop.Run(m.manager->InitializeClient(Context::Background(), "fx", Stdio({}))));
  auto before = m.Get("fx");
  ASSERT_TRUE(before);

  auto crashed = m.Call("fx", mcp::CallToolRequest("crash"));
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().Is(mcp::kConnectionClosed)) << crashed.error();

  // The gap: the server is named, and said to be restarting.
  ASSERT_TRUE(m.log.WaitForMsg("Downstream server ended"));
  auto ended = m.log.WithMsg("Downstream server ended")[0];
  EXPECT_EQ(ended["client"], "fx");
  EXPECT_THAT(ended["error"].get<std::string>(), HasSubstr("server process"));
  auto gap = m.Get("fx");
  ASSERT_FALSE(gap);
  EXPECT_TRUE(gap.error().Is(kServerUnavailable));
  EXPECT_THAT(gap.error().Text(), StartsWith("server fx is restarting after it ended (server process "));
  EXPECT_THAT(gap.error().Text(), HasSubstr("); try again shortly"));

  ASSERT_TRUE(m.log.WaitForMsg("Downstream server restarted"));
  auto restarting = m.log.WithMsg("Restarting downstream server");
  ASSERT_EQ(restarting.size(), 1u);
  EXPECT_EQ(restarting[0]["client"], "fx");
  EXPECT_EQ(restarting[0]["attempt"], 1);
  EXPECT_EQ(restarting[0]["after"], "1s");
  auto after = m.Get("fx");
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE((*after)->client, (*before)->client) << "a new connection, with a new handshake";
  EXPECT_EQ(ToolNames(**after), ToolNames(**before));
  auto echoed = m.Call("fx", mcp::CallToolRequest("echo", {{"text", "again"}}));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_THAT(echoed->ToJson().dump(), HasSubstr("again"));

  // Closing while a restart waits ends it, and nothing is started after.
  ASSERT_FALSE(m.Call("fx", mcp::CallToolRequest("crash")));
  // The line from the first crash is still in the log and would satisfy WaitForMsg at once, so the
  // second one is awaited by count.
  WaitUntil([&] { return m.log.WithMsg("Downstream server ended").size() >= 2; });
  ASSERT_EQ(m.log.WithMsg("Downstream server ended").size(), 2u);
  EXPECT_TRUE(m.loop.Run(m.manager->Close()));
  // Still the single line from the first crash: Close came during the second wait, before that
  // restart was attempted.
  EXPECT_EQ(m.log.WithMsg("Restarting downstream server").size(), 1u);
}

// A server whose restarts keep failing is given up on after the policy's
// number of fast failures, and each failure is logged with what the server
// last wrote on its standard error.
TEST(ClientManagerRestartTest, AServerThatKeepsFailingIsStoppedAndSaysWhy) {
  // The crash itself counts as the first fast failure. The two restarts after it fail too, which
  // reaches the limit of 3, so the log holds two failed restarts and two waits, 20 ms and 40 ms.
  RestartingManager m({.initial_backoff = std::chrono::milliseconds(20), .max_fast_failures = 3});
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char marker[] = "/tmp/tarnwell-restart-XXXXXX";
  ASSERT_NE(::mkdtemp(marker), nullptr);
  // The directory exists from here on but the file does not. The first start creates it, and its
  // presence makes every later start fail.
  const std::string mark = std::string(marker) + "/started";
  // Starts once; later starts fail the way a server does whose folder went away.
  config::ClientConfig c = Stdio({});
  c.command = "/bin/sh";
  // Here $0 is the fixture path and $1 the marker file. exec puts the server in the shell's place,
  // so its crash ends the very process the manager started.
  c.command_args = {"-c",
                    "if [ -e \"$1\" ]; then echo \"Error: cannot open /data\" >&2; echo \"giving up\" >&2; exit 1; fi; "
                    "touch \"$1\"; exec \"$0\"",
                    FIXTURE_MCP_SERVER_PATH, mark};
  ASSERT_TRUE(m.loop.Run(m.manager->InitializeClient(Context::Background(), "fs", c)));
  ASSERT_FALSE(m.Call("fs", mcp::CallToolRequest("crash")));

  ASSERT_TRUE(m.log.WaitForMsg("Downstream server keeps failing; not restarting it"));
  auto gave_up = m.log.WithMsg("Downstream server keeps failing; not restarting it")[0];
  EXPECT_EQ(gave_up["client"], "fs");
  EXPECT_EQ(gave_up["failures"], 3);
  auto failed = m.log.WithMsg("Downstream server restart failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    EXPECT_EQ(f["client"], "fs");
    // Both lines are expected in the order written and nothing else, so output from an earlier
    // start must not be carried over into this one's report.
    EXPECT_EQ(f["stderr"], nlohmann::json::array({"Error: cannot open /data", "giving up"}));
  }
  std::vector<std::string> waits;
  for (const auto& r : m.log.WithMsg("Restarting downstream server")) waits.push_back(r["after"]);
  EXPECT_THAT(waits, ElementsAre("20ms", "40ms"));

  auto stopped = m.Get("fs");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kServerUnavailable));
  EXPECT_THAT(stopped.error().Text(),
              StartsWith("server fs is stopped: it failed 3 times in a row within 1m0s of starting ("));
  EXPECT_THAT(stopped.error().Text(), HasSubstr("fix it and restart the gateway"));
  std::filesystem::remove_all(marker);
}

// A server that fails at start is logged with its last standard-error lines,
// and every line is in the debug log as it comes.
TEST_F(ClientManagerTest, AServerFailingAtStartIsLoggedWithItsStandardError) {
  std::map<std::string, config::ClientConfig> servers;
  config::ClientConfig c = Stdio({});
  c.command = "/bin/sh";
  c.command_args = {"-c", "echo 'Error: ENOENT: no such file or directory, stat /missing' >&2; exit 1"};
  servers["files"] = c;
  // The command writes one line and exits without speaking the protocol, so what it wrote is the
  // useful hint to the cause; the checks below look for it in the failure record.
  ASSERT_FALSE(loop.Run(manager->InitializeClients(Context::Background(), servers)));
  auto failed = log.WithMsg("Client initialization failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["client"], "files");
  EXPECT_EQ(failed[0]["stderr"], nlohmann::json::array({"Error: ENOENT: no such file or directory, stat /missing"}));
  auto lines = log.WithMsg("Downstream server stderr");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["line"], "Error: ENOENT: no such file or directory, stat /missing");
  EXPECT_TRUE(log.WithMsg("Downstream server ended").empty()) << "a failed start is not restarted";
}

// A slow start (npx fetching a package, a remote server that does not
// answer) says which servers it waits for, every interval, and stops saying
// it once every server is up or has failed.
TEST(ClientManagerPendingTest, ServersStillStartingAreNamedUntilAllAreDone) {
  CapturedLog log;
  Loop loop;
  ClientManagerOptions options;
  // Ten times shorter than the slow server's handshake of 500 ms, so several reports fall into the
  // start.
  options.pending_report_interval = std::chrono::milliseconds(50);
  ClientManager manager(loop.io(), log.logger(), options);
  std::map<std::string, config::ClientConfig> servers;
  servers["a-slow"] = Stdio({"--handshake-delay-ms", "500"});
  servers["b-quick"] = Stdio({});
  servers["c-broken"] = Stdio({});
  servers["c-broken"].command = "tarnwell-no-such-command-pending";
  // The result is an error because of the broken command, but it arrives after the slow server is
  // done too, so the log now covers the whole start.
  ASSERT_FALSE(loop.Run(manager.InitializeClients(Context::Background(), servers)));

  // Each line names exactly the servers not done when it was written.
  std::vector<std::string> done;
  size_t waiting_lines = 0;
  // Replays the log in order: completion lines fill the done list, and each waiting line must name
  // the servers not yet in it. Once b-quick and c-broken are done, for example, the line has to
  // name a-slow alone.
  for (const auto& r : log.Records()) {
    const std::string msg = r.value("msg", "");
    if (msg == "Initialized MCP client" || msg == "Client initialization failed") {
      // The two completion messages do not share one key for the server, so it is read from "name"
      // if present and from "client" otherwise.
      done.push_back(r.contains("name") ? r["name"].get<std::string>() : r["client"].get<std::string>());
    }
    if (msg != "Waiting for downstream servers to start") continue;
    ++waiting_lines;
    EXPECT_EQ(r["level"], "info");
    EXPECT_TRUE(r.contains("waited")) << r.dump();
    nlohmann::json want = nlohmann::json::array();
    // Kept in name order, because the pending array is compared with its order.
    for (const std::string name : {"a-slow", "b-quick", "c-broken"}) {
      if (std::find(done.begin(), done.end(), name) == done.end()) want.push_back(name);
    }
    EXPECT_EQ(r["pending"], want) << r.dump();
  }
  EXPECT_GE(waiting_lines, 2u) << "a-slow's half-second handshake spans several intervals";
  EXPECT_EQ(done.size(), 3u);

  // Nothing more once the start is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(log.WithMsg("Waiting for downstream servers to start").size(), waiting_lines);
  (void)loop.Run(manager.Close());
}

// A type the manager does not know is refused with an error that repeats the configured value.
TEST_F(ClientManagerTest, UnsupportedTransportType) {
  config::ClientConfig c;
  c.type = "carrier-pigeon";
  auto r = Init("bird", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported transport type: carrier-pigeon");
}

// A streamable-HTTP server that answers a tool call with JSON sends the
// response head only with the result. Here the HTTP client's head timeout
// (30 s by default) is set far below the call's length: the call's own
// Context decides how long it may take, and still ends it when it expires.
TEST(ClientManagerHttpTimeoutTest, SlowJsonAnswersAreGovernedByTheCallsContext) {
  using std::chrono::milliseconds;
  CapturedLog log;
  Loop loop;
  fixtures::FixtureOptions slow;
  // The four durations are chosen to fall apart clearly: head timeout 150 ms, short deadline 200
  // ms, answer 600 ms, long deadline 20 s. An answer after 600 ms shows that the 150 ms did not
  // end the call.
  slow.answer_delay = milliseconds(600);
  auto fixture = fixtures::BuildFixtureServer(slow);
  ASSERT_TRUE(fixture) << fixture.error();
  mcp::StreamableHttpServerOptions server_options;
  // Port 0 lets the system pick a free one, so the URL can be built only after Start, from the
  // port the server reports.
  server_options.http.listen_addr = "127.0.0.1:0";
  mcp::StreamableHttpServerTransport server(loop.io(), *fixture, server_options);
  ASSERT_TRUE(server.Start());

  ClientManagerOptions options;
  options.http.timeout = milliseconds(150);
  ClientManager manager(loop.io(), log.logger(), options);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
  ASSERT_TRUE(loop.Run(manager.InitializeClient(Context::Background(), "slow", Http(url))));
  auto info = loop.Run(manager.GetClient("slow"));
  ASSERT_TRUE(info) << info.error();

  struct Case {
    std::string name;
    milliseconds deadline;  // 0: none
    bool answered;
  };
  const Case cases[] = {
      {"no deadline", milliseconds(0), true},
      {"deadline beyond the answer", milliseconds(20000), true},
      {"deadline before the answer", milliseconds(200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    // Does nothing by default, so the call after the request works for the case without a deadline
    // as well.
    CancelFunc cancel = [] {};
    if (c.deadline.count() > 0) std::tie(ctx, cancel) = Context::Background().WithTimeout(c.deadline);
    auto result = loop.Run((*info)->client->CallTool(ctx, mcp::CallToolRequest("echo", {{"message", "late"}})));
    // Comes after the result is in, so it cannot turn a running call into a cancelled one.
    cancel();
    if (c.answered) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_THAT(result->ToJson()["content"][0]["text"].get<std::string>(), HasSubstr("late"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(kDeadlineExceeded)) << result.error();
    }
  }
  // The server goes on serving the connection after the expired call.
  auto again = loop.Run((*info)->client->CallTool(Context::Background(), mcp::CallToolRequest("echo")));
  EXPECT_TRUE(again) << again.error();
  // The client side is closed first; the server then gets up to two seconds to shut down.
  EXPECT_TRUE(loop.Run(manager.Close()));
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarnwell::gateway
