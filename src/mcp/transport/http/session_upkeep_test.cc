// Keep-alive comments on idle event streams and expiry of abandoned
// streamable-HTTP sessions.
#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/server.h"
#include "mcp/transport/http/sse_server.h"
#include "mcp/transport/http/streamable_http_server.h"
#include "net/http_client.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Two background threads run the io_context while the test body stays on its own thread, so a test
// can block on a coroutine's result and the servers, client and sweep timers still make progress.
class SessionUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<Server>(Implementation("upkeep-test", "1.0"), ServerOptions{});
    // The work guard is a member and so exists already; without it run() would find nothing queued
    // and both threads would exit before the first coroutine is spawned.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Dropping the guard lets run() return once the remaining work is done. The transports are
    // locals of the test bodies and are destroyed before this point.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Runs a coroutine on the io threads and blocks the caller for its result. Call it from the test
  // thread: blocking an io thread here takes away a thread the operation may need.
  template <class T>
  T Await(asio::awaitable<T> op) {
    std::promise<T> p;
    auto f = p.get_future();
    // Capturing `p` by reference works because this frame waits in f.get() until the coroutine has
    // set the value.
    asio::co_spawn(
        asio::make_strand(ioc_),
        [op = std::move(op), &p]() mutable -> asio::awaitable<void> { p.set_value(co_await std::move(op)); },
        asio::detached);
    return f.get();
  }
  // Reads the stream until `part` shows up in what arrived; false at its end.
  bool ReadUntil(net::HttpBodyReader& stream, std::string_view part, std::string& seen) {
    // `seen` keeps growing across pieces, so a marker split over two reads is still found. The ten
    // seconds bound each read, not the whole search, and a marker already in `seen` returns true
    // without reading.
    while (seen.find(part) == std::string::npos) {
      auto [ctx, cancel] = Context::Background().WithTimeout(10s);
      auto piece = Await(stream.Next(ctx));
      if (!piece.ok() || !piece->has_value()) return false;
      seen += **piece;
    }
    return true;
  }
  // Polls `done` for up to ten seconds: the sweeps run on their own clock.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check, so a condition that came true during the final sleep still counts.
    return done();
  }
  net::HttpClientRequest Post(const std::string& url, std::string body, const std::string& session = "") {
    net::HttpClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Accept", "application/json, text/event-stream");
    // An initialize must go out without this header, as the transport refuses one that names a
    // session.
    if (!session.empty()) r.headers.Set("Mcp-Session-Id", session);
    return r;
  }
  // Initializes a streamable-HTTP session and returns its id.
  std::string Initialize(net::HttpClient& http, const std::string& url) {
    auto r = Await(http.Do(Context(), Post(url, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
        "protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})")));
    // A non-fatal check, as the fatal macros need a void function; callers assert that the id is
    // not empty.
    EXPECT_TRUE(r.ok() && r->status == 200);
    if (!r.ok()) return "";
    return std::string(r->headers.GetOr("Mcp-Session-Id"));
  }

  // Declared before the guard, whose initializer needs it, and so destroyed after the guard and
  // the server.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
};

TEST_F(SessionUpkeepTest, IdleEventStreamsCarryKeepAliveComments) {
  // Port 0 lets the system pick a free port, read back through port(). At 20ms a comment is due
  // long before ReadUntil gives up.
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
  // Holds because OpenSession writes the endpoint event before the session enters the table the
  // ticker walks.
  EXPECT_THAT(seen, ::testing::StartsWith("event: endpoint\n")) << "the endpoint event still comes first";

  const std::string url = "http://127.0.0.1:" + std::to_string(streamable.port()) + "/mcp";
  std::string sid = Initialize(http, url);
  ASSERT_FALSE(sid.empty());
  net::HttpClientRequest get{.url = url};
  get.headers.Set("Accept", "text/event-stream");
  get.headers.Set("Mcp-Session-Id", sid);
  auto get_stream = Await(http.Stream(Context(), get));
  ASSERT_TRUE(get_stream.ok()) << get_stream.error();
  // Needed because `seen` still holds the first stream's comment, which would satisfy ReadUntil
  // without a read.
  seen.clear();
  EXPECT_TRUE(ReadUntil(**get_stream, ": keep-alive\n\n", seen)) << seen;

  (*sse_stream)->Close();
  (*get_stream)->Close();
  EXPECT_TRUE(sse.Shutdown(Context::Clock::now() + 5s).ok());
  EXPECT_TRUE(streamable.Shutdown(Context::Clock::now() + 5s).ok());
}

// With a 500ms timeout the sweep runs every 125ms, so the abandoned session should go roughly 500
// to 625ms after its last activity. Keep-alives are off, which shows that the open stream itself,
// not traffic on it, preserves the other session.
TEST_F(SessionUpkeepTest, AbandonedStreamableSessionsExpireButOpenStreamsKeepThemAlive) {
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
  auto late = Await(http.Do(Context(), Post(url, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", abandoned)));
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late->status, 404) << "an expired session is gone, as after DELETE";
  // The count alone does not tell which session survived; this answer does.
  auto alive = Await(http.Do(Context(), Post(url, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", watched)));
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_EQ(alive->status, 200) << alive->body;

  // Once its stream is gone the watched session expires too.
  (*stream)->Close();
  // Each sweep that sees the stream open resets the idle clock, so the timeout runs from about
  // when the stream ended.
  EXPECT_TRUE(Eventually([&] { return transport.session_count() == 0; }));
  EXPECT_TRUE(transport.Shutdown(Context::Clock::now() + 5s).ok());
}

}  // namespace
}  // namespace tarnwell::mcp
