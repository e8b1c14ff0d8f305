// The MCP HTTP client transports: SseClientTransport (HTTP+SSE, protocol
// revision 2024-11-05) and StreamableHttpClientTransport.
//
// SseClientTransport opens the event stream once, in Start, and keeps it
// open until Close; it waits for the `endpoint` event (which must name the
// same origin as the stream's URL), POSTs every message there, and delivers
// the `message` events of the stream. The stream's end ends the transport.
//
// StreamableHttpClientTransport POSTs every message to the URL with
// "Accept: application/json, text/event-stream", takes the answer as JSON or
// as an event stream, keeps the "Mcp-Session-Id" the server gives it (and
// the negotiated "MCP-Protocol-Version") for later requests, and on Close ends
// the session with a DELETE that waits at most close_timeout. A request that
// fails after its POST was accepted is answered locally with a JSON-RPC error
// so the waiting call ends at once.
//
// Both send their static headers and the header function's headers (given the
// Context of the message being sent) with every message POST and with the
// request that opens an event stream. https verifies certificates against
// the system trust store, with SNI.
//
// Thread-safety: Send may be called concurrently from any coroutine; Start
// once before any Send; Close from one task. Callbacks run on the
// transport's own strands.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mcp/client.h"
#include "mcp/transport/http/http_common.h"
#include "net/http_client.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::mcp {

// The kind of a streamable-HTTP Send error when the server answered 404 to a
// message that carried its Mcp-Session-Id: the server no longer knows the
// session (typically after a restart) and did not process the message. The
// transport stays as it is; a new session needs a new transport and a new
// initialize. (An SSE session ends with its event stream, which ends the
// transport.)
extern const ErrorKind kSessionNotFound;  // "session not found"

struct HttpClientTransportOptions {
  std::string url;
  net::HttpHeaders headers;  // static headers
  HeaderFunc header_func;    // optional
  // CA file, limits, etc., and the timeout: SSE bounds each POST and the
  // opening of the event stream by it; streamable HTTP bounds by it only the
  // POSTs of messages that expect no answer (a request's POST carries its
  // result, so only the request's Context bounds it).
  net::HttpClientOptions http;
  // Streamable HTTP: how long Close waits for the session's DELETE.
  std::chrono::milliseconds close_timeout{5000};
};

class SseClientTransport : public ClientTransport {
 public:
  SseClientTransport(boost::asio::io_context& ioc, HttpClientTransportOptions options);
  ~SseClientTransport() override;
  Task<Result<void>> Start(Context ctx, Callbacks callbacks) override;
  Task<Result<void>> Send(Context ctx, const Message& message) override;
  Task<Result<void>> Close() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class StreamableHttpClientTransport : public ClientTransport {
 public:
  StreamableHttpClientTransport(boost::asio::io_context& ioc, HttpClientTransportOptions options);
  ~StreamableHttpClientTransport() override;
  Task<Result<void>> Start(Context ctx, Callbacks callbacks) override;
  Task<Result<void>> Send(Context ctx, const Message& message) override;
  Task<Result<void>> Close() override;

  // The session id the server assigned, or "" before initialize.
  std::string SessionId() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::mcp
