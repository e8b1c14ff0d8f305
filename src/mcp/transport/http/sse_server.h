// SseServerTransport: the MCP HTTP+SSE server transport (protocol revision
// 2024-11-05) in front of a Server core.
//
// A GET on "/sse" opens an event stream and a session with a fresh UUID; the
// first event, `endpoint`, names "/message?sessionId=<id>". The peer POSTs
// its JSON-RPC messages there; each is acknowledged with 202 and its answer
// arrives on the stream as a `message` event, like every notification for
// the session (list-changed broadcasts included). Refusals are JSON-RPC error
// bodies: no sessionId -32602 "Missing sessionId" (400), an unknown one
// -32602 "Invalid session ID" (404), a body that is not JSON -32700 "Parse
// error" (400), a malformed response (both result and error, say) -32600
// with a null id (400, nothing on the stream: a response is never answered),
// any method but POST on "/message" -32600 "Method not allowed" (405). A
// request whose Origin is neither loopback nor the listen host is
// refused with 403 (DNS-rebinding protection). When the stream closes, the
// session ends: it is unregistered from the core and its requests in flight
// are cancelled.
//
// Limits: a GET on "/sse" beyond `max_sessions` live sessions (or
// `max_streams` open event streams: every session holds exactly one, so the
// lower limit applies) is refused with 503, a Retry-After hint and a JSON-RPC
// error -32000 "Service Unavailable: too many sessions" (or "...: too many
// open event streams"); the sessions already open go on. A session's place
// is free again once its stream has closed. A POSTed request (or batch) that
// would take its session over `max_requests_in_flight` requests being
// handled is refused with 429 and a JSON-RPC error -32000 "Too Many
// Requests: too many requests in flight" carrying its id, and is neither
// handled nor shown to the context hook; notifications and responses are
// not counted.
//
// Requests run concurrently, each on its own strand; notifications and
// responses from the peer are handled before the POST is acknowledged, so
// they keep their order. A session whose revision has batches (before
// 2025-06-18) may POST a JSON array; the answers to its requests arrive as
// one `message` event carrying an array.
//
// With a gate (see HttpGate), its intercept answers first, its origins pass
// the Origin check, and every request on "/sse" and "/message" is admitted by
// it: a refusal is sent as it is, and a session keeps the principal of the GET
// that opened it (a POST from another principal gets 403).
//
// Thread-safety: Start, Shutdown and the counters are safe from any thread;
// Shutdown blocks (not on an io_context thread; ShutdownAsync there).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"
#include "mcp/transport/http/http_common.h"
#include "net/http_server.h"

namespace tarnwell::mcp {

struct SseServerOptions {
  // Listen address, TLS files, limits and timeouts of the HTTP listener.
  net::HttpServerOptions http;
  // Applied to every POSTed message but those refused by the in-flight
  // limit; may be empty.
  HttpContextFunc context_func;
  // Authentication, extra routes and CORS in front of "/sse" and "/message"
  // (see HttpGate); null: none. A session keeps the principal of the GET
  // that opened it.
  std::shared_ptr<const HttpGate> gate;
  // How often each event stream carries a keep-alive comment; zero sends none.
  std::chrono::milliseconds keepalive_interval{30000};
  // Live sessions at most (see the limits above).
  size_t max_sessions = 10000;
  // Open event streams at most; one per session on this transport.
  size_t max_streams = 10000;
  // Requests of one session being handled at once: each POST is answered
  // before its request runs, so without a bound one connection could start
  // any number of them.
  size_t max_requests_in_flight = 1000;
};

class SseServerTransport {
 public:
  SseServerTransport(boost::asio::io_context& ioc, std::shared_ptr<Server> server, SseServerOptions options);
  ~SseServerTransport();
  SseServerTransport(const SseServerTransport&) = delete;
  SseServerTransport& operator=(const SseServerTransport&) = delete;

  // Listens; fails at once on a bad address, a port in use or TLS files that
  // cannot be loaded.
  Result<void> Start();
  uint16_t port() const;
  // Stops accepting, ends every event stream (and so every session), lets
  // POSTs in flight finish, all within the deadline.
  Result<void> Shutdown(Context::TimePoint deadline);
  void ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done);

  size_t session_count() const;
  // Open event streams; each belongs to one session.
  size_t stream_count() const;
  const net::HttpServer& http_server() const { return *http_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tarnwell::mcp
