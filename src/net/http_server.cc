#include "net/http_server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/endpoint_text.h"
#include "net/http_rules.h"
#include "net/origin.h"
#include "net/response_stream.h"

namespace tarnwell::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What a connection is doing, as its shutdown needs to know.
enum class ConnState {
  kStarting,   // accepted, TLS handshake not done
  kReading,    // waiting for or reading a request
  kHandling,   // the handler runs, or the response is being written
  kStreaming,  // sending an event stream
};

}  // namespace

// One accepted connection. Everything but the counters is touched only on
// `strand`.
struct Connection {
  explicit Connection(tcp::socket socket) : strand(socket.get_executor()), wake_timer(strand) {
    plain = std::make_unique<beast::tcp_stream>(std::move(socket));
  }

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  asio::any_io_executor strand;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  std::string remote;

  ConnState state = ConnState::kStarting;
  // Whether the request being read has begun to arrive (set by the reader).
  std::function<bool()> request_started;
  std::shared_ptr<ResponseStream> stream;
  CancelFunc cancel_handler;
  bool closed = false;

  // Event-stream pump wake-up: the producer's waker posts here.
  asio::steady_timer wake_timer;
  bool woken = false;

  void Close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, HttpServerOptions opts, Handler h)
      : ioc(io), options(std::move(opts)), handler(std::move(h)), acceptor_strand(asio::make_strand(io)),
        acceptor(acceptor_strand) {}

  asio::io_context& ioc;
  const HttpServerOptions options;
  const Handler handler;
  std::string listen_host;  // set by Start, before the first accept
  std::optional<ssl::context> tls_context;
  asio::any_io_executor acceptor_strand;
  tcp::acceptor acceptor;
  std::atomic<uint16_t> bound_port{0};
  std::atomic<size_t> stream_count{0};

  mutable std::mutex mu;
  mutable std::condition_variable count_changed;
  std::set<std::shared_ptr<Connection>> connections;
  bool started = false;
  bool shutting_down = false;
  std::vector<std::function<void()>> drained_waiters;

  bool ShuttingDown() {
    std::lock_guard<std::mutex> lock(mu);
    return shutting_down;
  }

  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (shutting_down) return false;
    connections.insert(c);
    return true;
  }

  void Unregister(const std::shared_ptr<Connection>& c) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu);
      connections.erase(c);
      if (connections.empty()) waiters.swap(drained_waiters);
    }
    count_changed.notify_all();
    for (auto& w : waiters) w();
  }

  Result<void> Start();
  asio::awaitable<void> AcceptLoop();
  template <class Stream>
  asio::awaitable<void> Serve(std::shared_ptr<Connection> c, Stream& s);
  template <class Stream>
  asio::awaitable<void> PumpStream(std::shared_ptr<Connection> c, Stream& s, bool chunked);
  asio::awaitable<void> RunConnection(std::shared_ptr<Connection> c);

  void BeginShutdown();
  void ForceCloseAll();
};

namespace {

Error NetError(std::string_view what, const beast::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

void OnConnectionShutdown(const std::shared_ptr<Connection>& c) {
  switch (c->state) {
    case ConnState::kStarting:
      c->Close();
      break;
    case ConnState::kReading:
      // A request that has begun to arrive counts as in flight.
      if (!c->request_started || !c->request_started()) c->Close();
      break;
    case ConnState::kStreaming:
      if (c->stream) c->stream->End(ResponseStream::EndReason::kShutdown);
      break;
    case ConnState::kHandling:
      // The serving loop closes the connection after this response.
      break;
  }
}

// A parse error the client should hear about, as opposed to the connection
// ending or timing out, which leaves nobody to answer.
bool IsMalformedRequest(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Reads until the client closes or fails; anything it sends while its event
// stream runs (a pipelined request) is not served and is dropped.
template <class Stream>
asio::awaitable<void> WatchClient(std::shared_ptr<Connection> c, Stream& s, std::shared_ptr<ResponseStream> stream) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
  }
  stream->End(ResponseStream::EndReason::kClientGone);
  (void)c;
}

template <class Body>
void CopyHeaders(const HttpHeaders& from, http::response<Body>& to) {
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

// A handler's response may not add header lines, a second response, or
// framing of its own: one that breaks the header rules is replaced by a 500
// before any of it is written.
bool ResponseWritable(const HttpResponse& resp) {
  return resp.status >= 100 && resp.status <= 599 && ValidateHeaderFields(resp.headers).ok();
}

// TLS 1.2 suites with forward secrecy and authenticated encryption only
// (TLS 1.3 suites are all of that kind and stay as OpenSSL sets them).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<void> HttpServer::Impl::Start() {
  auto addr = ParseListenAddress(options.listen_addr);
  if (!addr) return addr.error();
  listen_host = addr->host;
  if (options.tls_enabled) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), kTls12Ciphers) != 1) {
      return Error("failed to set the TLS cipher list");
    }
    beast::error_code ec;
    ctx.use_certificate_chain_file(options.tls_cert_file, ec);
    if (ec) return NetError("failed to load TLS certificate " + options.tls_cert_file, ec);
    ctx.use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
    if (ec) return NetError("failed to load TLS private key " + options.tls_key_file, ec);
    // A key of another type than the certificate's loads without complaint
    // and then fails every handshake; refuse to start instead.
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      ERR_clear_error();
      return Error("TLS private key " + options.tls_key_file + " does not match the certificate " +
                   options.tls_cert_file);
    }
    tls_context.emplace(std::move(ctx));
  }

  std::string where = "listen tcp " + options.listen_addr;
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (addr->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), addr->port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(addr->host, std::to_string(addr->port), tcp::resolver::passive, ec);
    if (ec) return NetError(where + ": lookup " + addr->host, ec);
    if (results.empty()) return Error(where + ": lookup " + addr->host + ": no address");
    endpoint = results.begin()->endpoint();
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec && addr->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), addr->port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return NetError(where + ": socket", ec);
  if (endpoint.protocol() == tcp::v6() && addr->host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return NetError(where + ": bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return NetError(where + ": listen", ec);
  }
  bound_port = acceptor.local_endpoint().port();
  {
    std::lock_guard<std::mutex> lock(mu);
    started = true;
  }
  asio::co_spawn(acceptor_strand, AcceptLoop(), asio::detached);
  return Ok();
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor_strand);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kAwait);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      (void)co_await backoff.async_wait(kAwait);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    beast::error_code rec;
    auto remote = conn->lowest().socket().remote_endpoint(rec);
    if (!rec) conn->remote = EndpointText(remote.address(), remote.port());
    if (!Register(conn)) {
      conn->Close();
      continue;
    }
    asio::co_spawn(conn->strand, RunConnection(conn), [self, conn](std::exception_ptr) {
      conn->Close();
      self->Unregister(conn);
    });
  }
}

asio::awaitable<void> HttpServer::Impl::RunConnection(std::shared_ptr<Connection> c) {
  if (!tls_context) {
    co_await Serve(c, *c->plain);
    co_return;
  }
  c->tls = std::make_unique<TlsStream>(std::move(*c->plain), *tls_context);
  c->plain.reset();
  c->lowest().expires_after(options.read_timeout);
  auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::server, kAwait);
  if (ec || c->closed) co_return;
  co_await Serve(c, *c->tls);
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<Connection> c, Stream& s) {
  beast::flat_buffer buffer;
  for (;;) {
    if (ShuttingDown() || c->closed) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(options.max_body_bytes);
    c->state = ConnState::kReading;
    c->request_started = [&parser, &buffer] { return parser.got_some() || buffer.size() > 0; };
    c->lowest().expires_after(options.read_timeout);

    auto reject = [&](int status, std::string text) -> asio::awaitable<void> {
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(status));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(false);
      res.body() = std::move(text);
      res.prepare_payload();
      c->lowest().expires_after(options.write_timeout);
      (void)co_await http::async_write(s, res, kAwait);
    };

    auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, kAwait);
    c->request_started = nullptr;
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await reject(431, "Request Header Fields Too Large\n");
      } else if (hec == http::error::body_limit) {
        // A declared Content-Length over the limit fails already here.
        co_await reject(413, "Request Entity Too Large\n");
      } else if (IsMalformedRequest(hec)) {
        co_await reject(400, "Bad Request\n");
      }
      break;
    }
    c->state = ConnState::kHandling;
    const auto& head = parser.get();
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    for (const auto& f : head) req.headers.Add(f.name_string(), f.value());

    // Framing the parser would get wrong: a body it cannot find the end of
    // would be read as the next request (request smuggling). Refuse and
    // close before reading any of it.
    const bool has_te = req.headers.Has("Transfer-Encoding");
    const bool has_cl = req.headers.Has("Content-Length");
    const TransferCoding coding = ClassifyTransferEncoding(req.headers);
    if (coding == TransferCoding::kBadFraming || (has_te && req.version < 11)) {
      co_await reject(400, "Bad Request: invalid Transfer-Encoding\n");
      break;
    }
    if (coding == TransferCoding::kUnsupported) {
      co_await reject(501, "Not Implemented: unsupported Transfer-Encoding\n");
      break;
    }
    // Host rules hold for every route, before any handler sees the request.
    if (auto refused = CheckHost(req, listen_host)) {
      co_await reject(refused->status, std::move(refused->body));
      break;
    }

    if (head[http::field::expect] == "100-continue" && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      c->lowest().expires_after(options.write_timeout);
      auto [cec, cn] = co_await http::async_write(s, cont, kAwait);
      if (cec) break;
      c->lowest().expires_after(options.read_timeout);
    }
    auto [bec, bn] = co_await http::async_read(s, buffer, parser, kAwait);
    if (bec) {
      if (bec == http::error::body_limit) {
        co_await reject(413, "Request Entity Too Large\n");
      } else if (IsMalformedRequest(bec)) {
        co_await reject(400, "Bad Request\n");
      }
      break;
    }

    auto& msg = parser.get();
    size_t q = req.target.find('?');
    req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.body = std::move(msg.body());
    req.remote_endpoint = c->remote;
    req.tls = tls_context.has_value();
    const unsigned version = msg.version();
    // With both Transfer-Encoding and Content-Length an intermediary may
    // have framed the message differently: answer, then close. (Beast
    // refuses chunked with a Content-Length already, with 400; this keeps
    // the rule should the parser ever let the pair through.)
    const bool client_keep_alive = msg.keep_alive() && !(has_te && has_cl);

    auto [hctx, cancel] = Context::Background().WithCancel();
    c->cancel_handler = cancel;
    HttpResponse resp;
    try {
      resp = co_await handler(hctx, req);
    } catch (const std::exception& e) {
      resp = HttpResponse::Text(500, "Internal Server Error\n");
    }
    cancel();
    c->cancel_handler = nullptr;
    if (c->closed) break;
    if (!ResponseWritable(resp)) {
      if (resp.stream) resp.stream->End(ResponseStream::EndReason::kClientGone);
      resp = HttpResponse::Text(500, "Internal Server Error\n");
    }

    if (resp.stream) {
      c->stream = resp.stream;
      http::response<http::empty_body> res;
      res.version(version);
      res.result(static_cast<unsigned>(resp.status));
      CopyHeaders(resp.headers, res);
      // HTTP/1.0 has no chunks: the body then ends where the connection does.
      const bool chunked = version >= 11;
      if (chunked) res.chunked(true);
      res.keep_alive(false);
      http::response_serializer<http::empty_body> sr{res};
      c->lowest().expires_after(options.write_timeout);
      auto [wec, wn] = co_await http::async_write_header(s, sr, kAwait);
      if (wec) {
        c->stream->End(ResponseStream::EndReason::kClientGone);
        c->stream.reset();
        break;
      }
      c->state = ConnState::kStreaming;
      ++stream_count;
      // Shutdown may have begun while the handler ran.
      if (ShuttingDown()) c->stream->End(ResponseStream::EndReason::kShutdown);
      co_await PumpStream(c, s, chunked);
      --stream_count;
      c->stream.reset();
      // The event stream ends its connection; the watcher's read is still
      // pending, so no TLS close_notify exchange either.
      c->Close();
      co_return;
    }

    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(resp.status));
    CopyHeaders(resp.headers, res);
    res.body() = std::move(resp.body);
    const bool keep_alive = client_keep_alive && !ShuttingDown();
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (req.method == "HEAD") {
      // The answer to HEAD announces the body's length but carries none: a
      // client reads the bytes after the head as its next response.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    c->lowest().expires_after(options.write_timeout);
    auto [wec, wn] = co_await http::async_write(s, res, kAwait);
    if (wec || !keep_alive) break;
  }

  // A polite end: TLS close_notify, then the TCP close in the completion.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!c->closed) {
      c->lowest().expires_after(std::chrono::seconds(1));
      (void)co_await s.async_shutdown(kAwait);
    }
  }
  c->Close();
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::PumpStream(std::shared_ptr<Connection> c, Stream& s, bool chunked) {
  auto stream = c->stream;
  std::weak_ptr<Connection> weak = c;
  stream->SetWaker([weak] {
    if (auto conn = weak.lock()) {
      asio::post(conn->strand, [conn] {
        conn->woken = true;
        conn->wake_timer.cancel();
      });
    }
  });
  // Read while writing: the only way to learn that an idle client went away.
  c->lowest().expires_never();
  asio::co_spawn(c->strand, WatchClient(c, s, stream), asio::detached);

  std::deque<std::string> chunks;
  for (;;) {
    const bool ended = stream->TakePending(chunks);
    while (!chunks.empty()) {
      if (!chunks.front().empty()) {
        // Only the write timer is armed: the watcher's read is pending.
        c->lowest().expires_after(options.write_timeout);
        beast::error_code ec;
        if (chunked) {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(s, http::make_chunk(asio::buffer(chunks.front())), kAwait);
        } else {
          std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(chunks.front()), kAwait);
        }
        if (ec) {
          stream->End(ResponseStream::EndReason::kClientGone);
          co_return;
        }
      }
      chunks.pop_front();
    }
    if (ended) break;
    if (c->woken) {
      c->woken = false;
      continue;
    }
    c->wake_timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await c->wake_timer.async_wait(kAwait);
    c->woken = false;
  }
  const auto reason = stream->end_reason();
  if (chunked && !c->closed &&
      (reason == ResponseStream::EndReason::kClosed || reason == ResponseStream::EndReason::kShutdown)) {
    c->lowest().expires_after(options.write_timeout);
    (void)co_await asio::async_write(s, http::make_chunk_last(), kAwait);
  }
}

void HttpServer::Impl::BeginShutdown() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutting_down) return;
    shutting_down = true;
    conns.assign(connections.begin(), connections.end());
  }
  auto self = shared_from_this();
  asio::post(acceptor_strand, [self] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  for (auto& c : conns) {
    asio::post(c->strand, [c] { OnConnectionShutdown(c); });
  }
}

void HttpServer::Impl::ForceCloseAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu);
    conns.assign(connections.begin(), connections.end());
  }
  for (auto& c : conns) {
    asio::post(c->strand, [c] {
      if (c->cancel_handler) c->cancel_handler();
      if (c->stream) c->stream->End(ResponseStream::EndReason::kShutdown);
      c->Close();
    });
  }
}

HttpServer::HttpServer(asio::io_context& ioc, HttpServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(ioc, std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  impl_->BeginShutdown();
  impl_->ForceCloseAll();
}

Result<void> HttpServer::Start() { return impl_->Start(); }

uint16_t HttpServer::port() const { return impl_->bound_port.load(); }

size_t HttpServer::open_connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections.size();
}

bool HttpServer::WaitConnectionsAtMost(size_t n, Context::TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->count_changed.wait_until(lock, deadline, [&] { return impl_->connections.size() <= n; });
}

size_t HttpServer::open_streams() const { return impl_->stream_count.load(); }

void HttpServer::ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done) {
  struct Waiter {
    std::mutex mu;
    bool fired = false;
    std::function<void(Result<void>)> done;
    std::unique_ptr<asio::steady_timer> timer;
    void Fire(Result<void> r) {
      std::function<void(Result<void>)> f;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (fired) return;
        fired = true;
        f = std::move(done);
      }
      f(std::move(r));
    }
  };
  auto impl = impl_;
  auto waiter = std::make_shared<Waiter>();
  waiter->done = std::move(done);
  waiter->timer = std::make_unique<asio::steady_timer>(impl->acceptor_strand, deadline);
  impl->BeginShutdown();
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->connections.empty()) {
      drained = true;
    } else {
      impl->drained_waiters.push_back([waiter, impl] {
        asio::post(impl->acceptor_strand, [waiter] {
          waiter->timer->cancel();
          waiter->Fire(Ok());
        });
      });
    }
  }
  if (drained) {
    asio::post(impl->acceptor_strand, [waiter] { waiter->Fire(Ok()); });
    return;
  }
  waiter->timer->async_wait([waiter, impl](const beast::error_code& ec) {
    if (ec) return;  // cancelled: drained in time
    size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      left = impl->connections.size();
    }
    if (left == 0) {
      waiter->Fire(Ok());
      return;
    }
    impl->ForceCloseAll();
    waiter->Fire(Error("server shutdown deadline passed with " + std::to_string(left) +
                       " connection(s) still open; closed them"));
  });
}

Result<void> HttpServer::Shutdown(Context::TimePoint deadline) {
  std::promise<Result<void>> promise;
  auto future = promise.get_future();
  ShutdownAsync(deadline, [&promise](Result<void> r) { promise.set_value(std::move(r)); });
  return future.get();
}

}  // namespace tarnwell::net
