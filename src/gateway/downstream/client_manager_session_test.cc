// The client manager's downstream sessions per agent session (credential
// pass-through): opened lazily with that session's credentials, bounded,
// expired, reopened and backed off, against the scripted HTTP and SSE servers.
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

// An ordinary server is initialized beside the pass-through one, so the lookups can show that only
// the latter is reported as lazy-init. Nothing here calls ClientForSession, the step that would
// open a downstream session.
TEST_F(ClientManagerTest, PassThroughServerIsStoredWithoutContactingIt) {
  ScriptedMcpServer server(loop.io(), ScriptOptions{});
  ASSERT_TRUE(Init("lazy", PassThrough(Http(server.Url()))));
  ScriptedMcpServer plain(loop.io(), ScriptOptions{});
  ASSERT_TRUE(Init("plain", Http(plain.Url())));
  // Checked after both initializations have returned: an empty request list means that storing the
  // record needed neither handshake nor discovery, which is also why capabilities and tools are
  // empty below.
  EXPECT_THAT(server.Requests(), IsEmpty());
  EXPECT_THAT(loop.Run(manager->GetLazyInitClients()), ElementsAre("lazy"));
  auto all = loop.Run(manager->GetAllClients());
  ASSERT_TRUE(all.contains("lazy"));
  const ClientInfo& info = *all["lazy"];
  EXPECT_TRUE(info.requires_lazy_init);
  EXPECT_FALSE(info.capabilities.has_value());
  EXPECT_THAT(info.tools, IsEmpty());
  auto lines = log.WithMsg("Initialized MCP client with lazy initialization");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["pass_through_auth"], true);
  auto enabled = log.WithMsg("Enabled pass-through auth for HTTP client");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["header_mappings"], 2);
}

// Follows one token through the manager: AgentRequest puts "tok-1" in the context,
// ClientForSession opens the session with that context, and the header function sends it as
// "Bearer tok-1" on the handshake and the discovery requests alike.
TEST_F(ClientManagerTest, SessionHandshakeCarriesThatSessionsCredentials) {
  ScriptOptions script;
  script.tools = {{{"name", "whoami"}}};
  ScriptedMcpServer server(loop.io(), script);
  std::map<std::string, config::ClientConfig> servers;
  servers["api"] = PassThrough(Http(server.Url()));
  // A static header of the same name is replaced by the pass-through value.
  servers["api"].http.headers = {{"authorization", "static-secret"}, {"x-static", "kept"}};
  // The map is passed by value, so the test's own copy stays usable for building the agent
  // requests below. The static headers must be in it by now, because each record keeps a copy of
  // its configuration.
  ASSERT_TRUE(loop.Run(manager->InitializeClients(Context::Background(), servers)));

  Context first = AgentRequest(servers, "req-1", "tok-1", log.logger());
  auto loaded = loop.Run(manager->ClientForSession(first, "api", "agent-1"));
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->opened);
  EXPECT_THAT(ToolNames(*loaded->info), ElementsAre("whoami"));
  auto stored = Get("api");
  EXPECT_THAT((*stored)->tools, IsEmpty()) << "the stored record never changes";
  // Compares connection pointers: sharing the stored connection would let one agent's downstream
  // session id reach another agent.
  EXPECT_NE(loaded->info->client, (*stored)->client) << "the agent session has a connection of its own";

  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // Start-up sends this server nothing, so the recorded requests all belong to the opening for
  // agent-1, and the loop can demand the token on each one without filtering.
  for (const auto& r : requests) {
    SCOPED_TRACE(r.rpc_method);
    // The static header was configured as "authorization". Header names ignore case, so the
    // pass-through value takes its place instead of travelling beside it.
    EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.headers.GetOr("X-Static"), "kept");
    EXPECT_FALSE(r.headers.Has("X-Other"));
  }
  auto done = log.WithMsg("Successfully loaded capabilities for session");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["request_id"], "req-1");
  EXPECT_EQ(done[0]["tools"], 1);
  EXPECT_EQ(done[0]["prompts"], 0);
  // A mapping without a matching credential in the request is logged and does not fail the
  // session, which opened successfully above.
  EXPECT_FALSE(log.WithMsg("Missing credential for header mapping").empty());

  // The same agent session again: its record, nothing sent.
  const size_t sent = server.Requests().size();
  auto again = loop.Run(manager->ClientForSession(first, "api", "agent-1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->opened);
  // Shared pointers compare by identity, so this proves the same record came back, not an equal
  // one built by a second discovery.
  EXPECT_EQ(again->info, loaded->info);
  EXPECT_EQ(server.Requests().size(), sent);

  // A session without credentials reaches the server with the static ones.
  Context bare = AgentRequest(servers, "req-2", "", log.logger());
  ASSERT_TRUE(loop.Run(manager->ClientForSession(bare, "api", "agent-2")));
  // With an empty token there is no pass-through value to replace the static header. The last
  // recorded request belongs to agent-2's opening, since Run returned only once that had finished.
  EXPECT_EQ(server.Requests().back().headers.GetOr("Authorization"), "static-secret");

  struct Case {
    std::string name;
    std::string server;
    std::string session;
    std::string want;
  };
  // The context carries valid credentials in both cases, so the refusals come from the server name
  // and the empty session id alone.
  for (const Case& c : std::vector<Case>{
           {"unknown server", "nope", "agent-1", "client not found: nope"},
           {"no agent session", "api", "", "server api passes the caller's credentials through and needs an agent session"},
       }) {
    SCOPED_TRACE(c.name);
    auto refused = loop.Run(manager->ClientForSession(first, c.server, c.session));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.want);
  }
  // Placed last so that it covers the log lines of the openings, the repeated lookup and the
  // refusals. The request id is what ties a log line to an agent's request.
  EXPECT_THAT(log.Text(), Not(HasSubstr("tok-1")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("agent-1"))) << "agent session ids are keys, not log material";
}

// Over SSE the credentials must be on the request that opens the event stream as well as on the
// POSTs, so the test records the Authorization header of every HTTP request the server handles.
TEST_F(ClientManagerTest, LazySseClientOpensAStreamPerAgentSessionWithItsCredentials) {
  auto fixture = fixtures::BuildFixtureServer({});
  ASSERT_TRUE(fixture) << fixture.error();
  // Guards the list below, which context_func appends to while the server handles requests and the
  // test body clears and reads.
  std::mutex mu;
  std::vector<std::string> seen;  // Authorization of every request
  mcp::SseServerOptions options;
  options.http.listen_addr = "127.0.0.1:0";
  // Used only as a tap: it notes the header and hands the context back unchanged, so the server
  // behaves as it would without it.
  options.context_func = [&](const Context& ctx, const net::HttpRequest& r) {
    std::lock_guard lock(mu);
    seen.emplace_back(r.headers.GetOr("Authorization"));
    return ctx;
  };
  mcp::SseServerTransport sse(loop.io(), *fixture, options);
  // Port 0 in the listen address lets the system pick a free port. The number is known only after
  // Start, so the URL is built from sse.port() further down.
  ASSERT_TRUE(sse.Start());

  std::map<std::string, config::ClientConfig> servers;
  servers["events"] = PassThrough(Http("http://127.0.0.1:" + std::to_string(sse.port()) + "/sse"));
  servers["events"].type = "sse";
  ASSERT_TRUE(loop.Run(manager->InitializeClients(Context::Background(), servers)));
  EXPECT_EQ(sse.session_count(), 0u) << "no stream before the first session";
  EXPECT_EQ(log.WithMsg("Enabled pass-through auth for SSE client").size(), 1u);

  for (int s = 1; s <= 2; ++s) {
    SCOPED_TRACE(s);
    const std::string id = "sse-" + std::to_string(s);
    Context ctx = AgentRequest(servers, id, "tok-" + std::to_string(s), log.logger());
    {
      std::lock_guard lock(mu);
      // Drops what the previous round recorded; otherwise the requests carrying "Bearer tok-1"
      // would fail the check for tok-2.
      seen.clear();
    }
    auto loaded = loop.Run(manager->ClientForSession(ctx, "events", id));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->opened);
    EXPECT_FALSE(loaded->info->tools.empty());
    // The count is 1 after the first round and 2 after the second: the second agent got a new
    // stream and the first agent's stayed open.
    EXPECT_EQ(sse.session_count(), size_t(s)) << "a stream of each agent session's own";
    // Taken only after Run has returned. Held across the call, it would block context_func, which
    // needs the same mutex, and the opening could not finish.
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    for (const auto& auth : seen) EXPECT_EQ(auth, "Bearer tok-" + std::to_string(s));
  }
  EXPECT_EQ(log.WithMsg("Enabled pass-through auth for SSE client").size(), 1u) << "said once per server";

  // The end of an agent session closes its stream, and only its.
  manager->EndSession("sse-1");
  // EndSession only starts the close and returns, so the server's count has to be polled. The
  // expectation after the wait is what reports a failure.
  WaitUntil([&] { return sse.session_count() == 1u; });
  EXPECT_EQ(sse.session_count(), 1u);
  EXPECT_EQ(manager->SessionClientCount(), 1u);
  (void)loop.Run(manager->Close());
  EXPECT_EQ(manager->SessionClientCount(), 0u);
  (void)sse.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Two agents open sessions and issue calls at the same time. The replies show what each agent got,
// and the server's request record then shows from the other side that no session id carried two
// tokens.
TEST_F(ClientManagerTest, ConcurrentSessionsEachSendTheirOwnCredentialsInTheirOwnSession) {
  ScriptedMcpServer server(loop.io(), SessionScript());
  std::map<std::string, config::ClientConfig> servers;
  servers["api"] = PassThrough(Http(server.Url()));
  ASSERT_TRUE(loop.Run(manager->InitializeClients(Context::Background(), servers)));

  constexpr int kSessions = 2;
  constexpr int kCalls = 25;
  std::vector<std::future<std::vector<std::string>>> sessions;
  for (int s = 0; s < kSessions; ++s) {
    // The async policy gives each agent a thread at once; a deferred task would run inside get(),
    // one agent after the other, and nothing would overlap. The loop variable is captured by value
    // because it changes while the thread runs.
    sessions.push_back(std::async(std::launch::async, [&, s] {
      const std::string token = "tok-" + std::to_string(s);
      Context ctx = AgentRequest(servers, "req-" + std::to_string(s), token, log.logger());
      std::vector<std::string> seen;
      auto info = loop.Run(manager->ClientForSession(ctx, "api", "agent-" + std::to_string(s)));
      // A failed opening returns one string, so the size check against 25 ends the test before
      // seen[i] is indexed.
      if (!info) return std::vector<std::string>{"session failed"};
      std::vector<std::future<std::string>> calls;
      for (int i = 0; i < kCalls; ++i) {
        // The context and index are copied into each call, while `info` is captured by reference;
        // it stays valid because the futures are collected before this function returns.
        calls.push_back(std::async(std::launch::async, [&, ctx, i] {
          auto r = loop.Run(info->info->client->CallTool(ctx, mcp::CallToolRequest(i % 2 ? "whoami" : "whereami")));
          return r ? r->ToJson()["content"][0]["text"].get<std::string>() : r.error().Text();
        }));
      }
      // Collected in launch order, so seen[i] is the reply to call i whatever order the calls
      // finished in. The parity checks below depend on that.
      for (auto& f : calls) seen.push_back(f.get());
      return seen;
    }));
  }
  std::set<std::string> downstream_sessions;
  for (int s = 0; s < kSessions; ++s) {
    SCOPED_TRACE(s);
    auto seen = sessions[s].get();
    ASSERT_EQ(seen.size(), size_t(kCalls));
    std::set<std::string> mine;
    for (int i = 0; i < kCalls; ++i) {
      // Of the 25 calls, the 12 odd ones ask whoami and must return this agent's token; the 13
      // even ones ask whereami and must all give the same text.
      if (i % 2) {
        EXPECT_EQ(seen[i], "Bearer tok-" + std::to_string(s));
      } else {
        mine.insert(seen[i]);
      }
    }
    EXPECT_EQ(mine.size(), 1u) << "one downstream session per agent session";
    downstream_sessions.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(downstream_sessions.size(), size_t(kSessions)) << "no downstream session is shared";
  // Each downstream session the server issued carried one agent's
  // credentials only, and no initialize named a session.
  std::map<std::string, std::set<std::string>> tokens_by_session;
  for (const auto& r : server.Requests()) {
    if (r.http_method != "POST") continue;
    if (r.rpc_method == "initialize") {
      EXPECT_FALSE(r.headers.Has("Mcp-Session-Id"));
    }
    // The initialize requests carry no session id and so add nothing here. For the first agent the
    // map ends up with one id whose set holds only "Bearer tok-0"; a shared session would show two
    // tokens.
    if (r.headers.Has("Mcp-Session-Id")) {
      tokens_by_session[std::string(r.headers.GetOr("Mcp-Session-Id"))].insert(std::string(r.headers.GetOr("Authorization")));
    }
  }
  ASSERT_EQ(tokens_by_session.size(), size_t(kSessions));
  for (const auto& [sid, tokens] : tokens_by_session) EXPECT_EQ(tokens.size(), 1u) << sid;
}

TEST_F(ClientManagerTest, ASecondAgentSessionIsNeverAHandshakeRepeatedOnTheFirstOnesSession) {
  // Servers on the official SDK's streamable HTTP transport refuse a second
  // initialize on their session: a session of its own for each agent never
  // sends one.
  ScriptOptions script;
  script.tools = {{{"name", "whoami"}}};
  script.refuse_repeat_initialize = true;
  ScriptedMcpServer server(loop.io(), script);
  std::map<std::string, config::ClientConfig> servers;
  servers["api"] = PassThrough(Http(server.Url()));
  ASSERT_TRUE(loop.Run(manager->InitializeClients(Context::Background(), servers)));

  Context first = AgentRequest(servers, "s1", "tok-a", log.logger());
  auto one = loop.Run(manager->ClientForSession(first, "api", "agent-a"));
  ASSERT_TRUE(one) << one.error();
  Context second = AgentRequest(servers, "s2", "tok-b", log.logger());
  auto two = loop.Run(manager->ClientForSession(second, "api", "agent-b"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_THAT(ToolNames(*two->info), ElementsAre("whoami"));
  // Opening the second session is not enough: the call shows that it is usable and that the server
  // sees the second agent's token on it.
  auto called = loop.Run(two->info->client->CallTool(second, mcp::CallToolRequest("whoami")));
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(called->ToJson()["content"][0]["text"], "Bearer tok-b");
}

TEST_F(ClientManagerTest, DownstreamSessionsAreBoundedExpireWhenIdleAndEndWithTheirAgentSession) {
  ScriptOptions script;
  script.tools = {{{"name", "whoami"}}};
  script.enforce_sessions = true;
  ScriptedMcpServer server(loop.io(), script);
  ClientManagerOptions options;
  options.max_sessions_per_server = 2;
  options.session_idle_timeout = std::chrono::milliseconds(200);
  // Replaces the fixture's manager, because the limits are given at construction. A bound of 2 and
  // an idle time of 200 ms make both limits reachable within the test.
  manager = std::make_unique<ClientManager>(loop.io(), log.logger(), options);
  std::map<std::string, config::ClientConfig> servers;
  servers["api"] = PassThrough(Http(server.Url()));
  ASSERT_TRUE(loop.Run(manager->InitializeClients(Context::Background(), servers)));
  Context ctx = AgentRequest(servers, "r", "tok", log.logger());

  ASSERT_TRUE(loop.Run(manager->ClientForSession(ctx, "api", "a1")));
  // Keeping the result keeps a reference to a2's record, which counts as use. The result for a1
  // was a temporary that is already gone, so a1 is the one that can expire.
  auto held = loop.Run(manager->ClientForSession(ctx, "api", "a2"));
  ASSERT_TRUE(held);
  // Depends on a1 not yet having been unused for 200 ms: both places must still be taken for the
  // third agent to be refused.
  auto third = loop.Run(manager->ClientForSession(ctx, "api", "a3"));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(kServerUnavailable));
  EXPECT_EQ(third.error().Text(),
            "server api already has 2 agent sessions open, the most it keeps; try again when one ends");
  EXPECT_EQ(log.WithMsg("Too many downstream sessions").size(), 1u);

  // An unused session idles out (its downstream session is ended); the one
  // a request still holds stays.
  WaitUntil([&] { return manager->SessionClientCount() == 1u; });
  EXPECT_EQ(manager->SessionClientCount(), 1u);
  // Counts from the server's full request record each time, so the total is cumulative: 1 after
  // the idle close, 2 after the next. In streamable HTTP a client ends its session with DELETE.
  auto deletes = [&] {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.http_method == "DELETE";
    return n;
  };
  // Waited for separately from the count above: the session leaves the manager's table first, and
  // its connection is closed in the background.
  WaitUntil([&] { return deletes() == 1u; });
  EXPECT_EQ(deletes(), 1u);
  ASSERT_TRUE(loop.Run(manager->ClientForSession(ctx, "api", "a3"))) << "a place freed";

  // The variable `held` still refers to a2's record. Holding a record puts off idle expiry, not
  // the close that the end of the agent session starts.
  manager->EndSession("a2");
  WaitUntil([&] { return deletes() == 2u; });
  EXPECT_EQ(deletes(), 2u) << "the ended agent session's downstream session was ended";
}

// Runs the same loss through both ways of recovering: a stored record that is replaced for
// everyone, and an agent session's own record that is reopened for that agent alone.
TEST_F(ClientManagerTest, AForgottenSessionIsReopenedForTheCallWithTheCallersCredentials) {
  ScriptedMcpServer server(loop.io(), SessionScript());
  std::map<std::string, config::ClientConfig> servers;
  servers["api"] = PassThrough(Http(server.Url()));
  servers["shared"] = Http(server.Url());
  ASSERT_TRUE(loop.Run(manager->InitializeClients(Context::Background(), servers)));
  std::vector<std::string> reconnected;
  manager->OnReconnected([&reconnected](const Context&, const ClientInfo& info) { reconnected.push_back(info.name); });
  Context ctx = AgentRequest(servers, "r", "tok-z", log.logger());

  for (const std::string name : {"shared", "api"}) {
    SCOPED_TRACE(name);
    auto before = loop.Run(manager->ClientForSession(ctx, name, "agent"));
    ASSERT_TRUE(before) << before.error();
    // Remembers which downstream session answered, so that the reply after recovery can be shown
    // to come from a different one.
    auto where = loop.Run(before->info->client->CallTool(ctx, mcp::CallToolRequest("whereami")));
    ASSERT_TRUE(where) << where.error();
    server.ForgetSessions();  // the server restarted

    // The failed call is not repeated by the client itself. The caller checks IsUndelivered, asks
    // Recover for a record and sends the call again, which cannot run it twice.
    auto lost = loop.Run(before->info->client->CallTool(ctx, mcp::CallToolRequest("whoami")));
    ASSERT_FALSE(lost);
    ASSERT_TRUE(IsUndelivered(lost.error())) << lost.error();
    auto recovered = loop.Run(manager->Recover(ctx, name, "agent", before->info, lost.error()));
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_NE(recovered->info, before->info);
    EXPECT_EQ(recovered->opened, name == "api") << "an agent session's own record is new to that session";
    auto again = loop.Run(recovered->info->client->CallTool(ctx, mcp::CallToolRequest("whereami")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->ToJson()["content"][0]["text"], where->ToJson()["content"][0]["text"]);
    auto next = loop.Run(manager->ClientForSession(ctx, name, "agent"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->info, recovered->info) << "later requests use the new session";
    // A second caller that failed on the old record joins the new one.
    auto late = loop.Run(manager->Recover(ctx, name, "agent", before->info, lost.error()));
    ASSERT_TRUE(late) << late.error();
    // The late caller names a record that has already been replaced, so it is given the current
    // one. The single "lost" log line per server below confirms that no further session was opened
    // for it.
    EXPECT_EQ(late->info, recovered->info);
  }
  // Only the stored record's replacement goes through the callback. For "api" the caller learns of
  // the new record from `opened` and registers its items for that session.
  EXPECT_EQ(reconnected, std::vector<std::string>{"shared"});
  EXPECT_EQ(log.WithMsg("Downstream session lost; opening a new one").size(), 1u);
  EXPECT_EQ(log.WithMsg("Downstream server lost its session").size(), 1u);
  EXPECT_EQ(log.WithMsg("Downstream server reconnected").size(), 1u);
  // An error that says nothing of a lost session is returned as it is.
  auto delivered = loop.Run(manager->Recover(ctx, "shared", "agent", *Get("shared"), Error("tool failed")));
  ASSERT_FALSE(delivered);
  // Such a call may have run on the server, so Recover must not offer a record for sending it
  // again.
  EXPECT_EQ(delivered.error().Text(), "tool failed");
}

TEST_F(ClientManagerTest, ASharedServerLosingSessionsInQuickSuccessionBacksOff) {
  ScriptOptions script;
  script.tools = {{{"name", "whoami"}}};
  script.enforce_sessions = true;
  ScriptedMcpServer server(loop.io(), script);
  ASSERT_TRUE(Init("shared", Http(server.Url())));
  Context ctx = Context::Background();
  // Fetches the record afresh each time, so the second loss hits the connection that the first
  // recovery stored. It uses EXPECT because gtest's ASSERT macros return void and cannot stand in
  // a lambda that returns a value.
  auto lose = [&] {
    auto info = Get("shared");
    EXPECT_TRUE(info);
    server.ForgetSessions();
    auto lost = loop.Run((*info)->client->CallTool(ctx, mcp::CallToolRequest("whoami")));
    EXPECT_FALSE(lost);
    return loop.Run(manager->Recover(ctx, "shared", "", *info, lost.error()));
  };
  ASSERT_TRUE(lose()) << "the first loss is reconnected at once";
  // Recover does not sit out the back-off: it fails at once with a retryable error while the
  // reconnect goes on in the background.
  auto second = lose();
  ASSERT_FALSE(second) << "a second loss right after the first waits";
  EXPECT_TRUE(second.error().Is(kServerUnavailable));
  EXPECT_THAT(second.error().Text(), StartsWith("server shared is reconnecting after it lost its session ("));
  auto meanwhile = Get("shared");
  ASSERT_FALSE(meanwhile);
  EXPECT_THAT(meanwhile.error().Text(), HasSubstr("try again shortly"));
  ASSERT_TRUE(log.WaitForMsg("Downstream server reconnected"));
  // The wait before this one can be satisfied by the line from the first recovery, so this one
  // waits until two are logged.
  WaitUntil([&] { return log.WithMsg("Downstream server reconnected").size() >= 2; });
  auto reconnecting = log.WithMsg("Reconnecting to downstream server");
  ASSERT_EQ(reconnecting.size(), 2u);
  EXPECT_EQ(reconnecting[0]["after"], "0s");
  // The first loss counts as no fast failure and waits 0. The second, soon after the reconnect, is
  // fast failure number 1, so the wait is 500 ms × 2^0 = 500 ms.
  EXPECT_EQ(reconnecting[1]["after"], "500ms");
  ASSERT_TRUE(Get("shared"));
}

}  // namespace
}  // namespace tarnwell::gateway
