// Where a POSTed request runs in the streamable HTTP server: on the
// connection's own coroutine when the answer can only be JSON, as a task of
// its own on the connection's strand when it may become an event stream.
// Either way the request must be able to talk to the client while it runs,
// and every way of ending it (the client's notifications/cancelled, DELETE,
// shutdown) must reach it. Each case runs for the three kinds of client:
// JSON only, JSON or streams, streams only.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "base/json.h"
#include "mcp/server.h"
#include "mcp/transport/http/streamable_http_server.h"
#include "net/http_client.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct AcceptCase {
  const char* name;
  const char* accept;
};

constexpr AcceptCase kAccepts[] = {
    {"json only", "application/json"},
    {"json or stream", "application/json, text/event-stream"},
    {"stream only", "text/event-stream"},
};

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    ServerOptions options;
    options.capabilities = ServerCapabilities(Json{{"tools", Json::object()}});
    server_ = std::make_shared<Server>(Implementation("handoff-test", "1.0"), options);
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T Await(asio::awaitable<T> op) {
    return Spawn(std::move(op)).get();
  }
  template <class T>
  std::future<T> Spawn(asio::awaitable<T> op) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(
        asio::make_strand(ioc_),
        [op = std::move(op), p]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(op)); },
        asio::detached);
    return f;
  }

  void StartTransport() {
    transport_ = std::make_unique<StreamableHttpServerTransport>(
        ioc_, server_, StreamableHttpServerOptions{.http = {.listen_addr = "127.0.0.1:0"}});
    ASSERT_TRUE(transport_->Start().ok());
    url_ = "http://127.0.0.1:" + std::to_string(transport_->port()) + "/mcp";
  }

  net::HttpClientRequest Post(const Json& body, const std::string& accept) {
    net::HttpClientRequest r{.method = "POST", .url = url_, .body = body.dump()};
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", accept);
    if (!session_.empty()) r.headers.Set("Mcp-Session-Id", session_);
    return r;
  }

  void Initialize() {
    auto init = Await(http_.Do(ctx_, Post({{"jsonrpc", "2.0"},
                                                {"id", 1},
                                                {"method", "initialize"},
                                                {"params",
                                                 {{"protocolVersion", "2025-06-18"},
                                                  {"capabilities", {{"elicitation", Json::object()}}},
                                                  {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}},
                                               "application/json")));
    ASSERT_TRUE(init.ok() && init->status == 200) << (init.ok() ? init->body : init.error().Text());
    session_ = std::string(init->headers.GetOr("Mcp-Session-Id"));
    auto note =
        Await(http_.Do(ctx_, Post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, "application/json")));
    ASSERT_TRUE(note.ok() && note->status == 202);
  }

  static Json CallTool(int id, const std::string& name) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", Json::object()}}}};
  }

  // Reads the event stream until an event carrying a JSON-RPC message
  // arrives and returns that message; null at the stream's end.
  Json NextMessage(net::HttpBodyReader& stream, std::string& buffered) {
    for (;;) {
      for (size_t end; (end = buffered.find("\n\n")) != std::string::npos;) {
        std::string event = buffered.substr(0, end);
        buffered.erase(0, end + 2);
        size_t data = event.find("data: ");
        if (data != std::string::npos) return Json::parse(event.substr(data + 6), nullptr, false);
      }
      auto [ctx, cancel] = Context::Background().WithTimeout(10s);
      auto piece = Await(stream.Next(ctx));
      if (!piece.ok() || !piece->has_value()) return nullptr;
      buffered += **piece;
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<StreamableHttpServerTransport> transport_;
  net::HttpClient http_{ioc_};
  // The client's calls keep a reference to their context while they run, and
  // Spawn returns before they end.
  const Context ctx_;
  std::string url_;
  std::string session_;
};

// A tool that asks the client something and answers with what it said: the
// question must reach the client while the call is still running (on the
// call's own answer when it may be a stream, else on the GET stream), and
// the client's reply, POSTed on another connection, must reach the call.
TEST_F(HandOffTest, RequestAsksTheClientWhileItRuns) {
  server_->AddTool(Tool("ask"), [server = server_.get()](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    const std::string method = "elicitation/create";
    Json params = {{"message", "colour?"}, {"requestedSchema", {{"type", "object"}}}};
    auto answer = co_await server->SendRequest(ctx, method, std::move(params));
    if (!answer.ok()) co_return answer.error();
    co_return CallToolResult::MakeText(answer->value("content", Json::object()).value("colour", ""));
  });
  StartTransport();
  Initialize();

  for (const auto& c : kAccepts) {
    SCOPED_TRACE(c.name);
    const bool answer_streams = std::string_view(c.accept).find("event-stream") != std::string_view::npos;
    std::unique_ptr<net::HttpBodyReader> get_stream;
    std::string get_buffered;
    if (!answer_streams) {
      net::HttpClientRequest get{.method = "GET", .url = url_};
      get.headers.Set("Accept", "text/event-stream");
      get.headers.Set("Mcp-Session-Id", session_);
      auto opened = Await(http_.Stream(ctx_, get));
      ASSERT_TRUE(opened.ok() && (*opened)->status() == 200);
      get_stream = std::move(*opened);
    }

    // The call itself: read as a stream when it may be one, else whole.
    std::future<Result<std::unique_ptr<net::HttpBodyReader>>> streamed;
    std::future<Result<net::HttpClientResponse>> whole;
    if (answer_streams) {
      streamed = Spawn(http_.Stream(ctx_, Post(CallTool(7, "ask"), c.accept)));
    } else {
      whole = Spawn(http_.Do(ctx_, Post(CallTool(7, "ask"), c.accept)));
    }
    std::unique_ptr<net::HttpBodyReader> answer;
    std::string answer_buffered;
    Json question;
    if (answer_streams) {
      // The answer's head arrives while the call waits for the client.
      ASSERT_EQ(streamed.wait_for(10s), std::future_status::ready) << "the answer waited for the call to end";
      auto opened = streamed.get();
      ASSERT_TRUE(opened.ok()) << opened.error();
      ASSERT_EQ((*opened)->status(), 200);
      EXPECT_EQ((*opened)->headers().GetOr("Content-Type"), "text/event-stream");
      answer = std::move(*opened);
      question = NextMessage(*answer, answer_buffered);
    } else {
      question = NextMessage(*get_stream, get_buffered);
    }
    ASSERT_TRUE(question.is_object()) << "the question never reached the client";
    ASSERT_EQ(question.value("method", ""), "elicitation/create");

    auto replied = Await(http_.Do(
        Context(),
        Post({{"jsonrpc", "2.0"}, {"id", question["id"]}, {"result", {{"action", "accept"}, {"content", {{"colour", "teal"}}}}}},
             "application/json")));
    ASSERT_TRUE(replied.ok() && replied->status == 202);

    Json response;
    if (answer_streams) {
      response = NextMessage(*answer, answer_buffered);
    } else {
      ASSERT_EQ(whole.wait_for(10s), std::future_status::ready) << "the reply never reached the call";
      auto done = whole.get();
      ASSERT_TRUE(done.ok()) << done.error();
      ASSERT_EQ(done->status, 200);
      EXPECT_EQ(done->headers.GetOr("Content-Type"), "application/json");
      response = Json::parse(done->body, nullptr, false);
    }
    ASSERT_TRUE(response.is_object()) << response.dump();
    EXPECT_EQ(response.value("id", 0), 7);
    EXPECT_EQ(response["result"]["content"][0].value("text", ""), "teal") << response.dump();
  }
  EXPECT_TRUE(transport_->Shutdown(std::chrono::steady_clock::now() + 5s).ok());
}

// A call that runs until something ends it: the client's
// notifications/cancelled, the session's DELETE, or the transport's
// shutdown. Each must reach the running handler, and the POST that carries
// the call must then be answered (or, at shutdown, closed) rather than hang.
TEST_F(HandOffTest, EveryWayOfEndingARunningRequestReachesIt) {
  struct Probe {
    std::promise<void> started;
    std::promise<std::string> ended;
  };
  auto probe = std::make_shared<std::shared_ptr<Probe>>();
  server_->AddTool(Tool("wait"), [probe](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    auto mine = *probe;
    mine->started.set_value();
    auto slept = co_await SleepFor(ctx, 1h);
    mine->ended.set_value(slept.ok() ? "not cancelled" : slept.error().Text());
    co_return CallToolResult::MakeText("late");
  });

  enum class Ender { kCancelNotification, kDelete, kShutdown };
  struct Case {
    const char* name;
    Ender ender;
  };
  const Case enders[] = {
      {"notifications/cancelled", Ender::kCancelNotification},
      {"DELETE", Ender::kDelete},
      {"shutdown", Ender::kShutdown},
  };
  for (const auto& e : enders) {
    for (const auto& c : kAccepts) {
      SCOPED_TRACE(std::string(e.name) + ", " + c.name);
      *probe = std::make_shared<Probe>();
      auto started = (*probe)->started.get_future();
      auto ended = (*probe)->ended.get_future();
      session_.clear();
      StartTransport();
      Initialize();

      auto call = Spawn(http_.Do(ctx_, Post(CallTool(7, "wait"), c.accept)));
      ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the call never started";
      switch (e.ender) {
        case Ender::kCancelNotification: {
          auto sent = Await(http_.Do(ctx_, Post({{"jsonrpc", "2.0"},
                                                      {"method", "notifications/cancelled"},
                                                      {"params", {{"requestId", 7}, {"reason", "no longer needed"}}}},
                                                     "application/json")));
          ASSERT_TRUE(sent.ok() && sent->status == 202);
          break;
        }
        case Ender::kDelete: {
          net::HttpClientRequest del{.method = "DELETE", .url = url_};
          del.headers.Set("Mcp-Session-Id", session_);
          auto deleted = Await(http_.Do(ctx_, del));
          ASSERT_TRUE(deleted.ok() && deleted->status == 200);
          break;
        }
        case Ender::kShutdown:
          // The call does not finish within the deadline (its failure to is
          // reported): the sessions end after it, and that ends the call.
          (void)transport_->Shutdown(std::chrono::steady_clock::now() + 100ms);
          EXPECT_EQ(transport_->session_count(), 0u);
          break;
      }
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the handler was never cancelled";
      EXPECT_EQ(ended.get(), "context canceled");
      ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the POST carrying the call was never answered";
      auto answered = call.get();
      if (e.ender == Ender::kCancelNotification) {
        // A request its client cancelled gets no response.
        ASSERT_TRUE(answered.ok()) << answered.error();
        EXPECT_EQ(answered->status, 202) << answered->body;
      }
      if (e.ender != Ender::kShutdown) {
        // The POST was answered after the request finished, so the place a
        // stream-only client held for its answer is free again. (At shutdown
        // the POST is closed before the request has finished.)
        EXPECT_EQ(transport_->stream_count(), 0u);
        EXPECT_TRUE(transport_->Shutdown(std::chrono::steady_clock::now() + 5s).ok());
      }
      transport_.reset();
    }
  }
}

}  // namespace
}  // namespace tarnwell::mcp
