#include "net/http_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "net/async_event.h"
#include "net/response_stream.h"

namespace tarnwell::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A blocking client on a raw socket, so tests control every byte and can
// stall or vanish like a misbehaving peer. Reads give up after five seconds
// so a server fault fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads one complete response; status 0 when the connection ended first.
  http::response<http::string_body> ReadResponse() {
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(socket_, buffer_, res, ec);
    if (ec) res.result(0);
    return res;
  }
  // Reads until the peer closes (true) or the read times out (false).
  bool ReadUntilClosed(std::string* got = nullptr) {
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char buf[4096];
    for (;;) {
      beast::error_code ec;
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) {
        if (got) *got = all;
        return ec == asio::error::eof || ec == asio::error::connection_reset;
      }
    }
  }
  // Reads until `text` has arrived; returns everything read so far.
  std::string ReadUntil(std::string_view text) {
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char buf[4096];
    while (all.find(text) == std::string::npos) {
      beast::error_code ec;
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) break;
    }
    return all;
  }
  void Close() {
    beast::error_code ec;
    socket_.close(ec);
  }
  void HalfClose() { socket_.shutdown(tcp::socket::shutdown_send); }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Context::Clock::now() + 5s).ok());
    }
    work_.reset();
    for (auto& t : threads_) t.join();
    server_.reset();
  }
  HttpServer& Start(HttpServerOptions options, HttpServer::Handler handler) {
    if (options.listen_addr.empty()) options.listen_addr = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(ioc_, std::move(options), std::move(handler));
    auto started = server_->Start();
    EXPECT_TRUE(started.ok()) << started.error();
    return *server_;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
};

HttpServer::Handler Echo() {
  return [](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
    HttpResponse r = HttpResponse::Text(201, req.method + " " + req.path + " q=" + req.QueryParam("q").value_or("-") +
                                                 " h=" + std::string(req.headers.GetOr("x-test")) + " body=" + req.body);
    r.headers.Set("X-Remote", req.remote_endpoint);
    co_return r;
  };
}

TEST_F(ServerTest, ServesRequestsOnOneKeepAliveConnection) {
  HttpServer& server = Start({}, Echo());
  RawClient client(server.port());
  client.Send("GET /a%20b?q=x%2By&q=2 HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n");
  auto first = client.ReadResponse();
  EXPECT_EQ(first.result_int(), 201);
  EXPECT_EQ(first.body(), "GET /a b q=x+y h=one body=");
  EXPECT_THAT(std::string(first["X-Remote"]), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_TRUE(first.keep_alive());

  client.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto second = client.ReadResponse();
  EXPECT_EQ(second.result_int(), 201);
  EXPECT_EQ(second.body(), "POST /p q=- h= body=hello");
  EXPECT_EQ(server.open_connections(), 1u);

  client.Send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().result_int(), 201);
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

TEST_F(ServerTest, RejectsOversizedAndMalformedRequests) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 100;
  HttpServer& server = Start(options, [&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    ++handled;
    co_return HttpResponse::Text(200, "ok");
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string chunk150 = "96\r\n" + std::string(150, 'x') + "\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
      {"chunked body too large", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk150, 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"body at the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = handled.load();
    RawClient client(server.port());
    client.Send(c.request);
    auto res = client.ReadResponse();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(handled.load(), before) << "the handler must not see a refused request";
      EXPECT_TRUE(client.ReadUntilClosed()) << "a refused request ends its connection";
    }
  }
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

TEST_F(ServerTest, DropsSlowAndSilentClientsWhileServingOthers) {
  HttpServerOptions options;
  options.read_timeout = 300ms;
  HttpServer& server = Start(options, Echo());
  RawClient slow(server.port());
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Te");  // and never the rest
  RawClient silent(server.port());
  RawClient slow_body(server.port());
  slow_body.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");

  RawClient good(server.port());
  good.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(good.ReadResponse().result_int(), 201);
  good.Close();

  std::string got;
  EXPECT_TRUE(slow.ReadUntilClosed(&got));
  EXPECT_EQ(got, "") << "a timed-out client is dropped without an answer";
  EXPECT_TRUE(silent.ReadUntilClosed());
  EXPECT_TRUE(slow_body.ReadUntilClosed());
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A client that shuts down its sending side is still answered when its
// request was complete, and dropped at once when it was not; either way no
// descriptor outlives the connection.
TEST_F(ServerTest, HalfClosedClientsAreAnsweredOrDroppedWithoutLeaks) {
  HttpServer& server = Start({}, Echo());
  const size_t baseline = OpenFds();
  struct Case {
    std::string name;
    std::string sent;
    int status;  // 0: no answer
  };
  const std::vector<Case> cases = {
      {"complete request", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi", 201},
      {"half a head", "GET /p HTTP/1.1\r\nHost: h\r\nX-Te", 0},
      {"half a body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nhi", 0},
      {"nothing at all", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.sent);
    client.HalfClose();
    auto res = client.ReadResponse();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(res.body(), "POST /p q=- h= body=hi");
    }
    EXPECT_TRUE(client.ReadUntilClosed()) << "the server closes its side too";
  }
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  EXPECT_EQ(OpenFds(), baseline);
}

// Serves "/events" as a stream handed to the test, "/slow" after the test
// releases it, anything else at once.
struct StreamingHandler {
  std::promise<std::shared_ptr<ResponseStream>> stream;
  std::promise<void> slow_entered;
  AsyncEvent release_slow;

  HttpServer::Handler Handler() {
    return [this](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
      if (req.path == "/events") {
        HttpResponse r;
        r.headers.Set("Content-Type", "text/event-stream");
        r.stream = ResponseStream::Create();
        r.stream->Write("first\n");
        stream.set_value(r.stream);
        co_return r;
      }
      if (req.path == "/slow") {
        slow_entered.set_value();
        co_await release_slow.Wait();
        co_return HttpResponse::Text(200, "done");
      }
      co_return HttpResponse::Text(200, "quick");
    };
  }
};

TEST_F(ServerTest, StreamsChunksUntilTheClientGoesAway) {
  StreamingHandler h;
  HttpServer& server = Start({}, h.Handler());
  RawClient client(server.port());
  client.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto stream = h.stream.get_future().get();
  std::string head = client.ReadUntil("first\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_EQ(server.open_streams(), 1u);

  // Written from another thread, long after the handler returned.
  EXPECT_TRUE(stream->Write("second\n"));
  EXPECT_THAT(client.ReadUntil("second\n"), HasSubstr("second\n"));

  std::promise<void> closed;
  stream->OnClose([&] { closed.set_value(); });
  client.Close();
  closed.get_future().get();
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kClientGone);
  EXPECT_FALSE(stream->Write("third\n"));
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  EXPECT_EQ(server.open_streams(), 0u);
}

TEST_F(ServerTest, ProducerCloseEndsTheChunkedBody) {
  StreamingHandler h;
  HttpServer& server = Start({}, h.Handler());
  RawClient client(server.port());
  client.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto stream = h.stream.get_future().get();
  stream->Write("last\n");
  stream->Close();
  std::string got;
  EXPECT_TRUE(client.ReadUntilClosed(&got));
  EXPECT_THAT(got, HasSubstr("first\n"));
  EXPECT_THAT(got, ::testing::EndsWith("last\n\r\n0\r\n\r\n"));
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kClosed);
}

TEST_F(ServerTest, ShutdownLetsRequestsFinishAndEndsStreams) {
  StreamingHandler h;
  HttpServer& server = Start({}, h.Handler());
  RawClient idle(server.port());
  idle.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().result_int(), 200);  // now idle on keep-alive
  RawClient events(server.port());
  events.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto stream = h.stream.get_future().get();
  events.ReadUntil("first\n");
  RawClient slow(server.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  h.slow_entered.get_future().get();

  std::promise<Result<void>> done;
  server.ShutdownAsync(Context::Clock::now() + 10s, [&](Result<void> r) { done.set_value(std::move(r)); });

  // The stream and the idle connection end without waiting for the slow request.
  std::string tail;
  EXPECT_TRUE(events.ReadUntilClosed(&tail));
  EXPECT_THAT(tail, ::testing::EndsWith("0\r\n\r\n"));
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kShutdown);
  EXPECT_TRUE(idle.ReadUntilClosed());

  // Nobody new is served.
  try {
    RawClient late(server.port());
    late.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(late.ReadResponse().result_int(), 0);
  } catch (const boost::system::system_error&) {
    // Refused outright: just as good.
  }

  h.release_slow.Set();
  auto res = slow.ReadResponse();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  auto result = done.get_future().get();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(server.open_connections(), 0u);
  EXPECT_EQ(server.open_streams(), 0u);
}

TEST_F(ServerTest, ShutdownDeadlineCancelsStuckHandlers) {
  std::promise<std::string> handler_saw;
  std::promise<void> entered;
  HttpServer& server = Start({}, [&](const Context& ctx, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    entered.set_value();
    auto r = co_await SleepFor(ctx, 1h);
    handler_saw.set_value(r.ok() ? "not cancelled" : r.error().Text());
    co_return HttpResponse::Text(200, "late");
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().get();
  auto result = server.Shutdown(Context::Clock::now() + 200ms);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().Text(), HasSubstr("deadline"));
  EXPECT_EQ(handler_saw.get_future().get(), "context canceled");
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

TEST_F(ServerTest, StartFailsAtOnceOnBadAddressesAndFiles) {
  HttpServer& holder = Start({}, Echo());
  struct Case {
    std::string name;
    HttpServerOptions options;
    std::string error;
  };
  HttpServerOptions tls;
  tls.listen_addr = "127.0.0.1:0";
  tls.tls_enabled = true;
  tls.tls_cert_file = "/nonexistent/cert.pem";
  tls.tls_key_file = "/nonexistent/key.pem";
  const std::vector<Case> cases = {
      {"no port", {.listen_addr = "127.0.0.1"}, "missing port in address 127.0.0.1"},
      {"port in use", {.listen_addr = "127.0.0.1:" + std::to_string(holder.port())}, "Address already in use"},
      {"bad port", {.listen_addr = "127.0.0.1:99999"}, "invalid port"},
      {"unresolvable host", {.listen_addr = "no-such-host.invalid:0"}, "lookup no-such-host.invalid"},
      {"missing TLS files", tls, "failed to load TLS certificate /nonexistent/cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(ioc_, c.options, Echo());
    auto r = server.Start();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_TRUE(server.Shutdown(Context::Clock::now() + 1s).ok());
  }
}

}  // namespace
}  // namespace tarnwell::net
