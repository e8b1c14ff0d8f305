// Server: the transport-independent core of an MCP server.
//
// The core owns the tables of tools, prompts, resources (by URI) and resource
// templates (by template text) with their handlers, and dispatches messages.
// A transport owns connections and bytes: for each connected peer it creates a
// ServerSession, registers it (so list-changed notifications reach it), and
// hands the core one message at a time with the Context it built for that
// message (an HTTP transport builds it through its request-context hook). The
// core answers with the response to write, or nothing for notifications and
// for requests the peer cancelled; it never knows which transport it is on.
//
//   auto server = std::make_shared<Server>(Implementation("tarnwell", "0.0.1"), options);
//   server->AddTool(Tool("echo"), handler);
//   // transport, per message:
//   std::optional<Message> reply = co_await server->HandleMessage(ctx, session, text);
//
// Handlers are coroutines that receive the request's Context: it is cancelled
// when the peer sends "notifications/cancelled" for the request (or when the
// transport's context ends), and it carries the session under
// kSessionContextKey. A handler runs on the executor of the coroutine that
// called HandleMessage; transports run each message's handling on a strand so
// that handlers may bind the Context to Asio operations (ContextCancellation).
// The core keeps a copy of a handler alive for the whole call, so a handler's
// lambda captures stay valid across its suspensions.
//
// Handlers may also talk to the peer while they run: Log and NotifyProgress
// send notifications tied to the request (a transport that answers requests
// one by one, such as streamable HTTP, delivers them with that answer), and
// SendRequest asks the client something (sampling, elicitation) and awaits
// its answer, which arrives as a response message through HandleMessage.
//
// Errors: a handler error is answered with code -32603 and the error's text;
// the core's own refusals use the codes of the protocol ("tool '%s' not found:
// tool not found" -32602, "prompt '%s' not found: prompt not found" -32602,
// "handler not found for resource URI '%s': resource not found" -32002,
// unknown method -32601, invalid params -32602 (a prompt's required argument
// missing among them: "Invalid params: missing required argument '%s'"; a
// list cursor we did not issue for that list: "Invalid params: invalid
// cursor"), malformed message -32600, text that is not JSON -32700). An exception escaping a handler (when no
// middleware catches it first) is answered with -32603 rather than ending the
// transport.
//
// Thread-safety: all methods are safe to call from any thread, concurrently
// with message handling. Tables are copied out under a lock before a handler
// runs; no lock is held across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::mcp {

// Sentinel kinds of the core's "not found" refusals (the texts end in them).
extern const ErrorKind kToolNotFound;      // "tool not found"
extern const ErrorKind kPromptNotFound;    // "prompt not found"
extern const ErrorKind kResourceNotFound;  // "resource not found"
// The kind of the error of adding a session's item for a session that is not
// registered (it ended).
extern const ErrorKind kNoSuchSession;  // "no such session"

// One connected peer, as a transport presents it to the core.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  // Unique among the sessions registered with one server at a time
  // (stdio uses "stdio"; HTTP transports a fresh UUID).
  virtual const std::string& Id() const = 0;
  // Queues one message (a notification, or a request of the server's own) to
  // the peer. Must not block and must be safe from any thread; fails when the
  // session can no longer deliver.
  virtual Result<void> Send(const Message& message) = 0;
};

// The session a message arrived on, in the Context handlers receive
// (std::shared_ptr<ServerSession>). Handlers use it to send notifications
// that belong to the request (progress, log messages).
inline constexpr ContextKey kSessionContextKey{"mcp_session"};
std::shared_ptr<ServerSession> SessionFromContext(const Context& ctx);

// Sends "notifications/progress" for `request` on the session of ctx when the
// request carries `_meta.progressToken`, and does nothing otherwise. Each
// call must report more progress than the one before. Fails when ctx carries
// no session or the session cannot deliver.
Result<void> NotifyProgress(const Context& ctx, const RequestRecord& request, double progress,
                            std::optional<double> total = std::nullopt, std::string_view message = {});

using ToolHandler = std::function<Task<Result<CallToolResult>>(Context, CallToolRequest)>;
// Wraps every tool handler (for example to turn an escaping exception into an
// error). Given the next handler, returns the wrapped one. The first
// middleware added is the outermost.
using ToolMiddleware = std::function<ToolHandler(ToolHandler next)>;
using PromptHandler = std::function<Task<Result<GetPromptResult>>(Context, GetPromptRequest)>;
// Resource and template handlers return the contents; the core wraps them in
// the read result.
using ResourceHandler =
    std::function<Task<Result<std::vector<ResourceContents>>>(Context, ReadResourceRequest)>;
using ResourceTemplateHandler = ResourceHandler;
// Suggestions for one argument, best first. The core answers with the first
// 100, the full count as `total` and `hasMore` when it cut the list.
using CompletionHandler = std::function<Task<Result<std::vector<std::string>>>(Context, CompleteRequest)>;
// Runs before the core answers an initialize request, with that request's
// context, its JSON-RPC id and the request. It cannot fail the request.
using BeforeInitializeHook =
    std::function<Task<void>(Context, const RequestId&, const InitializeRequest&)>;
// Runs when a tools/call names no tool in the table, with that request's
// context and the request, before the core refuses it as usual (for example
// to record the attempt). It cannot change the answer.
using UnknownToolHook = std::function<void(const Context&, const CallToolRequest&)>;
// Runs once a session has been unregistered (its requests cancelled, its own
// items gone), with its id, on the thread that unregistered it; must not
// block.
using SessionEndHook = std::function<void(const std::string& session_id)>;
// Whether one request may see and use one item of the four lists (for
// example, by who the caller is): given the request's context, the list's
// field ("tools", "prompts", "resources", "resourceTemplates"), the item's key
// (name, URI or template text) and its record. An item it refuses is absent
// from that request's lists, and a call, get or read that names it is
// answered exactly as for an item that does not exist. Runs under the
// tables' read lock: it must not call back into the server, and must be quick.
using ItemVisibility =
    std::function<bool(const Context&, std::string_view kind, const std::string& key, const Json& item)>;

struct ServerOptions {
  // Announced in the initialize result; also decides which additions send a
  // list-changed notification (the `listChanged` flag of that kind).
  ServerCapabilities capabilities;
  std::optional<std::string> instructions;
  std::vector<BeforeInitializeHook> before_initialize;
  std::vector<ToolMiddleware> tool_middleware;
  UnknownToolHook unknown_tool;
  SessionEndHook session_ended;
  // Empty: every item is visible to every request.
  ItemVisibility item_visibility;
  // Items per page of the four list methods; 0 lists everything at once.
  size_t page_size = 0;
  // How long SendRequest waits for the client's answer before it gives up
  // (and tells the client so with "notifications/cancelled"); zero waits as
  // long as the caller's Context allows.
  std::chrono::milliseconds request_timeout{60000};
};

// The members of a JSON-RPC batch, each parsed on its own: a member that is no
// valid message, or an initialize request (which may not travel in a batch),
// holds the error to answer it with. Fails with -32600 for an empty array.
Result<std::vector<Result<Message>>> ParseBatch(const Json& batch);

// Gathers the answers to the requests of one batch as they finish, in any
// order, and hands them over once the last is in: `done` receives the array,
// or nothing when no member called for an answer. The collector itself holds
// one share, released by Seal once every member has been handed out, so a
// batch whose first requests finish early is not answered before the rest
// have started.
//
// Thread-safety: every method may be called from any thread.
class BatchAnswers {
 public:
  explicit BatchAnswers(std::function<void(std::optional<Json>)> done) : done_(std::move(done)) {}
  // One more member will call Add.
  void Expect();
  // A member's answer (none for a notification or a cancelled request).
  void Add(std::optional<Message> reply);
  // Every member has been handed out.
  void Seal() { Add(std::nullopt); }

 private:
  std::mutex mu_;
  size_t pending_ = 1;
  Json answers_ = Json::array();
  std::function<void(std::optional<Json>)> done_;
};

class Server {
 public:
  Server(Implementation info, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- tables. Adding under a present key replaces item and handler. With
  // the kind's `listChanged` declared, every addition notifies all
  // initialized sessions ("notifications/tools/list_changed" and so on;
  // resources and templates share the resources notification). A tool without
  // an input schema gets {"type":"object"}.
  void AddTool(Tool tool, ToolHandler handler);
  void AddPrompt(Prompt prompt, PromptHandler handler);
  void AddResource(Resource resource, ResourceHandler handler);
  // Fails (and adds nothing) when the template text does not parse.
  Result<void> AddResourceTemplate(ResourceTemplate resource_template, ResourceTemplateHandler handler);
  void AddBeforeInitializeHook(BeforeInitializeHook hook);
  // Answers completion/complete (announce it with EnableCompletions). Without
  // a handler the method is unknown (-32601).
  void SetCompletionHandler(CompletionHandler handler);
  void AddToolMiddleware(ToolMiddleware middleware);

  // ---- items of one session. A session lists, calls and reads the shared
  // tables above and its own items; no other session sees them. Under a key
  // present in both, the session's own item wins. Adding fails (and adds
  // nothing) when no session of that id is registered, and a session's items
  // go when it is unregistered, so none outlive their session. With the
  // kind's `listChanged` declared, an addition notifies that session alone
  // once it is initialized.
  Result<void> AddSessionTool(const std::string& session_id, Tool tool, ToolHandler handler);
  Result<void> AddSessionPrompt(const std::string& session_id, Prompt prompt, PromptHandler handler);
  Result<void> AddSessionResource(const std::string& session_id, Resource resource, ResourceHandler handler);
  // Also fails when the template text does not parse.
  Result<void> AddSessionResourceTemplate(const std::string& session_id, ResourceTemplate resource_template,
                                          ResourceTemplateHandler handler);
  // The tools one session is offered (the shared ones and its own), in list
  // order.
  std::vector<Tool> SessionTools(const std::string& session_id) const;

  // Snapshots of the shared tables, in the order the list methods return them
  // (tools, prompts and resources by key; templates by first addition).
  std::vector<Tool> Tools() const;
  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  std::vector<ResourceTemplate> ResourceTemplates() const;

  const Implementation& Info() const { return info_; }
  const ServerCapabilities& Capabilities() const { return options_.capabilities; }

  // ---- sessions. A transport registers a session when the peer connects and
  // unregisters it when the connection ends; unregistering cancels the
  // session's requests still in flight, drops its own items and then runs
  // the session_ended hook.
  void RegisterSession(std::shared_ptr<ServerSession> session);
  void UnregisterSession(const std::string& session_id);
  // Sessions registered now (metrics).
  size_t SessionCount() const;
  // Sends a notification to every initialized session (those that sent
  // "notifications/initialized").
  void BroadcastNotification(std::string_view method, Json params = nullptr);
  // The level a session asked for with logging/setLevel, if any.
  std::optional<std::string> SessionLogLevel(const std::string& session_id) const;
  // The `capabilities` a session's client sent with initialize (null before).
  Json SessionClientCapabilities(const std::string& session_id) const;
  // The revision the core answered a session's initialize with, if any.
  std::optional<std::string> SessionProtocolVersion(const std::string& session_id) const;
  // Whether a session takes JSON-RPC batches: only once it has negotiated a
  // revision older than 2025-06-18 (the later ones have no batches).
  bool AcceptsBatches(const std::string& session_id) const;
  // A transport calls this when no more messages can arrive from a session
  // (end of its input) while the session still sends: requests to the client
  // still waiting fail at once, and so do new ones, since no answer can come.
  void CloseSessionInput(const std::string& session_id);

  // ---- resource subscriptions. With `resources.subscribe` declared,
  // resources/subscribe and resources/unsubscribe keep a set of URIs per
  // session (any URI: a resource may appear later); without it both methods
  // are unknown (-32601).
  // Sends "notifications/resources/updated" {uri} to the sessions subscribed
  // to `uri`.
  void NotifyResourceUpdated(std::string_view uri);
  // The URIs a session is subscribed to, sorted.
  std::vector<std::string> SessionSubscriptions(const std::string& session_id) const;

  // ---- from inside a handler, on the session the request came from.
  // Sends a "notifications/message" record unless the session asked with
  // logging/setLevel for a level above `level` (then nothing is sent and the
  // call succeeds). Fails for an unknown level, when ctx carries no session,
  // or when the session cannot deliver.
  Result<void> Log(const Context& ctx, std::string_view level, std::string_view logger, Json data) const;
  // Sends a request to the client and waits for its answer: the result, or
  // the client's error response as an Error with its JsonRpcError payload.
  // When ctx is done first, or the client does not answer within the
  // request_timeout option, the client is sent "notifications/cancelled" and
  // the call fails (with ctx's error, or with kDeadlineExceeded for the
  // timeout); when the session ends first, or its input has ended, it fails.
  // The caller checks the client's capabilities (SessionClientCapabilities)
  // before asking for sampling or elicitation.
  Task<Result<Json>> SendRequest(Context ctx, std::string_view method, Json params);

  // ---- dispatch. Handles one message from `session` under `ctx` and returns
  // the response to send, if any. Never fails: every problem becomes a
  // JSON-RPC error response. The text form also answers text that is not
  // JSON or not a message, but not a malformed response (IsInvalidResponse),
  // which has no answer.
  Task<std::optional<Message>> HandleMessage(Context ctx, std::shared_ptr<ServerSession> session,
                                             Message message);
  Task<std::optional<Message>> HandleMessage(Context ctx, std::shared_ptr<ServerSession> session,
                                             std::string_view text);
  // Handles a JSON-RPC batch (a JSON array) from `session` and returns the
  // JSON to answer with: an array of the responses, in no particular order;
  // a single error object when the session takes no batches or the array is
  // empty; nothing when the batch holds no request. Malformed responses in
  // it are dropped like the valid ones, unanswered. Notifications and
  // responses are handled in their order before any request runs; the
  // requests then run concurrently, each on a strand of its own on the
  // calling coroutine's executor. Notifications sent while they run go to
  // `session`.
  Task<std::optional<Json>> HandleBatch(Context ctx, std::shared_ptr<ServerSession> session, Json batch);

 private:
  struct State;
  Task<Result<Json>> dispatch(const Context& ctx, const std::shared_ptr<ServerSession>& session,
                              const Message& message);
  void handleNotification(const std::shared_ptr<ServerSession>& session, const Message& message);
  Task<Result<Json>> handleInitialize(const Context& ctx, const std::shared_ptr<ServerSession>& session,
                                      const Message& message);
  Task<Result<Json>> handleToolsCall(const Context& ctx, const Message& message);
  Task<Result<Json>> handlePromptsGet(const Context& ctx, const Message& message);
  Task<Result<Json>> handleResourcesRead(const Context& ctx, const Message& message);
  Result<Json> handleList(const Context& ctx, const std::shared_ptr<ServerSession>& session, std::string_view method,
                          const Message& message) const;
  // Sends a list-changed notification to one session when it is initialized.
  void notifySessionListChanged(const std::string& session_id, std::string_view method, bool declared);
  Result<Json> handleSetLevel(const std::shared_ptr<ServerSession>& session, const Message& message);
  Task<Result<Json>> handleComplete(const Context& ctx, const Message& message);
  Result<Json> handleSubscription(const std::shared_ptr<ServerSession>& session, const Message& message);
  void handleResponse(const std::shared_ptr<ServerSession>& session, const Message& message);
  void notifyListChanged(std::string_view method, bool declared);

  Implementation info_;
  ServerOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell::mcp
