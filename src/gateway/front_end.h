// FrontEnd: the transport through which the agent reaches the gateway's MCP
// server, chosen by `server.type`:
//   "stdio"  the process's standard input and output (one JSON-RPC message
//            per line); its diagnostics become application-log error records;
//   "sse"    MCP HTTP+SSE on `server.listen_addr` ("/sse", "/message"),
//            over TLS when `server.sse.tls.enabled`;
//   "http"   MCP streamable HTTP on `server.listen_addr` ("/mcp").
// On the HTTP transports every POSTed message first passes the gateway's
// request-context function (request id, pass-through credentials).
//
// Starting follows one sequence for all three: a serving task runs the
// transport and reports an early failure through a one-slot queue; the start
// waits for that failure, the end of the serving task, or a 100 ms window,
// whichever comes first. An HTTP transport then has a shutdown task: when the
// run context is cancelled it shuts the listener down within 30 s (requests in
// flight finish, event streams end). The stdio transport, when the run
// context is cancelled, stops reading its input and lets the calls in flight
// finish and be answered, cancelling what still runs 30 s after the shutdown
// began. At the end of its input (the agent exited or closed the pipe) it
// does the same, and asks the gateway's owner to stop
// (Gateway::OnStopRequested), as a shutdown signal would; the 30 s count
// from then.
//
// Thread-safety: built and started by Gateway::Start on the main flow;
// Shutdown, WaitForEnd and the observers are safe from any thread. The owner
// calls Shutdown while the I/O threads run, and destroys the FrontEnd only
// after they have been joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::mcp {
class Server;
class SseServerTransport;
class StreamableHttpServerTransport;
}  // namespace tarnwell::mcp

namespace tarnwell::gateway {

class Gateway;

// A queue with room for one error that can also be closed: the serving task
// never blocks on it, even when nobody waits any longer.
class StartupQueue {
 public:
  // Keeps the first error; later ones are dropped.
  void Put(Error error);
  void Close();
  // What arrived within `window`: an error, or nothing (closed, or the
  // window ended).
  std::optional<Error> WaitFor(std::chrono::milliseconds window);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> error_;
  bool closed_ = false;
};

class FrontEnd {
 public:
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Builds the transport for `server.type` over `server` and starts it (see
  // above). Errors: "unsupported server type: %s", "STDIO server startup
  // failed: %w", "SSE server startup failed: %w", "HTTP server startup
  // failed: %w".
  static Result<std::unique_ptr<FrontEnd>> Start(Gateway& gateway, std::shared_ptr<mcp::Server> server,
                                                 const Context& run_ctx);

  // Begins the shutdown now if the run context has not, and waits for the
  // transport to end, at most the shutdown deadline; true when it ended. The
  // I/O threads must be running.
  bool Shutdown();

  // The HTTP listener's port (0 for stdio).
  uint16_t port() const;
  // When the run context was cancelled (the shutdown began), if it was.
  std::optional<Context::TimePoint> shutdownStarted() const;
  // Waits until the transport has ended or `deadline` passes; true when it
  // ended.
  bool WaitForEnd(Context::TimePoint deadline);

  struct State;

 private:
  explicit FrontEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell::gateway
