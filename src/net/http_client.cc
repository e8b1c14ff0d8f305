#include "net/http_client.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/http_rules.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"

namespace tarnwell::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const ErrorKind kTimeout{"timeout"};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using ResponseParser = http::response_parser<http::string_body>;

bool IsIpLiteral(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Runs op on ex and resumes the caller on its own executor. The detour
// through optional is because co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<Result<T>>> Optionally(asio::awaitable<Result<T>> op) {
  co_return co_await std::move(op);
}
template <class T>
asio::awaitable<Result<T>> RunOn(asio::any_io_executor ex, asio::awaitable<Result<T>> op) {
  auto out = co_await asio::co_spawn(ex, Optionally(std::move(op)), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace

// One connection. Touched only on `strand` while an exchange runs on it, and
// by nobody while it sits in the idle pool.
struct ClientConn {
  explicit ClientConn(asio::any_io_executor ex) : strand(std::move(ex)) {}

  beast::tcp_stream& lowest() { return io().next_layer(); }
  ByteStream& io() { return tls ? static_cast<ByteStream&>(*tls) : *plain; }

  void Close() {
    if (closed.exchange(true)) return;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // False when the peer has closed an idle connection (or sent something
  // unasked, which leaves the connection out of step).
  bool StillUsable() {
    if (closed || buffer.size() > 0 || !lowest().socket().is_open()) return false;
    char probe;
    ssize_t n = ::recv(lowest().socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  asio::any_io_executor strand;
  // A new connection starts plain, also for https: the proxy's CONNECT goes
  // over it before the stream moves into `tls` for the handshake.
  std::unique_ptr<TcpStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  std::string pool_key;
  // Read by the exchange's caller after the strand work is done, written by
  // posted cancellations: atomic.
  std::atomic<bool> closed{false};
  // Bumped each time the connection starts an exchange, so that a late
  // cancellation of an earlier exchange cannot close it under a later one.
  std::atomic<uint64_t> generation{0};
};

// A client context that verifies peers against the system's trust store and,
// when given, a CA file of its own.
std::shared_ptr<ssl::context> MakeTlsContext(const std::string& ca_file, std::optional<Error>& error) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths(ec);
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) error = Error("failed to load CA file " + ca_file + ": " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Loading the system trust store costs tens of milliseconds and most of a
// megabyte, so every client without a CA file of its own shares one context
// (creating connections from it is thread-safe once it is set up).
std::shared_ptr<ssl::context> SystemTlsContext() {
  static const std::shared_ptr<ssl::context> shared = [] {
    std::optional<Error> ignored;  // without a CA file nothing can fail
    return MakeTlsContext("", ignored);
  }();
  return shared;
}

// The environment's proxy settings, read once: the environment of a running
// process does not change under it, and getenv is not safe beside setenv.
const ProxySettings& EnvironmentProxySettings() {
  static const ProxySettings settings = ProxySettings::FromEnvironment();
  return settings;
}

// Everything the rules ask of a request before it may be written.
Result<void> ValidateRequest(const HttpClientRequest& request, const Url& url) {
  if (auto r = ValidateMethod(request.method); !r) return r;
  if (auto r = ValidateUrlHost(url.host); !r) return r;
  if (auto r = ValidateRequestTarget(url.target); !r) return r;
  return ValidateHeaderFields(request.headers);
}

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::io_context& io, HttpClientOptions opts)
      : ioc(io),
        options(std::move(opts)),
        tls_context(options.ca_file.empty() ? SystemTlsContext() : MakeTlsContext(options.ca_file, tls_setup_error)),
        proxies(options.proxy ? *options.proxy : EnvironmentProxySettings()) {}

  // The URL, its proxy and the checks every request passes before a
  // connection is picked.
  struct Prepared {
    Url url;
    std::optional<ProxyServer> proxy;
  };
  Result<Prepared> Prepare(const HttpClientRequest& request) const {
    const std::string what = request.method + " " + request.url;
    auto url = ParseUrl(request.url);
    if (!url) return Error::Wrap(url.error(), what);
    if (auto r = ValidateRequest(request, *url); !r) return Error::Wrap(r.error(), what);
    if (url->scheme == "https" && tls_setup_error) return *tls_setup_error;
    auto proxy = proxies.For(*url);
    if (!proxy) return Error::Wrap(proxy.error(), what);
    return Prepared{std::move(*url), std::move(*proxy)};
  }

  std::shared_ptr<ClientConn> TakeIdle(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (conn->StillUsable()) return conn;
      conn->Close();
    }
    return nullptr;
  }

  void PutIdle(std::shared_ptr<ClientConn> conn) {
    std::lock_guard<std::mutex> lock(mu);
    auto& list = idle[conn->pool_key];
    if (list.size() >= options.max_idle_per_host) {
      conn->Close();
      return;
    }
    list.push_back(std::move(conn));
  }

  // A kept connection to url's host when `may_reuse` and one is usable
  // (`reused` tells), else a new one.
  std::shared_ptr<ClientConn> Connection(const Url& url, bool may_reuse, bool& reused) {
    auto conn = may_reuse ? TakeIdle(url.scheme + "://" + url.HostPort()) : nullptr;
    reused = conn != nullptr;
    return reused ? conn : NewConn(url);
  }

  std::shared_ptr<ClientConn> NewConn(const Url& url) {
    auto conn = std::make_shared<ClientConn>(asio::make_strand(ioc));
    conn->plain = std::make_unique<TcpStream>(conn->strand);
    conn->pool_key = url.scheme + "://" + url.HostPort();
    return conn;
  }

  asio::io_context& ioc;
  const HttpClientOptions options;
  std::optional<Error> tls_setup_error;  // set while tls_context is made
  std::shared_ptr<ssl::context> tls_context;
  const ProxyChooser proxies;
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<ClientConn>>> idle;
};

namespace {

// How one attempt of an exchange ended.
struct Failure {
  Error error;
  bool retryable = false;  // nothing reached the server, or it closed a reused connection unread
};

class Exchange {
 public:
  Exchange(std::shared_ptr<HttpClient::Impl> client, std::shared_ptr<ClientConn> conn, Context ctx,
           const HttpClient::Impl::Prepared& prepared, const HttpClientRequest& request)
      : client_(std::move(client)), conn_(std::move(conn)), ctx_(std::move(ctx)), url_(prepared.url),
        proxy_(prepared.proxy), https_(prepared.url.scheme == "https"), what_(request.method + " " + request.url),
        timeout_(request.timeout.value_or(client_->options.timeout)) {
    if (timeout_.count() > 0) deadline_ = Context::Clock::now() + timeout_;
    BuildRequest(request);
  }

  // Closes the connection when the context ends; the pending operation then
  // fails and Fail() reports the context's error.
  void WatchContext() {
    std::weak_ptr<ClientConn> weak = conn_;
    const uint64_t generation = ++conn_->generation;
    registration_ = ctx_.OnDone([weak, generation](const Error&) {
      if (auto c = weak.lock()) {
        asio::post(c->strand, [c, generation] {
          if (c->generation == generation) c->Close();
        });
      }
    });
  }
  void StopWatching() { registration_.Reset(); }

  Error Fail(std::string_view step, const beast::error_code& ec) const {
    if (auto err = ctx_.Err()) return Error::WithCause(what_ + ": " + err->Text(), *err);
    if (ec == beast::error::timeout) {
      return Error(what_ + ": " + std::string(step) + ": timeout after " +
                       std::to_string(timeout_.count()) + "ms",
                   kTimeout);
    }
    return Error(what_ + ": " + std::string(step) + ": " + ec.message());
  }

  void Arm() {
    if (deadline_) {
      conn_->lowest().expires_at(*deadline_);
    } else {
      conn_->lowest().expires_never();
    }
  }

  asio::awaitable<std::optional<Failure>> Connect() {
    // Through a proxy the TCP connection goes to the proxy; the names in
    // errors say which hop failed.
    const std::string host = proxy_ ? proxy_->host : url_.host;
    const uint16_t port = proxy_ ? proxy_->port : url_.port;
    const std::string hop = proxy_ ? proxy_->Describe() + ": " : std::string();
    tcp::resolver resolver(conn_->strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
    if (rec) co_return Failure{Fail(hop + "lookup " + host, rec), false};
    Arm();
    auto [cec, ep] = co_await conn_->lowest().async_connect(endpoints, kAwait);
    if (cec) co_return Failure{Fail(hop + "connect", cec), false};
    if (proxy_ && https_) {
      auto tunnel = co_await OpenTunnel();
      if (tunnel) co_return tunnel;
    }
    if (https_) {
      conn_->tls = std::make_unique<TlsStream>(std::move(conn_->plain->next_layer()), *client_->tls_context);
      conn_->plain.reset();
      auto* native = conn_->tls->native_handle();
      if (!IsIpLiteral(url_.host)) SSL_set_tlsext_host_name(native, url_.host.c_str());
      conn_->tls->ssl().set_verify_callback(ssl::host_name_verification(url_.host));
      Arm();
      auto [hec] = co_await conn_->tls->async_handshake(ssl::stream_base::client, kAwait);
      if (hec) co_return Failure{Fail("TLS handshake", hec), false};
    }
    co_return std::nullopt;
  }

  // CONNECT through the proxy to the origin; on success the connection is a
  // byte pipe to the origin, ready for the TLS handshake.
  asio::awaitable<std::optional<Failure>> OpenTunnel() {
    const std::string authority = url_.HostPort();
    const std::string step = proxy_->Describe() + ": CONNECT " + authority;
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    connect.set(http::field::user_agent, "tarnwell");
    if (!proxy_->authorization.empty()) connect.set(http::field::proxy_authorization, proxy_->authorization);
    Arm();
    auto [wec, wn] = co_await http::async_write(conn_->io(), connect, kAwait);
    if (wec) co_return Failure{Fail(step, wec), false};
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(client_->options.max_response_header_bytes));
    // A 2xx answer to CONNECT has no body: what follows belongs to the tunnel.
    parser.skip(true);
    beast::flat_buffer buffer;
    Arm();
    auto [rec, rn] = co_await http::async_read_header(conn_->io(), buffer, parser, kAwait);
    if (rec) co_return Failure{Fail(step, rec), false};
    const auto& res = parser.get();
    if (res.result_int() / 100 != 2) {
      co_return Failure{Error(what_ + ": " + step + ": " + std::to_string(res.result_int()) + " " +
                              std::string(res.reason())),
                        false};
    }
    if (buffer.size() > 0) {
      co_return Failure{Error(what_ + ": " + step + ": the proxy sent data before the tunnel was open"), false};
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Failure>> SendAndReadHead(ByteStream& s, bool reused) {
    Arm();
    auto [wec, wn] = co_await http::async_write(s, request_, kAwait);
    if (wec) co_return Failure{Fail("write", wec), reused && !ctx_.Done()};
    // A server may send interim (1xx) answers before the final one, asked
    // for or not; they are skipped, or the caller would take "100 Continue"
    // for the answer and the real one would be read as the next exchange's.
    // 101 is final: this client never asks to switch protocols, and what
    // follows it is no longer HTTP. The exchange's deadline bounds the loop.
    Arm();
    for (bool first = true;; first = false) {
      parser_ = std::make_unique<ResponseParser>();
      parser_->header_limit(static_cast<std::uint32_t>(client_->options.max_response_header_bytes));
      if (request_.method() == http::verb::head) parser_->skip(true);
      auto [hec, hn] = co_await http::async_read_header(s, conn_->buffer, *parser_, kAwait);
      if (hec) {
        // A kept connection the server closed just as we reused it: nothing
        // of the answer arrived, so an idempotent request can go again.
        bool unanswered = first && !parser_->got_some() &&
                          (hec == http::error::end_of_stream || hec == asio::error::connection_reset);
        co_return Failure{Fail("read response", hec), reused && unanswered && Idempotent() && !ctx_.Done()};
      }
      const unsigned status = parser_->get().result_int();
      // Below 100 is no HTTP status at all (the parser takes any three
      // digits); the caller would read "002" as some answer.
      if (status < 100) co_return Failure{Error(what_ + ": read response: invalid status " + std::to_string(status)), false};
      if (status >= 200 || status == 101) break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Failure>> ReadBody(ByteStream& s) {
    parser_->body_limit(client_->options.max_response_body_bytes);
    Arm();
    auto [ec, n] = co_await http::async_read(s, conn_->buffer, *parser_, kAwait);
    if (ec) co_return Failure{Fail("read response body", ec), false};
    co_return std::nullopt;
  }

  bool Idempotent() const {
    auto v = request_.method();
    return v == http::verb::get || v == http::verb::head || v == http::verb::options || v == http::verb::delete_ ||
           v == http::verb::put;
  }

  HttpHeaders ResponseHeaders() const {
    HttpHeaders h;
    for (const auto& f : parser_->get()) h.Add(f.name_string(), f.value());
    return h;
  }

  std::unique_ptr<ResponseParser>& parser() { return parser_; }
  const std::shared_ptr<ClientConn>& conn() const { return conn_; }
  const std::shared_ptr<HttpClient::Impl>& client() const { return client_; }
  const Context& ctx() const { return ctx_; }

 private:
  void BuildRequest(const HttpClientRequest& request) {
    request_.version(11);
    auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) {
      request_.method_string(request.method);
    } else {
      request_.method(verb);
    }
    const bool default_port = (url_.scheme == "http" && url_.port == 80) || (url_.scheme == "https" && url_.port == 443);
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (!default_port) host += ":" + std::to_string(url_.port);
    // A plain-http request through a proxy names its origin in the request
    // line (absolute form); a tunnelled one is an ordinary request.
    const bool absolute_form = proxy_ && !https_;
    request_.target(absolute_form ? "http://" + host + url_.target : url_.target);
    request_.set(http::field::host, host);
    request_.set(http::field::user_agent, "tarnwell");
    if (absolute_form && !proxy_->authorization.empty()) {
      request_.set(http::field::proxy_authorization, proxy_->authorization);
    }
    // The fields were checked by ValidateRequest before this exchange began.
    for (const auto& [name, value] : request.headers.fields()) {
      if (EqualsIgnoreCase(name, "User-Agent")) {
        request_.set(name, value);
      } else {
        request_.insert(name, value);
      }
    }
    request_.body() = request.body;
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch) {
      request_.prepare_payload();
    }
  }

  std::shared_ptr<HttpClient::Impl> client_;
  std::shared_ptr<ClientConn> conn_;
  Context ctx_;
  Url url_;
  std::optional<ProxyServer> proxy_;
  bool https_ = false;
  std::string what_;
  std::chrono::milliseconds timeout_;
  std::optional<Context::TimePoint> deadline_;
  http::request<http::string_body> request_;
  std::unique_ptr<ResponseParser> parser_;
  DoneRegistration registration_;
};

// One attempt of Do() on one connection, run on the connection's strand.
asio::awaitable<Result<HttpClientResponse>> DoAttempt(std::shared_ptr<Exchange> ex, bool reused,
                                                      std::shared_ptr<bool> retry) {
  auto conn = ex->conn();
  ex->WatchContext();
  std::optional<Failure> failure;
  if (!reused) failure = co_await ex->Connect();
  // Plain if statements: GCC 12 miscompiles co_await inside a conditional expression.
  if (!failure) failure = co_await ex->SendAndReadHead(conn->io(), reused);
  if (!failure) failure = co_await ex->ReadBody(conn->io());
  ex->StopWatching();
  if (failure) {
    conn->Close();
    *retry = failure->retryable;
    co_return failure->error;
  }
  auto& msg = ex->parser()->get();
  HttpClientResponse out;
  out.status = static_cast<int>(msg.result_int());
  out.headers = ex->ResponseHeaders();
  out.body = std::move(msg.body());
  co_return out;
}

}  // namespace

struct HttpBodyReader::Impl {
  std::shared_ptr<Exchange> exchange;
  int status = 0;
  HttpHeaders headers;
  bool done = false;
};

namespace {

asio::awaitable<Result<std::optional<std::string>>> ReadPiece(std::shared_ptr<HttpBodyReader::Impl> impl,
                                                              Context ctx) {
  auto& ex = *impl->exchange;
  auto conn = ex.conn();
  auto& parser = *ex.parser();
  if (impl->done) co_return std::optional<std::string>();
  std::weak_ptr<ClientConn> weak = conn;
  // Cancelling a read leaves the body half read: the connection cannot be
  // reused, so closing it is the way to stop the read.
  DoneRegistration registration = ctx.OnDone([weak](const Error&) {
    if (auto c = weak.lock()) asio::post(c->strand, [c] { c->Close(); });
  });
  for (;;) {
    auto& body = parser.get().body();
    if (!body.empty()) {
      std::string piece;
      piece.swap(body);
      co_return std::optional<std::string>(std::move(piece));
    }
    if (parser.is_done()) {
      impl->done = true;
      // A body read to its end leaves a keep-alive connection ready for the
      // next request, as Do's would.
      auto& client = *ex.client();
      if (parser.get().keep_alive() && !conn->closed && !ctx.Done() && client.options.max_idle_per_host > 0) {
        client.PutIdle(conn);
      } else {
        conn->Close();
      }
      co_return std::optional<std::string>();
    }
    if (conn->closed) {
      if (auto err = ctx.Err()) co_return *err;
      co_return Error("response body stream closed");
    }
    conn->lowest().expires_never();
    beast::error_code ec;
    std::tie(ec, std::ignore) = co_await http::async_read_some(conn->io(), conn->buffer, parser, kAwait);
    if (ec) {
      conn->Close();
      if (auto err = ctx.Err()) co_return *err;
      co_return Error("read response body: " + ec.message());
    }
  }
}

// Stream(): connect, send, read the head; run on the connection's strand.
asio::awaitable<Result<std::shared_ptr<HttpBodyReader::Impl>>> StreamAttempt(std::shared_ptr<Exchange> ex,
                                                                             bool reused,
                                                                             std::shared_ptr<bool> retry) {
  auto conn = ex->conn();
  ex->WatchContext();
  std::optional<Failure> failure;
  if (!reused) failure = co_await ex->Connect();
  if (!failure) failure = co_await ex->SendAndReadHead(conn->io(), reused);
  ex->StopWatching();
  if (failure) {
    conn->Close();
    *retry = failure->retryable;
    co_return failure->error;
  }
  ex->parser()->body_limit(std::numeric_limits<std::uint64_t>::max());
  auto impl = std::make_shared<HttpBodyReader::Impl>();
  impl->exchange = ex;
  impl->status = static_cast<int>(ex->parser()->get().result_int());
  impl->headers = ex->ResponseHeaders();
  co_return impl;
}

}  // namespace

HttpBodyReader::HttpBodyReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpBodyReader::~HttpBodyReader() { Close(); }
int HttpBodyReader::status() const { return impl_->status; }
const HttpHeaders& HttpBodyReader::headers() const { return impl_->headers; }

asio::awaitable<Result<std::optional<std::string>>> HttpBodyReader::Next(const Context& ctx) {
  if (auto err = ctx.Err()) co_return *err;
  co_return co_await RunOn(impl_->exchange->conn()->strand, ReadPiece(impl_, ctx));
}

void HttpBodyReader::Close() {
  auto conn = impl_->exchange->conn();
  // Once the body was read to its end the connection may be back in the pool.
  asio::post(conn->strand, [conn, impl = impl_] {
    if (!impl->done) conn->Close();
  });
}

HttpClient::HttpClient(asio::io_context& ioc, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(options))) {}

HttpClient::~HttpClient() { CloseIdleConnections(); }

void HttpClient::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& [key, list] : impl_->idle) {
    for (auto& conn : list) conn->Close();
  }
  impl_->idle.clear();
}

size_t HttpClient::idle_connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

asio::awaitable<Result<HttpClientResponse>> HttpClient::Do(const Context& ctx, HttpClientRequest request) {
  auto prepared = impl_->Prepare(request);
  if (!prepared) co_return prepared.error();
  const Url& url = prepared->url;
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) co_return Error::WithCause(request.method + " " + request.url + ": " + err->Text(), *err);
    bool reused = false;
    auto conn = impl_->Connection(url, attempt == 0 && impl_->options.max_idle_per_host > 0, reused);
    auto ex = std::make_shared<Exchange>(impl_, conn, ctx, *prepared, request);
    auto retry = std::make_shared<bool>(false);
    auto result = co_await RunOn(conn->strand, DoAttempt(ex, reused, retry));
    if (!result && *retry && attempt == 0) continue;
    if (result && impl_->options.max_idle_per_host > 0 && !conn->closed && !ctx.Done()) {
      const auto& msg = ex->parser()->get();
      if (msg.keep_alive() && ex->parser()->is_done()) {
        impl_->PutIdle(conn);
      } else {
        asio::post(conn->strand, [conn] { conn->Close(); });
      }
    } else if (!conn->closed) {
      asio::post(conn->strand, [conn] { conn->Close(); });
    }
    co_return result;
  }
}

asio::awaitable<Result<std::unique_ptr<HttpBodyReader>>> HttpClient::Stream(const Context& ctx,
                                                                            HttpClientRequest request) {
  auto prepared = impl_->Prepare(request);
  if (!prepared) co_return prepared.error();
  const Url& url = prepared->url;
  if (auto err = ctx.Err()) co_return Error::WithCause(request.method + " " + request.url + ": " + err->Text(), *err);
  // A stream holds its connection for as long as it lasts. A GET (an event
  // stream that may stay open for hours) always takes a new one; other
  // requests may take a kept one, retried once on a new connection when the
  // kept one turns out to be closed.
  const bool may_reuse = request.method != "GET" && impl_->options.max_idle_per_host > 0;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = impl_->Connection(url, attempt == 0 && may_reuse, reused);
    auto ex = std::make_shared<Exchange>(impl_, conn, ctx, *prepared, request);
    auto retry = std::make_shared<bool>(false);
    auto result = co_await RunOn(conn->strand, StreamAttempt(ex, reused, retry));
    if (!result && *retry && attempt == 0) continue;
    if (!result) co_return result.error();
    co_return std::make_unique<HttpBodyReader>(std::move(*result));
  }
}

}  // namespace tarnwell::net
