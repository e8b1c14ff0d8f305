#include "net/http_client.h"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "base/await_test_util.h"
#include "net/async_event.h"
#include "net/http_server.h"
#include "net/response_stream.h"
#include "net/sse.h"
#include "net/test_tls.h"

namespace tarnwell::net {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using beast_error_code = boost::system::error_code;

class ClientTest : public ::testing::Test {
 protected:
  // The threads can start before there is anything to do because work_ already exists by then;
  // without that guard run() would return at once and later coroutines would find no thread to run
  // on.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Servers shut down first, while the io threads still run, since closing their connections
    // needs the io_context. Each one gets up to 5 seconds.
    for (auto& s : servers_) {
      auto r = s->Shutdown(Context::Clock::now() + 5s);
      EXPECT_TRUE(r.ok()) << r.error();
    }
    client_.reset();
    // Dropping the guard lets run() return once the remaining work is finished. Joining the
    // threads before this line would wait forever.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Starts a server that lives until teardown. The listen address is overwritten whatever the
  // caller passes: port 0 lets the system pick a free port, which Url() reads back through port().
  // The options come by value, so a test may change its own copy afterwards and start a second
  // server with it.
  HttpServer& Serve(HttpServer::Handler handler, HttpServerOptions options = {}) {
    options.listen_addr = "127.0.0.1:0";
    servers_.push_back(std::make_unique<HttpServer>(ioc_, options, std::move(handler)));
    auto started = servers_.back()->Start();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(started.ok()) << started.error();
    return *servers_.back();
  }
  // Replaces the fixture's client, so a second call in the same test destroys the first client and
  // leaves its reference dangling. Tests that need several clients at once create the others as
  // locals.
  HttpClient& Client(HttpClientOptions options = {}) {
    client_ = std::make_unique<HttpClient>(ioc_, options);
    return *client_;
  }
  // Runs a coroutine on a strand of the io_context and waits for its result.
  template <class T>
  T Await(asio::awaitable<T> op) {
    // Blocks the calling thread, so it belongs on the test thread; called from a handler it would
    // hold up one of the two io threads.
    return test_util::AwaitOn(ioc_, std::move(op));
  }
  static std::string Url(const HttpServer& s, std::string_view path, std::string_view scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
  }

  // Declared first and therefore destroyed last, after the servers and the client that were built
  // on it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  // Held by pointer so that the references Serve() returned stay valid when the vector grows.
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::unique_ptr<HttpClient> client_;
};

// Answers with the method, target and body joined by single spaces, so a request without a body
// gets a trailing space: "GET /second ". The Authorization field comes back as X-Got-Auth, which
// shows that request headers arrived.
HttpServer::Handler Echo() {
  return [](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
    auto r = HttpResponse::Text(200, req.method + " " + req.target + " " + req.body);
    r.headers.Set("X-Got-Auth", req.headers.GetOr("Authorization"));
    co_return r;
  };
}

TEST_F(ClientTest, ExchangesRequestsAndReusesTheConnection) {
  HttpServer& server = Serve(Echo());
  HttpClient& client = Client();
  HttpClientRequest req{.method = "POST", .url = Url(server, "/a?b=c"), .body = "payload"};
  req.headers.Set("Authorization", "Bearer t");
  auto first = Await(client.Do(Context::Background(), req));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "POST /a?b=c payload");
  // Looked up in lower case although the handler set "X-Got-Auth": header names compare without
  // regard to case.
  EXPECT_EQ(first->headers.GetOr("x-got-auth"), "Bearer t");
  auto second = Await(client.Do(Context::Background(), {.url = Url(server, "/second")}));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->body, "GET /second ");
  EXPECT_EQ(server.open_connections(), 1u) << "the second request reuses the kept connection";
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(ClientTest, NoticesAKeptConnectionTheServerClosed) {
  HttpServerOptions options;
  options.read_timeout = 100ms;  // the server drops idle keep-alive connections quickly
  HttpServer& server = Serve(Echo(), options);
  HttpClient& client = Client();
  ASSERT_TRUE(Await(client.Do(Context::Background(), {.url = Url(server, "/1")})).ok());
  // Waits until the server has really dropped the connection. Without this the second request
  // might find it still open, and the test would pass without meeting a dead kept connection.
  ASSERT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  auto again = Await(client.Do(Context::Background(), {.method = "POST", .url = Url(server, "/2"), .body = "x"}));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->body, "POST /2 x");
}

TEST_F(ClientTest, FailsOnTimeoutCancellationAndRefusedConnections) {
  AsyncEvent release;
  // Atomic because handlers increment it on the io threads while the canceller thread polls it.
  std::atomic<int> entered{0};
  // The handler refers to release and entered by reference and stays suspended until release is
  // set, so no response head is sent before that.
  HttpServer& server = Serve([&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    ++entered;
    co_await release.Wait();
    co_return HttpResponse::Text(200, "late");
  });

  HttpClient& client = Client({.timeout = 200ms});
  auto timed_out = Await(client.Do(Context::Background(), {.url = Url(server, "/slow")}));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(kTimeout)) << timed_out.error();

  auto [ctx, cancel] = Context::Background().WithCancel();
  // The timed-out request has already counted as 1, so a count of 2 means the second request is
  // inside its handler. The cancellation therefore hits an exchange that is waiting for its
  // answer, not one that is still connecting.
  std::thread canceller([&, cancel = cancel] {
    while (entered.load() < 2) std::this_thread::yield();
    cancel();
  });
  // With no timeout of its own, this client can be stopped only by the context, so the error kind
  // shows which of the two ended the call.
  HttpClient other(ioc_, {.timeout = 0ms});
  auto cancelled = Await(other.Do(ctx, {.url = Url(server, "/slow")}));
  // Joined before the first ASSERT: an early return with a joinable std::thread would terminate
  // the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(kCanceled)) << cancelled.error();
  EXPECT_THAT(cancelled.error().Text(), HasSubstr("GET http://127.0.0.1:"));

  // The late answers find their clients gone; nothing of theirs stays open.
  release.Set();
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));

  uint16_t closed_port = 0;
  {
    // Binds port 0 to learn a free port, then closes the acceptor at the end of the block, so that
    // nothing listens there and the connection is refused.
    asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = Await(client.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(closed_port)}));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("connect"));
}

// A request's own timeout overrides the client's, both ways: a bound on a
// client that has none, and "none" (0) on a client whose bound is short.
TEST_F(ClientTest, ARequestsOwnTimeoutOverridesTheClients) {
  AsyncEvent release;
  std::promise<void> unbounded_arrived;
  HttpServer& server = Serve([&](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
    // A promise can be set only once, so the test may send just one request to /unbounded.
    if (req.target == "/unbounded") unbounded_arrived.set_value();
    co_await release.Wait();
    co_return HttpResponse::Text(200, "late " + req.target);
  });

  {
    HttpClient unbounded(ioc_, {.timeout = 0ms});
    // Only a safety net: were the request's timeout ignored, the call would
    // end here with a different error instead of hanging.
    auto [ctx, cancel] = Context::Background().WithTimeout(30s);
    // Do and Stream both have to hit the bound: the handler is parked on release, so Stream does
    // not get its response head either.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "Stream" : "Do");
      HttpClientRequest req{.method = "POST", .url = Url(server, "/bounded"), .body = "x", .timeout = 100ms};
      // Holds the error of either branch, since the two calls return different Result types.
      std::optional<Error> err;
      if (stream) {
        auto r = Await(unbounded.Stream(ctx, req));
        ASSERT_FALSE(r.ok());
        err = r.error();
      } else {
        auto r = Await(unbounded.Do(ctx, req));
        ASSERT_FALSE(r.ok());
        err = r.error();
      }
      EXPECT_TRUE(err->Is(kTimeout)) << *err;
      EXPECT_THAT(err->Text(), HasSubstr("timeout after 100ms"));
    }
    cancel();
  }

  // The unbounded request is in flight before the bounded one starts, so by
  // the time the bounded one has timed out the unbounded one has waited
  // longer than the client's timeout; it must still get its answer.
  HttpClient& client = Client({.timeout = 100ms});
  std::promise<Result<HttpClientResponse>> unbounded_result;
  auto unbounded_done = unbounded_result.get_future();
  HttpClientRequest unbounded_req{.url = Url(server, "/unbounded"), .timeout = 0ms};
  // Spawned instead of awaited because the test thread has to start a second request meanwhile.
  // The lambda refers to locals of this test; the get() on unbounded_done further down waits until
  // it has delivered its result.
  asio::co_spawn(
      asio::make_strand(ioc_),
      [&]() -> asio::awaitable<void> {
        auto r = co_await client.Do(Context::Background(), unbounded_req);
        unbounded_result.set_value(std::move(r));
      },
      asio::detached);
  unbounded_arrived.get_future().wait();
  auto bounded = Await(client.Do(Context::Background(), {.url = Url(server, "/default")}));
  ASSERT_FALSE(bounded.ok());
  EXPECT_TRUE(bounded.error().Is(kTimeout)) << bounded.error();
  // Set only after the bounded request has failed; set earlier, both requests would be answered
  // and no timeout would be seen.
  release.Set();
  auto answered = unbounded_done.get();
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(answered->body, "late /unbounded");
}

// A peer on 127.0.0.1 that answers each of `answers` connections with fixed
// bytes once the request head is in, then ends its side.
class RawAnswers {
 public:
  // The acceptor listens before the thread starts, so Url() is valid and clients can connect as
  // soon as the constructor returns. Connections are served one after another with blocking calls
  // on the peer's own thread, which keeps the fixture's io threads free.
  RawAnswers(asio::io_context& ioc, std::string bytes, int answers)
      : acceptor_(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, bytes = std::move(bytes), answers] {
      for (int i = 0; i < answers; ++i) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket = acceptor_.accept(ec);
        if (ec || stop_) return;
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n", ec);
        asio::write(socket, asio::buffer(bytes), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // Reads on until the client closes. Closing a socket with unread input can make TCP reset
        // the connection, and the client could then lose answer bytes it has not read yet. It also
        // means the next accept waits for the client to let go of this connection.
        char sink[256];
        while (!ec) socket.read_some(asio::buffer(sink), ec);
      }
    });
  }
  // A test that stopped early leaves the peer waiting in accept: wake it.
  ~RawAnswers() {
    // Set before the wake-up connection is made, so the thread sees it when accept returns and
    // leaves without serving. If the thread has already finished, the connection does nothing and
    // any error in ec is ignored.
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(acceptor_.get_executor());
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ClientTest, SkipsInterimAnswersAndRefusesStatusesBelow100) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: the exchange fails
    std::string body;
  };
  // Interim answers are skipped up to the final one: 100 and 103 followed by 202 yield 202 with no
  // body. 101 is also below 200 but ends the exchange, since the protocol changes after it. 002
  // and 099 have three digits yet are refused, also when a valid interim answer came first.
  const std::vector<Case> cases = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"several, with fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n",
       202, ""},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, ""},
      {"no status", "HTTP/1.1 002 OK\r\nContent-Length: 2\r\n\r\nok", 0, ""},
      {"no status after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 099 X\r\n\r\n", 0, ""},
  };
  // Keeping no idle connections makes the client close each one after use, which the raw peer
  // waits for before it accepts the next. Proxy settings given explicitly keep the environment's
  // proxy variables out of the test.
  HttpClient& client = Client({.max_idle_per_host = 0, .proxy = ProxySettings{}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two answers, one for Do and one for Stream. The peer is declared before the stream reader
    // and so destroyed after it; its destructor joins a thread that may still be waiting for that
    // reader's connection to close.
    RawAnswers peer(ioc_, c.bytes, 2);
    auto done = Await(client.Do(Context::Background(), {.url = peer.Url()}));
    if (c.status == 0) {
      ASSERT_FALSE(done.ok());
      EXPECT_THAT(done.error().Text(), HasSubstr("invalid status"));
      EXPECT_FALSE(Await(client.Stream(Context::Background(), {.url = peer.Url()})).ok());
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->status, c.status);
    EXPECT_EQ(done->body, c.body);

    auto streamed = Await(client.Stream(Context::Background(), {.url = peer.Url()}));
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ((*streamed)->status(), c.status);
    std::string body;
    for (;;) {
      auto piece = Await((*streamed)->Next(Context::Background()));
      ASSERT_TRUE(piece.ok()) << piece.error();
      // The outer Result holds an optional: *piece is the optional, empty at the end of the body,
      // and **piece is the string.
      if (!*piece) break;
      body += **piece;
    }
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(ClientTest, StreamsAnEventStreamPieceByPiece) {
  // Hands the server's end of the stream from the handler to the test thread, which then writes
  // events and closes it.
  std::promise<std::shared_ptr<ResponseStream>> stream_promise;
  HttpServer& server = Serve([&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    HttpResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = ResponseStream::Create();
    // Written before the response is returned, so the first event is already queued when the head
    // goes out.
    r.stream->Write(FormatSseEvent("endpoint", "/message?sessionId=1"));
    stream_promise.set_value(r.stream);
    co_return r;
  });
  HttpClient& client = Client({.timeout = 2s});
  auto reader = Await(client.Stream(Context::Background(), {.url = Url(server, "/sse")}));
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ((*reader)->status(), 200);
  EXPECT_EQ((*reader)->headers().GetOr("content-type"), "text/event-stream");
  auto stream = stream_promise.get_future().get();

  SseParser parser;
  std::vector<SseEvent> events;
  // Reads until the total number of events since the start reaches want, so the second call asks
  // for 2 to get one more. Pieces need not match event boundaries; the parser keeps a partial
  // event between calls. An error or the end of the body returns false.
  auto read_events = [&](size_t want) {
    while (events.size() < want) {
      auto piece = Await((*reader)->Next(Context::Background()));
      if (!piece.ok() || !piece->has_value()) return false;
      EXPECT_TRUE(parser.Feed(**piece, events).ok());
    }
    return true;
  };
  // Longer than the client's timeout: a stream has no timeout once open.
  ASSERT_TRUE(read_events(1));
  EXPECT_EQ(events[0].event, "endpoint");
  EXPECT_EQ(events[0].data, "/message?sessionId=1");
  // The data contains a line break. The event stream format carries it as separate data lines,
  // which the parser has to join again with a newline.
  stream->Write(FormatSseEvent("message", "{\"a\":1}\n{\"b\":2}"));
  ASSERT_TRUE(read_events(2));
  EXPECT_EQ(events[1].data, "{\"a\":1}\n{\"b\":2}");

  stream->Close();
  auto end = Await((*reader)->Next(Context::Background()));
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_FALSE(end->has_value()) << "the server's close is the body's end";
}

TEST_F(ClientTest, StreamedPostsReuseTheConnectionOnceTheirBodyEnds) {
  HttpServer& server = Serve(Echo());
  HttpClient& client = Client();
  // The reader is destroyed when the lambda returns, so the connection's fate is settled before
  // the next call: a body read to its end has given it back for reuse by then.
  auto post = [&](std::string body, bool read_to_end) {
    auto reader = Await(client.Stream(Context::Background(), {.method = "POST", .url = Url(server, "/p"), .body = body}));
    EXPECT_TRUE(reader.ok()) << reader.error();
    if (!reader.ok()) return std::string();
    std::string got;
    for (;;) {
      auto piece = Await((*reader)->Next(Context::Background()));
      EXPECT_TRUE(piece.ok()) << piece.error();
      if (!piece.ok() || !piece->has_value()) break;
      got += **piece;
      if (!read_to_end) break;
    }
    return got;
  };
  EXPECT_EQ(post("one", true), "POST /p one");
  EXPECT_EQ(post("two", true), "POST /p two");
  EXPECT_EQ(server.open_connections(), 1u) << "the second POST reuses the first one's connection";
  EXPECT_EQ(client.idle_connections(), 1u);

  // A body dropped before its end closes its connection rather than pooling it.
  HttpServer& big = Serve([](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    // 1 << 20 is 1,048,576 bytes, far more than one piece is expected to bring, so a single Next
    // leaves the body unfinished.
    co_return HttpResponse::Text(200, std::string(1 << 20, 'x'));
  });
  auto reader = Await(client.Stream(Context::Background(), {.method = "POST", .url = Url(big, "/big")}));
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto piece = Await((*reader)->Next(Context::Background()));
  ASSERT_TRUE(piece.ok() && piece->has_value());
  // Resets the unique_ptr inside the Result, which destroys the body reader; the Result itself
  // stays.
  reader->reset();
  EXPECT_TRUE(big.WaitConnectionsAtMost(0, Context::Clock::now() + 10s)) << "the half-read connection is closed";
}

TEST_F(ClientTest, CancellingAStreamReadClosesItOnBothSides) {
  std::promise<std::shared_ptr<ResponseStream>> stream_promise;
  HttpServer& server = Serve([&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    HttpResponse r;
    // Nothing is written to this stream, so the client gets the head and then waits in Next until
    // its context ends.
    r.stream = ResponseStream::Create();
    stream_promise.set_value(r.stream);
    co_return r;
  });
  HttpClient& client = Client();
  auto reader = Await(client.Stream(Context::Background(), {.url = Url(server, "/sse")}));
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto stream = stream_promise.get_future().get();
  std::promise<void> server_saw_close;
  stream->OnClose([&] { server_saw_close.set_value(); });

  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  auto piece = Await((*reader)->Next(ctx));
  ASSERT_FALSE(piece.ok());
  // The deadline belongs to the context, so the error is kDeadlineExceeded; kTimeout is kept for
  // the client's or the request's own timeout.
  EXPECT_TRUE(piece.error().Is(kDeadlineExceeded)) << piece.error();
  // The server learns of the close on an io thread some time after Next has failed; waiting for
  // the callback makes the end reason ready to check and keeps the promise alive until it has been
  // set.
  server_saw_close.get_future().get();
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kClientGone);
  cancel();
}

TEST_F(ClientTest, SpeaksTlsWithVerification) {
  auto cert = testing::MakeSelfSignedCertificate();
  auto other = testing::MakeSelfSignedCertificate("DNS:other.example");
  HttpServerOptions tls;
  tls.tls_enabled = true;
  tls.tls_cert_file = cert.cert_file;
  tls.tls_key_file = cert.key_file;
  HttpServer& server = Serve(Echo(), tls);
  // The first server has its own copy of the options, so changing them here affects only the
  // second one.
  tls.tls_cert_file = other.cert_file;
  tls.tls_key_file = other.key_file;
  HttpServer& misnamed = Serve(Echo(), tls);

  // A self-signed certificate is its own issuer, so naming it as the extra CA file is enough to
  // trust the server.
  HttpClient trusting(ioc_, {.ca_file = cert.cert_file});
  auto ok = Await(trusting.Do(Context::Background(), {.url = Url(server, "/secure", "https")}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "GET /secure ");
  auto by_name = Await(trusting.Do(Context::Background(),
                                   {.url = "https://localhost:" + std::to_string(server.port()) + "/n"}));
  ASSERT_TRUE(by_name.ok()) << by_name.error();

  struct Case {
    std::string name;
    std::string ca_file;
    std::string url;
  };
  // The second case trusts the very certificate the server presents, so the chain verifies and
  // only the name check can fail: the certificate names other.example, the URL 127.0.0.1.
  const std::vector<Case> cases = {
      {"untrusted issuer", "", Url(server, "/", "https")},
      {"name mismatch", other.cert_file, Url(misnamed, "/", "https")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ioc_, {.ca_file = c.ca_file});
    auto r = Await(client.Do(Context::Background(), {.url = c.url}));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("TLS handshake"));
  }
  // Plain HTTP to the TLS listener gets no answer.
  HttpClient plain(ioc_, {.timeout = 2s});
  EXPECT_FALSE(Await(plain.Do(Context::Background(), {.url = Url(server, "/")})).ok());
}

// TLS reads and writes go through one compiled engine loop per direction
// (tls_stream.h): bodies that span many records and partial writes, a
// response head coalesced from small pieces, a chunked event stream, a
// server read timeout and a cancelled read, all over TLS.
TEST_F(ClientTest, TlsCarriesLargeBodiesStreamsAndCancellation) {
  auto cert = testing::MakeSelfSignedCertificate();
  HttpServerOptions tls;
  tls.tls_enabled = true;
  tls.tls_cert_file = cert.cert_file;
  tls.tls_key_file = cert.key_file;
  HttpServer& server = Serve(Echo(), tls);
  HttpClient client(ioc_, {.ca_file = cert.cert_file});

  // A TLS record carries at most 16,384 bytes of plaintext, and the sizes fall on both sides of
  // that. The echo adds 10 bytes, so a body of 16,383 comes back as 16,393 and no longer fits one
  // record.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16 * 1024 - 1}, size_t{16 * 1024 + 1}, size_t{(1 << 20) + 7}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // The pattern repeats every 26 bytes, which does not divide 16,384 (the remainder is 4), so a
    // repeated or misplaced full record shows up as shifted letters.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    HttpClientRequest req{.method = "POST", .url = Url(server, "/big", "https"), .body = body};
    req.headers.Set("Authorization", "Bearer t");
    auto r = Await(client.Do(Context::Background(), req));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.GetOr("X-Got-Auth"), "Bearer t");
    // The 10 extra bytes are the echoed "POST /big ", trailing space included.
    ASSERT_EQ(r->body.size(), size + 10);
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of a megabyte.
    EXPECT_TRUE(r->body == "POST /big " + body) << "body differs";
  }

  std::promise<std::shared_ptr<ResponseStream>> stream_promise;
  HttpServer& streaming = Serve(
      [&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
        HttpResponse r;
        r.headers.Set("Content-Type", "text/event-stream");
        r.stream = ResponseStream::Create();
        stream_promise.set_value(r.stream);
        co_return r;
      },
      tls);
  auto reader = Await(client.Stream(Context::Background(), {.url = Url(streaming, "/sse", "https")}));
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto stream = stream_promise.get_future().get();
  std::string sent, got;
  // Event sizes grow from 0 to 49 * 997 = 48,853 bytes of data; from i = 17 on (16,949 bytes) one
  // event no longer fits a single TLS record. All are written and the stream is closed before the
  // first read, so data queued before Close must still arrive in full.
  for (int i = 0; i < 50; ++i) {
    std::string chunk = FormatSseEvent("message", std::string(static_cast<size_t>(i) * 997, 'x'));
    sent += chunk;
    stream->Write(chunk);
  }
  stream->Close();
  for (;;) {
    auto piece = Await((*reader)->Next(Context::Background()));
    ASSERT_TRUE(piece.ok()) << piece.error();
    if (!piece->has_value()) break;
    got += **piece;
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "event stream differs";

  // A client that opens a TLS connection and sends nothing is dropped at the
  // server's read timeout.
  {
    HttpServerOptions quick = tls;
    quick.read_timeout = 300ms;
    HttpServer& impatient = Serve(Echo(), quick);
    // A bare TLS client with blocking calls; its io_context is needed only to construct the socket
    // and does not have to be run.
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), impatient.port()});
    beast_error_code ec;
    // The handshake has to succeed so that the server's timeout strikes an established TLS
    // connection. This context sets no verify mode, and OpenSSL's client default then accepts the
    // self-signed certificate.
    s.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    char byte;
    // Blocks until the server closes the connection after about 300 ms. Any error will do, as the
    // close may show up as a plain end of file or as a truncated TLS stream.
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the idle TLS connection was closed";
  }

  // Cancelling the context ends a TLS read that waits for a stream's data.
  std::promise<std::shared_ptr<ResponseStream>> idle_promise;
  HttpServer& idle = Serve(
      [&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
        HttpResponse r;
        r.stream = ResponseStream::Create();
        idle_promise.set_value(r.stream);
        co_return r;
      },
      tls);
  auto idle_reader = Await(client.Stream(Context::Background(), {.url = Url(idle, "/sse", "https")}));
  ASSERT_TRUE(idle_reader.ok()) << idle_reader.error();
  auto idle_stream = idle_promise.get_future().get();
  auto [cctx, cancel] = Context::Background().WithTimeout(100ms);
  auto piece = Await((*idle_reader)->Next(cctx));
  ASSERT_FALSE(piece.ok());
  EXPECT_TRUE(piece.error().Is(kDeadlineExceeded)) << piece.error();
  cancel();
  idle_reader->reset();
  EXPECT_TRUE(idle.WaitConnectionsAtMost(0, Context::Clock::now() + 10s)) << "the cancelled TLS connection is closed";
}

}  // namespace
}  // namespace tarnwell::net
