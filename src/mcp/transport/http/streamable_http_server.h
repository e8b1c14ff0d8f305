// StreamableHttpServerTransport: the MCP streamable HTTP server transport in
// front of a Server core, on one endpoint path (by default "/mcp").
//
//   POST   a JSON-RPC message (content type "application/json", otherwise 400
//          "Invalid content type: must be 'application/json'"). An initialize
//          request creates a session whose id is returned in "Mcp-Session-Id";
//          every other POST must carry that header (missing: 400, unknown or
//          ended session: 404). An initialize that names a session is
//          refused: 400 when it is live, 404 when unknown or ended. An Accept
//          header that admits neither "application/json" nor
//          "text/event-stream" gets 406 (no Accept header admits both).
//          Notifications and responses are acknowledged with 202, a
//          message that is not valid JSON-RPC refused with 400 and a -32600
//          error (id null for a malformed response, which is never answered
//          under its id); a request
//          is answered with its JSON response, or, when its handling sends
//          notifications first (progress, log messages, requests to the
//          client), with an event stream carrying those and then the
//          response. A client that accepts only JSON gets JSON, and what the
//          handling sends goes to its GET stream; one that accepts only event
//          streams always gets a stream. A session whose revision has batches
//          (before 2025-06-18) may POST a JSON array, answered with one array
//          (or one event carrying it); other sessions get 400. A request (or
//          batch) whose POST connection ends before its answer is complete
//          (the client closed or lost it, or its answer stream) is
//          cancelled, as the client's own "notifications/cancelled" would.
//   GET    opens the session's server-to-client event stream (one at a time:
//          a second one is 409). Notifications not tied to a request
//          (list-changed broadcasts) travel there; while no stream is open a
//          bounded backlog keeps them for the next one.
//   DELETE ends the session: it is unregistered from the core, its requests
//          in flight are cancelled and its stream is closed.
// Limits: an initialize beyond `max_sessions` live sessions is refused with
// 503, a Retry-After hint and a JSON-RPC error -32000 "Service Unavailable:
// too many sessions" carrying its id; a session's place is free again once
// it ends (DELETE, idle expiry, a failed initialize, shutdown). Open event
// streams are bounded by `max_streams`: GET streams and POST answers that
// stay open as streams while their request runs. A GET beyond it gets 503
// "Service Unavailable: too many open event streams"; so does a request from
// a client that accepts only event streams, before it is handled; a client
// that also accepts JSON is answered with JSON instead (what the handling
// sends first goes to its GET stream, as for a JSON-only client). A stream's
// place is free again once it has ended. Sessions already open go on.
// A request whose Origin is neither loopback nor the listen host is refused
// with 403 (DNS-rebinding protection); a "MCP-Protocol-Version" header naming
// a revision this layer does not speak is refused with 400, and so is a
// request with more than one "Mcp-Session-Id" header.
//
// With a gate (see HttpGate), its intercept answers first, its origins pass
// the Origin check, and every request on the endpoint is admitted by it: a
// refusal is sent as it is, and a session keeps the principal of the
// initialize that opened it (another principal on it gets 403).
//
// Thread-safety: Start, Shutdown and the counters are safe from any thread;
// Shutdown blocks (not on an io_context thread; ShutdownAsync there).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"
#include "mcp/transport/http/http_common.h"
#include "net/http_server.h"

namespace tarnwell::mcp {

struct StreamableHttpServerOptions {
  // Listen address, limits and timeouts of the HTTP listener.
  net::HttpServerOptions http;
  // Normalised to one leading "/" and no trailing "/".
  std::string endpoint_path = "/mcp";
  // Applied to every POSTed message but requests refused for want of a
  // stream place; may be empty.
  HttpContextFunc context_func;
  // Authentication, extra routes and CORS in front of the endpoint (see
  // HttpGate); null: none. A session keeps the principal of the request that
  // opened it.
  std::shared_ptr<const HttpGate> gate;
  // Notifications kept per session while it has no event stream open.
  size_t max_backlog = 256;
  // How often an open GET event stream carries a keep-alive comment; zero
  // sends none.
  std::chrono::milliseconds keepalive_interval{30000};
  // A session with no event stream open and no traffic for this long is
  // ended, as a DELETE would end it (clients that vanish without one would
  // otherwise keep it forever); zero keeps sessions until DELETE or shutdown.
  // Traffic is a message from the client and, for each request, its start,
  // its end and what it sends meanwhile: a request silent for the whole
  // timeout does not keep its session, and is cancelled when it ends.
  std::chrono::milliseconds session_idle_timeout{std::chrono::hours(1)};
  // Live sessions at most (see the limits above).
  size_t max_sessions = 10000;
  // Open event streams at most, GET streams and streamed POST answers
  // together: each holds a connection and a send buffer.
  size_t max_streams = 10000;
};

class StreamableHttpServerTransport {
 public:
  StreamableHttpServerTransport(boost::asio::io_context& ioc, std::shared_ptr<Server> server,
                                StreamableHttpServerOptions options);
  ~StreamableHttpServerTransport();
  StreamableHttpServerTransport(const StreamableHttpServerTransport&) = delete;
  StreamableHttpServerTransport& operator=(const StreamableHttpServerTransport&) = delete;

  Result<void> Start();
  uint16_t port() const;
  const std::string& endpoint_path() const;
  // Stops accepting, closes the event streams, lets requests in flight
  // finish within the deadline, then ends every session.
  Result<void> Shutdown(Context::TimePoint deadline);
  void ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done);

  size_t session_count() const;
  // Open event streams: GET streams and streamed POST answers.
  size_t stream_count() const;
  const net::HttpServer& http_server() const { return *http_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tarnwell::mcp
