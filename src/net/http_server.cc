/*
 * Opens the listening socket, accepts connections and shuts the server down, leaving the request
 * loop itself to Serve. Start prepares TLS and the acceptor and spawns AcceptLoop, which registers
 * each connection and runs RunConnection on that connection's own strand; when that coroutine
 * ends, the connection is closed and unregistered. The connection set, the shutdown flag and the
 * drain callbacks share one mutex, and a graceful shutdown is over when the set becomes empty.
 * Shutdown never touches a connection from the calling thread but posts to its strand.
 */
#include "net/http_server.h"

#include "net/http_server_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tarnwell::net {

namespace {

// Carries no error kind, so the address-in-use cases below build their Error directly.
Error NetError(std::string_view what, const beast::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

// Must run on the connection's strand, since it reads state that the serving coroutine changes
// there.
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
    case ConnState::kDiscarding:
      // The refusal is written; the rest of the body is of no use now.
      c->Close();
      break;
  }
}

// TLS 1.2 suites with forward secrecy and authenticated encryption only
// (TLS 1.3 suites are all of that kind and stay as OpenSSL sets them).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Resolves, opens, binds and listens: every interface for an empty host
// (IPv6 and IPv4 together where the machine has IPv6).
Result<void> OpenAcceptor(asio::io_context& ioc, tcp::acceptor& acceptor, const ListenAddress& addr,
                          const std::string& listen_addr) {
  std::string where = "listen tcp " + listen_addr;
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (addr.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), addr.port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(addr.host, std::to_string(addr.port), tcp::resolver::passive, ec);
    if (ec) return NetError(where + ": lookup " + addr.host, ec);
    if (results.empty()) return Error(where + ": lookup " + addr.host + ": no address");
    // Only the first address of the lookup is used, so a name with several addresses listens on
    // one of them.
    endpoint = results.begin()->endpoint();
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec && addr.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), addr.port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return NetError(where + ": socket", ec);
  // The protocol is checked again because the fallback above may have switched to IPv4, where this
  // option does not apply. An IPv6 host given explicitly keeps the system default.
  if (endpoint.protocol() == tcp::v6() && addr.host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Has to come before bind to have an effect; it lets a restarted server bind while old
  // connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    if (ec == asio::error::address_in_use) return Error(where + ": bind: " + ec.message(), kAddressInUse);
    return NetError(where + ": bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Linux can let two sockets with SO_REUSEADDR bind the same port and refuse only the second
  // listen, so address-in-use is checked here as well.
  if (ec) {
    acceptor.close();
    if (ec == asio::error::address_in_use) return Error(where + ": listen: " + ec.message(), kAddressInUse);
    return NetError(where + ": listen", ec);
  }
  return Ok();
}

}  // namespace

const ErrorKind kAddressInUse{"address already in use"};

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor closes nothing and a second call cannot hand out the same
// descriptor.
int ListenSocket::Take() { return std::exchange(fd_, -1); }

// Asks the kernel, which knows the port chosen for port 0; returns 0 once the descriptor is taken
// or if the query fails. The port is stored in network byte order: 8080 is the bytes 1F 90, which
// a little-endian machine would read as 0x901F without ntohs.
uint16_t ListenSocket::port() const {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

Result<std::unique_ptr<ListenSocket>> BindListenSocket(const std::string& listen_addr) {
  auto addr = ParseListenAddress(listen_addr);
  if (!addr) return addr.error();
  // A private context: the lookup is synchronous, and the socket leaves it
  // as a bare descriptor.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  if (auto opened = OpenAcceptor(ioc, acceptor, *addr, listen_addr); !opened) return opened.error();
  // Read before release, after which the acceptor no longer has a socket to ask.
  const bool ipv6 = acceptor.local_endpoint().protocol() == tcp::v6();
  beast::error_code ec;
  const int fd = acceptor.release(ec);
  if (ec) return NetError("listen tcp " + listen_addr + ": socket", ec);
  return std::make_unique<ListenSocket>(fd, ipv6);
}

// The TLS files are loaded before any socket is bound or taken, so a bad certificate leaves the
// port alone and options.listener still usable.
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
    // Set only after every check has passed; RunConnection takes its presence as the sign to do a
    // handshake.
    tls_context.emplace(std::move(ctx));
  }

  beast::error_code ec;
  if (options.listener) {
    const int fd = options.listener->Take();
    if (fd < 0) return Error("listen tcp " + options.listen_addr + ": the socket bound ahead was already taken");
    acceptor.assign(options.listener->ipv6() ? tcp::v6() : tcp::v4(), fd, ec);
    // A failed assign does not take ownership, and Take has already emptied the ListenSocket, so
    // the descriptor must be closed here.
    if (ec) {
      ::close(fd);
      return NetError("listen tcp " + options.listen_addr + ": socket", ec);
    }
  } else if (auto opened = OpenAcceptor(ioc, acceptor, *addr, options.listen_addr); !opened) {
    return opened.error();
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
  // Keeps the Impl alive while the loop is suspended, even if the HttpServer is already gone.
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor_strand);
  for (;;) {
    // The new socket gets a fresh strand as its executor, and Connection adopts it as its own.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kAwait);
    if (ec) {
      // Closing the acceptor aborts a pending accept; the is_open test covers a close that came
      // during the backoff wait. Other errors are retried after 50 ms, so about 20 times a second
      // at most.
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
    // Refused when shutdown began after this accept; the connection never enters the set and so
    // cannot delay draining.
    if (!Register(conn)) {
      conn->Close();
      continue;
    }
    // Runs however the coroutine ends, and an exception is dropped so that it ends this connection
    // alone. Close comes first, so the socket is shut before the count falls.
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
  c->tls = std::make_unique<TlsStream>(std::move(c->plain->next_layer()), *tls_context);
  // Dropped only once tls is set, because lowest() falls back to plain while tls is null.
  c->plain.reset();
  c->lowest().expires_after(options.read_timeout);
  auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::server, kAwait);
  // Shutdown may have closed the connection while the handshake was suspended.
  if (ec || c->closed) co_return;
  co_await Serve(c, *c->tls);
}

// Later calls do nothing. Setting the flag and copying the set under one lock means that each
// connection is either in the copy or turned away by Register.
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

// Only posts the work: connections leave the set later, as their coroutines finish, so the count
// may still be above zero on return.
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

// Does not wait. The posted work and the coroutines hold their own references to what they use.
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

// Unregister wakes this wait after each removal. Blocking an io_context thread here could stop the
// very coroutines whose end it waits for.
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
    // Draining and the deadline timer may both get here; the first wins. The callback is moved out
    // and called without the lock, so it is free to take locks of its own.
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
  // Comes before the emptiness check: with the flag set nothing more can register, so an empty set
  // stays empty.
  impl->BeginShutdown();
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->connections.empty()) {
      drained = true;
    } else {
      // Added under the same lock as the check, so the last Unregister cannot slip in between and
      // leave the waiter uncalled. It runs on whichever thread removes the last connection, hence
      // the post to the timer's strand.
      impl->drained_waiters.push_back([waiter, impl] {
        asio::post(impl->acceptor_strand, [waiter] {
          waiter->timer->cancel();
          waiter->Fire(Ok());
        });
      });
    }
  }
  if (drained) {
    // Posted rather than called, so done does not run inside ShutdownAsync.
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
    // The last connection may have gone just as the timer expired; that still counts as success.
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
  // The promise is fulfilled on an io_context thread, so waiting here on the only such thread
  // would never end.
  return future.get();
}

}  // namespace tarnwell::net
