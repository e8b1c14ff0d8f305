// HttpServer: an HTTP/1.1 server on Boost.Beast for the MCP front ends.
//
// The server listens on one "host:port" address, optionally over TLS, reads
// requests under header and body size limits and a read timeout, and hands
// each complete request to an asynchronous handler (a coroutine, so that it
// can await other work such as a downstream call). The handler returns a
// complete response, or a response whose body is a ResponseStream that the
// server keeps sending until the stream ends (server-sent events).
//
// Every connection runs as one coroutine on its own strand of the caller's
// io_context; the handler runs on that strand too. While the handler runs the
// connection is still read, so that a client that goes away is noticed at
// once (see Handler); what a client sends meanwhile (a pipelined request) is
// kept for after the answer, up to max_header_bytes. Limits answer with 431
// (headers too large) or 413 (body too large) and close the connection;
// after a 413 the server stops sending but reads and discards what the
// client still sends, for a bounded time and amount, so a client busy
// sending its body reads the 413 instead of a reset connection. A request
// that breaks the framing (a chunk-size line or a head ending in a bare LF
// included) gets 400 at once. A client that is too slow to send its request,
// or to read what is sent to it, is dropped when the timeout passes.
//
// Lifecycle: construct, Start() (binds and listens synchronously, so a bad
// address, a port in use or unreadable TLS files fail at once), serve, then
// Shutdown(deadline): stop accepting, close idle connections, let requests in
// flight finish, end open event streams; at the deadline whatever is left is
// closed and the handlers' contexts are cancelled. The io_context must be
// running for the server to serve and to shut down.
//
// Thread-safety: Start, Shutdown, port() and the counters are safe to call
// from any thread; Shutdown blocks its caller and must not run on a thread of
// the io_context (use ShutdownAsync there). Destroy the server only after
// Shutdown has completed, so that no handler is still running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/result.h"
#include "net/http_message.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::net {

// The kind of the error when the listen address is taken by another socket.
extern const ErrorKind kAddressInUse;  // "address already in use"

// A socket bound to a listen address and listening, opened before the server
// that will accept on it exists: a program that must know at once whether it
// can listen (before it starts slower work) binds it first and hands it over
// in HttpServerOptions::listener. Connections that arrive meanwhile wait in
// the kernel's backlog. Closed on destruction unless a server took it.
// Thread-safety: not for concurrent use; hand it over once.
class ListenSocket {
 public:
  ListenSocket(int fd, bool ipv6) : fd_(fd), ipv6_(ipv6) {}
  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // The bound port (useful with port 0).
  uint16_t port() const;
  // Hands the descriptor over (-1 once taken).
  int Take();
  bool ipv6() const { return ipv6_; }

 private:
  int fd_;
  bool ipv6_;
};

// Resolves, binds and listens on "host:port" as HttpServer::Start would.
// Errors read like "listen tcp 127.0.0.1:80: bind: Address already in use"
// (kind kAddressInUse when another socket holds the address).
Result<std::unique_ptr<ListenSocket>> BindListenSocket(const std::string& listen_addr);

struct HttpServerOptions {
  // "host:port"; port 0 picks a free port (see HttpServer::port()).
  std::string listen_addr;
  // Bound ahead by BindListenSocket for listen_addr: Start accepts on it
  // instead of binding again. Shared so that options stay copyable; the
  // first server started with it takes it.
  std::shared_ptr<ListenSocket> listener;
  // TLS: when enabled the listener accepts only TLS connections, using the
  // PEM certificate chain and PEM private key in these files.
  bool tls_enabled = false;
  std::string tls_cert_file;
  std::string tls_key_file;
  // Largest request head (request line and header fields): beyond it, 431.
  size_t max_header_bytes = 64 * 1024;
  // Largest request body: beyond it, 413.
  size_t max_body_bytes = 8 * 1024 * 1024;
  // After a 413, how long and how much of the rest of the body is read and
  // discarded before the connection closes, whichever ends first.
  std::chrono::milliseconds refused_body_discard_time{1'000};
  size_t refused_body_discard_bytes = 4 * 1024 * 1024;
  // Time allowed for a TLS handshake, for reading one request (head and body)
  // and for an idle keep-alive connection to start its next request.
  std::chrono::milliseconds read_timeout{30'000};
  // Time allowed for each write to the client, event-stream chunks included.
  std::chrono::milliseconds write_timeout{30'000};
};

class HttpServer {
 public:
  // ctx is cancelled when the connection ends before the handler has
  // answered: the client closed it (its sending side alone included) or it
  // failed, or the server closed it at its shutdown deadline. A response
  // returned after that is not sent; an event stream returned then is ended
  // at once (kClientGone). The request stays valid until the returned
  // awaitable completes.
  using Handler = std::function<boost::asio::awaitable<HttpResponse>(const Context& ctx, const HttpRequest& request)>;

  HttpServer(boost::asio::io_context& ioc, HttpServerOptions options, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listener and every connection at once if Shutdown did not run.
  ~HttpServer();

  // Loads the TLS files, resolves, binds and listens (or takes the socket
  // bound ahead in options.listener), then starts accepting in the
  // background. Errors read like "listen tcp 127.0.0.1:80: bind: Address
  // already in use" (kind kAddressInUse). Call once.
  Result<void> Start();

  // The bound port (useful with port 0); 0 before Start.
  uint16_t port() const;

  // Graceful shutdown within the deadline (see above). Fails when the
  // deadline passed with connections still open, which are then closed.
  Result<void> Shutdown(Context::TimePoint deadline);
  // The same without blocking; done runs once on a thread of the io_context.
  void ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done);

  // Live connections and live event streams, for tests and metrics.
  size_t open_connections() const;
  size_t open_streams() const;
  // Blocks until at most n connections are open or the deadline passes;
  // returns whether the count got there. Not on an io_context thread.
  bool WaitConnectionsAtMost(size_t n, Context::TimePoint deadline) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::net
