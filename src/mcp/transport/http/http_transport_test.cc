/*
 * Drives the MCP HTTP transports end to end over loopback sockets, with well-behaved, misbehaving
 * and vanishing peers on either side. The fixtures derive from HttpTransportTest, whose two
 * threads run one io_context while the test thread blocks in Await. Servers listen on port 0, so a
 * test builds its URLs from port() after Start. RawClient sends hand-written bytes, AnyServer puts
 * both server transports behind one interface, and MisbehavingServer and RecordingDownstream play
 * the remote server for the client transports. A test shuts its transport down before it returns,
 * because TearDown joins threads that run until no work is left.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "base/await_test_util.h"
#include "base/json.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/transport/http/http_client_transports.h"
#include "mcp/transport/http/sse_server.h"
#include "mcp/transport/http/streamable_http_server.h"
#include "net/async_event.h"
#include "net/http_client.h"
#include "net/response_stream.h"
#include "net/sse.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// CaptureCaller stores a std::string under this key and the whoami tool reads it back as one; the
// type has to match on both sides.
constexpr ContextKey kCallerKey{"test_caller"};

// The hook under test: copies the caller's header into the message context.
Context CaptureCaller(const Context& ctx, const net::HttpRequest& req) {
  // A request without the header is recorded as "none", which whoami's own "no hook" keeps apart
  // from a context that no hook has touched.
  return ctx.WithValue(kCallerKey, std::string(req.headers.GetOr("X-Caller", "none")));
}

// Builds the server that the tests take as their starting point, with three tools: echo, whoami
// and chatty. The count matters, because the HTTP+SSE round trip expects three listed tools. Tools
// added after a client has initialized lead to a tools/list_changed notification, which the
// round-trip tests wait for, and the listChanged capability declares it.
std::shared_ptr<Server> MakeServer() {
  ServerOptions options;
  options.capabilities = ServerCapabilities(Json{{"tools", {{"listChanged", true}}}});
  auto server = std::make_shared<Server>(Implementation("http-test", "1.0"), options);
  server->AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    // An arguments object without a text member gives an empty answer instead of an error.
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  });
  server->AddTool(Tool("whoami"), [](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    // The pointer is null when no hook stored a caller.
    const std::string* caller = ctx.ValueAs<std::string>(kCallerKey);
    co_return CallToolResult::MakeText(caller ? *caller : "no hook");
  });
  // Sends a notification that belongs to the request before answering it.
  server->AddTool(Tool("chatty"), [](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    auto session = SessionFromContext(ctx);
    if (session) {
      (void)session->Send(Message::MakeNotification("notifications/message", {{"level", "info"}, {"data", "working"}}));
    }
    co_return CallToolResult::MakeText("done");
  });
  return server;
}

// Base of the fixtures here: it owns the io_context that servers and clients share and the threads
// that run it. Await blocks the calling thread until a coroutine has finished on that context, so
// it belongs on the test thread or on a std::async thread; calling it from a handler would take
// one of the two loop threads away.
class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads let a client coroutine and a server handler run at the same time, so the code
    // under test meets real concurrency.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Without the guard run() returns once nothing is pending. A transport, stream or handler that
    // still had work outstanding would keep join() waiting, so a test that leaves one behind hangs
    // here instead of passing.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T Await(asio::awaitable<T> op) {
    return test_util::AwaitOn(ioc_, std::move(op));
  }
  std::string Text(const Result<CallToolResult>& r) {
    // A failed call becomes text too, so one EXPECT_EQ on the result shows the error message when
    // the call went wrong.
    if (!r.ok()) return "error: " + r.error().Text();
    auto items = r->ContentItems();
    return items.empty() ? "" : items[0].Text();
  }

  asio::io_context ioc_;
  // Keeps run() from returning while the loop is idle between operations. It is built with the
  // fixture, before SetUp starts the threads.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

// A raw client's view of an answer: HTTP status, and the JSON-RPC error code
// and message when the body is one.
struct Answer {
  // Stays 0 when no HTTP answer arrived; body then holds the client's error text.
  int status = 0;
  int code = 0;
  std::string message;
  std::string body;
};

Answer ToAnswer(const Result<net::HttpClientResponse>& r) {
  Answer a;
  if (!r.ok()) {
    a.body = r.error().Text();
    return a;
  }
  a.status = r->status;
  a.body = r->body;
  // Parsing without exceptions: a body that is not JSON yields a value that is not an object, so
  // code stays 0 and message stays empty. The case tables use code 0 for such plain answers.
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    a.code = j["error"].value("code", 0);
    a.message = j["error"].value("message", "");
  }
  return a;
}

// Runs one client through a whole HTTP+SSE session: start, initialize, tool calls, a broadcast,
// close. X-Caller travels the full path: the header function's x-caller replaces the static value,
// CaptureCaller copies it into the message context, and whoami returns it. Eight parallel echo
// calls then share the single event stream, so an answer delivered to the wrong caller would show
// the wrong number.
TEST_F(HttpTransportTest, SseRoundTripWithHooksHeadersAndBroadcasts) {
  auto server = MakeServer();
  SseServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}, .context_func = CaptureCaller});
  ASSERT_TRUE(transport.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());

  HttpClientTransportOptions copts{.url = base + "/sse"};
  copts.headers.Set("X-Caller", "static");
  std::atomic<int> header_calls{0};
  copts.header_func = [&](const Context&) {
    // Atomic because the transport calls the function on the io_context threads while the test
    // thread reads the count.
    ++header_calls;
    return std::map<std::string, std::string>{{"x-caller", "from-func"}};
  };
  std::promise<std::string> list_changed;
  std::atomic<bool> got_list_changed{false};
  ClientOptions client_options;
  client_options.on_notification = [&](const Message& m) {
    // Setting a promise twice throws, so exchange lets the first matching notification through and
    // drops later ones.
    if (m.method() == method::kToolsListChanged && !got_list_changed.exchange(true)) list_changed.set_value(m.method());
  };
  Client client(ioc_.get_executor(), std::make_unique<SseClientTransport>(ioc_, copts), client_options);
  ASSERT_TRUE(Await(client.Start(Context())).ok());
  EXPECT_EQ(transport.session_count(), 1u);
  EXPECT_EQ(header_calls.load(), 1) << "the stream-opening GET carries the function's headers";

  auto init = Await(client.Initialize(Context(), InitializeRequest("2024-11-05", Implementation("t", "1"))));
  ASSERT_TRUE(init.ok()) << init.error();
  auto tools = Await(client.ListTools(Context()));
  ASSERT_TRUE(tools.ok()) << tools.error();
  EXPECT_EQ(tools->size(), 3u);
  EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", "hi"}})))), "hi");
  EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("whoami")))), "from-func")
      << "function headers replace static ones regardless of case, and the hook sees them";

  // Concurrent calls are matched to their answers.
  std::vector<std::future<std::string>> calls;
  // Await blocks, so eight calls in flight at once need eight threads of their own.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return Text(Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", std::to_string(i)}}))));
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get(), std::to_string(i));

  server->AddTool(Tool("late"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText("late");
  });
  // Adding a tool to a server with a live session is what triggers the notification awaited here.
  // The promise is set on an io_context thread, so the test may have to wait for it.
  EXPECT_EQ(list_changed.get_future().get(), method::kToolsListChanged);

  ASSERT_TRUE(Await(client.Close()).ok());
  // The session ends when the server notices that the stream's connection is gone, which can be
  // after Close returns; checking session_count before this wait would race.
  EXPECT_TRUE(transport.http_server().WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  EXPECT_EQ(transport.session_count(), 0u) << "a closed stream ends its session";
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// First opens five event streams and picks up a session id from the endpoint event, then sends
// POSTs that must be refused with a given status, JSON-RPC code and message. One valid ping shows
// that the session still works after the refusals. Dropping the readers at the end stands for
// clients that leave without a word.
TEST_F(HttpTransportTest, SseServerRefusesBadPostsAndDropsVanishedClients) {
  auto server = MakeServer();
  SseServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());
  net::HttpClient http(ioc_);

  // Open a few streams by hand and learn one session id.
  std::vector<std::unique_ptr<net::HttpBodyReader>> streams;
  // Overwritten in each pass, so it ends as the id of the fifth stream. The ping's answer is
  // therefore read from streams.back().
  std::string session_id;
  for (int i = 0; i < 5; ++i) {
    auto s = Await(http.Stream(Context(), {.url = base + "/sse"}));
    ASSERT_TRUE(s.ok()) << s.error();
    auto piece = Await((*s)->Next(Context()));
    ASSERT_TRUE(piece.ok() && piece->has_value());
    net::SseParser parser;
    std::vector<net::SseEvent> events;
    ASSERT_TRUE(parser.Feed(**piece, events).ok());
    // The endpoint event is expected whole in the first piece and alone in it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "endpoint");
    ASSERT_THAT(events[0].data, ::testing::StartsWith("/message?sessionId="));
    session_id = events[0].data.substr(std::string("/message?sessionId=").size());
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(session_id.size(), 36u);
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(transport.session_count(), 5u);

  struct Case {
    std::string name;
    net::HttpClientRequest request;
    int status;
    int code;
    std::string message;
  };
  // Names a live session, so the expected 403 has to come from the foreign Origin.
  net::HttpClientRequest evil{.method = "POST", .url = base + "/message?sessionId=" + session_id, .body = "{}"};
  evil.headers.Set("Origin", "http://evil.example");
  // A code of 0 with an empty message means that the body holds no JSON-RPC error, as for the 403
  // and the accepted ping. The ping has to stay in the table, since the read after the loop waits
  // for its answer.
  const std::vector<Case> cases = {
      {"missing session", {.method = "POST", .url = base + "/message", .body = "{}"}, 400, -32602,
       "Missing sessionId"},
      {"unknown session", {.method = "POST", .url = base + "/message?sessionId=nope", .body = "{}"}, 404, -32602,
       "Invalid session ID"},
      {"not JSON", {.method = "POST", .url = base + "/message?sessionId=" + session_id, .body = "{oops"}, 400,
       -32700, "Parse error"},
      {"wrong method", {.method = "GET", .url = base + "/message?sessionId=" + session_id}, 405, -32600,
       "Method not allowed"},
      {"foreign origin", evil, 403, 0, ""},
      {"accepted", {.method = "POST", .url = base + "/message?sessionId=" + session_id,
                    .body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}, 202, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ToAnswer(Await(http.Do(Context(), c.request)));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
  // The accepted ping is answered on its stream.
  auto piece = Await(streams.back()->Next(Context()));
  ASSERT_TRUE(piece.ok() && piece->has_value());
  // The 202 acknowledged the POST without a result; the result comes on the event stream.
  EXPECT_THAT(**piece, HasSubstr(R"("id":1)"));

  // Clients that vanish mid-stream leave no session and no connection behind.
  streams.clear();
  // One connection is tolerated because the HTTP client that sent the POSTs is still alive and may
  // keep its own connection open.
  EXPECT_TRUE(transport.http_server().WaitConnectionsAtMost(1, Context::Clock::now() + 5s));
  EXPECT_EQ(transport.session_count(), 0u);
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// The same journey over streamable HTTP. Plain answers come as JSON, while chatty's notification
// turns its answer into an event stream. A broadcast made when no GET stream is open has to wait
// and be delivered on the first one, a second GET stream is refused, and closing the client ends
// both the session and the open stream.
TEST_F(HttpTransportTest, StreamableRoundTripJsonAndEventStreamAnswers) {
  auto server = MakeServer();
  // The path is given as "mcp/" and must be served as "/mcp": slashes at both ends are stripped
  // and one is put in front, as NormalizeEndpointPath does.
  StreamableHttpServerTransport transport(
      ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}, .endpoint_path = "mcp/", .context_func = CaptureCaller});
  ASSERT_TRUE(transport.Start().ok());
  EXPECT_EQ(transport.endpoint_path(), "/mcp");
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";

  HttpClientTransportOptions copts{.url = url};
  copts.headers.Set("X-Caller", "static");
  std::promise<std::string> progress_note;
  ClientOptions client_options;
  client_options.on_notification = [&](const Message& m) {
    // Set once: chatty is called a single time and sends one such notification. A second one would
    // make set_value throw.
    if (m.method() == "notifications/message") progress_note.set_value(m.params().value("data", ""));
  };
  auto owned = std::make_unique<StreamableHttpClientTransport>(ioc_, copts);
  // The client takes ownership of the transport, so a plain pointer is kept to read the session
  // id; it is valid as long as client lives.
  StreamableHttpClientTransport* client_transport = owned.get();
  Client client(ioc_.get_executor(), std::move(owned), client_options);
  ASSERT_TRUE(Await(client.Start(Context())).ok());
  auto init = Await(client.Initialize(Context(), InitializeRequest("2025-06-18", Implementation("t", "1"))));
  ASSERT_TRUE(init.ok()) << init.error();
  const std::string sid = client_transport->SessionId();
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(transport.session_count(), 1u);

  EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", "json"}})))), "json");
  EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("whoami")))), "static");
  EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("chatty")))), "done")
      << "an answer preceded by a notification arrives as an event stream";
  EXPECT_EQ(progress_note.get_future().get(), "working");

  // Broadcasts wait in the backlog until the session's GET stream opens.
  server->AddTool(Tool("late"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText("late");
  });
  // A second HTTP client opens the stream by hand under the MCP client's session id. To the server
  // both belong to the same session, so the waiting broadcast comes out here.
  net::HttpClient http(ioc_);
  net::HttpClientRequest get{.url = url};
  get.headers.Set("Accept", "text/event-stream");
  get.headers.Set("Mcp-Session-Id", sid);
  auto stream = Await(http.Stream(Context(), get));
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_EQ((*stream)->status(), 200);
  auto piece = Await((*stream)->Next(Context()));
  ASSERT_TRUE(piece.ok() && piece->has_value());
  EXPECT_THAT(**piece, HasSubstr(method::kToolsListChanged));
  // The first stream is still open at this point, which is what makes the same GET conflict.
  Answer second = ToAnswer(Await(http.Do(Context(), get)));
  EXPECT_EQ(second.status, 409) << "one event stream per session";

  // Close ends the session with DELETE; the GET stream ends with it.
  ASSERT_TRUE(Await(client.Close()).ok());
  // Read without polling: Close is expected to return after the DELETE has taken effect.
  EXPECT_EQ(transport.session_count(), 0u);
  auto end = Await((*stream)->Next(Context()));
  ASSERT_TRUE(end.ok()) << end.error();
  // A successful read without a value is the orderly end of the body, as opposed to a broken
  // connection, which would be an error.
  EXPECT_FALSE(end->has_value());
  net::HttpClientRequest ping{.method = "POST", .url = url, .body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})"};
  ping.headers.Set("Content-Type", "application/json");
  ping.headers.Set("Mcp-Session-Id", sid);
  Answer after = ToAnswer(Await(http.Do(Context(), ping)));
  EXPECT_EQ(after.status, 404) << "an ended session is not found";
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// A 404 for the session a message named says the server forgot the session
// (and did not run the message); a 404 for anything else says nothing of the
// kind.
TEST_F(HttpTransportTest, StreamableClientTellsAForgottenSessionFromOtherRefusals) {
  // Two clients meet a 404 for different reasons. The first has a session that is deleted with a
  // separate HTTP client, so its next call names an id the server no longer knows. The second
  // posts to a path that does not exist and has no session yet. Both errors mention the status,
  // but just the first may be kSessionNotFound.
  auto server = MakeServer();
  StreamableHttpServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());

  auto owned = std::make_unique<StreamableHttpClientTransport>(ioc_, HttpClientTransportOptions{.url = base + "/mcp"});
  StreamableHttpClientTransport* client_transport = owned.get();
  Client client(ioc_.get_executor(), std::move(owned));
  ASSERT_TRUE(Await(client.Start(Context())).ok());
  ASSERT_TRUE(Await(client.Initialize(Context(), InitializeRequest("2025-06-18", Implementation("t", "1")))).ok());
  EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", "before"}})))), "before");

  // The server ends the session behind the client's back (as a restart does).
  net::HttpClient http(ioc_);
  // A DELETE that names the client's id removes the session without the client's transport hearing
  // of it.
  net::HttpClientRequest del{.method = "DELETE", .url = base + "/mcp"};
  del.headers.Set("Mcp-Session-Id", client_transport->SessionId());
  ASSERT_EQ(ToAnswer(Await(http.Do(Context(), del))).status, 200);

  auto lost = Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", "after"}})));
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(kSessionNotFound)) << lost.error();
  EXPECT_THAT(lost.error().Text(), HasSubstr("unexpected status 404"));

  // No session named: a 404 is only a wrong URL.
  Client astray(ioc_.get_executor(),
                std::make_unique<StreamableHttpClientTransport>(ioc_, HttpClientTransportOptions{.url = base + "/nope"}));
  // Start succeeds even with a wrong URL, because this transport sends nothing before its first
  // message; the 404 shows up in Initialize.
  ASSERT_TRUE(Await(astray.Start(Context())).ok());
  auto refused = Await(astray.Initialize(Context(), InitializeRequest("2025-06-18", Implementation("t", "1"))));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("unexpected status 404"));
  EXPECT_FALSE(refused.error().Is(kSessionNotFound)) << refused.error();
  (void)Await(client.Close());
  (void)Await(astray.Close());
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// Sends one refused request per case and checks status, JSON-RPC code and a part of the body. Some
// cases break more than one rule, so the table also fixes the order in which the server applies
// its checks. The session count at the end shows that no refusal left a session behind.
TEST_F(HttpTransportTest, StreamableServerRefusesBadRequests) {
  auto server = MakeServer();
  StreamableHttpServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);
  // A POST that is fine apart from having no session id; the cases change its headers or method
  // from here.
  auto json_post = [&](std::string body) {
    net::HttpClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/json, text/event-stream");
    return r;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  struct Case {
    std::string name;
    net::HttpClientRequest request;
    int status;
    int code;
    std::string body_part;
  };
  std::vector<Case> cases;
  {
    auto r = json_post(ping);
    // Set replaces the value that json_post put there. The refusal is plain text, hence code 0.
    r.headers.Set("Content-Type", "text/plain");
    cases.push_back({"wrong content type", r, 400, 0, "Invalid content type: must be 'application/json'"});
  }
  cases.push_back({"not JSON", json_post("{"), 400, -32700, "Parse error"});
  cases.push_back({"no session", json_post(ping), 400, -32600, "Mcp-Session-Id header is required"});
  {
    auto r = json_post(ping);
    // A well-formed version 4 UUID, so what fails is the lookup and not the shape of the id.
    r.headers.Set("Mcp-Session-Id", "00000000-0000-4000-8000-000000000000");
    cases.push_back({"unknown session", r, 404, -32001, "Session not found"});
    // The case already in the table holds its own copy, so r can be turned into the DELETE case.
    r.method = "DELETE";
    cases.push_back({"delete unknown session", r, 404, -32001, "Session not found"});
  }
  {
    net::HttpClientRequest r{.method = "GET", .url = url};
    // No session has the id "x", yet 406 is expected: Accept is judged before the session is
    // looked up.
    r.headers.Set("Mcp-Session-Id", "x");
    cases.push_back({"GET without text/event-stream", r, 406, -32600, "Not Acceptable"});
  }
  cases.push_back({"other method", {.method = "PUT", .url = url}, 405, -32600, "Method not allowed"});
  {
    auto r = json_post(ping);
    r.headers.Set("Origin", "http://attacker.example");
    cases.push_back({"foreign origin", r, 403, 0, "Forbidden"});
    // A localhost origin is allowed, so the same request now gets past the Origin check. It also
    // lacks a session id, and the expected text shows that the protocol version is judged before
    // that.
    r.headers.Set("Origin", "http://localhost:6274");
    r.headers.Set("MCP-Protocol-Version", "1999-01-01");
    cases.push_back({"unsupported protocol version", r, 400, -32600, "Unsupported protocol version"});
  }
  // A path outside the endpoint gets a plain 404 without a JSON-RPC error, unlike the 404 for an
  // unknown session.
  cases.push_back({"other path", {.method = "POST", .url = url + "/x"}, 404, 0, "not found"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ToAnswer(Await(http.Do(Context(), c.request)));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.body_part));
  }
  EXPECT_EQ(transport.session_count(), 0u);
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// Uses the client transport without a Client on top, so on_close can be observed directly.
// Shutting the server down has to end the session, tell the client transport that its connection
// closed, and make later sends fail with the same kind of error instead of waiting.
TEST_F(HttpTransportTest, ShutdownEndsSessionsAndTheirClients) {
  auto server = MakeServer();
  SseServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  SseClientTransport client(ioc_, {.url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/sse"});
  std::promise<Error> closed;
  ClientTransport::Callbacks callbacks;
  callbacks.on_message = [](Json) {};
  // A promise can be set one time, so the test also relies on on_close being called once.
  callbacks.on_close = [&](const Error& reason) { closed.set_value(reason); };
  ASSERT_TRUE(Await(client.Start(Context(), callbacks)).ok());
  EXPECT_EQ(transport.session_count(), 1u);

  ASSERT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
  EXPECT_EQ(transport.session_count(), 0u);
  // Blocks until the callback has run on an io_context thread, which may be after Shutdown has
  // returned.
  Error reason = closed.get_future().get();
  EXPECT_TRUE(reason.Is(kConnectionClosed)) << reason;
  auto sent = Await(client.Send(Context(), Message::MakeNotification(method::kInitialized)));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().Is(kConnectionClosed)) << sent.error();
}

// ------------------------------------------------------------------------
// Misbehaving peers: bad input to the server transports, garbage from a
// downstream server to the client transports. Every case must get a clear
// answer, everybody else must go on being served, and no session, connection
// or descriptor may be left behind.

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Descriptors open in this process (the listing's own included, which is
// the same every time).
size_t OpenFds() {
  // Counts the entries of Linux's /proc/self/fd. Two counts can be compared when the process is
  // otherwise quiet, which is why the callers first close their clients and wait for the
  // connections to end.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Polls `done` until it holds or the deadline passes; returns its last value.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  const auto deadline = Context::Clock::now() + within;
  while (!done()) {
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    if (Context::Clock::now() > deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A blocking client on a raw socket, so a test controls every byte and can
// stall, half-close or vanish like a misbehaving peer. Reads give up after
// ten seconds so a server fault fails the test instead of hanging it.
class RawClient {
 public:
  // A small receive buffer makes a client that does not read fall behind at once.
  explicit RawClient(uint16_t port, int receive_buffer = 0) : socket_(ioc_) {
    socket_.open(tcp::v4());
    // TCP settles its window scaling during the handshake, so the buffer size is set before
    // connect.
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A server may cut a client off in the middle of what it sends (that is
  // often the point): a failed write is left for the reads to notice.
  void Send(std::string_view bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  void HalfClose() {
    beast::error_code ec;
    // Ends the sending side and leaves the reading side open: the server sees the end of input but
    // could still answer.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() {
    beast::error_code ec;
    socket_.close(ec);
  }
  // Closes with a reset instead of the orderly end (a peer that crashed).
  void Reset() {
    linger abort{1, 0};
    // With lingering on and a time of zero, close drops unsent data and sends a reset.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  // One complete response; status 0 when the connection ended first.
  http::response<http::string_body> ReadResponse() {
    http::response<http::string_body> res;
    beast::error_code ec;
    // The read may take in bytes beyond this response. They stay in buffer_, where the next read
    // or TakeBuffered finds them.
    http::read(socket_, buffer_, res, ec);
    // No real response has status 0, so a lost connection fails a status check instead of looking
    // like an answer.
    if (ec) res.result(0);
    return res;
  }
  // Reads until `text` has arrived or the connection ends; returns it all.
  std::string ReadUntil(std::string_view text) {
    // Bytes left over from an earlier ReadResponse come first, or they would be missing from the
    // result.
    std::string all = TakeBuffered();
    char buf[4096];
    // The whole text is searched again after each read, so a marker split over two reads is still
    // found.
    while (all.find(text) == std::string::npos) {
      beast::error_code ec;
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      // Appended before the error is looked at; on an error n is 0 and nothing is added.
      all.append(buf, n);
      if (ec) break;
    }
    return all;
  }
  // Reads until the peer closes (true) or a read times out (false).
  bool ReadUntilClosed(std::string* got = nullptr) {
    std::string all = TakeBuffered();
    char buf[65536];
    for (;;) {
      beast::error_code ec;
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) {
        if (got) *got = std::move(all);
        // A reset counts as closed too. On Linux a peer that closes with unread input in its
        // buffer resets the connection, so a server that gives up on a client in the middle of a
        // request may well end this way.
        return ec == asio::error::eof || ec == asio::error::connection_reset;
      }
    }
  }

 private:
  std::string TakeBuffered() {
    // A flat_buffer keeps its bytes in one contiguous block, so a single pointer and length cover
    // them.
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return all;
  }

  // Nothing runs this io_context: the socket is used with blocking calls, which do not need a
  // running loop. The client is therefore independent of the fixture's threads, and its calls
  // block the test thread.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Builds a complete POST as bytes. Content-Length is taken from body, so a request that should
// announce a different size has to be written by hand. extra_headers goes in unchanged before the
// blank line, and a line in it must bring its own CRLF.
std::string RawPost(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// Opens a streamable-HTTP session by hand: an initialize POST on `owner`;
// the session's id, or "" when none came.
std::string OpenStreamableRawSession(RawClient& owner) {
  owner.Send(RawPost("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"));
  // Beast returns an empty value for a missing field, which also covers the status 0 response of a
  // lost connection.
  return std::string(owner.ReadResponse()["Mcp-Session-Id"]);
}

// The JSON-RPC error code of a response body, or 0.
int RpcErrorCode(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  // Covers bodies that are not JSON, JSON without an error, and an error that is not an object; a
  // case expects 0 for these.
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return 0;
  return j["error"].value("code", 0);
}

// Which of the two transports a test, client or URL is meant for; the parameterized suites run
// once with each value.
enum class Kind { kSse, kStreamable };

// Supplies the last part of the test name. GoogleTest accepts letters, digits and underscores
// there.
std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSse ? "Sse" : "Streamable";
}

// Either server transport behind one face, for what must hold for both.
class AnyServer {
 public:
  // Creates exactly one of the two transports, and neither pointer nor kind_ is changed
  // afterwards. The other methods rely on that: they look at sse_ or at kind_ and take the
  // streamable transport when it is not HTTP+SSE.
  AnyServer(Kind kind, asio::io_context& ioc, std::shared_ptr<Server> server, net::HttpServerOptions http)
      : kind_(kind) {
    if (kind == Kind::kSse) {
      sse_ = std::make_unique<SseServerTransport>(ioc, std::move(server), SseServerOptions{.http = http});
    } else {
      streamable_ = std::make_unique<StreamableHttpServerTransport>(ioc, std::move(server),
                                                                    StreamableHttpServerOptions{.http = http});
    }
  }
  Result<void> Start() { return sse_ ? sse_->Start() : streamable_->Start(); }
  Result<void> Shutdown() {
    const auto deadline = Context::Clock::now() + 5s;
    return sse_ ? sse_->Shutdown(deadline) : streamable_->Shutdown(deadline);
  }
  // Meaningful after Start, when a server told to listen on port 0 has its real port.
  uint16_t port() const { return sse_ ? sse_->port() : streamable_->port(); }
  size_t sessions() const { return sse_ ? sse_->session_count() : streamable_->session_count(); }
  const net::HttpServer& http() const { return sse_ ? sse_->http_server() : streamable_->http_server(); }

  std::unique_ptr<ClientTransport> NewClientTransport(asio::io_context& ioc) const {
    // Built from port(), so the server has to be started before a client transport is made for it.
    const std::string base = "http://127.0.0.1:" + std::to_string(port());
    if (kind_ == Kind::kSse) return std::make_unique<SseClientTransport>(ioc, HttpClientTransportOptions{base + "/sse"});
    return std::make_unique<StreamableHttpClientTransport>(ioc, HttpClientTransportOptions{base + "/mcp"});
  }
  // A raw POST of `body` to session `sid`.
  std::string PostTo(std::string_view sid, std::string_view body, std::string_view extra_headers = "") const {
    // HTTP+SSE names the session in the query string, streamable HTTP in a header. Callers can
    // thus write one case for both transports.
    if (kind_ == Kind::kSse) return RawPost("/message?sessionId=" + std::string(sid), body, extra_headers);
    return RawPost("/mcp", body, "Mcp-Session-Id: " + std::string(sid) + "\r\n" + std::string(extra_headers));
  }

  // Opens a session by hand. Over HTTP+SSE `owner` holds its event stream
  // (the session lives as long as it stays open); over streamable HTTP the
  // session is created by an initialize POST on `owner`.
  std::string OpenRawSession(RawClient& owner) const {
    if (kind_ == Kind::kSse) {
      owner.Send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
      const std::string prefix = "data: /message?sessionId=";
      const std::string got = owner.ReadUntil("\n\n");  // the end of the endpoint event
      const size_t at = got.find(prefix);
      // Cuts out the 36 characters of the id that follow the prefix and leaves the line ends
      // behind; "" tells the caller that no endpoint event came.
      return at == std::string::npos ? "" : got.substr(at + prefix.size(), 36);
    }
    return OpenStreamableRawSession(owner);
  }
  // Ends a raw session: its event stream is closed, or it is DELETEd.
  void EndRawSession(RawClient& owner, std::string_view sid) const {
    if (kind_ == Kind::kSse) {
      // Half-closing is enough to end the stream, but nothing here waits for the server to notice,
      // so callers poll the session count.
      owner.HalfClose();
      return;
    }
    // On a connection of its own: the owner's may have idled past the read timeout.
    RawClient deleter(port());
    deleter.Send("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + std::string(sid) + "\r\n\r\n");
    EXPECT_EQ(deleter.ReadResponse().result_int(), 200);
  }

 private:
  Kind kind_;
  std::unique_ptr<SseServerTransport> sse_;
  std::unique_ptr<StreamableHttpServerTransport> streamable_;
};

// Takes the threads and Await from HttpTransportTest and adds the transport kind as a parameter,
// so one test body runs against both servers.
class HttpServerAbuseTest : public HttpTransportTest, public ::testing::WithParamInterface<Kind> {};

// One good client keeps its session for the whole test while others stall, send malformed
// requests, vanish or refuse to read. Between the steps still_served makes the good client call
// echo. The session count is the second probe: 1 with the good client alone, 2 once the victim's
// session is open, and back to 1 and 0 as they end. The stalled clients are opened early and read
// late, so they are there during the steps in between. At the end the open descriptors have to be
// back at the baseline.
TEST_P(HttpServerAbuseTest, BadClientsGetClearAnswersAndLeaveNothingBehind) {
  const bool sse = GetParam() == Kind::kSse;
  auto server = MakeServer();
  // Sends large log notifications on its session until one cannot be
  // delivered, and reports how many went out.
  auto flood_stopped = std::make_shared<std::promise<int>>();
  // The number of accepted sends goes into flood_stopped. The promise can be set once, so the tool
  // may be called once per test. It is held by shared_ptr because the tool keeps it as well and
  // may still run when the test body has left.
  server->AddTool(Tool("flood"), [flood_stopped](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    auto session = SessionFromContext(ctx);
    // Up to 1000 notifications of 256 KiB make 250 MiB, far more than socket buffers take, so a
    // peer that does not read has to stop the loop before the cap.
    const std::string data(256 * 1024, 'x');
    int sent = 0;
    for (; session && sent < 1000; ++sent) {
      auto note = Message::MakeNotification("notifications/message", {{"level", "info"}, {"data", data}});
      // A refused send is not counted, so sent stays below 1000 when the loop was cut short, and
      // is 0 when there was no session.
      if (!session->Send(note)) break;
    }
    flood_stopped->set_value(sent);
    co_return CallToolResult::MakeText(std::to_string(sent));
  });
  // The limits are small so that the cases can pass them with little data, and both timeouts are
  // one second so that stalled and non-reading clients are dropped within the test.
  AnyServer transport(GetParam(), ioc_, server,
                      {.listen_addr = "127.0.0.1:0",
                       .max_header_bytes = 4096,
                       .max_body_bytes = 64 * 1024,
                       .read_timeout = 1s,
                       .write_timeout = 1s});
  ASSERT_TRUE(transport.Start().ok());
  const uint16_t port = transport.port();
  // Taken after Start, so the listening socket is part of it, and before the first client
  // connects. The last descriptor check compares with this number.
  const size_t fd_baseline = OpenFds();

  // Everybody else: a well-behaved client that must be served throughout.
  Client good(ioc_.get_executor(), transport.NewClientTransport(ioc_));
  ASSERT_TRUE(Await(good.Start(Context())).ok());
  ASSERT_TRUE(Await(good.Initialize(Context(), InitializeRequest("2025-06-18", Implementation("good", "1")))).ok());
  // A full round trip through the good client's session. It gives "still here" or the text of the
  // error, so a failed comparison shows what went wrong.
  auto still_served = [&] {
    return Text(Await(good.CallTool(Context(), CallToolRequest("echo", {{"text", "still here"}}))));
  };
  EXPECT_EQ(still_served(), "still here");
  // Remembered because the good client stays connected: after the others have gone, up to this
  // many connections are expected and not zero.
  const size_t good_connections = transport.http().open_connections();
  ASSERT_EQ(transport.sessions(), 1u);

  // Stalled clients, dropped at the read timeout without an answer while
  // the rest below goes on: one silent, one in the middle of its head, one
  // in the middle of its body, one that half-closed in the middle of its head.
  std::vector<std::unique_ptr<RawClient>> stalled;
  // Client 0 sends nothing at all, which covers the wait for a request's first byte.
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_unique<RawClient>(port));
  stalled[1]->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty");
  // Announces 100 bytes of body and sends 10, so the server waits for the rest.
  stalled[2]->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");
  stalled[3]->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  stalled[3]->HalfClose();

  // A session of its own for the bad posts.
  std::optional<RawClient> victim(std::in_place, port);
  const std::string sid = transport.OpenRawSession(*victim);
  ASSERT_EQ(sid.size(), 36u);
  EXPECT_EQ(transport.sessions(), 2u);

  struct Case {
    std::string name;
    std::string request;
    int status;
    int code;  // JSON-RPC error code of the body, 0 for none
  };
  // 0x11170 is 70000, the length of the one chunk, which is above the body limit of 64 * 1024 =
  // 65536 bytes. The zero-length chunk after it ends the body.
  const std::string big_chunked = "11170\r\n" + std::string(70000, 'x') + "\r\n0\r\n\r\n";
  // PostTo gives a case the right form for either transport. The two oversized bodies go to /mcp
  // even for HTTP+SSE, which uses /sse and /message: 413 is expected there as well, so the size is
  // judged before the route. Where the transports differ, sse picks the status or the code.
  const std::vector<Case> cases = {
      {"header too large", transport.PostTo(sid, "{}", "X-Big: " + std::string(8192, 'a') + "\r\n"), 431, 0},
      {"declared body too large",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 70000\r\n\r\n", 413,
       0},
      {"chunked body too large",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           big_chunked,
       413, 0},
      {"not JSON", transport.PostTo(sid, "{oops"), 400, kParseError},
      {"invalid UTF-8", transport.PostTo(sid, "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"\xff\xfe\"}"), 400, kParseError},
      {"truncated JSON", transport.PostTo(sid, R"({"jsonrpc":"2.0","id":7,"method":"pi)"), 400, kParseError},
      // HTTP+SSE acknowledges every well-formed POST and answers on the
      // session's stream; streamable HTTP refuses at once.
      {"JSON that is not a message", transport.PostTo(sid, R"({"hello":"world"})"), sse ? 202 : 400,
       sse ? 0 : kInvalidRequest},
      {"unknown session",
       transport.PostTo("00000000-0000-4000-8000-000000000000", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 404,
       sse ? kInvalidParams : -32001},
      // Not a response, and never answered under its id: refused to the POST.
      {"a response with both result and error",
       transport.PostTo(sid, R"({"jsonrpc":"2.0","id":7,"result":{},"error":{"code":-1,"message":"m"}})"), 400,
       kInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection per case, because the server may close it after a refusal and the next case
    // must not depend on that.
    RawClient client(port);
    client.Send(c.request);
    auto res = client.ReadResponse();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    EXPECT_EQ(RpcErrorCode(res.body()), c.code) << res.body();
    if (c.code != 0) {
      Json body = Json::parse(res.body(), nullptr, false);
      // The id is null even where the request's text has one, such as 7 or 1: a message that was
      // refused to the POST is not answered under its id.
      EXPECT_TRUE(body.is_object() && body.contains("id") && body["id"].is_null()) << res.body();
    }
    EXPECT_EQ(still_served(), "still here");
  }
  EXPECT_EQ(transport.sessions(), 2u) << "bad input neither creates nor ends sessions";

  {
    SCOPED_TRACE("vanishes in the middle of its body");
    RawClient gone(port);
    // Cut after 200 bytes, which falls in the body for both transports: the head takes 189 bytes
    // with the id in the query and 192 with it in a header, leaving 11 or 8 of the 1000 body
    // bytes. The client closes its socket as the block ends.
    gone.Send(transport.PostTo(sid, std::string(1000, ' ')).substr(0, 200));
  }
  {
    SCOPED_TRACE("vanishes in the middle of an event stream");
    RawClient gone(port);
    if (sse) {
      ASSERT_EQ(transport.OpenRawSession(gone).size(), 36u);
    } else {
      gone.Send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + sid +
                "\r\n\r\n");
      // Seeing the head of the answer makes sure that the stream was open before the client
      // leaves.
      EXPECT_THAT(gone.ReadUntil("\r\n\r\n"), HasSubstr("text/event-stream"));
    }
  }
  // For HTTP+SSE the count goes from 3 back to 2. For streamable HTTP the stream belonged to the
  // victim's session, which stays, so 2 holds from the start.
  EXPECT_TRUE(Eventually([&] { return transport.sessions() == 2; })) << "a vanished stream ends its session";
  EXPECT_EQ(still_served(), "still here");

  {
    SCOPED_TRACE("never reads what it asked for");
    RawClient sluggish(port, 4096);
    const std::string flood = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"flood"}})";
    // Over HTTP+SSE the call goes in on a second connection and the flood comes out on the stream
    // that sluggish holds. Over streamable HTTP one connection carries both.
    if (sse) {
      const std::string sluggish_sid = transport.OpenRawSession(sluggish);
      RawClient poster(port);
      poster.Send(transport.PostTo(sluggish_sid, flood));
      EXPECT_EQ(poster.ReadResponse().result_int(), 202);
    } else {
      sluggish.Send(transport.PostTo(sid, flood));
    }
    auto stopped = flood_stopped->get_future();
    // Twenty seconds is far above the one-second write timeout, so running out means that the
    // flood was not stopped.
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the flood was never cut off";
    EXPECT_LT(stopped.get(), 1000) << "a client that does not read is cut off";
    std::string got;
    EXPECT_TRUE(sluggish.ReadUntilClosed(&got)) << "and its connection is closed";
    // Compares with the full 250 MiB: what reached the client before the close must be less than
    // the whole flood.
    EXPECT_LT(got.size(), size_t{1000} * 256 * 1024);
  }
  EXPECT_TRUE(Eventually([&] { return transport.sessions() == 2; }));
  EXPECT_EQ(still_served(), "still here");

  for (auto& client : stalled) {
    std::string got;
    EXPECT_TRUE(client->ReadUntilClosed(&got));
    EXPECT_EQ(got, "") << "a stalled request gets no answer";
  }
  // Destroys the raw clients and thereby closes their sockets, which would otherwise count as open
  // descriptors at the end.
  stalled.clear();

  transport.EndRawSession(*victim, sid);
  // victim is an optional so that its socket can be closed here, before connections and
  // descriptors are counted.
  victim.reset();
  EXPECT_TRUE(Eventually([&] { return transport.sessions() == 1; }));
  EXPECT_EQ(still_served(), "still here");
  EXPECT_TRUE(transport.http().WaitConnectionsAtMost(good_connections, Context::Clock::now() + 10s))
      << "only the good client's connections are left";

  ASSERT_TRUE(Await(good.Close()).ok());
  EXPECT_TRUE(Eventually([&] { return transport.sessions() == 0; }));
  EXPECT_TRUE(transport.http().WaitConnectionsAtMost(0, Context::Clock::now() + 10s));
  // A socket may close shortly after the connection count reaches zero, so the number is polled
  // first. The equality afterwards also catches a count below the baseline.
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= fd_baseline; }));
  EXPECT_EQ(OpenFds(), fd_baseline) << "no socket is left open";
  EXPECT_TRUE(transport.Shutdown().ok());
}

// A parameterized suite has no values to run with until it is instantiated. This gives it both
// kinds, with names that end in Sse and Streamable.
INSTANTIATE_TEST_SUITE_P(Transports, HttpServerAbuseTest, ::testing::Values(Kind::kSse, Kind::kStreamable),
                         KindName);

// A downstream MCP server that misbehaves the way the first path segment
// says: "/<how>/sse" and "/<how>/message" for HTTP+SSE, "/<how>/mcp" for
// streamable HTTP. Event streams it opens are kept by name so that a later
// POST can answer on them.
class MisbehavingServer {
 public:
  // Requests reach Handle on the io_context threads, so streams_ is guarded by mu_. http_ is
  // constructed before those two members, which works because the server takes no requests until
  // Start is called.
  explicit MisbehavingServer(asio::io_context& ioc)
      : http_(ioc, {.listen_addr = "127.0.0.1:0"},
              [this](const Context&, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
                co_return Handle(req);
              }) {}
  // Members are destroyed in reverse order, streams_ and mu_ before http_. Shutting down here ends
  // the handlers that use them first.
  ~MisbehavingServer() { EXPECT_TRUE(http_.Shutdown(Context::Clock::now() + 5s).ok()); }

  Result<void> Start() { return http_.Start(); }
  const net::HttpServer& http() const { return http_; }
  std::string Url(std::string_view how, Kind kind) const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + "/" + std::string(how) +
           (kind == Kind::kSse ? "/sse" : "/mcp");
  }

 private:
  static std::string Answer(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump();
  }
  // Noise a client must skip, then the real answer to request `id`.
  static std::string NoiseThenAnswer(const Json& id) {
    // Seven pieces, with the real answer last. The comment, the text that is not JSON, the array,
    // the object without a method or result and the binary line must be skipped without ending the
    // stream. The sixth is a valid answer to the same id under an unknown event name, with another
    // result: a client that took it would return the "from" object and fail the comparison with
    // {"ok": true}.
    return ": a comment\n\n"
           "event: message\ndata: not json at all\n\n"
           "data: [1, 2, 3]\n\n"
           "data: {\"jsonrpc\":\"2.0\"}\n\n"
           "\xff\xfe\x01 a line of binary junk\n\n"
           "event: surprise\ndata: " +
           Answer(id, {{"from", "an unknown event"}}) + "\n\n" + net::FormatSseEvent("message", Answer(id, {{"ok", true}}));
  }
  static net::HttpResponse EventStream(std::shared_ptr<net::ResponseStream> stream) {
    net::HttpResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = std::move(stream);
    return r;
  }
  // An event stream whose next line never ends (beyond the client's limit).
  static void WriteEndlessLine(net::ResponseStream& stream) {
    // 17 pieces of 1 MiB follow the "data: " and none contains a line end, so the client has to
    // give up on the length of the line; there is no end of the event to wait for.
    const std::string mib(1 << 20, 'z');
    stream.Write("data: ");
    for (int i = 0; i < 17; ++i) stream.Write(mib);
  }

  net::HttpResponse Handle(const net::HttpRequest& req) {
    // Splits "/garbage/mcp" into how = "garbage" and what = "mcp": the search starts at 1 to pass
    // the leading slash and finds the second one at 8.
    const size_t slash = req.path.find('/', 1);
    if (slash == std::string::npos) return net::HttpResponse::Text(404, "no such case\n");
    const std::string how = req.path.substr(1, slash - 1);
    const std::string what = req.path.substr(slash + 1);
    // A GET has no body, so parsing gives a value that is not an object and id stays null.
    const Json body = Json::parse(req.body, nullptr, false);
    const Json id = body.is_object() ? body.value("id", Json()) : Json();

    if (what == "sse") {
      if (how == "status") return net::HttpResponse::Text(500, "database on fire");
      if (how == "html") return net::HttpResponse::Text(200, "<html></html>", "text/html");
      auto stream = net::ResponseStream::Create(size_t{64} << 20);
      if (how == "no-endpoint") {
        // The stream ends after an ordinary message, without the endpoint event that the client
        // waits for in Start.
        stream->Write(net::FormatSseEvent("message", "{}"));
        stream->Close();
        return EventStream(stream);
      }
      // The default is a path on this server that keeps the case name, so the client's POSTs come
      // back with the same how.
      const std::string endpoint = how == "foreign-endpoint" ? "http://evil.example/message" : "/" + how + "/message";
      stream->Write(net::FormatSseEvent("endpoint", endpoint));
      if (how == "endless") WriteEndlessLine(*stream);
      // Stored before the response goes out, so the first POST finds the stream: a client cannot
      // post until it has read the endpoint event. The lock is needed because handlers run on two
      // threads.
      std::lock_guard<std::mutex> lock(mu_);
      streams_[how] = stream;
      return EventStream(stream);
    }
    if (what == "message") {
      if (how == "post-fails") return net::HttpResponse::Text(500, "no more room");
      std::shared_ptr<net::ResponseStream> stream;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // operator[] adds a null entry for a name that opened no stream, which is why the pointer
        // is tested below. The lock covers the lookup alone; the copied shared_ptr keeps the
        // stream alive for the write.
        stream = streams_[how];
      }
      if (stream && how == "garbage" && !id.is_null()) stream->Write(NoiseThenAnswer(id));
      // Cases without special handling here, such as "endless", are acknowledged and get nothing
      // on the stream beyond what was written when it opened.
      return net::HttpResponse::Text(202, "Accepted");
    }
    // Streamable HTTP.
    if (how == "status") return net::HttpResponse::Text(500, "database on fire");
    if (how == "session-gone") return JsonRpcErrorResponse(404, -32001, "Session not found");
    if (how == "not-json") return net::HttpResponse::Text(200, "<html>oops</html>", "application/json");
    // 4096 bytes of padding exceed the 1024-byte response limit that Expect gives its clients.
    if (how == "too-large") return net::HttpResponse::Text(200, Answer(id, {{"pad", std::string(4096, 'p')}}), "application/json");
    // A well-formed response, but to id 999, which is not the id of the client's request.
    if (how == "other-id") return net::HttpResponse::Text(200, Answer(999, Json::object()), "application/json");
    auto stream = net::ResponseStream::Create(size_t{64} << 20);
    if (how == "garbage") stream->Write(NoiseThenAnswer(id));
    if (how == "endless") WriteEndlessLine(*stream);
    if (how == "no-answer") {
      stream->Write(net::FormatSseEvent("message", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})"));
    }
    // The endless stream stays open, so the client cannot be rescued by its end. "no-answer" is
    // closed after one notification and leaves the request without a response.
    if (how != "endless") stream->Close();
    return EventStream(stream);
  }

  net::HttpServer http_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<net::ResponseStream>> streams_;
};

// One row of the tables below. At most one of the two error texts is set, since a failing Start
// leaves no call to check; with both empty the call has to succeed.
struct GarbageCase {
  std::string how;
  Kind kind;
  std::string start_error;  // Start fails with this text
  std::string call_error;   // the call fails with this text ("*": any); empty: it gets the real answer
};

class ClientGarbageTest : public HttpTransportTest {
 protected:
  // One client per case, against the misbehaving server: Start or the call
  // fails with the expected text, and a failing call ends by itself, not at
  // its own (generous) deadline.
  void Expect(const MisbehavingServer& downstream, const GarbageCase& c) {
    SCOPED_TRACE(c.how + (c.kind == Kind::kSse ? " over HTTP+SSE" : " over streamable HTTP"));
    HttpClientTransportOptions options{.url = downstream.Url(c.how, c.kind)};
    // Small enough for the too-large case to pass it with a single answer, which is also why that
    // error text names 1024 bytes.
    options.http.max_response_body_bytes = 1024;
    std::unique_ptr<ClientTransport> transport;
    if (c.kind == Kind::kSse) {
      transport = std::make_unique<SseClientTransport>(ioc_, options);
    } else {
      transport = std::make_unique<StreamableHttpClientTransport>(ioc_, options);
    }
    Client client(ioc_.get_executor(), std::move(transport));
    auto started = Await(client.Start(Context()));
    if (!c.start_error.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_THAT(started.error().Text(), HasSubstr(c.start_error));
      (void)Await(client.Close());
      // The case ends here, because a client that did not start has no call to make. It is closed
      // first, so that a failed start leaves no socket for the descriptor check to find.
      return;
    }
    ASSERT_TRUE(started.ok()) << started.error();
    // Twenty seconds is a backstop. A call that ends with kDeadlineExceeded was ended by this
    // limit and not by the bad answer, and the check below reports that as a failure.
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    auto answer = Await(client.SendRequest(ctx, "ping", Json::object()));
    cancel();
    if (c.call_error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      // The exact result shows that the client skipped the noise and took the right event.
      EXPECT_EQ(*answer, Json({{"ok", true}}));
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_FALSE(answer.error().Is(kDeadlineExceeded)) << "the call must end by itself: " << answer.error();
      if (c.call_error != "*") {
        EXPECT_THAT(answer.error().Text(), HasSubstr(c.call_error));
      }
    }
    EXPECT_TRUE(Await(client.Close()).ok());
  }
};

// Runs the case table over both transports against one downstream server. HTTP+SSE reads its
// stream in Start, so four of its failures show up there, while streamable HTTP sends nothing
// before the call. Afterwards no connection to the server and no extra descriptor may be left,
// whether a case failed early, late or not at all.
TEST_F(ClientGarbageTest, ClearErrorsAndNoLeftoversFromAMisbehavingServer) {
  MisbehavingServer downstream(ioc_);
  ASSERT_TRUE(downstream.Start().ok());
  // Includes the downstream server's listening socket, which stays open until the test returns.
  const size_t fd_baseline = OpenFds();
  const std::vector<GarbageCase> cases = {
      {"status", Kind::kSse, "unexpected status 500: database on fire", ""},
      {"html", Kind::kSse, "is not text/event-stream", ""},
      {"no-endpoint", Kind::kSse, "closed before the endpoint event", ""},
      {"foreign-endpoint", Kind::kSse, "endpoint origin does not match", ""},
      {"garbage", Kind::kSse, "", ""},
      {"post-fails", Kind::kSse, "", "unexpected status 500: no more room"},
      {"endless", Kind::kSse, "", "line longer than"},
      {"status", Kind::kStreamable, "", "unexpected status 500: database on fire"},
      {"session-gone", Kind::kStreamable, "", "unexpected status 404"},
      {"not-json", Kind::kStreamable, "", "response is not JSON"},
      {"too-large", Kind::kStreamable, "", "larger than 1024 bytes"},
      {"garbage", Kind::kStreamable, "", ""},
      {"endless", Kind::kStreamable, "", "line longer than"},
  };
  for (const auto& c : cases) Expect(downstream, c);
  // The clients are closed by now, but the server may notice the end of a connection a little
  // later, so the count is awaited.
  EXPECT_TRUE(downstream.http().WaitConnectionsAtMost(0, Context::Clock::now() + 10s));
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= fd_baseline; }));
  EXPECT_EQ(OpenFds(), fd_baseline) << "no socket is left open";
}

// A streamable HTTP answer that ends without the request's response (an
// event stream that just closes, as a server that shuts down mid-call sends,
// or JSON answering another id) fails the call at once instead of leaving it
// waiting until its own deadline.
TEST_F(ClientGarbageTest, StreamableCallEndsWhenTheAnswerLacksTheResponse) {
  MisbehavingServer downstream(ioc_);
  ASSERT_TRUE(downstream.Start().ok());
  // The first answer is an event stream that closes after a notification, the second is JSON for
  // id 999. Both must lead to the same error, so a caller need not know which form the answer had.
  Expect(downstream, {"no-answer", Kind::kStreamable, "", "the answer carries no response to the request"});
  Expect(downstream, {"other-id", Kind::kStreamable, "", "the answer carries no response to the request"});
}

// Over streamable HTTP a request's POST carries its result, so only the
// request's Context bounds it: an answer later than the HTTP timeout still
// arrives. A message that expects no answer keeps the timeout, so a server
// that never acknowledges a notification cannot hold up its sender.
TEST_F(HttpTransportTest, StreamableTimeoutBoundsOnlyMessagesThatExpectNoAnswer) {
  // Two events hold the downstream handlers, one for the request and one for the notification, so
  // the test decides when either may answer.
  net::AsyncEvent answer_request;  // set once the notification has failed
  net::AsyncEvent shutting_down;
  std::promise<void> request_arrived;
  net::HttpServer downstream(
      ioc_, {.listen_addr = "127.0.0.1:0"},
      [&](const Context&, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
        const Json body = Json::parse(req.body, nullptr, false);
        // An id marks a request; a message without one is the notification, which is kept waiting.
        if (!body.is_object() || !body.contains("id")) {
          co_await shutting_down.Wait();  // never acknowledged while the test runs
          co_return net::HttpResponse::Text(202, "");
        }
        // Set once, so the test may send a single message with an id.
        request_arrived.set_value();
        co_await answer_request.Wait();
        co_return net::HttpResponse::Text(
            200, Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"late", true}}}}.dump(), "application/json");
      });
  // Whatever happens below, the held handlers end before the server does.
  struct ReleaseAll {
    net::AsyncEvent& a;
    net::AsyncEvent& b;
    // Declared after downstream, so it is destroyed first, also when an ASSERT returns early.
    // Setting the events lets the waiting handlers finish.
    ~ReleaseAll() {
      a.Set();
      b.Set();
    }
  } release_all{answer_request, shutting_down};
  ASSERT_TRUE(downstream.Start().ok());

  HttpClientTransportOptions options{.url = "http://127.0.0.1:" + std::to_string(downstream.port()) + "/mcp"};
  // Short, so the notification fails soon, and so the request has clearly outlived the limit when
  // it is finally answered.
  options.http.timeout = 200ms;
  StreamableHttpClientTransport transport(ioc_, options);
  std::promise<Json> delivered;
  ClientTransport::Callbacks callbacks;
  callbacks.on_message = [&](Json message) { delivered.set_value(std::move(message)); };
  ASSERT_TRUE(Await(transport.Start(Context::Background(), std::move(callbacks))).ok());

  const Message request = Message::MakeRequest(7, "ping", Json::object());
  std::promise<Result<void>> request_sent;
  // Send on a request does not return before the answer has come, so it runs in a coroutine of its
  // own and reports its result through request_sent. The test thread stays free to send the
  // notification meanwhile.
  asio::co_spawn(
      asio::make_strand(ioc_),
      [&]() -> asio::awaitable<void> {
        auto sent = co_await transport.Send(Context::Background(), request);
        request_sent.set_value(std::move(sent));
      },
      asio::detached);
  // Makes sure that the request was under way before the notification is sent; the comparison of
  // the two waiting times rests on that order.
  request_arrived.get_future().wait();

  // Sent while the request waits: by the time it has timed out, the request
  // has waited longer than the timeout too.
  const Message notice = Message::MakeNotification("notifications/cancelled", {{"requestId", 7}});
  // The deadline is only a safety net: without the timeout the send would
  // end at it with a different error instead of hanging.
  auto [notice_ctx, notice_cancel] = Context::Background().WithTimeout(30s);
  auto notified = Await(transport.Send(notice_ctx, notice));
  notice_cancel();
  ASSERT_FALSE(notified.ok());
  EXPECT_TRUE(notified.error().Is(net::kTimeout)) << notified.error();

  answer_request.Set();
  auto sent = request_sent.get_future().get();
  // The request has now waited longer than the 200 ms that ended the notification, and still it
  // succeeds.
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The answer reaches the caller through on_message; the result of Send says no more than that
  // the exchange went well.
  EXPECT_EQ(delivered.get_future().get(), Json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"late", true}}}}));

  EXPECT_TRUE(Await(transport.Close()).ok());
  // The handler of the notification is still waiting, so it is let go before the server is asked
  // to shut down within five seconds.
  shutting_down.Set();
  EXPECT_TRUE(downstream.Shutdown(Context::Clock::now() + 5s).ok());
}

// A call whose context ends stops waiting and tells the server, whose
// handler then sees its context cancelled.
class ExpiredCallTest : public HttpTransportTest {
 protected:
  // Calls a tool that sleeps for an hour with a context that ends after 300 ms, and checks both
  // ends: the client's error and what the handler's own context reported. The echo call afterwards
  // shows that the session is still usable.
  void ExpectHandlerCancelled(Kind kind) {
    auto server = MakeServer();
    auto handler_saw = std::make_shared<std::promise<std::string>>();
    server->AddTool(Tool("wait"), [handler_saw](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
      auto slept = co_await SleepFor(ctx, 1h);
      handler_saw->set_value(slept.ok() ? "not cancelled" : slept.error().Text());
      co_return CallToolResult::MakeText("late");
    });
    AnyServer transport(kind, ioc_, server, {.listen_addr = "127.0.0.1:0"});
    ASSERT_TRUE(transport.Start().ok());
    Client client(ioc_.get_executor(), transport.NewClientTransport(ioc_));
    ASSERT_TRUE(Await(client.Start(Context())).ok());
    ASSERT_TRUE(Await(client.Initialize(Context(), InitializeRequest("2025-06-18", Implementation("t", "1")))).ok());

    // Far shorter than the tool's hour, so the call can end in no other way than by its deadline,
    // and long enough for the call to reach the handler first.
    auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
    auto call = Await(client.CallTool(ctx, CallToolRequest("wait")));
    cancel();
    ASSERT_FALSE(call.ok());
    EXPECT_TRUE(call.error().Is(kDeadlineExceeded)) << call.error();
    auto saw = handler_saw->get_future();
    ASSERT_EQ(saw.wait_for(10s), std::future_status::ready) << "the server's handler was never cancelled";
    // The two sides see different reasons: the caller's deadline ran out, while the handler's
    // context was cancelled from outside and had no deadline of its own to report.
    EXPECT_EQ(saw.get(), "context canceled");
    EXPECT_EQ(Text(Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", "after"}})))), "after");
    ASSERT_TRUE(Await(client.Close()).ok());
    EXPECT_TRUE(transport.Shutdown().ok());
  }
};

TEST_F(ExpiredCallTest, SseCancelsTheServerHandler) { ExpectHandlerCancelled(Kind::kSse); }

// Over streamable HTTP the expired call fails inside the transport's send,
// which waits for the answer; the notice must still reach the server.
TEST_F(ExpiredCallTest, StreamableCancelsTheServerHandler) { ExpectHandlerCancelled(Kind::kStreamable); }

// Keep-alive comments on idle event streams and expiry of abandoned
// streamable-HTTP sessions.
class SessionUpkeepTest : public HttpTransportTest {
 protected:
  // Reads the stream until `part` shows up in what arrived; false at its end.
  bool ReadUntil(net::HttpBodyReader& stream, std::string_view part, std::string& seen) {
    // seen belongs to the caller: text from earlier calls counts, and the function returns at once
    // when part is already there. Whatever arrives along with part is kept for the next search.
    while (seen.find(part) == std::string::npos) {
      // The ten seconds start anew for each piece, so they limit silence and not the total time.
      auto [ctx, cancel] = Context::Background().WithTimeout(10s);
      auto piece = Await(stream.Next(ctx));
      if (!piece.ok() || !piece->has_value()) return false;
      seen += **piece;
    }
    return true;
  }
  net::HttpClientRequest Post(const std::string& url, std::string body, const std::string& session = "") {
    net::HttpClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/json, text/event-stream");
    // An empty session means that the header is left out, as initialize needs it.
    if (!session.empty()) r.headers.Set("Mcp-Session-Id", session);
    return r;
  }
  // Initializes a streamable-HTTP session and returns its id.
  std::string Initialize(net::HttpClient& http, const std::string& url) {
    auto r = Await(http.Do(Context(), Post(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
        "protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})")));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    // Callers check for an empty id instead.
    EXPECT_TRUE(r.ok() && r->status == 200);
    if (!r.ok()) return "";
    return std::string(r->headers.GetOr("Mcp-Session-Id"));
  }

  // GoogleTest builds a new fixture for each test, so tools that one test adds do not reach
  // another.
  std::shared_ptr<Server> server_ = MakeServer();
};

// Both servers get a keep-alive interval of 20 ms and the test causes no other traffic on the open
// streams, so the comment has to show up soon after opening. The literal text is compared,
// including the blank line that ends it.
TEST_F(SessionUpkeepTest, IdleEventStreamsCarryKeepAliveComments) {
  SseServerTransport sse(ioc_, server_, {.http = {.listen_addr = "127.0.0.1:0"}, .keepalive_interval = 20ms});
  ASSERT_TRUE(sse.Start().ok());
  StreamableHttpServerTransport streamable(
      ioc_, server_, {.http = {.listen_addr = "127.0.0.1:0"}, .keepalive_interval = 20ms});
  ASSERT_TRUE(streamable.Start().ok());
  net::HttpClient http(ioc_);

  auto sse_stream = Await(http.Stream(Context(), {.url = "http://127.0.0.1:" + std::to_string(sse.port()) + "/sse"}));
  ASSERT_TRUE(sse_stream.ok()) << sse_stream.error();
  std::string seen;
  EXPECT_TRUE(ReadUntil(**sse_stream, ": keep-alive\n\n", seen)) << seen;
  EXPECT_THAT(seen, ::testing::StartsWith("event: endpoint\n")) << "the endpoint event still comes first";

  const std::string url = "http://127.0.0.1:" + std::to_string(streamable.port()) + "/mcp";
  std::string sid = Initialize(http, url);
  ASSERT_FALSE(sid.empty());
  net::HttpClientRequest get{.url = url};
  get.headers.Set("Accept", "text/event-stream");
  get.headers.Set("Mcp-Session-Id", sid);
  auto get_stream = Await(http.Stream(Context(), get));
  ASSERT_TRUE(get_stream.ok()) << get_stream.error();
  // Emptied because ReadUntil would find the comment from the first stream and return without
  // reading.
  seen.clear();
  EXPECT_TRUE(ReadUntil(**get_stream, ": keep-alive\n\n", seen)) << seen;

  (*sse_stream)->Close();
  (*get_stream)->Close();
  EXPECT_TRUE(sse.Shutdown(Context::Clock::now() + 5s).ok());
  EXPECT_TRUE(streamable.Shutdown(Context::Clock::now() + 5s).ok());
}

TEST_F(SessionUpkeepTest, AbandonedStreamableSessionsExpireButOpenStreamsKeepThemAlive) {
  // Two sessions start out alike, and the open GET stream of the second is the one difference when
  // the 500 ms idle timeout passes.
  StreamableHttpServerTransport transport(
      ioc_, server_,
      {.http = {.listen_addr = "127.0.0.1:0"}, .keepalive_interval = 0ms, .session_idle_timeout = 500ms});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);

  // Abandoned: initialized, then never heard of again.
  std::string abandoned = Initialize(http, url);
  // Watched: its open GET stream keeps it, however long it is silent.
  std::string watched = Initialize(http, url);
  ASSERT_FALSE(abandoned.empty());
  ASSERT_FALSE(watched.empty());
  net::HttpClientRequest get{.url = url};
  get.headers.Set("Accept", "text/event-stream");
  get.headers.Set("Mcp-Session-Id", watched);
  auto stream = Await(http.Stream(Context(), get));
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_EQ((*stream)->status(), 200);
  EXPECT_EQ(transport.session_count(), 2u);

  ASSERT_TRUE(Eventually([&] { return transport.session_count() == 1; })) << "the abandoned session expires";
  // The same ping goes to both sessions, so a 404 and a 200 show that one expired and the other
  // did not.
  auto late = Await(http.Do(Context(), Post(url, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", abandoned)));
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late->status, 404) << "an expired session is gone, as after DELETE";
  auto alive = Await(http.Do(Context(), Post(url, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", watched)));
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_EQ(alive->status, 200) << alive->body;

  // Once its stream is gone the watched session expires too.
  (*stream)->Close();
  // Eventually allows ten seconds, well above the 500 ms that the session has to be idle before it
  // expires.
  EXPECT_TRUE(Eventually([&] { return transport.session_count() == 0; }));
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// What the "wait" tool of DroppedConnectionTest reports, in order: "entered"
// when it starts waiting, then how its wait ended.
class WaitReports {
 public:
  // Called from the tool's handler on an io_context thread while the test thread waits in Next;
  // the queue keeps reports that come before anybody waits.
  void Push(std::string report) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(report));
    cv_.notify_all();
  }
  // The next report; "" when none came within ten seconds.
  std::string Next() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked before waiting, so a report pushed earlier is not missed, and again
    // after a wake-up, so a spurious one does no harm.
    if (!cv_.wait_for(lock, 10s, [&] { return !reports_.empty(); })) return "";
    std::string next = std::move(reports_.front());
    reports_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> reports_;
};

// A request's work is for the client that asked for it: once nobody can
// receive the answer (the POST's connection ended, the session's event
// stream closed, the session expired), the request is cancelled as the
// client's own cancellation would cancel it.
class DroppedConnectionTest : public SessionUpkeepTest {
 protected:
  void SetUp() override {
    // The base starts the threads. server_ exists since construction, so the tool is in place
    // before a test creates its transport.
    SessionUpkeepTest::SetUp();
    // Waits until cancelled; with "notify" it first sends a notification,
    // which turns a streamable-HTTP answer into an open event stream.
    server_->AddTool(Tool("wait"), [reports = reports_](Context ctx, CallToolRequest req) -> Task<Result<CallToolResult>> {
      // is_object comes first because value() on something other than an object throws, and a call
      // may leave its arguments out.
      if (req.Arguments().is_object() && req.Arguments().value("notify", false)) {
        if (auto session = SessionFromContext(ctx)) {
          (void)session->Send(
              Message::MakeNotification("notifications/message", {{"level", "info"}, {"data", "holding"}}));
        }
      }
      // Reported after the notification has been handed to the session, so a test that has read
      // "entered" knows that the request is running and its notification is on the way.
      reports->Push("entered");
      auto slept = co_await SleepFor(ctx, 1h);
      reports->Push(slept.ok() ? "not cancelled" : slept.error().Text());
      if (!slept.ok()) co_return slept.error();
      co_return CallToolResult::MakeText("late");
    });
  }

  // Like RawPost but with Accept left to the caller, because Accept decides whether the answer may
  // be JSON, an event stream or either. An empty sid leaves the session header out.
  static std::string RawCall(std::string_view target, std::string_view sid, std::string_view accept, bool notify) {
    const std::string body = Json{{"jsonrpc", "2.0"},
                                  {"id", 7},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "wait"}, {"arguments", {{"notify", notify}}}}}}
                                 .dump();
    std::string headers = "Accept: " + std::string(accept) + "\r\n";
    if (!sid.empty()) headers += "Mcp-Session-Id: " + std::string(sid) + "\r\n";
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }

  // Held by shared_ptr because the tool keeps a copy: a handler that ends late can still push its
  // report after the test has stopped reading.
  const std::shared_ptr<WaitReports> reports_ = std::make_shared<WaitReports>();
};

// Opens one session and lets four callers in turn leave while their call is running. The cases
// cover the forms a pending answer can take: JSON not yet written, a stream not yet used, and a
// stream that already carried an event, with one connection ending in a reset. The handler must
// report a cancelled context in each case, and the session has to survive them.
TEST_F(DroppedConnectionTest, StreamablePostWhoseConnectionEndsCancelsItsRequest) {
  AnyServer transport(Kind::kStreamable, ioc_, server_, {.listen_addr = "127.0.0.1:0"});
  ASSERT_TRUE(transport.Start().ok());
  RawClient owner(transport.port());
  const std::string sid = transport.OpenRawSession(owner);
  ASSERT_EQ(sid.size(), 36u);
  struct Case {
    std::string name;
    std::string accept;
    bool notify;  // the answer is an open event stream when the client leaves
    bool reset;   // the client's connection is reset rather than closed
  };
  const std::vector<Case> cases = {
      {"JSON answer pending", "application/json", false, false},
      {"JSON answer pending, connection reset", "application/json, text/event-stream", false, true},
      {"answer stream held for the request", "text/event-stream", false, false},
      {"answer stream open with a notification sent", "application/json, text/event-stream", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient caller(transport.port());
      caller.Send(RawCall("/mcp", sid, c.accept, c.notify));
      // The client must not leave earlier, or the connection could end before the call has started
      // and nothing would be there to cancel.
      ASSERT_EQ(reports_->Next(), "entered");
      if (c.notify) {
        // Waits until the notification has reached the client, so the answer is certainly an open
        // stream. ReadUntil returns the response head too, which holds the content type.
        EXPECT_THAT(caller.ReadUntil("holding"), HasSubstr("text/event-stream"));
      }
      if (c.reset) {
        caller.Reset();
      } else {
        caller.Close();
      }
    }
    EXPECT_EQ(reports_->Next(), "context canceled");
    // The session itself goes on: a dropped POST is not a DELETE.
    EXPECT_EQ(transport.sessions(), 1u);
    // A new connection, since the caller's is gone; the ping under the same id shows that the
    // session still answers.
    RawClient next(transport.port());
    next.Send(transport.PostTo(sid, R"({"jsonrpc":"2.0","id":8,"method":"ping"})"));
    EXPECT_EQ(next.ReadResponse().result_int(), 200);
  }
  EXPECT_TRUE(transport.Shutdown().ok());
}

// Over HTTP+SSE the answer goes to the session's event stream and the POST was acknowledged
// before, so the stream's connection is the one that matters. The test closes it while the call
// runs and expects the call to be cancelled and the session to end.
TEST_F(DroppedConnectionTest, SseStreamThatClosesCancelsItsSessionsRequests) {
  AnyServer transport(Kind::kSse, ioc_, server_, {.listen_addr = "127.0.0.1:0"});
  ASSERT_TRUE(transport.Start().ok());
  std::optional<RawClient> owner(std::in_place, transport.port());
  const std::string sid = transport.OpenRawSession(*owner);
  ASSERT_EQ(sid.size(), 36u);
  RawClient caller(transport.port());
  caller.Send(transport.PostTo(sid, Json{{"jsonrpc", "2.0"},
                                         {"id", 7},
                                         {"method", "tools/call"},
                                         {"params", {{"name", "wait"}, {"arguments", Json::object()}}}}
                                        .dump()));
  // The POST is complete with this answer and its connection stays open until the test ends, so it
  // cannot be the cause of the cancellation.
  EXPECT_EQ(caller.ReadResponse().result_int(), 202);
  ASSERT_EQ(reports_->Next(), "entered");
  owner.reset();  // the event stream's connection closes
  EXPECT_EQ(reports_->Next(), "context canceled");
  EXPECT_TRUE(Eventually([&] { return transport.sessions() == 0; }));
  EXPECT_TRUE(transport.Shutdown().ok());
}

// An open POST does not keep its session forever: a call that has been
// silent for the whole idle timeout is stuck, and ends with its session.
TEST_F(DroppedConnectionTest, ASessionWhoseOnlyActivityIsAStuckCallExpires) {
  // The call sleeps for an hour and sends nothing, so its session counts as idle after 300 ms in
  // spite of the open POST. Expiry has to cancel the handler, answer the waiting POST and forget
  // the session id, and the test checks these three one after the other.
  StreamableHttpServerTransport transport(
      ioc_, server_,
      {.http = {.listen_addr = "127.0.0.1:0"}, .keepalive_interval = 0ms, .session_idle_timeout = 300ms});
  ASSERT_TRUE(transport.Start().ok());
  RawClient owner(transport.port());
  const std::string sid = OpenStreamableRawSession(owner);
  ASSERT_EQ(sid.size(), 36u);

  RawClient caller(transport.port());
  caller.Send(RawCall("/mcp", sid, "application/json", false));
  ASSERT_EQ(reports_->Next(), "entered");
  // The caller stays connected and waits: only the idle timeout can end this.
  ASSERT_TRUE(Eventually([&] { return transport.session_count() == 0; })) << "the session with a stuck call expires";
  EXPECT_EQ(reports_->Next(), "context canceled");
  auto answer = caller.ReadResponse();
  EXPECT_EQ(answer.result_int(), 200);
  // Status 200 with a JSON-RPC error: the HTTP exchange succeeded and the call did not.
  EXPECT_NE(RpcErrorCode(answer.body()), 0) << "the request ended with its session: " << answer.body();
  RawClient late(transport.port());
  // Sent on a new connection under the old id, which must now be as unknown as one that was
  // deleted.
  late.Send(RawPost("/mcp", R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "Mcp-Session-Id: " + sid + "\r\n"));
  EXPECT_EQ(late.ReadResponse().result_int(), 404);
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// A long call that keeps telling its client how it goes (progress, log
// messages) is not stuck: it keeps its session past the idle timeout.
TEST_F(DroppedConnectionTest, ACallThatKeepsSendingKeepsItsSession) {
  // Eight steps of 100 ms make 800 ms, more than twice the 300 ms idle timeout, but the gap
  // between two notifications stays near 100 ms. The notifications have to count as activity for
  // the session to last.
  server_->AddTool(Tool("tick"), [](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    auto session = SessionFromContext(ctx);
    for (int i = 0; i < 8; ++i) {
      auto slept = co_await SleepFor(ctx, 100ms);
      // Had the session expired, the sleep would fail, and the answer would be an error without
      // "ticked".
      if (!slept.ok()) co_return slept.error();
      if (session) {
        (void)session->Send(Message::MakeNotification("notifications/message", {{"level", "info"}, {"data", i}}));
      }
    }
    co_return CallToolResult::MakeText("ticked");
  });
  StreamableHttpServerTransport transport(
      ioc_, server_,
      {.http = {.listen_addr = "127.0.0.1:0"}, .keepalive_interval = 0ms, .session_idle_timeout = 300ms});
  ASSERT_TRUE(transport.Start().ok());
  RawClient owner(transport.port());
  const std::string sid = OpenStreamableRawSession(owner);
  ASSERT_EQ(sid.size(), 36u);
  RawClient caller(transport.port());
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tick","arguments":{}}})";
  // Written out because RawPost's Accept allows an event stream as well. With JSON alone the
  // notifications cannot travel on this answer, and still they have to keep the session alive.
  caller.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: "
              "application/json\r\nMcp-Session-Id: " +
              sid + "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
  auto answer = caller.ReadResponse();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_THAT(answer.body(), HasSubstr("ticked"));
  EXPECT_EQ(transport.session_count(), 1u) << "the session outlived the idle timeout while its call worked";
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// ---- streamable HTTP: session ids on initialize, Accept, batches ----

TEST_F(HttpTransportTest, StreamableSessionIdsAcceptHeadersAndBatches) {
  // Works with two sessions of different protocol revisions, 2025-03-26 and 2025-06-18, because
  // batches are accepted on the first and refused on the second. The table holds one answer per
  // request; the part after it looks inside a batch's answer, at the answer's form for a given
  // Accept, and at where notifications go that had no stream to travel on.
  auto server = MakeServer();
  StreamableHttpServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);
  auto post = [&](std::string body, std::string session = "") {
    net::HttpClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/json, text/event-stream");
    if (!session.empty()) r.headers.Set("Mcp-Session-Id", session);
    return r;
  };
  auto initialize = [&](const std::string& revision) {
    // A minimal initialize: capabilities and clientInfo are left out, and the server is expected
    // to accept it.
    Json init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", revision}}}};
    auto r = Await(http.Do(Context(), post(init.dump())));
    EXPECT_TRUE(r.ok() && r->status == 200);
    return r.ok() ? std::string(r->headers.GetOr("Mcp-Session-Id")) : std::string();
  };
  const std::string old_sid = initialize("2025-03-26");
  const std::string new_sid = initialize("2025-06-18");
  ASSERT_FALSE(old_sid.empty());
  ASSERT_FALSE(new_sid.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string init = R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  // One JSON array spread over three literals: two requests with a notification between them. The
  // notification has no id and gets no answer, so two responses are expected.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"b"}}}])";

  struct Case {
    std::string name;
    net::HttpClientRequest request;
    int status;
    int code;
    std::string body_part;
  };
  std::vector<Case> cases;
  // An initialize that names a session is refused in both forms, but with different answers: 400
  // when the session is live and 404 when it is unknown.
  cases.push_back({"initialize naming a live session", post(init, old_sid), 400, -32600,
                   "Invalid Request: Session already initialized"});
  cases.push_back({"initialize naming an unknown session", post(init, "00000000-0000-4000-8000-000000000000"), 404,
                   -32001, "Session not found"});
  {
    auto r = post(ping, old_sid);
    // Add appends a second field where Set would replace the first. Both ids are valid, so the
    // refusal is about the number of fields.
    r.headers.Add("Mcp-Session-Id", new_sid);
    cases.push_back({"two session ids", r, 400, -32600, "Bad Request: Mcp-Session-Id header must appear once"});
  }
  for (const char* accept : {"text/html", "application/json;q=0, text/event-stream;q=0, */*", "image/*"}) {
    auto r = post(ping, old_sid);
    r.headers.Set("Accept", accept);
    cases.push_back({std::string("Accept: ") + accept, r, 406, -32600,
                     "Not Acceptable: Client must accept application/json or text/event-stream"});
  }
  {
    auto r = post(ping, old_sid);
    // Two things are wrong here and the answer for the content type is expected, so that is judged
    // before Accept.
    r.headers.Set("Accept", "text/html");
    r.headers.Set("Content-Type", "text/plain");
    cases.push_back({"a wrong content type keeps its answer", r, 400, 0,
                     "Invalid content type: must be 'application/json'"});
  }
  {
    auto r = post(ping, old_sid);
    r.headers.Remove("Accept");
    cases.push_back({"no Accept header admits both", r, 200, 0, R"("result":{})"});
    // The earlier case holds its own copy of r, so the header can be changed for the next one.
    r.headers.Set("Accept", "*/*");
    cases.push_back({"Accept */*", r, 200, 0, R"("result":{})"});
  }
  // Whether a batch is taken depends on the revision given when its session was initialized, which
  // is why old_sid and new_sid get different answers to the same body.
  cases.push_back({"a batch on a 2025-03-26 session", post(batch, old_sid), 200, 0, R"("text":"b")"});
  // Nothing in this batch asks for an answer, so it is acknowledged with 202 like a single
  // notification.
  cases.push_back({"a batch of notifications only", post(R"([{"jsonrpc":"2.0","method":"notifications/x"}])", old_sid),
                   202, 0, ""});
  cases.push_back({"an empty batch", post("[]", old_sid), 400, -32600, "Invalid Request: empty batch"});
  cases.push_back({"a batch on a 2025-06-18 session", post(batch, new_sid), 400, -32600,
                   "Invalid Request: batches are not supported"});
  // The text is the one about batches and not the one about a missing session id, which fixes the
  // order of those two checks.
  cases.push_back({"a batch without a session", post(batch), 400, -32600, "Invalid Request: batches are not supported"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ToAnswer(Await(http.Do(Context(), c.request)));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.body_part));
  }
  EXPECT_EQ(transport.session_count(), 2u) << "no refused initialize made a session";

  // A batch is answered with one array holding each request's response.
  auto batched = Await(http.Do(Context(), post(batch, old_sid)));
  ASSERT_TRUE(batched.ok());
  Json answers = Json::parse(batched->body, nullptr, false);
  ASSERT_TRUE(answers.is_array()) << batched->body;
  // Three messages went in and two answers come out, one for the ping and one for the echo call.
  EXPECT_EQ(answers.size(), 2u);

  // Accepting only one kind of answer gets that kind.
  auto json_only = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"chatty"}})", new_sid);
  // chatty sends a notification first, which would turn the answer into a stream if the client
  // took one. With JSON alone the answer stays JSON and the notification has to wait; the GET
  // stream at the end picks it up.
  json_only.headers.Set("Accept", "application/json");
  auto plain = Await(http.Do(Context(), json_only));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->headers.GetOr("Content-Type"), "application/json");
  EXPECT_THAT(plain->body, HasSubstr(R"("text":"done")"));
  auto stream_only = post(ping, new_sid);
  // The reverse case: even a ping, which sends nothing before its answer, comes back as an event.
  stream_only.headers.Set("Accept", "text/event-stream");
  auto streamed = Await(http.Do(Context(), stream_only));
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(streamed->headers.GetOr("Content-Type"), "text/event-stream");
  EXPECT_THAT(streamed->body, HasSubstr(R"(data: {"jsonrpc":"2.0","id":1,"result":{}})"));

  // What the JSON-only request's handling sent waits for the session's GET stream.
  net::HttpClientRequest get{.url = url};
  get.headers.Set("Accept", "text/event-stream");
  get.headers.Set("Mcp-Session-Id", new_sid);
  auto events = Await(http.Stream(Context(), get));
  ASSERT_TRUE(events.ok()) << events.error();
  auto piece = Await((*events)->Next(Context()));
  ASSERT_TRUE(piece.ok() && piece->has_value());
  EXPECT_THAT(**piece, HasSubstr("working"));
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// ------------------------------------------------------------------------
// Client transports: nothing a caller, a header function or the downstream
// server supplies can add header lines or a request of its own.

// A downstream server that records the head of every request and answers
// with what the test set: an SSE endpoint event, or an initialize result.
class RecordingDownstream {
 public:
  // Starts the server right in the constructor, so Url is usable at once. The start is in the body
  // and not in the initializer list, because by then mu_ and the lists declared after http_ exist
  // too and a request can use them.
  RecordingDownstream(asio::io_context& ioc, std::string endpoint_data, std::string protocol_version,
                      std::string session_id = "s1")
      : endpoint_data_(std::move(endpoint_data)), protocol_version_(std::move(protocol_version)),
        session_id_(std::move(session_id)),
        http_(ioc, {.listen_addr = "127.0.0.1:0"},
              [this](const Context&, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
                co_return Handle(req);
              }) {
    auto started = http_.Start();
    EXPECT_TRUE(started.ok()) << started.error();
  }
  // Ends the handlers before streams_, requests_ and mu_ are destroyed, which happens ahead of
  // http_.
  ~RecordingDownstream() { EXPECT_TRUE(http_.Shutdown(Context::Clock::now() + 5s).ok()); }

  std::string Url(Kind kind) const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + (kind == Kind::kSse ? "/sse" : "/mcp");
  }
  std::vector<net::HttpRequest> requests() {
    // Returns a copy made under the lock, so a test can look through the requests while handlers
    // add more.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Whether any request carried a field of this name.
  bool AnySaw(std::string_view field) {
    for (const auto& r : requests()) {
      if (r.headers.Has(field)) return true;
    }
    return false;
  }

 private:
  net::HttpResponse Handle(const net::HttpRequest& req) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer is made, so once a client has its answer the request can be
      // found here.
      requests_.push_back(req);
    }
    if (req.path == "/sse") {
      auto stream = net::ResponseStream::Create();
      stream->Write(net::FormatSseEvent("endpoint", endpoint_data_));
      streams_.push_back(stream);
      net::HttpResponse r;
      r.headers.Set("Content-Type", "text/event-stream");
      r.stream = stream;
      return r;
    }
    if (req.path == "/message") return net::HttpResponse::Text(202, "Accepted");
    Json body = Json::parse(req.body, nullptr, false);
    // A message without an id is a notification: it is acknowledged, and no session header is sent
    // back.
    if (!body.is_object() || !body.contains("id")) return net::HttpResponse::Text(202, "");
    Json result = Json::object();
    if (body.value("method", "") == "initialize") {
      // protocol_version_ may hold control characters. As a JSON string they are escaped on the
      // way, so the client gets them back intact and has to judge them itself.
      result = {{"protocolVersion", protocol_version_},
                {"capabilities", Json::object()},
                {"serverInfo", {{"name", "recording"}, {"version", "1"}}}};
    }
    auto r = net::HttpResponse::Text(200, Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}.dump(),
                                     "application/json");
    // Sent with the answer to a request of whatever method, so the id does not depend on
    // initialize alone.
    r.headers.Set("Mcp-Session-Id", session_id_);
    return r;
  }

  std::string endpoint_data_;
  std::string protocol_version_;
  std::string session_id_;
  net::HttpServer http_;
  std::mutex mu_;
  std::vector<net::HttpRequest> requests_;
  std::vector<std::shared_ptr<net::ResponseStream>> streams_;
};

class HostileHeaderTest : public HttpTransportTest {
 protected:
  std::unique_ptr<ClientTransport> Transport(Kind kind, HttpClientTransportOptions options) {
    if (kind == Kind::kSse) return std::make_unique<SseClientTransport>(ioc_, std::move(options));
    return std::make_unique<StreamableHttpClientTransport>(ioc_, std::move(options));
  }
};

// Tries nine bad headers on both transports, as static headers and from the header function, 36
// combinations in all. In each the client must fail by itself with an error that names the reason.
// The recorded requests must stay empty, so a request may not go out with the bad header merely
// left off.
TEST_F(HostileHeaderTest, CallerHeadersThatWouldSplitTheRequestAreRefusedBeforeSending) {
  struct Case {
    std::string name;
    std::string field;
    std::string value;
    std::string error;
  };
  // The NUL case gives its length of 3 explicitly; a string built from the literal alone would
  // stop at the NUL and be just "k". The last three headers are well-formed and refused for their
  // name alone.
  const std::vector<Case> cases = {
      {"CRLF in an agent's Authorization", "Authorization", "Bearer t\r\nX-Injected: 1", "contains a carriage return"},
      {"a second request", "Authorization",
       "a\r\nContent-Length: 0\r\n\r\nGET /admin HTTP/1.1\r\nHost: 127.0.0.1", "contains a carriage return"},
      {"bare LF", "X-Api-Key", "k\nX-Injected: 1", "contains a line feed"},
      {"NUL", "X-Api-Key", std::string("k\0x", 3), "contains a NUL byte"},
      {"non-token name", "X-Injected: 1\r\nX-Api-Key", "k", "not a token"},
      {"empty name", "", "k", "invalid header name"},
      {"Host", "Host", "evil.example", "cannot be set by the caller"},
      {"Content-Length", "Content-Length", "0", "cannot be set by the caller"},
      {"Transfer-Encoding", "Transfer-Encoding", "chunked", "cannot be set by the caller"},
  };
  for (Kind kind : {Kind::kSse, Kind::kStreamable}) {
    for (const bool from_function : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (kind == Kind::kSse ? " over HTTP+SSE" : " over streamable HTTP") +
                     (from_function ? " from the header function" : " as a static header"));
        // A new server for each combination, so its list of requests starts empty.
        RecordingDownstream downstream(ioc_, "/message", "2025-06-18");
        HttpClientTransportOptions options{.url = downstream.Url(kind)};
        if (from_function) {
          options.header_func = [&c](const Context&) { return std::map<std::string, std::string>{{c.field, c.value}}; };
        } else {
          options.headers.Add(c.field, c.value);
        }
        Client client(ioc_.get_executor(), Transport(kind, std::move(options)));
        // Start opens the SSE stream; a streamable transport sends nothing
        // before its first message.
        Result<void> failed = Await(client.Start(Context()));
        // Static headers are checked in Start by both transports, and the HTTP+SSE transport calls
        // the header function there as well, for its GET. Streamable HTTP with a function is the
        // one combination that fails later, with the first message; its error is put into failed
        // so that the checks below serve both.
        if (kind == Kind::kStreamable && from_function) {
          ASSERT_TRUE(failed.ok()) << failed.error();
          auto [ctx, cancel] = Context::Background().WithTimeout(20s);
          auto answer = Await(client.SendRequest(ctx, "ping", Json::object()));
          cancel();
          ASSERT_FALSE(answer.ok());
          failed = answer.error();
        }
        ASSERT_FALSE(failed.ok());
        EXPECT_THAT(failed.error().Text(), HasSubstr(c.error));
        if (!from_function) {
          // The prefix tells a bad value in the options from one that the header function returned
          // while running.
          EXPECT_THAT(failed.error().Text(), HasSubstr("invalid static header"));
        }
        (void)Await(client.Close());
        EXPECT_TRUE(downstream.requests().empty()) << "nothing may reach the server";
      }
    }
  }
}

// Covers three values that a server chooses and a client later puts into its requests: the
// endpoint address, the protocol version and the session id. A bad endpoint or session id ends in
// an error. A bad version is left out of later requests, and the session goes on without it.
TEST_F(HostileHeaderTest, ValuesFromTheDownstreamServerCannotAddHeaderLines) {
  // A multi-line endpoint event, or one with a space, would become part of
  // every POST's request line.
  struct EndpointCase {
    std::string name;
    std::string data;
  };
  const std::vector<EndpointCase> endpoints = {
      {"a second request line", "/message?sessionId=1 HTTP/1.1\nX-Injected: 1\n\nGET /admin"},
      {"a space", "/message?a b"},
      {"a control", "/message?a\x01"},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.name);
    RecordingDownstream downstream(ioc_, e.data, "2024-11-05");
    Client client(ioc_.get_executor(), Transport(Kind::kSse, {.url = downstream.Url(Kind::kSse)}));
    auto started = Await(client.Start(Context()));
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().Text(), HasSubstr("invalid endpoint event"));
    (void)Await(client.Close());
    // The GET that opened the stream is on record; what must be missing is a POST to the address
    // from the event.
    for (const auto& r : downstream.requests()) EXPECT_NE(r.path, "/message");
  }

  // A protocolVersion carrying CRLF is not echoed into MCP-Protocol-Version:
  // the next message goes without it instead of failing or carrying lines.
  RecordingDownstream downstream(ioc_, "", "2025-06-18\r\nX-Injected: 1");
  // Used without a Client, so the test sends the messages one by one and knows how many requests
  // to expect. The callbacks passed to Start are left empty, since the checks look at what the
  // server received.
  StreamableHttpClientTransport transport(ioc_, {.url = downstream.Url(Kind::kStreamable)});
  ASSERT_TRUE(Await(transport.Start(Context(), {})).ok());
  auto init = Message::MakeRequest(1, "initialize", Json::object());
  auto sent = Await(transport.Send(Context(), init));
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto note = Message::MakeNotification("notifications/initialized");
  sent = Await(transport.Send(Context(), note));
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The initialize and the notification. With both on record, the checks for missing headers below
  // cover the request that would have carried them.
  ASSERT_EQ(downstream.requests().size(), 2u);
  EXPECT_FALSE(downstream.AnySaw("MCP-Protocol-Version"));
  EXPECT_FALSE(downstream.AnySaw("X-Injected"));
  // The session id from the same answer is well-formed and still used, which shows that the
  // version alone was dropped.
  EXPECT_EQ(downstream.requests()[1].headers.GetOr("Mcp-Session-Id"), "s1");
  (void)Await(transport.Close());

  // A session id outside visible ASCII is refused where it arrives.
  RecordingDownstream odd(ioc_, "", "2025-06-18", "s\xc3\xa9");
  // The id is "s" followed by two bytes above 0x7F. The error already comes from the send that
  // received it, before another request could carry the id.
  StreamableHttpClientTransport odd_transport(ioc_, {.url = odd.Url(Kind::kStreamable)});
  ASSERT_TRUE(Await(odd_transport.Start(Context(), {})).ok());
  sent = Await(odd_transport.Send(Context(), init));
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().Text(), HasSubstr("Mcp-Session-Id is not visible ASCII"));
  (void)Await(odd_transport.Close());
}

}  // namespace
}  // namespace tarnwell::mcp

// ------------------------------------------------------------------------
// Bounded sessions and event streams: beyond a limit a new session, stream or
// request is refused with a clear status and JSON-RPC error, those already
// open go on, and a place is free again once what held it has ended.

namespace tarnwell::mcp {
namespace {

// Holds its request until `release` is set, after a notification when the
// arguments ask for one (which turns a POST answer into an open stream).
Task<Result<CallToolResult>> Hold(std::shared_ptr<net::AsyncEvent> release, Context ctx, CallToolRequest req) {
  // The parameters are taken by value: a coroutine keeps them in its frame, where they outlast the
  // suspension in Wait. References could dangle by then.
  if (req.Arguments().is_object() && req.Arguments().value("notify", false)) {
    if (auto session = SessionFromContext(ctx)) {
      (void)session->Send(Message::MakeNotification("notifications/message", {{"level", "info"}, {"data", "holding"}}));
    }
  }
  // One event serves the held calls together, so setting it once releases them all.
  co_await release->Wait();
  co_return CallToolResult::MakeText("released");
}

// Adds a hold tool that occupies a stream or a request's place for as long as a test wants, and
// the helpers that the limit tests have in common: opening streams, deleting sessions and checking
// a refusal.
class SessionLimitTest : public SessionUpkeepTest {
 protected:
  void SetUp() override {
    SessionUpkeepTest::SetUp();
    // The lambda is not a coroutine itself; it passes its captured pointer into Hold, whose frame
    // then owns a copy.
    server_->AddTool(Tool("hold"), [release = release_](Context ctx, CallToolRequest req) {
      return Hold(release, std::move(ctx), std::move(req));
    });
  }
  // Held requests must not outlive a test that failed before releasing them.
  void TearDown() override {
    release_->Set();
    SessionUpkeepTest::TearDown();
  }

  // The whole body of a streamed answer (what arrived when a read timed out).
  std::string ReadAll(net::HttpBodyReader& stream) {
    std::string all;
    for (;;) {
      auto [ctx, cancel] = Context::Background().WithTimeout(10s);
      auto piece = Await(stream.Next(ctx));
      if (!piece.ok() || !piece->has_value()) return all;
      all += **piece;
    }
  }
  // A refusal because a limit is full: 503, a Retry-After hint, no session
  // id, and a JSON-RPC error carrying the refused request's id.
  void ExpectOverCapacity(int status, const net::HttpHeaders& headers, const std::string& body,
                          std::string_view message, const Json& id) {
    EXPECT_EQ(status, 503) << body;
    // The value is spelled out here, as is -32000 below, and not taken from kRetryAfterSeconds and
    // kServerBusyCode, so a change of either constant makes the limit tests fail.
    EXPECT_EQ(headers.GetOr("Retry-After"), "10");
    EXPECT_FALSE(headers.Has("Mcp-Session-Id"));
    Json j = Json::parse(body, nullptr, false);
    // An ASSERT here leaves this helper and not the test that called it.
    ASSERT_TRUE(j.is_object() && j.contains("error")) << body;
    EXPECT_EQ(j["error"].value("code", 0), -32000);
    EXPECT_EQ(j["error"].value("message", ""), message);
    // Compared as JSON, so the number 9 and the string "9" differ. A refused GET has no request id
    // and is expected to give null.
    EXPECT_EQ(j["id"], id);
  }
  net::HttpClientRequest GetStream(const std::string& url, const std::string& sid) {
    net::HttpClientRequest r{.url = url};
    r.headers.Set("Accept", "text/event-stream");
    r.headers.Set("Mcp-Session-Id", sid);
    return r;
  }
  net::HttpClientRequest Delete(const std::string& url, const std::string& sid) {
    net::HttpClientRequest r{.method = "DELETE", .url = url};
    r.headers.Set("Mcp-Session-Id", sid);
    return r;
  }
  // Opens an HTTP+SSE session; its id goes to `sid` ("" when refused).
  std::unique_ptr<net::HttpBodyReader> OpenSse(net::HttpClient& http, const std::string& base, std::string& sid) {
    sid.clear();
    auto stream = Await(http.Stream(Context(), {.url = base + "/sse"}));
    EXPECT_TRUE(stream.ok() && (*stream)->status() == 200);
    if (!stream.ok()) return nullptr;
    std::string seen;
    const std::string prefix = "data: /message?sessionId=";
    if (ReadUntil(**stream, "\n\n", seen) && seen.find(prefix) != std::string::npos) {
      // Takes the 36 characters of the id after the prefix and leaves the line ends behind.
      sid = seen.substr(seen.find(prefix) + prefix.size(), 36);
    }
    // The caller has to keep the reader: the session lasts as long as its stream is open.
    return std::move(*stream);
  }

  const std::shared_ptr<net::AsyncEvent> release_ = std::make_shared<net::AsyncEvent>();
};

// The id is a Json value because the tests use numbers and a string for it.
Json InitializeBody(const Json& id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}};
}

// Eight threads send initialize at the same time to a server that allows three sessions. Exactly
// three must succeed, which a check of the count separate from the insertion could not guarantee.
// The rest of the test follows the full server: open sessions keep working, a DELETE makes room
// for one more, and the next attempt is refused again.
TEST_F(SessionLimitTest, StreamableRefusesInitializeBeyondTheSessionLimitUntilASessionEnds) {
  StreamableHttpServerTransport transport(ioc_, server_,
                                          {.http = {.listen_addr = "127.0.0.1:0"},
                                           .keepalive_interval = 0ms,
                                           .session_idle_timeout = 0ms,
                                           .max_sessions = 3});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);

  // A burst of initializes at once: exactly the limit gets in.
  std::vector<std::future<Result<net::HttpClientResponse>>> burst;
  for (int i = 0; i < 8; ++i) {
    burst.push_back(std::async(std::launch::async, [&, i] {
      // i is also the request id, so a refusal can be matched with the request it answers.
      return Await(http.Do(Context(), Post(url, InitializeBody(i).dump())));
    }));
  }
  std::vector<std::string> sids;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("initialize " + std::to_string(i));
    auto r = burst[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    if (r->status == 200) {
      sids.push_back(std::string(r->headers.GetOr("Mcp-Session-Id")));
    } else {
      ExpectOverCapacity(r->status, r->headers, r->body, "Service Unavailable: too many sessions", i);
    }
  }
  ASSERT_EQ(sids.size(), 3u);
  EXPECT_EQ(transport.session_count(), 3u);

  // The refusal carries the request's id, a string one too.
  auto refused = Await(http.Do(Context(), Post(url, InitializeBody("init-x").dump())));
  ASSERT_TRUE(refused.ok()) << refused.error();
  ExpectOverCapacity(refused->status, refused->headers, refused->body, "Service Unavailable: too many sessions",
                     "init-x");

  // Sessions already open go on.
  auto echo = Await(http.Do(
      Context(),
      Post(url, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"on"}}})",
           sids[0])));
  ASSERT_TRUE(echo.ok()) << echo.error();
  EXPECT_EQ(echo->status, 200);
  EXPECT_THAT(echo->body, HasSubstr(R"("text":"on")"));

  // A DELETE frees its place, for one more session only.
  auto deleted = Await(http.Do(Context(), Delete(url, sids[1])));
  ASSERT_TRUE(deleted.ok() && deleted->status == 200);
  EXPECT_FALSE(Initialize(http, url).empty());
  // The session opened just before has taken the place that the DELETE freed, so the server is
  // full again.
  auto full_again = Await(http.Do(Context(), Post(url, InitializeBody(9).dump())));
  ASSERT_TRUE(full_again.ok()) << full_again.error();
  EXPECT_EQ(full_again->status, 503);
  EXPECT_EQ(transport.session_count(), 3u);
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// With a limit of one the place is easy to follow: taken while the session lives, refused to a
// second client, and free again after expiry. The 2-second idle timeout leaves time to open the
// GET stream before the session could expire.
TEST_F(SessionLimitTest, StreamableSessionThatExpiresFreesItsPlace) {
  StreamableHttpServerTransport transport(ioc_, server_,
                                          {.http = {.listen_addr = "127.0.0.1:0"},
                                           .keepalive_interval = 0ms,
                                           .session_idle_timeout = 2s,
                                           .max_sessions = 1});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);

  // The open GET stream keeps the only session from expiring meanwhile.
  const std::string sid = Initialize(http, url);
  ASSERT_FALSE(sid.empty());
  auto stream = Await(http.Stream(Context(), GetStream(url, sid)));
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_EQ((*stream)->status(), 200);
  auto refused = Await(http.Do(Context(), Post(url, InitializeBody(1).dump())));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, 503);

  // Once its stream is closed the session goes idle, expires, and its place is free.
  (*stream)->Close();
  ASSERT_TRUE(Eventually([&] { return transport.session_count() == 0; }));
  // Succeeds without a DELETE having been sent, so expiry alone returned the place.
  EXPECT_FALSE(Initialize(http, url).empty());
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// Three sessions compete for two stream places. Both ways of asking for a stream are refused while
// the places are taken, a GET and a POST that accepts event streams alone, but a POST that also
// takes JSON is still served. Then one place is freed by closing a stream and another by deleting
// a session.
TEST_F(SessionLimitTest, StreamableRefusesStreamsBeyondTheStreamLimitUntilOneEnds) {
  // Counts calls of the context hook; atomic because the hook runs on the io_context threads while
  // the test thread reads it.
  std::atomic<int> hooked{0};
  StreamableHttpServerTransport transport(ioc_, server_,
                                          {.http = {.listen_addr = "127.0.0.1:0"},
                                           .context_func =
                                               [&](const Context& ctx, const net::HttpRequest&) {
                                                 ++hooked;
                                                 return ctx;
                                               },
                                           .keepalive_interval = 0ms,
                                           .session_idle_timeout = 0ms,
                                           .max_streams = 2});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) sids.push_back(Initialize(http, url));
  for (const auto& sid : sids) ASSERT_FALSE(sid.empty());

  auto first = Await(http.Stream(Context(), GetStream(url, sids[0])));
  auto second = Await(http.Stream(Context(), GetStream(url, sids[1])));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ((*first)->status(), 200);
  ASSERT_EQ((*second)->status(), 200);
  EXPECT_EQ(transport.stream_count(), 2u);

  auto third = Await(http.Stream(Context(), GetStream(url, sids[2])));
  // A refusal is a complete HTTP answer, so Stream succeeds and the status tells the outcome.
  ASSERT_TRUE(third.ok()) << third.error();
  ExpectOverCapacity((*third)->status(), (*third)->headers(), ReadAll(**third),
                     "Service Unavailable: too many open event streams", nullptr);

  // A client that takes only streams is refused before its request runs.
  auto stream_only = Post(url, R"({"jsonrpc":"2.0","id":9,"method":"ping"})", sids[2]);
  stream_only.headers.Set("Accept", "text/event-stream");
  // The initializes have already called the hook, so the test compares with the count from just
  // before the POST.
  const int hooked_before = hooked.load();
  auto refused = Await(http.Do(Context(), stream_only));
  ASSERT_TRUE(refused.ok()) << refused.error();
  ExpectOverCapacity(refused->status, refused->headers, refused->body,
                     "Service Unavailable: too many open event streams", 9);
  EXPECT_EQ(hooked.load(), hooked_before) << "a refused request never reaches the context hook";
  // One that takes JSON as well is answered with JSON; what the handling
  // sent first waits for the session's GET stream.
  auto chatty = Await(http.Do(
      Context(), Post(url, R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"chatty"}})", sids[2])));
  ASSERT_TRUE(chatty.ok()) << chatty.error();
  EXPECT_EQ(chatty->status, 200);
  // With a free place this answer would be an event stream, because chatty sends a notification
  // first.
  EXPECT_EQ(chatty->headers.GetOr("Content-Type"), "application/json");
  EXPECT_THAT(chatty->body, HasSubstr(R"("text":"done")"));
  EXPECT_EQ(transport.stream_count(), 2u);

  // A stream the client closes frees its place.
  (*first)->Close();
  ASSERT_TRUE(Eventually([&] { return transport.stream_count() == 1; }));
  third = Await(http.Stream(Context(), GetStream(url, sids[2])));
  ASSERT_TRUE(third.ok()) << third.error();
  ASSERT_EQ((*third)->status(), 200);
  std::string seen;
  // The notification that chatty sent under sids[2] was kept for this stream.
  EXPECT_TRUE(ReadUntil(**third, "working", seen)) << seen;

  // So does a DELETE, which ends the session's stream with it.
  auto deleted = Await(http.Do(Context(), Delete(url, sids[1])));
  ASSERT_TRUE(deleted.ok() && deleted->status == 200);
  // The body ends without data: the DELETE closed the stream and nothing had been waiting for it.
  EXPECT_EQ(ReadAll(**second), "");
  // The third stream is still open, so the count falls to 1 and not to 0.
  ASSERT_TRUE(Eventually([&] { return transport.stream_count() == 1; }));
  // The first stream of sids[0] was closed earlier, so the session may open another without a
  // conflict.
  auto again = Await(http.Stream(Context(), GetStream(url, sids[0])));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->status(), 200);
  EXPECT_EQ(transport.stream_count(), 2u);

  (*third)->Close();
  (*again)->Close();
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
  EXPECT_EQ(transport.stream_count(), 0u);
}

// Allows a single stream and lets the answer to a POST take it. The hold tool first sends a
// notification, which opens the answer as a stream, and then waits. A GET from another session is
// refused in the meantime and admitted after the answer has ended.
TEST_F(SessionLimitTest, StreamablePostAnswerHeldOpenAsAStreamTakesAPlace) {
  StreamableHttpServerTransport transport(ioc_, server_,
                                          {.http = {.listen_addr = "127.0.0.1:0"},
                                           .keepalive_interval = 0ms,
                                           .session_idle_timeout = 0ms,
                                           .max_streams = 1});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);
  const std::string holder = Initialize(http, url);
  const std::string other = Initialize(http, url);
  ASSERT_FALSE(holder.empty());
  ASSERT_FALSE(other.empty());

  auto held = Await(http.Stream(
      Context(), Post(url, R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"hold","arguments":{"notify":true}}})",
                      holder)));
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_EQ((*held)->status(), 200);
  EXPECT_EQ((*held)->headers().GetOr("Content-Type"), "text/event-stream");
  std::string seen;
  ASSERT_TRUE(ReadUntil(**held, "holding", seen)) << seen;
  // Read after "holding" has arrived, when the stream is certainly open.
  EXPECT_EQ(transport.stream_count(), 1u);

  auto refused = Await(http.Stream(Context(), GetStream(url, other)));
  ASSERT_TRUE(refused.ok()) << refused.error();
  ExpectOverCapacity((*refused)->status(), (*refused)->headers(), ReadAll(**refused),
                     "Service Unavailable: too many open event streams", nullptr);

  // The answer's end frees the place.
  release_->Set();
  // seen still holds the earlier text, which does not contain "released", so this waits for the
  // answer itself.
  EXPECT_TRUE(ReadUntil(**held, "released", seen)) << seen;
  ASSERT_TRUE(Eventually([&] { return transport.stream_count() == 0; }));
  auto admitted = Await(http.Stream(Context(), GetStream(url, other)));
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_EQ((*admitted)->status(), 200);
  (*admitted)->Close();
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// An HTTP+SSE stream is a session as well, so it takes a place under both limits. Each case sets
// one limit to 3 and the other to 100, so the message shows which of them refused the fourth
// stream.
TEST_F(SessionLimitTest, SseRefusesNewStreamsBeyondEitherLimitUntilOneCloses) {
  struct Case {
    std::string name;
    size_t max_sessions;
    size_t max_streams;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"session limit", 3, 100, "Service Unavailable: too many sessions"},
      {"stream limit", 100, 3, "Service Unavailable: too many open event streams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so the places start out free and the counts begin at zero.
    SseServerTransport transport(ioc_, server_,
                                 {.http = {.listen_addr = "127.0.0.1:0"},
                                  .keepalive_interval = 0ms,
                                  .max_sessions = c.max_sessions,
                                  .max_streams = c.max_streams});
    ASSERT_TRUE(transport.Start().ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());
    net::HttpClient http(ioc_);
    std::vector<std::unique_ptr<net::HttpBodyReader>> streams;
    std::vector<std::string> sids(3);
    for (int i = 0; i < 3; ++i) {
      streams.push_back(OpenSse(http, base, sids[i]));
      ASSERT_EQ(sids[i].size(), 36u);
    }

    auto refused = Await(http.Stream(Context(), {.url = base + "/sse"}));
    ASSERT_TRUE(refused.ok()) << refused.error();
    ExpectOverCapacity((*refused)->status(), (*refused)->headers(), ReadAll(**refused), c.message, nullptr);
    EXPECT_EQ(transport.session_count(), 3u);
    EXPECT_EQ(transport.stream_count(), 3u);

    // Sessions already open go on.
    auto ping = Await(http.Do(Context(), {.method = "POST",
                                          .url = base + "/message?sessionId=" + sids[0],
                                          .body = R"({"jsonrpc":"2.0","id":11,"method":"ping"})"}));
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_EQ(ping->status, 202);
    std::string seen;
    // The 202 came on the POST; the answer to id 11 on the stream shows that the session still
    // processes requests.
    EXPECT_TRUE(ReadUntil(*streams[0], R"("id":11)", seen)) << seen;

    // A closed stream ends its session and frees the place.
    streams[1]->Close();
    ASSERT_TRUE(Eventually([&] { return transport.session_count() == 2; }));
    std::string sid;
    // The reader is kept in the vector, since dropping it would end the new session before it is
    // counted.
    streams.push_back(OpenSse(http, base, sid));
    EXPECT_EQ(sid.size(), 36u);
    EXPECT_EQ(transport.session_count(), 3u);

    for (auto& stream : streams) stream->Close();
    EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
  }
}

// The limit of two counts the requests of one session that are not answered yet. Two held calls
// fill it, and further requests get 429 while a notification passes. It is 429 and not the 503 of
// the server-wide limits, since the caller's own requests use up the places. Setting the release
// event then answers both calls and frees their places.
TEST_F(SessionLimitTest, SseRefusesRequestsBeyondTheInFlightLimitOfTheirSession) {
  std::atomic<int> hooked{0};
  SseServerTransport transport(ioc_, server_,
                               {.http = {.listen_addr = "127.0.0.1:0"},
                                .context_func =
                                    [&](const Context& ctx, const net::HttpRequest&) {
                                      ++hooked;
                                      return ctx;
                                    },
                                .keepalive_interval = 0ms,
                                .max_requests_in_flight = 2});
  ASSERT_TRUE(transport.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());
  net::HttpClient http(ioc_);
  std::string sid, other_sid;
  auto stream = OpenSse(http, base, sid);
  auto other = OpenSse(http, base, other_sid);
  ASSERT_EQ(sid.size(), 36u);
  ASSERT_EQ(other_sid.size(), 36u);
  auto post = [&](const std::string& to, const std::string& body) {
    return Await(http.Do(Context(), {.method = "POST", .url = base + "/message?sessionId=" + to, .body = body}));
  };
  // No arguments are given, so Hold skips the notification and goes straight to waiting.
  const std::string hold1 = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})";
  const std::string hold2 = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})";
  for (const std::string& body : {hold1, hold2}) {
    auto r = post(sid, body);
    // A 202 means that the request was taken in, so after the loop both places are held.
    ASSERT_TRUE(r.ok() && r->status == 202);
  }

  struct Case {
    std::string name;
    std::string body;
    int status;
    Json id;  // of the JSON-RPC error, when refused
  };
  const std::vector<Case> cases = {
      {"a third request", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hold"}})", 429, 3},
      {"a ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", 429, "p"},
      {"a notification is no request", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(sid, c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status) << r->body;
    // The remaining checks are about the refusal; the accepted notification has no error to look
    // at.
    if (c.status != 429) continue;
    Json j = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << r->body;
    EXPECT_EQ(j["error"].value("code", 0), -32000);
    EXPECT_EQ(j["error"].value("message", ""), "Too Many Requests: too many requests in flight");
    EXPECT_EQ(j["id"], c.id);
  }
  EXPECT_EQ(hooked.load(), 3) << "the two held requests and the notification; refused requests never reach the hook";

  // Another session has places of its own.
  auto r = post(other_sid, R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  ASSERT_TRUE(r.ok() && r->status == 202);
  std::string other_seen;
  EXPECT_TRUE(ReadUntil(*other, R"("id":4)", other_seen)) << other_seen;

  // Answered requests give their places back.
  release_->Set();
  std::string seen;
  // The comma after the number keeps 1 from matching 10 or 11. seen collects across calls, so the
  // two answers may arrive in either order.
  EXPECT_TRUE(ReadUntil(*stream, R"("id":1,)", seen)) << seen;
  EXPECT_TRUE(ReadUntil(*stream, R"("id":2,)", seen)) << seen;
  // Request 3 was refused and must not be run or answered now that places are free.
  EXPECT_THAT(seen, ::testing::Not(HasSubstr(R"("id":3)")));
  for (int id = 5; id <= 6; ++id) {
    // Sent after both held calls were answered on the stream; with their places still taken these
    // pings would get 429.
    r = post(sid, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 202) << r->body;
  }
  EXPECT_TRUE(ReadUntil(*stream, R"("id":6)", seen)) << seen;

  stream->Close();
  other->Close();
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

// ---- hostile JSON: nesting beyond the limit, lone surrogate escapes ----

std::string NestedArrays(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// The arguments are pasted in as text, so a case can contain a lone surrogate escape or extreme
// nesting exactly as written.
std::string EchoCall(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":)" +
         arguments + "}}";
}

class HostileJsonTest : public HttpTransportTest, public ::testing::WithParamInterface<Kind> {};

// Sends JSON at and beyond the parser's limits to both transports, on a single session. What is
// too deep is refused to the POST as a parse error, and the ping after it shows that the session
// goes on. The deepest value still allowed and a lone surrogate are accepted and answered.
TEST_P(HostileJsonTest, NestingBeyondTheLimitIsAParseErrorAndTheSessionGoesOn) {
  const Kind kind = GetParam();
  AnyServer server(kind, ioc_, MakeServer(), {.listen_addr = "127.0.0.1:0"});
  ASSERT_TRUE(server.Start().ok());
  RawClient owner(server.port());
  const std::string sid = server.OpenRawSession(owner);
  ASSERT_FALSE(sid.empty());
  // HTTP+SSE acknowledges with 202 and answers on the stream; streamable HTTP answers in the POST
  // with 200.
  const int accepted = kind == Kind::kSse ? 202 : 200;
  struct Case {
    std::string name;
    std::string body;
    int status;
    int code;            // of a JSON-RPC error in the POST's answer
    std::string answer;  // otherwise part of the answer (over HTTP+SSE it comes on the event stream)
  };
  // The message, params and arguments take three levels.
  const std::vector<Case> cases = {
      {"50,000 levels, about 100 KB", EchoCall(1, R"({"text":)" + NestedArrays(50'000) + "}"), 400, kParseError, ""},
      {"a ping after it", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", accepted, 0, R"("id":2,"result":{})"},
      {"one level past the limit", EchoCall(3, R"({"deep":)" + NestedArrays(kMaxJsonDepth - 2) + "}"), 400,
       kParseError, ""},
      {"the deepest accepted value", EchoCall(4, R"({"deep":)" + NestedArrays(kMaxJsonDepth - 3) + "}"), accepted, 0,
       R"("id":4,"result":{"content")"},
      {"a lone surrogate", EchoCall(5, R"({"text":"a\ud800b"})"), accepted, 0, "\"text\":\"a\xef\xbf\xbd" "b\""},
  };
  // The depths meet the limit exactly. Three levels surround the nested arrays, so kMaxJsonDepth -
  // 3 of them reach it and kMaxJsonDepth - 2 pass it by one; with a limit of 512 that is 509 and
  // 510 arrays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient poster(server.port());
    poster.Send(server.PostTo(sid, c.body));
    auto res = poster.ReadResponse();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.code != 0) {
      EXPECT_EQ(RpcErrorCode(res.body()), c.code) << res.body();
      // The text did not parse, so the id written in it does not count and null is expected.
      EXPECT_THAT(res.body(), HasSubstr(R"("id":null)"));
      continue;
    }
    // ReadUntil on the owner returns what arrived since its last call, and an answer is read
    // before the next case posts, so the answers do not mix.
    const std::string answer = kind == Kind::kSse ? owner.ReadUntil(c.answer) : res.body();
    EXPECT_THAT(answer, HasSubstr(c.answer));
  }
  EXPECT_EQ(server.sessions(), 1u) << "the session is kept";
  server.EndRawSession(owner, sid);
  EXPECT_TRUE(server.Shutdown().ok());
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileJsonTest, ::testing::Values(Kind::kSse, Kind::kStreamable), KindName);

// Answers from a server pass the same parser: too deep is a clear error of
// the call (or skipped, inside an event stream), and a lone surrogate
// decodes as U+FFFD.
TEST_F(HttpTransportTest, StreamableClientRefusesDeepAnswersAndDecodesLoneSurrogates) {
  // 50,000 opening and as many closing brackets, about 100 KB, far past the 512 levels that the
  // expected error names.
  const std::string deep = NestedArrays(50'000);
  // Builds the response as text, so the nesting and the surrogate escapes reach the client's
  // parser as written.
  auto answer = [](const Json& id, std::string_view result) {
    return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + std::string(result) + "}";
  };
  net::HttpServer downstream(
      ioc_, {.listen_addr = "127.0.0.1:0"},
      [&](const Context&, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
        const Json body = Json::parse(req.body, nullptr, false);
        const Json id = body.is_object() ? body.value("id", Json()) : Json();
        // Anything but a POST with an id is acknowledged and ignored, so the cases deal with the
        // ping alone.
        if (req.method != "POST" || id.is_null()) co_return net::HttpResponse::Text(202, "");
        // The path names the case: "/json-deep" gives "json-deep", and a name without a branch of
        // its own gets the event stream.
        const std::string how = req.path.substr(1);
        if (how == "json-deep") co_return net::HttpResponse::Text(200, deep, "application/json");
        if (how == "json-surrogate") {
          co_return net::HttpResponse::Text(200, answer(id, R"({"text":"a\ud800b"})"), "application/json");
        }
        // An event stream: a deep event first, which is skipped, then the answer.
        auto stream = net::ResponseStream::Create(size_t{1} << 20);
        // The deep event carries the id of the request, so the client must skip it for its nesting
        // and go on to the next event with the same id.
        stream->Write(net::FormatSseEvent("message", answer(id, deep)));
        stream->Write(net::FormatSseEvent("message", answer(id, R"({"text":"\udc00z"})")));
        stream->Close();
        net::HttpResponse r;
        r.headers.Set("Content-Type", "text/event-stream");
        r.stream = std::move(stream);
        co_return r;
      });
  ASSERT_TRUE(downstream.Start().ok());
  struct Case {
    std::string how;
    std::string text;   // of the answer
    std::string error;  // or part of the call's error
  };
  // EF BF BD is U+FFFD in UTF-8. In the second case the literal is split because b is a hex digit
  // and would be read as part of the escape; z in the third case is not one, so no split is
  // needed.
  const Case cases[] = {
      {"json-deep", "", "response is not JSON: JSON nesting exceeds 512 levels"},
      {"json-surrogate", "a\xef\xbf\xbd" "b", ""},
      {"stream", "\xef\xbf\xbdz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string url = "http://127.0.0.1:" + std::to_string(downstream.port()) + "/" + c.how;
    Client client(ioc_.get_executor(), std::make_unique<StreamableHttpClientTransport>(ioc_, HttpClientTransportOptions{url}));
    ASSERT_TRUE(Await(client.Start(Context())).ok());
    auto got = Await(client.SendRequest(Context(), "ping", Json::object()));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ((*got)["text"], c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    }
    EXPECT_TRUE(Await(client.Close()).ok());
  }
  EXPECT_TRUE(downstream.Shutdown(Context::Clock::now() + 5s).ok());
}

}  // namespace
}  // namespace tarnwell::mcp
