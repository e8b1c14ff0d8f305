// Client: the transport-independent core of an MCP client, and the
// ClientTransport interface its transports implement.
//
// The core owns the connection's request ids (integers from 1), the table of
// requests in flight (any number at once, matched by id), cancellation,
// the initialize handshake and list pagination. A ClientTransport only moves
// messages: Send delivers one message with the Context of the request it
// belongs to (HTTP transports read per-request headers from it), and the
// callbacks given to Start deliver every message that arrives and report, once,
// that the transport has ended.
//
//   Client client(io.get_executor(), std::move(transport));
//   co_await client.Start(ctx);
//   auto init = co_await client.Initialize(ctx, InitializeRequest("2025-06-18", Implementation("tarnwell", "0.0.1")));
//   auto tools = co_await client.ListTools(ctx);
//   auto result = co_await client.CallTool(ctx, CallToolRequest("echo", {{"text", "hi"}}));
//   co_await client.Close();
//
// Cancellation: every call stops waiting as soon as its Context is done,
// returns the Context's error (Is(kCanceled) or Is(kDeadlineExceeded)) and
// sends "notifications/cancelled" for the request. A JSON-RPC error answer
// becomes an Error whose text is the peer's message and whose JsonRpcError
// payload keeps its code and data. When the transport ends (a child process
// died, a stream broke) every waiting call fails at once with an error of kind
// kConnectionClosed, and so does every later call.
//
// Thread-safety: all methods may be called concurrently from any number of
// coroutines. Each call must be awaited from a coroutine whose executor
// serialises it (a strand, or an io_context run by one thread), because the
// wait is bound to the Context through an Asio cancellation slot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "base/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::mcp {

// The kind of the error of every call on a connection that has ended.
extern const ErrorKind kConnectionClosed;  // "connection closed"
// Also carried by a call's error when nothing of the request left this side:
// the connection had ended before the call (kConnectionClosed too), or the
// transport refused to send it. The peer never saw such a call, so sending
// it again on a new connection cannot run it twice.
extern const ErrorKind kNotSent;  // "not sent"

class ClientTransport {
 public:
  struct Callbacks {
    // Each message from the peer, in arrival order. Called from the
    // transport's reading task; must be quick and must not block.
    std::function<void(Json message)> on_message;
    // Once, when the transport ends for any reason (Close included).
    std::function<void(const Error& reason)> on_close;
  };

  virtual ~ClientTransport() = default;
  // Starts the transport (opens streams, begins reading). Called once, before
  // any Send.
  virtual Task<Result<void>> Start(Context ctx, Callbacks callbacks) = 0;
  // Sends one message. `ctx` is the Context of the request the message belongs
  // to (for a "notifications/cancelled", of the request it cancels, minus its
  // cancellation). Safe to call concurrently; messages are not interleaved.
  virtual Task<Result<void>> Send(Context ctx, const Message& message) = 0;
  // Ends the transport and releases its resources; calls on_close if it has
  // not been called yet. Safe to call more than once.
  virtual Task<Result<void>> Close() = 0;
};

struct ClientOptions {
  // Notifications from the server (list changed, log messages, progress).
  // Called from the transport's reading task; must be quick.
  std::function<void(const Message&)> on_notification;
  // Once, when the connection ends on its own (the transport ended: a stream
  // broke, a child exited), with the reason; not after Close. Called from
  // the transport's task; must be quick.
  std::function<void(const Error& reason)> on_close;
};

class Client {
 public:
  // `executor` runs the small tasks the core starts on its own (answering a
  // server's ping); the transport is started by Start.
  Client(boost::asio::any_io_executor executor, std::unique_ptr<ClientTransport> transport,
         ClientOptions options = {});
  // Does not close the transport: call Close first. Calls still waiting keep
  // the connection's state alive and fail when the transport ends.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Task<Result<void>> Start(Context ctx);

  // Sends `initialize` with the revision the caller asks for, accepts an
  // answer only with a revision in kSupportedProtocolVersions ("unsupported
  // protocol version: %s" otherwise), then sends
  // "notifications/initialized". May be repeated on the same connection.
  Task<Result<InitializeResult>> Initialize(Context ctx, InitializeRequest request);
  // The result of the last successful Initialize.
  std::optional<InitializeResult> ServerInitializeResult() const;

  // Whole lists: the first page, then one request per `nextCursor` until a page
  // has none, checking `ctx` between pages. A cursor that comes back a second
  // time fails the list rather than loop forever.
  Task<Result<std::vector<Tool>>> ListTools(Context ctx);
  Task<Result<std::vector<Prompt>>> ListPrompts(Context ctx);
  Task<Result<std::vector<Resource>>> ListResources(Context ctx);
  Task<Result<std::vector<ResourceTemplate>>> ListResourceTemplates(Context ctx);
  // Single pages.
  Task<Result<ListPage<Tool>>> ListToolsPage(Context ctx, std::optional<std::string> cursor);
  Task<Result<ListPage<Prompt>>> ListPromptsPage(Context ctx, std::optional<std::string> cursor);
  Task<Result<ListPage<Resource>>> ListResourcesPage(Context ctx, std::optional<std::string> cursor);
  Task<Result<ListPage<ResourceTemplate>>> ListResourceTemplatesPage(Context ctx,
                                                                     std::optional<std::string> cursor);

  // The request's `params` are sent as they are (unknown fields included).
  Task<Result<CallToolResult>> CallTool(Context ctx, CallToolRequest request);
  Task<Result<GetPromptResult>> GetPrompt(Context ctx, GetPromptRequest request);
  Task<Result<ReadResourceResult>> ReadResource(Context ctx, ReadResourceRequest request);
  Task<Result<void>> Ping(Context ctx);

  // Any request: the `result` of the answer.
  Task<Result<Json>> SendRequest(Context ctx, std::string_view method, Json params);
  Task<Result<void>> SendNotification(Context ctx, std::string_view method, Json params);

  // Closes the transport; waiting calls fail with kConnectionClosed.
  Task<Result<void>> Close();
  // True once the transport has ended or Close was called.
  bool Closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell::mcp
