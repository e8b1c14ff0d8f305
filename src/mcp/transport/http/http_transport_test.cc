#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/transport/http/http_client_transports.h"
#include "mcp/transport/http/sse_server.h"
#include "mcp/transport/http/streamable_http_server.h"
#include "net/http_client.h"
#include "net/sse.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr ContextKey kCallerKey{"test_caller"};

// The hook under test: copies the caller's header into the message context.
Context CaptureCaller(const Context& ctx, const net::HttpRequest& req) {
  return ctx.WithValue(kCallerKey, std::string(req.headers.GetOr("X-Caller", "none")));
}

std::shared_ptr<Server> MakeServer() {
  ServerOptions options;
  options.capabilities = ServerCapabilities(Json{{"tools", {{"listChanged", true}}}});
  auto server = std::make_shared<Server>(Implementation("http-test", "1.0"), options);
  server->AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  });
  server->AddTool(Tool("whoami"), [](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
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

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T Await(asio::awaitable<T> op) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(
        asio::make_strand(ioc_),
        [op = std::move(op), &p]() mutable -> asio::awaitable<void> { p.set_value(co_await std::move(op)); },
        asio::detached);
    return f.get();
  }
  std::string Text(const Result<CallToolResult>& r) {
    if (!r.ok()) return "error: " + r.error().Text();
    auto items = r->ContentItems();
    return items.empty() ? "" : items[0].Text();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

// A raw client's view of an answer: HTTP status, and the JSON-RPC error code
// and message when the body is one.
struct Answer {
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
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    a.code = j["error"].value("code", 0);
    a.message = j["error"].value("message", "");
  }
  return a;
}

TEST_F(HttpTransportTest, SseRoundTripWithHooksHeadersAndBroadcasts) {
  auto server = MakeServer();
  SseServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}, .context_func = CaptureCaller});
  ASSERT_TRUE(transport.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());

  HttpClientTransportOptions copts{.url = base + "/sse"};
  copts.headers.Set("X-Caller", "static");
  std::atomic<int> header_calls{0};
  copts.header_func = [&](const Context&) {
    ++header_calls;
    return std::map<std::string, std::string>{{"x-caller", "from-func"}};
  };
  std::promise<std::string> list_changed;
  std::atomic<bool> got_list_changed{false};
  ClientOptions client_options;
  client_options.on_notification = [&](const Message& m) {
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
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return Text(Await(client.CallTool(Context(), CallToolRequest("echo", {{"text", std::to_string(i)}}))));
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get(), std::to_string(i));

  server->AddTool(Tool("late"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText("late");
  });
  EXPECT_EQ(list_changed.get_future().get(), method::kToolsListChanged);

  ASSERT_TRUE(Await(client.Close()).ok());
  EXPECT_TRUE(transport.http_server().WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  EXPECT_EQ(transport.session_count(), 0u) << "a closed stream ends its session";
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

TEST_F(HttpTransportTest, SseServerRefusesBadPostsAndDropsVanishedClients) {
  auto server = MakeServer();
  SseServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(transport.port());
  net::HttpClient http(ioc_);

  // Open a few streams by hand and learn one session id.
  std::vector<std::unique_ptr<net::HttpBodyReader>> streams;
  std::string session_id;
  for (int i = 0; i < 5; ++i) {
    auto s = Await(http.Stream(Context(), {.url = base + "/sse"}));
    ASSERT_TRUE(s.ok()) << s.error();
    auto piece = Await((*s)->Next(Context()));
    ASSERT_TRUE(piece.ok() && piece->has_value());
    net::SseParser parser;
    std::vector<net::SseEvent> events;
    ASSERT_TRUE(parser.Feed(**piece, events).ok());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "endpoint");
    ASSERT_THAT(events[0].data, ::testing::StartsWith("/message?sessionId="));
    session_id = events[0].data.substr(std::string("/message?sessionId=").size());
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
  net::HttpClientRequest evil{.method = "POST", .url = base + "/message?sessionId=" + session_id, .body = "{}"};
  evil.headers.Set("Origin", "http://evil.example");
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
  EXPECT_THAT(**piece, HasSubstr(R"("id":1)"));

  // Clients that vanish mid-stream leave no session and no connection behind.
  streams.clear();
  EXPECT_TRUE(transport.http_server().WaitConnectionsAtMost(1, Context::Clock::now() + 5s));
  EXPECT_EQ(transport.session_count(), 0u);
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

TEST_F(HttpTransportTest, StreamableRoundTripJsonAndEventStreamAnswers) {
  auto server = MakeServer();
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
    if (m.method() == "notifications/message") progress_note.set_value(m.params().value("data", ""));
  };
  auto owned = std::make_unique<StreamableHttpClientTransport>(ioc_, copts);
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
  Answer second = ToAnswer(Await(http.Do(Context(), get)));
  EXPECT_EQ(second.status, 409) << "one event stream per session";

  // Close ends the session with DELETE; the GET stream ends with it.
  ASSERT_TRUE(Await(client.Close()).ok());
  EXPECT_EQ(transport.session_count(), 0u);
  auto end = Await((*stream)->Next(Context()));
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_FALSE(end->has_value());
  net::HttpClientRequest ping{.method = "POST", .url = url, .body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})"};
  ping.headers.Set("Content-Type", "application/json");
  ping.headers.Set("Mcp-Session-Id", sid);
  Answer after = ToAnswer(Await(http.Do(Context(), ping)));
  EXPECT_EQ(after.status, 404) << "an ended session is not found";
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

TEST_F(HttpTransportTest, StreamableServerRefusesBadRequests) {
  auto server = MakeServer();
  StreamableHttpServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/mcp";
  net::HttpClient http(ioc_);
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
    r.headers.Set("Content-Type", "text/plain");
    cases.push_back({"wrong content type", r, 400, 0, "Invalid content type: must be 'application/json'"});
  }
  cases.push_back({"not JSON", json_post("{"), 400, -32700, "Parse error"});
  cases.push_back({"no session", json_post(ping), 400, -32600, "Mcp-Session-Id header is required"});
  {
    auto r = json_post(ping);
    r.headers.Set("Mcp-Session-Id", "00000000-0000-4000-8000-000000000000");
    cases.push_back({"unknown session", r, 404, -32001, "Session not found"});
    r.method = "DELETE";
    cases.push_back({"delete unknown session", r, 404, -32001, "Session not found"});
  }
  {
    net::HttpClientRequest r{.method = "GET", .url = url};
    r.headers.Set("Mcp-Session-Id", "x");
    cases.push_back({"GET without text/event-stream", r, 406, -32600, "Not Acceptable"});
  }
  cases.push_back({"other method", {.method = "PUT", .url = url}, 405, -32600, "Method not allowed"});
  {
    auto r = json_post(ping);
    r.headers.Set("Origin", "http://attacker.example");
    cases.push_back({"foreign origin", r, 403, 0, "Forbidden"});
    r.headers.Set("Origin", "http://localhost:6274");
    r.headers.Set("MCP-Protocol-Version", "1999-01-01");
    cases.push_back({"unsupported protocol version", r, 400, -32600, "Unsupported protocol version"});
  }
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

TEST_F(HttpTransportTest, ShutdownEndsSessionsAndTheirClients) {
  auto server = MakeServer();
  SseServerTransport transport(ioc_, server, {.http = {.listen_addr = "127.0.0.1:0"}});
  ASSERT_TRUE(transport.Start().ok());
  SseClientTransport client(ioc_, {.url = "http://127.0.0.1:" + std::to_string(transport.port()) + "/sse"});
  std::promise<Error> closed;
  ClientTransport::Callbacks callbacks;
  callbacks.on_message = [](Json) {};
  callbacks.on_close = [&](const Error& reason) { closed.set_value(reason); };
  ASSERT_TRUE(Await(client.Start(Context(), callbacks)).ok());
  EXPECT_EQ(transport.session_count(), 1u);

  ASSERT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
  EXPECT_EQ(transport.session_count(), 0u);
  Error reason = closed.get_future().get();
  EXPECT_TRUE(reason.Is(kConnectionClosed)) << reason;
  auto sent = Await(client.Send(Context(), Message::MakeNotification(method::kInitialized)));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().Is(kConnectionClosed)) << sent.error();
}

}  // namespace
}  // namespace tarnwell::mcp
