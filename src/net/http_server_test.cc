/*
 * Drives a real HttpServer over loopback sockets and checks what a client sees on the wire:
 * answers, framing, limits, cancellation, event streams, shutdown and TLS. The server runs on the
 * two threads of the fixture's io_context, while the test thread acts as a blocking client with an
 * io_context of its own. Handlers and test bodies therefore meet through promises, events, atomics
 * and mutexes. A typical test starts a server on a free loopback port, sends raw bytes, and
 * compares the answer and how the connection ends. Tests that build their own HttpServer also shut
 * it down themselves, since the fixture's teardown knows about server_ alone.
 */
#include "net/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "net/async_event.h"
#include "net/response_stream.h"
#include "net/test_tls.h"

namespace tarnwell::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A blocking client on a raw socket, so tests control every byte and can
// stall or vanish like a misbehaving peer. Reads give up after five seconds
// so a server fault fails the test instead of hanging it.
class RawClient {
 public:
  // Connects before returning and throws when the connection is refused; the shutdown test catches
  // that throw as one of its two acceptable outcomes.
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Returns once the last byte is handed to the kernel and throws on a write error. That says
  // nothing about whether the server has read the bytes, so tests that depend on it wait for a
  // sign from the handler.
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads one complete response; status 0 when the connection ended first.
  http::response<http::string_body> ReadResponse() {
    http::response<http::string_body> res;
    beast::error_code ec;
    TimedReads reads{socket_};
    // Bytes read past the end of this response stay in buffer_, so with pipelined requests the
    // next call finds the second answer there. An answer to HEAD cannot be read this way: the
    // parser would wait for the announced body.
    http::read(reads, buffer_, res, ec);
    // Any error becomes 0, a timed-out read as much as a closed connection; a caller that must
    // tell them apart follows up with ReadUntilClosed.
    if (ec) res.result(0);
    return res;
  }
  // Reads until the peer closes (true) or the read times out (false).
  bool ReadUntilClosed(std::string* got = nullptr) {
    // Starts with what an earlier ReadResponse read ahead, so nothing the server sent is lost from
    // the result. The buffer is emptied because those bytes now live in the string.
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char buf[4096];
    for (;;) {
      beast::error_code ec;
      size_t n = TimedReads{socket_}.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) {
        if (got) *got = all;
        // A reset counts as closed just like an orderly end. The error that gives false in
        // practice is timed_out, set by TimedReads when the peer stays silent.
        return ec == asio::error::eof || ec == asio::error::connection_reset;
      }
    }
  }
  // Reads until `text` has arrived; returns everything read so far.
  std::string ReadUntil(std::string_view text) {
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char buf[4096];
    // Searches the whole text after each read, so a marker split across two reads is still found.
    // Bytes that arrive behind the marker are returned as well and are not put back for the next
    // call. On an error the partial text is returned, and the caller's matcher shows what was
    // there.
    while (all.find(text) == std::string::npos) {
      beast::error_code ec;
      size_t n = TimedReads{socket_}.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) break;
    }
    return all;
  }
  void Close() {
    beast::error_code ec;
    socket_.close(ec);
  }
  // Sends a FIN but keeps the receiving side open: the server reads an end of stream while its
  // answer can still arrive here.
  void HalfClose() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Closes with a reset instead of the orderly end (a peer that crashed).
  void Reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send RST in
    // place of FIN, so the server's pending read fails with a reset and not with an end of stream.
    linger abort{1, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }

 private:
  // Asio's blocking reads wait in poll() without a timeout when the socket
  // reports EAGAIN, so SO_RCVTIMEO would not bound them: each read waits
  // for readiness here first.
  struct TimedReads {
    tcp::socket& socket;
    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      pollfd ready{socket.native_handle(), POLLIN, 0};
      // Zero means that five seconds passed without data. An error from poll falls through to the
      // read, which then reports the real state of the socket. The limit holds for one read, so a
      // peer that keeps sending a little can keep a loop of reads going for longer.
      if (::poll(&ready, 1, 5000) == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      return socket.read_some(buffers, ec);
    }
    // Beast's http::read demands a stream with both forms of read_some, so this throwing one has
    // to exist even though the client calls the form with an error code.
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      const size_t n = read_some(buffers, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
  };

  // Declared before the socket that refers to it, so it is destroyed after it. Nothing runs this
  // context: the client uses blocking calls only, which need no event loop.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Runs one io_context on two threads for the length of a test and owns the server that Start
// creates. With two threads, handlers of different connections can run at the same time as each
// other and as the test body, so state they share needs an atomic, a mutex or a promise.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard is already in place here. Without it run() would find nothing to do and
    // return, and the threads would be gone before a server posts its first operation.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Shutdown comes first because it needs the running threads to finish connections. It is
    // skipped in tests that never call Start and build their own servers.
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Context::Clock::now() + 5s).ok());
    }
    // Releasing the guard lets run() return once no work is left; joining before that would block
    // forever. The server is destroyed after the join, when no thread can still be inside its
    // code.
    work_.reset();
    for (auto& t : threads_) t.join();
    server_.reset();
  }
  HttpServer& Start(HttpServerOptions options, HttpServer::Handler handler) {
    // Port 0 asks the kernel for a free port, so tests running side by side do not collide; the
    // real number comes from port().
    if (options.listen_addr.empty()) options.listen_addr = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(ioc_, std::move(options), std::move(handler));
    auto started = server_->Start();
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and this
    // method must return a reference. A failed start is therefore reported and the test goes on.
    EXPECT_TRUE(started.ok()) << started.error();
    return *server_;
  }

  // The guard, the threads and the server all depend on this context, so it is declared first and
  // destroyed last.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
};

// Puts what the server parsed into the answer's body, so one string comparison checks method,
// decoded path, query, header and body together. An absent q shows as "-" and an absent X-Test as
// nothing: a plain GET of /c gives "GET /c q=- h= body=".
HttpServer::Handler EchoHandler() {
  return [](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
    HttpResponse r = HttpResponse::Text(201, req.method + " " + req.path + " q=" + req.QueryParam("q").value_or("-") +
                                                 " h=" + std::string(req.headers.GetOr("x-test")) + " body=" + req.body);
    r.headers.Set("X-Remote", req.remote_endpoint);
    co_return r;
  };
}

TEST_F(ServerTest, ServesRequestsOnOneKeepAliveConnection) {
  HttpServer& server = Start({}, EchoHandler());
  RawClient client(server.port());
  // The path /a%20b must arrive as "/a b" and x%2By as "x+y". Of the two q parameters the first is
  // the one reported.
  client.Send("GET /a%20b?q=x%2By&q=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: one\r\n\r\n");
  auto first = client.ReadResponse();
  EXPECT_EQ(first.result_int(), 201);
  EXPECT_EQ(first.body(), "GET /a b q=x+y h=one body=");
  EXPECT_THAT(std::string(first["X-Remote"]), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_TRUE(first.keep_alive());

  client.Send("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
  auto second = client.ReadResponse();
  EXPECT_EQ(second.result_int(), 201);
  EXPECT_EQ(second.body(), "POST /p q=- h= body=hello");
  // Still one connection after two answers, which shows that the second request did not make the
  // server open or count another.
  EXPECT_EQ(server.open_connections(), 1u);

  client.Send("GET /c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().result_int(), 201);
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

TEST_F(ServerTest, AnswersHeadWithTheLengthButNoBody) {
  HttpServer& server = Start({}, EchoHandler());
  RawClient client(server.port());
  // Pipelined: a body after the first head would be read as the second answer.
  client.Send("HEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /g HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The end of sending lets the server close once both pipelined answers are out. Otherwise it
  // would keep the connection open for a third request and ReadUntilClosed would time out.
  client.HalfClose();
  std::string all;
  ASSERT_TRUE(client.ReadUntilClosed(&all));
  const size_t head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << all;
  const std::string head = all.substr(0, head_end);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 201"));
  // This is the body a GET would have carried. It is 20 bytes long, so the head must say
  // Content-Length: 20 while the text itself appears nowhere in what was received.
  const std::string head_body = "HEAD /h q=- h= body=";
  EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(head_body.size())));
  const std::string rest = all.substr(head_end + 4);
  EXPECT_THAT(rest, ::testing::StartsWith("HTTP/1.1 201"));
  EXPECT_THAT(rest, ::testing::EndsWith("GET /g q=- h= body="));
  EXPECT_THAT(all, Not(HasSubstr(head_body)));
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
  // 96 is hexadecimal for 150, so this single chunk exceeds the body limit of 100 although no
  // length was declared in the head.
  const std::string chunk150 = "96\r\n" + std::string(150, 'x') + "\r\n0\r\n\r\n";
  // The limits are tried from both sides: a declared length of 101 is refused from the head alone,
  // the chunked body only while it is being read, and exactly 100 bytes are still accepted. The
  // 2000-byte field passes the header limit of 1024 and gets 431.
  const std::vector<Case> cases = {
      {"header too large", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"declared body too large", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"chunked body too large", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk150, 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400},
      {"body at the limit", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request is sent, so the later comparison tells whether this very case
    // reached the handler, whatever the earlier cases added.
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
  HttpServer& server = Start(options, EchoHandler());
  RawClient slow(server.port());
  slow.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Te");  // and never the rest
  RawClient silent(server.port());
  RawClient slow_body(server.port());
  // Three of ten declared bytes. The serving loop arms the read timeout once when it starts on a
  // request, so the 300 ms cover head and body together and a finished head does not buy more
  // time.
  slow_body.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");

  // The three stalled connections are still open or just timing out while this one is served; none
  // of them may block the io threads.
  RawClient good(server.port());
  good.Send("GET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(good.ReadResponse().result_int(), 201);
  good.Close();

  std::string got;
  EXPECT_TRUE(slow.ReadUntilClosed(&got));
  EXPECT_EQ(got, "") << "a timed-out client is dropped without an answer";
  EXPECT_TRUE(silent.ReadUntilClosed());
  EXPECT_TRUE(slow_body.ReadUntilClosed());
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

// Counts the entries of /proc/self/fd, which exists on Linux. The directory handle used for the
// listing is counted too, so a single result means little, but two calls can be compared because
// both include it.
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A client that shuts down its sending side is answered when its request
// was complete and the answer is ready before the end of sending is seen,
// and dropped at once when the request was not complete; either way the
// connection ends then and no descriptor outlives it.
TEST_F(ServerTest, HalfClosedClientsAreAnsweredOrDroppedWithoutLeaks) {
  // "/later" answers after one trip through the executor, so the read that
  // watches the connection meanwhile may take the client's end of sending
  // before the answer (the client counts as gone: no answer) or in the same
  // turn (answered). Either way the connection must close at once, not wait
  // for the read timeout.
  HttpServer& server = Start({}, [echo = EchoHandler()](const Context& ctx,
                                                       const HttpRequest& req) -> asio::awaitable<HttpResponse> {
    // Posting to its own executor suspends the handler once. That gives the coroutine watching the
    // connection a chance to run and to read the client's FIN before the answer exists.
    if (req.path == "/later") co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await echo(ctx, req);
  });
  // Taken after the start, so the listening socket is part of the baseline, and before the first
  // client. Each client is local to its loop pass, so its socket and the descriptors of its
  // io_context are gone again at the final comparison.
  const size_t baseline = OpenFds();
  struct Case {
    std::string name;
    std::string sent;
    std::vector<int> statuses;  // 0: no answer
  };
  const std::vector<Case> cases = {
      {"complete request", "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi", {201}},
      {"complete request answered later",
       "POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi",
       {201, 0}},
      {"half a head", "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Te", {0}},
      {"half a body", "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\nhi", {0}},
      {"nothing at all", "", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.sent);
    client.HalfClose();
    auto res = client.ReadResponse();
    EXPECT_THAT(c.statuses, ::testing::Contains(res.result_int()));
    if (res.result_int() != 0) {
      EXPECT_THAT(res.body(), ::testing::MatchesRegex("POST /(p|later) q=- h= body=hi"));
    }
    // This check separates a dropped client from a stuck one, since status 0 above may also come
    // from a timed-out read. After an end of stream has been seen, reading again reports it again,
    // so the call works for dropped clients as well.
    EXPECT_TRUE(client.ReadUntilClosed()) << "the server closes its side too";
  }
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  EXPECT_EQ(OpenFds(), baseline);
}

// Serves "/events" as a stream handed to the test, "/slow" after the test
// releases it, anything else at once.
struct StreamingHandler {
  // A promise can be fulfilled once, so one instance serves a single /events request and a single
  // /slow request; a second one would throw inside the handler. Each test makes its own instance.
  std::promise<std::shared_ptr<ResponseStream>> stream;
  std::promise<void> slow_entered;
  AsyncEvent release_slow;

  HttpServer::Handler Handler() {
    // The lambda keeps a bare pointer to this struct, so the struct must outlive the last request
    // that reaches the server.
    return [this](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
      if (req.path == "/events") {
        HttpResponse r;
        r.headers.Set("Content-Type", "text/event-stream");
        r.stream = ResponseStream::Create();
        // Written before the server has sent the response head. The text waits in the stream until
        // PumpStream collects it with TakePending, which is why a client sees it right behind the
        // head.
        r.stream->Write("first\n");
        // The test gets a share in the same stream and can write to it, close it or watch its end
        // from its own thread after the handler has returned.
        stream.set_value(r.stream);
        co_return r;
      }
      if (req.path == "/slow") {
        slow_entered.set_value();
        // Suspends the coroutine without blocking an io thread, so other connections are served
        // while the test holds this request back.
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
  client.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto stream = h.stream.get_future().get();
  std::string head = client.ReadUntil("first\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));
  // Reliable at this point without waiting: the server counts the stream before it pumps the first
  // chunk, and that chunk has been read.
  EXPECT_EQ(server.open_streams(), 1u);

  // Written from another thread, long after the handler returned.
  EXPECT_TRUE(stream->Write("second\n"));
  EXPECT_THAT(client.ReadUntil("second\n"), HasSubstr("second\n"));

  std::promise<void> closed;
  // The callback runs when the server notices the client's departure through its pending read. No
  // write is needed for that, which the test shows by writing again only afterwards.
  stream->OnClose([&] { closed.set_value(); });
  client.Close();
  closed.get_future().get();
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kClientGone);
  EXPECT_FALSE(stream->Write("third\n"));
  // Waited for before the stream count is read, because the serving loop lowers that count before
  // it closes the connection.
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
  EXPECT_EQ(server.open_streams(), 0u);
}

TEST_F(ServerTest, ProducerCloseEndsTheChunkedBody) {
  StreamingHandler h;
  HttpServer& server = Start({}, h.Handler());
  RawClient client(server.port());
  client.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto stream = h.stream.get_future().get();
  stream->Write("last\n");
  stream->Close();
  std::string got;
  EXPECT_TRUE(client.ReadUntilClosed(&got));
  EXPECT_THAT(got, HasSubstr("first\n"));
  // The last chunk goes out as its size line, "last\n" and a CRLF, followed by the zero chunk that
  // ends the body. Data written just before Close is thus delivered and not dropped with it.
  EXPECT_THAT(got, ::testing::EndsWith("last\n\r\n0\r\n\r\n"));
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kClosed);
}

TEST_F(ServerTest, ShutdownLetsRequestsFinishAndEndsStreams) {
  StreamingHandler h;
  HttpServer& server = Start({}, h.Handler());
  // Three connections are brought into three different states before the shutdown: idle between
  // requests, streaming events, and waiting inside a handler. Each step waits for proof of its
  // state, so the shutdown cannot overtake it.
  RawClient idle(server.port());
  idle.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().result_int(), 200);  // now idle on keep-alive
  RawClient events(server.port());
  events.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto stream = h.stream.get_future().get();
  events.ReadUntil("first\n");
  RawClient slow(server.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  h.slow_entered.get_future().get();

  std::promise<Result<void>> done;
  // The asynchronous form is needed here: the slow request is released later by this same thread,
  // so a blocking Shutdown would sit waiting until its deadline.
  server.ShutdownAsync(Context::Clock::now() + 10s, [&](Result<void> r) { done.set_value(std::move(r)); });

  // The stream and the idle connection end without waiting for the slow request.
  std::string tail;
  EXPECT_TRUE(events.ReadUntilClosed(&tail));
  // A stream ended by the shutdown still gets its closing zero chunk, so the client can tell a
  // complete body from a broken connection.
  EXPECT_THAT(tail, ::testing::EndsWith("0\r\n\r\n"));
  EXPECT_EQ(stream->end_reason(), ResponseStream::EndReason::kShutdown);
  EXPECT_TRUE(idle.ReadUntilClosed());

  // Nobody new is served.
  try {
    RawClient late(server.port());
    late.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The kernel may still complete the connection even though nobody will serve it; then the read
    // ends without a response and gives 0.
    EXPECT_EQ(late.ReadResponse().result_int(), 0);
  } catch (const boost::system::system_error&) {
    // Refused outright: just as good.
  }

  h.release_slow.Set();
  auto res = slow.ReadResponse();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "done");
  // The keep-alive decision is made when the answer is written, by which time the shutdown has
  // begun, so the answer announces the end of the connection although the client did not ask for
  // it.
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
    // Sleeps far longer than the test may take, so only the end of the context can wake it, and
    // the result tells which of the two happened.
    auto r = co_await SleepFor(ctx, 1h);
    handler_saw.set_value(r.ok() ? "not cancelled" : r.error().Text());
    co_return HttpResponse::Text(200, "late");
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  entered.get_future().get();
  // The handler cannot finish within 200 ms, so Shutdown reports the missed deadline and the
  // handler's context is cancelled. The teardown shuts the same server down again and expects
  // success then, hence the wait for zero connections at the end.
  auto result = server.Shutdown(Context::Clock::now() + 200ms);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().Text(), HasSubstr("deadline"));
  EXPECT_EQ(handler_saw.get_future().get(), "context canceled");
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
}

// Waits in the handler until its context ends; says how it ended.
struct WaitsForItsContext {
  // Both promises are good for one request, so the test creates a fresh instance for each case.
  std::promise<void> entered;
  std::promise<std::string> saw;
  HttpServer::Handler Handler() {
    return [this](const Context& ctx, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      entered.set_value();
      auto r = co_await SleepFor(ctx, 1h);
      saw.set_value(r.ok() ? "not cancelled" : r.error().Text());
      co_return HttpResponse::Text(200, "late");
    };
  }
};

// The work a request started is for its client only: when the client goes
// away before the answer, the handler learns so at once (its context ends),
// and the connection is not held until the handler is done.
TEST_F(ServerTest, AClientGoneBeforeTheAnswerCancelsItsHandler) {
  const auto cert = testing::MakeSelfSignedCertificate();
  const std::string request = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi";
  enum class Leave { kClose, kHalfClose, kReset, kTlsClose, kTlsCloseNotify };
  struct Case {
    std::string name;
    Leave leave;
  };
  const std::vector<Case> cases = {
      {"closes", Leave::kClose},
      {"closes its sending side", Leave::kHalfClose},
      {"resets", Leave::kReset},
      {"closes a TLS connection without close_notify", Leave::kTlsClose},
      {"sends close_notify", Leave::kTlsCloseNotify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tls = c.leave == Leave::kTlsClose || c.leave == Leave::kTlsCloseNotify;
    WaitsForItsContext handler;
    HttpServerOptions options{.listen_addr = "127.0.0.1:0"};
    if (tls) {
      options.tls_enabled = true;
      options.tls_cert_file = cert.cert_file;
      options.tls_key_file = cert.key_file;
    }
    // Built after the handler struct it points to and therefore destroyed before it. It runs on
    // the fixture's context, but the fixture does not shut it down.
    HttpServer server(ioc_, options, handler.Handler());
    ASSERT_TRUE(server.Start().ok());
    // Checked while the client's socket is still open (a half-closed one
    // especially), so only its own way of leaving can have ended the call.
    auto expect_cancelled_and_freed = [&] {
      // A promise gives out its future once, so this check may be called once for each case.
      auto saw = handler.saw.get_future();
      ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(saw.get(), "context canceled");
      EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 5s));
    };
    if (tls) {
      asio::io_context client_io;
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      // The certificate is self-signed and would fail verification, which is not what this test is
      // about.
      ctx.set_verify_mode(asio::ssl::verify_none);
      asio::ssl::stream<tcp::socket> client(client_io, ctx);
      client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
      client.handshake(asio::ssl::stream_base::client);
      asio::write(client, asio::buffer(request));
      // Leaving before the handler runs would end the connection while the request is still being
      // read, and the handler would never be called. Only from here on does the departure meet a
      // running handler.
      handler.entered.get_future().get();
      beast::error_code ec;
      // This call sends close_notify and then blocks until the server answers or closes. It can
      // return soon only if the server reacts while the handler is still asleep. In the other TLS
      // case the bare TCP close below is all the server sees.
      if (c.leave == Leave::kTlsCloseNotify) client.shutdown(ec);  // ends when the server closes
      client.next_layer().close(ec);
      expect_cancelled_and_freed();
    } else {
      RawClient client(server.port());
      client.Send(request);
      handler.entered.get_future().get();
      if (c.leave == Leave::kClose) client.Close();
      if (c.leave == Leave::kHalfClose) client.HalfClose();
      if (c.leave == Leave::kReset) client.Reset();
      expect_cancelled_and_freed();
    }
    EXPECT_TRUE(server.Shutdown(Context::Clock::now() + 5s).ok());
  }
}

// Reading the connection while a handler runs must not eat what a client
// pipelines behind its request: that is served next, in order.
TEST_F(ServerTest, ARequestPipelinedBehindASlowOneIsServedAfterIt) {
  StreamingHandler handler;
  HttpServer& server = Start({}, handler.Handler());
  RawClient client(server.port());
  // Both requests go out in one write, so the second one reaches the server before the first is
  // answered. The watch that reads during the handler must keep those bytes in the connection's
  // buffer for the next parse.
  client.Send(
      "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  handler.slow_entered.get_future().get();
  handler.release_slow.Set();
  auto first = client.ReadResponse();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "done");
  auto second = client.ReadResponse();
  EXPECT_EQ(second.result_int(), 200);
  EXPECT_EQ(second.body(), "quick");
}

TEST_F(ServerTest, StartFailsAtOnceOnBadAddressesAndFiles) {
  // Occupies a real port for the "port in use" case; the other cases need no running server.
  HttpServer& holder = Start({}, EchoHandler());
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
  // The failures come from different stages: splitting the address, checking the port number
  // (99999 is above 65535), resolving the name, binding, and loading TLS files. The .invalid
  // domain is reserved and never resolves, so that case does not depend on the network.
  const std::vector<Case> cases = {
      {"no port", {.listen_addr = "127.0.0.1"}, "missing port in address 127.0.0.1"},
      {"port in use", {.listen_addr = "127.0.0.1:" + std::to_string(holder.port())}, "Address already in use"},
      {"bad port", {.listen_addr = "127.0.0.1:99999"}, "invalid port"},
      {"unresolvable host", {.listen_addr = "no-such-host.invalid:0"}, "lookup no-such-host.invalid"},
      {"missing TLS files", tls, "failed to load TLS certificate /nonexistent/cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(ioc_, c.options, EchoHandler());
    auto r = server.Start();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    // Shutting down a server whose start failed must succeed at once, so callers need not track
    // how far the start got.
    EXPECT_TRUE(server.Shutdown(Context::Clock::now() + 1s).ok());
  }
}

// A program binds its listen address before slower start-up work, then
// serves on that very socket: the address is its own from the first moment.
TEST_F(ServerTest, AnAddressBoundAheadIsHeldAndThenServed) {
  auto bound = BindListenSocket("127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.error();
  std::shared_ptr<ListenSocket> listener = std::move(*bound);
  const uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // Held against everyone else in the meantime, with an error of its kind.
  auto again = BindListenSocket(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kAddressInUse)) << again.error();
  EXPECT_THAT(again.error().Text(), HasSubstr("listen tcp " + addr + ": bind: "));
  HttpServer other(ioc_, {.listen_addr = addr}, EchoHandler());
  auto refused = other.Start();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kAddressInUse)) << refused.error();
  EXPECT_TRUE(other.Shutdown(Context::Clock::now() + 1s).ok());

  // A client that connects before the server exists waits in the backlog.
  RawClient early(port);
  // The kernel completes the handshake and stores the bytes for a listening socket without any
  // accept. The request is read when the server starts, and the answer proves that it took over
  // this very socket and did not bind a new one.
  early.Send("GET /early HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpServer& server = Start({.listen_addr = addr, .listener = listener}, EchoHandler());
  EXPECT_EQ(server.port(), port);
  auto res = early.ReadResponse();
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "GET /early q=- h= body=");
  // -1 means that the listener holds no descriptor any more, so this remaining shared pointer
  // cannot close the socket the server now uses.
  EXPECT_EQ(listener->Take(), -1) << "the server took the socket";
}

// Counts requests by path, so a test can tell whether bytes meant as a body
// were served as a request of their own.
struct PathCounter {
  // Handlers write the map on the io threads while the test thread reads it through Count, so both
  // sides lock.
  std::mutex mu;
  std::map<std::string, int> seen;
  HttpServer::Handler Handler() {
    return [this](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++seen[req.path];
      }
      co_return HttpResponse::Text(200, "served " + req.path + " body=" + req.body);
    };
  }
  int Count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    // Looking up an unknown path inserts it with 0, which is the right answer for a request that
    // never arrived.
    return seen[path];
  }
};

// Moves on by one character after each match, so overlapping matches count as well: "aa" occurs
// twice in "aaa". The tests use it to count status lines in raw output.
size_t CountOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ServerTest, BodiesWithUnknownFramingAreNeverServedAsRequests) {
  PathCounter counter;
  HttpServer& server = Start({}, counter.Handler());
  // The body of each request is a complete second request: a server that
  // misreads the framing answers it as well.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_smuggled =
      "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string body;
    int status;
  };
  const std::string post = "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // 400 stands for framing whose end cannot be known: chunked is absent, not last, repeated, sent
  // with HTTP/1.0 or paired with a Content-Length. In "gzip, chunked" the end can be found but the
  // inner coding is not implemented, so that case gets 501.
  const std::vector<Case> cases = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n", smuggled, 400},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n", smuggled, 400},
      {"chunked then identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n", smuggled, 400},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", smuggled, 400},
      {"chunked then gzip in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       smuggled, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", chunked_smuggled + smuggled, 400},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n", smuggled, 400},
      {"HTTP/1.0 with chunked", "POST /p HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked_smuggled + smuggled, 400},
      {"unsupported coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       chunked_smuggled + smuggled, 501},
      {"chunked with a Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       chunked_smuggled + smuggled, 400},
      {"gzip with a Content-Length", post + "Transfer-Encoding: gzip\r\nContent-Length: 44\r\n\r\n", smuggled,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.head + c.body);
    std::string got;
    EXPECT_TRUE(client.ReadUntilClosed(&got)) << "the connection must end after the refusal";
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << got;
    // A server that went on parsing the body as a request would add a second status line here,
    // which makes this the check on the wire, while the counters below check the handler.
    EXPECT_EQ(CountOf(got, "HTTP/1."), 1u) << "one answer only: " << got;
  }
  // These counts come before the last part of the test, where both paths are served on purpose.
  EXPECT_EQ(counter.Count("/smuggled"), 0);
  EXPECT_EQ(counter.Count("/p"), 0);

  // Plain chunked framing still works and keeps the connection.
  RawClient client(server.port());
  // The mixed-case name must work because transfer coding names ignore case. The chunks decode to
  // "hello", and the zero chunk marks where the next request begins, so here the same trailing
  // bytes are a genuine pipelined request.
  client.Send(post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked_smuggled + smuggled);
  auto first = client.ReadResponse();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "served /p body=hello");
  auto second = client.ReadResponse();
  EXPECT_EQ(second.body(), "served /smuggled body=") << "a pipelined request after a chunked body is served";
}

// Beast's parser waits for a CRLF that a bare LF never brings: such framing
// is refused with 400 at once instead of holding the connection until the
// read timeout (long here, so a wait would end without an answer).
TEST_F(ServerTest, LinesEndingInABareLineFeedAreRefusedAtOnce) {
  PathCounter counter;
  HttpServerOptions options;
  // Longer than the five seconds the client waits, so a server that sat waiting for a CRLF would
  // show up as status 0 and not as a late close.
  options.read_timeout = 20s;
  // Also bounds the unparsed bytes during a body: the serving loop passes this value as the limit
  // for a pending chunk-size line or trailer. The size line with 4096 filler bytes exceeds it and
  // is refused although it holds no line feed.
  options.max_header_bytes = 1024;
  HttpServer& server = Start(options, counter.Handler());
  const std::string post = "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // each written on its own
    int status;
    std::string body = "";  // the body served, for 200
  };
  // Line feeds count as data when a chunk size covers them: "ab\ncd\n" is 6 bytes and the next
  // chunk is two line feeds, giving a body of 8 bytes. In the split case a read may end between CR
  // and LF, which must not be taken for a bare line feed.
  const std::vector<Case> cases = {
      {"every chunk line ends in LF", {post + "5\nhello\n0\n\n"}, 400},
      {"chunk-size line ends in LF", {post + "5\nhello\r\n0\r\n\r\n"}, 400},
      {"chunk-size line with an extension ends in LF", {post + "5;a=b\nhello\r\n0\r\n\r\n"}, 400},
      {"last chunk ends in LF", {post + "5\r\nhello\r\n0\n\n"}, 400},
      {"trailer field ends in LF", {post + "5\r\nhello\r\n0\r\nX-Sum: 1\n\r\n"}, 400},
      {"chunk data ends in LF", {post + "5\r\nhello\n0\r\n\r\n"}, 400},
      {"LF in a later write", {post + "5\r\nhello\r\n", "0", "\n\n"}, 400},
      {"head ends in LF", {"POST /p HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 2\n\nhi"}, 400},
      {"chunk-size line longer than a head may be", {post + "5;" + std::string(4096, 'x')}, 400},
      {"line feeds inside chunk data are data", {post + "6\r\nab\ncd\n\r\n", "2\r\n\n\n\r\n0\r\n\r\n"}, 200,
       "ab\ncd\n\n\n"},
      {"CRLF split across writes", {post + "5\r", "\nhello\r", "\n0\r\n\r", "\n"}, 200, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // Writing the parts one by one lets the server see them in separate reads, though TCP is free
    // to join them.
    for (const std::string& part : c.sends) client.Send(part);
    auto res = client.ReadResponse();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body(), "served /p body=" + c.body);
    } else {
      EXPECT_TRUE(client.ReadUntilClosed()) << "a refused request ends its connection";
    }
  }
  // Exactly the two cases with status 200; the refused ones must not have reached the handler.
  EXPECT_EQ(counter.Count("/p"), 2);
}

// A socket the test writes to until the peer stops it, with timeouts that
// the plain system calls honour.
class BlastingClient {
 public:
  explicit BlastingClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Ten seconds for each system call, after which send or recv fails with EAGAIN and the helper
    // reports it, so a server that stops reading cannot hang the test.
    timeval tv{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Writes all of `bytes`; 0 on success, else the errno that stopped it.
  int Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE. Without it the process would
      // get SIGPIPE and die, and the test expects this very error.
      const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // send may accept fewer bytes than offered once the socket buffer fills, so the loop
      // continues with the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }
  // Everything until the peer's FIN; `closed` false when a read failed or
  // timed out first.
  std::string ReadToEnd(bool* closed) {
    std::string all;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        all.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A signal may interrupt recv without anything being wrong with the connection; it is simply
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      *closed = n == 0;
      return all;
    }
  }
  // The status line and fields of the first response, read byte by byte so
  // that nothing after them is taken.
  std::string ReadHead() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(socket_.native_handle(), &c, 1, 0) == 1) head += c;
    // Returns a partial or empty head when the connection ends or times out first, which then
    // fails the caller's comparison. After a complete head the next read starts exactly at the
    // body.
    return head;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

// A client still sending its body when the 413 comes must be able to finish
// and read it; one that keeps sending is cut off after a bounded amount or
// time.
TEST_F(ServerTest, RefusedBodiesAreReadAndDiscardedForABoundedTimeAndAmount) {
  PathCounter counter;
  // 64 KiB is 0x10000, which is where the chunk-size line "10000" further down comes from.
  const std::string piece(64 * 1024, 'b');
  // The length matters only for the Content-Length form; with chunked framing it is ignored.
  auto head = [](size_t length, bool chunked) {
    const std::string framing =
        chunked ? std::string("Transfer-Encoding: chunked") : "Content-Length: " + std::to_string(length);
    return "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n";
  };
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  options.read_timeout = 60s;
  options.refused_body_discard_time = 60s;  // the amount ends it here
  // 4 MiB lies between the two kinds of client below: those sending 1 MiB can finish, and the
  // endless one is cut off.
  options.refused_body_discard_bytes = 4 * 1024 * 1024;
  HttpServer& server = Start(options, counter.Handler());

  {
    SCOPED_TRACE("declared length over the limit; the body follows the answer");
    BlastingClient client(server.port());
    ASSERT_EQ(client.Send(head(1024 * 1024, false)), 0);
    EXPECT_THAT(client.ReadHead(), ::testing::StartsWith("HTTP/1.1 413 "));
    // Sixteen pieces of 64 KiB make up the declared 1 MiB. The answer has already arrived, so
    // these writes succeed only because the server keeps reading and discarding instead of closing
    // with unread data.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(client.Send(piece), 0) << "piece " << i;
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), "Request Entity Too Large\n");
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("chunked body over the limit, all sent before reading");
    BlastingClient client(server.port());
    std::string body;
    for (int i = 0; i < 16; ++i) body += "10000\r\n" + piece + "\r\n";
    body += "0\r\n\r\n";
    // The client does not look at the answer until everything is sent. An early close would reset
    // the connection, and this write would fail or the 413 would be lost.
    ASSERT_EQ(client.Send(head(0, true) + body), 0);
    bool closed = false;
    const std::string got = client.ReadToEnd(&closed);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 413 ")) << got;
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("a body without end is cut off after the amount");
    BlastingClient client(server.port());
    ASSERT_EQ(client.Send(head(1024 * 1024 * 1024, false)), 0);
    int failed = 0;
    size_t sent = 0;
    // The cap ends the loop should the server never stop reading. It is far above the 4 MiB
    // because socket buffers on both sides take in more than the server reads.
    while (failed == 0 && sent < 256u * 1024 * 1024) {
      failed = client.Send(piece);
      sent += piece.size();
    }
    // Only these two errors mean that the server closed. A send that timed out would give EAGAIN
    // and fail the test, as would reaching the cap with no error.
    EXPECT_TRUE(failed == EPIPE || failed == ECONNRESET) << "errno " << failed << " after " << sent << " bytes";
  }
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 10s));
  EXPECT_EQ(counter.Count("/p"), 0);
}

TEST_F(ServerTest, RefusedBodiesAreDiscardedForABoundedTime) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  options.read_timeout = 60s;
  // Here the time must end the discarding: the client sends none of the 5000 bytes it declared, so
  // the amount is never reached, and the read timeout is a full minute.
  options.refused_body_discard_time = 200ms;
  HttpServer& server = Start(options, EchoHandler());
  BlastingClient client(server.port());
  ASSERT_EQ(client.Send("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n"), 0);
  EXPECT_THAT(client.ReadHead(), ::testing::StartsWith("HTTP/1.1 413 "));
  // The client neither sends nor closes: the server's side ends anyway,
  // long before the read timeout.
  EXPECT_TRUE(server.WaitConnectionsAtMost(0, Context::Clock::now() + 10s));
}

TEST_F(ServerTest, HostIsRequiredAndMustBeLocalOnALoopbackListener) {
  PathCounter counter;
  HttpServer& server = Start({}, counter.Handler());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Three outcomes are kept apart: names of this machine are served, a well-formed but foreign
  // name gets 403, and an absent, repeated or malformed Host gets 400. HTTP/1.0 never required the
  // field, so its absence is accepted there.
  const std::vector<Case> cases = {
      {"listen address", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200},
      {"localhost", "GET /sse HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"v6 loopback", "GET /sse HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /sse HTTP/1.0\r\n\r\n", 200},
      {"foreign host without Origin", "GET /sse HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n\r\n", 403},
      {"foreign host on a POST", "POST /message HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 2\r\n\r\n{}",
       403},
      {"missing Host", "GET /sse HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"Host with user information", "GET /sse HTTP/1.1\r\nHost: a@127.0.0.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = counter.Count("/sse") + counter.Count("/message");
    RawClient client(server.port());
    client.Send(c.request);
    auto res = client.ReadResponse();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status != 200) {
      EXPECT_EQ(counter.Count("/sse") + counter.Count("/message"), before) << "the handler must not run";
      EXPECT_TRUE(client.ReadUntilClosed());
    }
  }
}

TEST_F(ServerTest, HostileRequestHeadersAreRefused) {
  PathCounter counter;
  HttpServer& server = Start({}, counter.Handler());
  struct Case {
    std::string name;
    std::string field_line;  // between the Host line and the blank line
    int status;
  };
  // The NUL case passes the length 13 because a plain literal would end at the NUL. The
  // control-character literal is split in two since "\x01b" would be read as the single byte 0x1b.
  // Bytes above 0x7f are allowed in a value but not in a name.
  const std::vector<Case> cases = {
      {"ordinary", "X-Test: fine\r\n", 200},
      {"obs-text is opaque data", "X-Test: caf\xc3\xa9\r\n", 200},
      {"bare LF inside a value", "X-Test: a\nX-Injected: 1\r\n", 400},
      {"bare CR inside a value", "X-Test: a\rX-Injected: 1\r\n", 400},
      {"NUL in a value", std::string("X-Test: a\0b\r\n", 13), 400},
      {"other control", "X-Test: a\x01" "b\r\n", 400},
      {"empty name", ": value\r\n", 400},
      {"space before the colon", "X-Test : value\r\n", 400},
      {"non-token name", "X(Test): value\r\n", 400},
      {"obs-text in a name", "X-T\xc3\xa9st: value\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send("GET /h HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.field_line + "\r\n");
    EXPECT_EQ(client.ReadResponse().result_int(), c.status);
  }
}

TEST_F(ServerTest, HandlerHeadersCannotSplitTheResponse) {
  struct Case {
    std::string name;
    std::string field;
    std::string value;
    int status;
  };
  const std::vector<Case> cases = {
      {"ordinary", "X-Test", "fine", 200},
      {"obs-text", "X-Test", "caf\xc3\xa9", 200},
      {"CRLF and a cookie", "X-Test", "a\r\nSet-Cookie: session=stolen", 500},
      {"second status line", "X-Test",
       "a\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: session=stolen\r\nContent-Length: 0", 500},
      {"bare LF", "X-Test", "a\nSet-Cookie: session=stolen", 500},
      {"NUL", "X-Test", std::string("a\0b", 3), 500},
      {"non-token name", "Set-Cookie: session=stolen\r\nX", "1", 500},
      {"empty name", "", "v", 500},
      {"framing of its own", "Content-Length", "0", 500},
      {"chunked of its own", "Transfer-Encoding", "chunked", 500},
  };
  // Plain and streamed answers leave the serving loop by different branches, so each header is
  // tried on both.
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (streamed ? " (streamed)" : ""));
      std::shared_ptr<ResponseStream> stream;
      HttpServer server(ioc_, {.listen_addr = "127.0.0.1:0"},
                        [&](const Context&, const HttpRequest&) -> asio::awaitable<HttpResponse> {
                          HttpResponse r = HttpResponse::Text(200, "body");
                          r.headers.Add(c.field, c.value);
                          if (streamed) {
                            stream = ResponseStream::Create();
                            stream->Write("chunk");
                            // Closing here lets an accepted stream end by itself; otherwise the
                            // connection would stay open and ReadUntilClosed would time out.
                            stream->Close();
                            r.stream = stream;
                          }
                          co_return r;
                        });
      ASSERT_TRUE(server.Start().ok());
      RawClient client(server.port());
      client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      std::string got;
      EXPECT_TRUE(client.ReadUntilClosed(&got));
      EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << got;
      // The injected cookies contain this word, so finding it would mean that part of a refused
      // header was written before the 500 replaced the answer.
      EXPECT_THAT(got, Not(HasSubstr("stolen")));
      EXPECT_EQ(CountOf(got, "HTTP/1."), 1u) << got;
      if (c.status == 500 && stream) {
        EXPECT_TRUE(stream->Ended()) << "a refused stream is ended for its producer";
      }
      EXPECT_TRUE(server.Shutdown(Context::Clock::now() + 5s).ok());
    }
  }
}

// A TLS 1.2 handshake offering only the given suites; true when it succeeds.
bool Tls12HandshakeWith(uint16_t port, const char* ciphers) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The cipher list set below governs TLS 1.2 and older. If TLS 1.3 could be negotiated, the
  // handshake would succeed with its own suites whatever the list says.
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // Level 0 lets this client offer the weak suites it probes for.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  // Fails when the local library recognises none of the names; the caller sees that as false, the
  // same as a refusal by the server.
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), ciphers) != 1) return false;
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST_F(ServerTest, TlsOffersOnlyForwardSecretAeadSuitesBelowTls13) {
  // An ECDHE-RSA suite needs an RSA certificate and an ECDHE-ECDSA suite an EC one, so the
  // accepted suites can be shown only by running the server with each type.
  for (auto type : {testing::KeyType::kRsa2048, testing::KeyType::kEcP256}) {
    const bool rsa = type == testing::KeyType::kRsa2048;
    SCOPED_TRACE(rsa ? "RSA certificate" : "EC certificate");
    auto cert = testing::MakeSelfSignedCertificate("DNS:localhost,IP:127.0.0.1", type);
    HttpServer server(ioc_,
                      {.listen_addr = "127.0.0.1:0",
                       .tls_enabled = true,
                       .tls_cert_file = cert.cert_file,
                       .tls_key_file = cert.key_file},
                      EchoHandler());
    auto started = server.Start();
    ASSERT_TRUE(started.ok()) << started.error();
    struct Case {
      const char* ciphers;
      bool accepted;
    };
    // Each handshake offers a single suite, so its success depends on that suite alone. With the
    // EC certificate the three RSA-authenticated entries could not succeed anyway; the RSA round
    // is the one that shows the server's own list refusing them.
    const std::vector<Case> cases = {
        {rsa ? "ECDHE-RSA-AES128-GCM-SHA256" : "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {rsa ? "ECDHE-RSA-CHACHA20-POLY1305" : "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"AES128-GCM-SHA256", false},  // static RSA key exchange
        {"AES128-SHA", false},         // static RSA, CBC with SHA-1
        {rsa ? "ECDHE-RSA-AES128-SHA" : "ECDHE-ECDSA-AES128-SHA", false},  // CBC with SHA-1
        {"DHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ciphers);
      EXPECT_EQ(Tls12HandshakeWith(server.port(), c.ciphers), c.accepted);
    }
    EXPECT_TRUE(server.Shutdown(Context::Clock::now() + 5s).ok());
  }
}

TEST_F(ServerTest, AKeyThatDoesNotMatchTheCertificateFailsTheStart) {
  auto ec = testing::MakeSelfSignedCertificate();
  auto other_ec = testing::MakeSelfSignedCertificate();
  auto rsa = testing::MakeSelfSignedCertificate("DNS:localhost", testing::KeyType::kRsa2048);
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
  };
  // The first two cases differ in key algorithm. The third pairs two keys of the same kind, where
  // only comparing the key with the certificate reveals the mismatch.
  const std::vector<Case> cases = {
      {"RSA certificate, EC key", rsa.cert_file, ec.key_file},
      {"EC certificate, RSA key", ec.cert_file, rsa.key_file},
      {"two EC pairs mixed", ec.cert_file, other_ec.key_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(
        ioc_, {.listen_addr = "127.0.0.1:0", .tls_enabled = true, .tls_cert_file = c.cert, .tls_key_file = c.key},
        EchoHandler());
    auto r = server.Start();
    ASSERT_FALSE(r.ok());
    // Either message is accepted because the mismatch may surface while the key is loaded or in a
    // check afterwards; both must name the key file.
    EXPECT_THAT(r.error().Text(), ::testing::AnyOf(HasSubstr("does not match the certificate"),
                                                   HasSubstr("failed to load TLS private key")));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.key));
    EXPECT_TRUE(server.Shutdown(Context::Clock::now() + 1s).ok());
  }
}

}  // namespace
}  // namespace tarnwell::net
