// The parts of HttpServer that its serving code shares across translation
// units: the connection record, the server's state, and the helpers the
// serving loop uses. Private to the net module.
//
// The serving loop (http_server_serve.cc) is the heaviest code of the build:
// Beast's parsers and serializers instantiated for each body type. It is
// compiled in a unit of its own, once, over ByteStream for both plain TCP and
// TLS.
//
// Thread-safety: as documented on HttpServer and on each member below.
#pragma once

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

#include "net/endpoint_text.h"
#include "net/http_rules.h"
#include "net/origin.h"
#include "net/response_stream.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"

namespace tarnwell::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace http_server_internal {

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What a connection is doing, as its shutdown needs to know.
enum class ConnState {
  kStarting,   // accepted, TLS handshake not done
  kReading,    // waiting for or reading a request
  kHandling,   // the handler runs, or the response is being written
  kStreaming,  // sending an event stream
  kDiscarding, // refused a request; reading what the client still sends
};

}  // namespace http_server_internal

using namespace http_server_internal;

// One accepted connection. Everything but the counters is touched only on
// `strand`.
struct Connection {
  explicit Connection(tcp::socket socket) : strand(socket.get_executor()), wake_timer(strand) {
    plain = std::make_unique<TcpStream>(std::move(socket));
  }

  beast::tcp_stream& lowest() { return io().next_layer(); }
  ByteStream& io() { return tls ? static_cast<ByteStream&>(*tls) : *plain; }

  asio::any_io_executor strand;
  std::unique_ptr<TcpStream> plain;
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
  asio::awaitable<void> Serve(std::shared_ptr<Connection> c, ByteStream& s);
  asio::awaitable<void> PumpStream(std::shared_ptr<Connection> c, ByteStream& s, bool chunked);
  asio::awaitable<void> RunConnection(std::shared_ptr<Connection> c);

  void BeginShutdown();
  void ForceCloseAll();
};

}  // namespace tarnwell::net
