/*
 * Runs the server side of the protocol: it keeps tables of tools, prompts, resources and
 * templates, shared and per session, and answers messages from them. A message enters through
 * HandleMessage or HandleBatch; requests go on to dispatch and one handler, while notifications
 * and responses only change state. Handlers reach their session through the context and may ask
 * the client something with SendRequest, whose answer returns through handleResponse.
 * Server::State holds everything mutable under two locks. A session must be registered before
 * items can be added for it, and unregistering wakes or cancels whatever still waits on it.
 */
#include "mcp/server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/gofmt.h"

#include "mcp/uri_template/uri_template.h"

namespace tarnwell::mcp {

const ErrorKind kToolNotFound{"tool not found"};
const ErrorKind kPromptNotFound{"prompt not found"};
const ErrorKind kResourceNotFound{"resource not found"};
const ErrorKind kNoSuchSession{"no such session"};

namespace {

// The order is significant: LevelRank uses the index as severity, from debug at 0 to emergency at
// 7, and Log compares those ranks.
constexpr std::string_view kLogLevels[] = {"debug",    "info",  "notice", "warning",
                                           "error",    "critical", "alert", "emergency"};

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each 3 bytes into 4 characters and pads the tail with '='. "M" is 0x4D, so v is 0x4D0000;
// its top six bits give 19 ('T'), the next six give 16 ('Q'), and the result is "TQ==". Empty
// input gives an empty string.
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the neighbouring bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Chars[(v >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kBase64Chars[(v >> 18) & 63]);
    out.push_back(kBase64Chars[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kBase64Chars[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TQ==" the values
// 19 and 16 give 1232 in 12 bits; 1232 >> 4 is 77, which is 'M', and the four bits left over are
// dropped. Returns nullopt for a bad length, an unknown character or a misplaced '='.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding may begin only at one of the last two positions; the first '=' ends the decoding.
      if (i + 2 < in.size()) return std::nullopt;
      break;
    }
    // The search covers exactly 64 characters, so the terminating NUL of the array is not taken
    // for a digit when the input contains a NUL byte.
    const char* p = std::char_traits<char>::find(kBase64Chars, 64, c);
    if (p == nullptr) return std::nullopt;
    // Old bits may run off the top of v without harm, since at most six unread bits are kept
    // between rounds.
    v = (v << 6) | uint32_t(p - kBase64Chars);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((v >> bits) & 0xff));
    }
  }
  return out;
}

// Most suggestions one completion answer carries.
constexpr size_t kMaxCompletionValues = 100;

// Carries the client's answer to one request of ours (or, with an error code,
// the news that the session ended) to the handler awaiting it.
using AnswerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Json)>;

// The rank of a log level; levels.size() for an unknown one.
size_t LevelRank(std::string_view level) {
  return size_t(std::find(std::begin(kLogLevels), std::end(kLogLevels), level) - std::begin(kLogLevels));
}

// For errors in the peer's own params; the text is sent to the peer as it stands.
Error InvalidParams(std::string text) { return MakeJsonRpcError(kInvalidParams, std::move(text)); }

// A handler's own error reaches the peer as an internal error with its text,
// whatever payload it carries (a downstream server's code stays downstream).
Error AsHandlerError(const Error& e) {
  return e.WithPayload(JsonRpcError{kInternalError, e.Text(), std::nullopt});
}

// Builds an error that local code can recognise by its kind and that the peer sees with the given
// code. The payload text is taken after wrapping, so it includes the context.
Error NotFound(const ErrorKind& kind, std::string context, int code) {
  Error e = Error::Wrap(Error(std::string(kind.name), kind), context);
  return e.WithPayload(JsonRpcError{code, e.Text(), std::nullopt});
}

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// A list cursor names the list it belongs to and the key of the last item
// the page before it carried, so a cursor of another list, or one that does
// not come from us at all, is refused instead of silently skipping items.
std::string EncodeCursor(std::string_view method, std::string_view key) {
  // The method comes first, then a newline, then the key: "tools/list" and "read" are encoded as
  // "tools/list\nread".
  std::string plain(method);
  plain.push_back('\n');
  plain.append(key);
  return Base64Encode(plain);
}

std::optional<std::string> DecodeCursor(std::string_view method, const Json& cursor) {
  if (!cursor.is_string()) return std::nullopt;
  auto plain = Base64Decode(cursor.get_ref<const std::string&>());
  if (!plain) return std::nullopt;
  // Only the first newline separates the parts. Method names have none, so a key that itself
  // contains newlines comes back whole.
  const size_t nl = plain->find('\n');
  // A cursor issued for prompts/list fails here when it is sent to tools/list.
  if (nl == std::string::npos || std::string_view(*plain).substr(0, nl) != method) return std::nullopt;
  return plain->substr(nl + 1);
}

// Batches are answered only for revisions that have them.
Error BatchesRefused() { return ParseMessage(Json::array()).error(); }

// The parameters are taken by value because this coroutine is spawned detached and outlives the
// loop iteration that started it. The server is held by reference and must stay alive until the
// coroutine ends.
Task<void> RunBatchMember(Server& server, Context ctx, std::shared_ptr<ServerSession> session, Message message,
                          std::shared_ptr<BatchAnswers> answers) {
  auto reply = co_await server.HandleMessage(std::move(ctx), std::move(session), std::move(message));
  answers->Add(std::move(reply));
}

}  // namespace

// Counts one more answer to wait for. It has to run before the matching Add, or the count could
// reach zero while members are still outstanding.
void BatchAnswers::Expect() {
  std::lock_guard lock(mu_);
  ++pending_;
}

// Records one outcome and, when it was the last one pending, hands the collected array to done_. A
// nullopt reply, as for a request the peer cancelled, lowers the count without adding an element.
// If no reply was collected, done_ receives nullopt instead of an empty array.
void BatchAnswers::Add(std::optional<Message> reply) {
  std::optional<Json> out;
  {
    std::lock_guard lock(mu_);
    if (reply) answers_.push_back(reply->ToJson());
    if (--pending_ != 0) return;
    if (!answers_.empty()) out = std::move(answers_);
  }
  // Called after the lock is released, so the callback does not run with mu_ held. Only the caller
  // that brought the count to zero gets here.
  done_(std::move(out));
}

// Returns one entry per element, in order, so that a bad member fails alone and its neighbours are
// still processed. The batch as a whole fails only when it is not an array or is empty.
Result<std::vector<Result<Message>>> ParseBatch(const Json& batch) {
  // The text is copied into the JSON-RPC error before it is moved into the Error; swapping the two
  // would leave the payload without its message.
  auto invalid = [](std::string text, std::optional<RequestId> id) {
    JsonRpcError e{kInvalidRequest, text, std::nullopt};
    return Error(std::move(text)).WithPayload(InvalidMessage{std::move(e), std::move(id)});
  };
  if (!batch.is_array()) return ParseMessage(batch).error();
  if (batch.empty()) return invalid("Invalid Request: empty batch", std::nullopt);
  std::vector<Result<Message>> members;
  members.reserve(batch.size());
  for (const auto& item : batch) {
    // A nested array becomes an invalid member with no id, so its reply cannot be tied to a
    // request.
    if (item.is_array()) {
      members.push_back(invalid("Invalid Request: a message must be a JSON object", std::nullopt));
      continue;
    }
    auto message = ParseMessage(item);
    if (message && message->IsRequest() && message->method() == method::kInitialize) {
      // The message's id is kept, so the refusal still reaches the peer under the id of its
      // initialize request.
      message = invalid("Invalid Request: initialize must not be part of a batch", message->id());
    }
    members.push_back(std::move(message));
  }
  return members;
}

// Returns the session that HandleMessage stored in the request context, or null for a context that
// did not pass through there.
std::shared_ptr<ServerSession> SessionFromContext(const Context& ctx) {
  const auto* s = ctx.ValueAs<std::shared_ptr<ServerSession>>(kSessionContextKey);
  return s == nullptr ? nullptr : *s;
}

// Sends progress only if the caller asked for it with a progressToken in _meta. A missing token,
// or one that is neither a string nor an integer, is a quiet success, so handlers can report
// progress unconditionally. A missing session is an error only once a token was found.
Result<void> NotifyProgress(const Context& ctx, const RequestRecord& request, double progress,
                            std::optional<double> total, std::string_view message) {
  const Json& params = request.Params();
  if (!params.is_object()) return Ok();
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return Ok();
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return Ok();
  auto session = SessionFromContext(ctx);
  if (!session) return Error("no session to send progress on");
  // The token is echoed with its JSON type unchanged, because the peer matches progress to its
  // request by it.
  Json note = {{"progressToken", *token}, {"progress", progress}};
  if (total) note["total"] = *total;
  if (!message.empty()) note["message"] = std::string(message);
  return session->Send(Message::MakeNotification(method::kProgress, std::move(note)));
}

// All mutable server state. mu guards what can be listed and called, sessions_mu guards who is
// connected and what is under way. Neither lock is held across a co_await: code copies what it
// needs, unlocks, and only then waits.
struct Server::State {
  struct ToolEntry {
    Tool tool;
    ToolHandler handler;
  };
  struct PromptEntry {
    Prompt prompt;
    PromptHandler handler;
  };
  struct ResourceEntry {
    Resource resource;
    ResourceHandler handler;
  };
  // Keeps the parsed template beside the record, so reading a resource matches URIs without
  // parsing again. The parsed text also serves as the entry's key.
  struct TemplateEntry {
    ResourceTemplate record;
    UriTemplate parsed;
    ResourceTemplateHandler handler;
  };
  struct SessionState {
    std::shared_ptr<ServerSession> session;
    // Set by the client's initialized notification. Until then list changes and broadcasts skip
    // the session.
    bool initialized = false;
    // Without a value nothing is filtered and Log sends every known level.
    std::optional<std::string> log_level;
    Json client_capabilities;
    // The revision the server answered with, not necessarily the one requested. It is absent until
    // initialize was handled, and AcceptsBatches then says no.
    std::optional<std::string> protocol_version;
    // No more messages can arrive: requests to the client cannot be answered.
    bool input_closed = false;
    // The transparent comparator lets NotifyResourceUpdated look up a string_view without building
    // a string.
    std::set<std::string, std::less<>> subscriptions;
  };
  // One request being handled. The flag is shared with the HandleMessage coroutine, and its
  // address also tells two requests with the same id apart.
  struct InFlight {
    CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> cancelled_by_peer;
  };
  using InFlightKey = std::pair<std::string, std::string>;  // session id, request id key

  // The items one session sees besides the shared tables.
  struct SessionItems {
    std::map<std::string, ToolEntry> tools;
    std::map<std::string, PromptEntry> prompts;
    std::map<std::string, ResourceEntry> resources;
    std::vector<TemplateEntry> templates;
  };

  // Taken shared for lookups and exclusively for additions. Where both locks are needed this one
  // comes first.
  mutable std::shared_mutex mu;  // tables, session items, hooks, middleware
  std::map<std::string, ToolEntry> tools;
  std::map<std::string, PromptEntry> prompts;
  std::map<std::string, ResourceEntry> resources;
  // A vector, not a map, because order matters: the first template that matches a URI wins, and
  // listing follows the same order.
  std::vector<TemplateEntry> templates;
  // By session id; an entry exists only while its session is registered
  // (lock order: mu, then sessions_mu).
  std::map<std::string, SessionItems> session_items;
  std::vector<BeforeInitializeHook> hooks;
  std::vector<ToolMiddleware> middleware;
  CompletionHandler completion;

  mutable std::mutex sessions_mu;  // sessions, in_flight, outgoing
  std::map<std::string, SessionState> sessions;
  // The key sorts by session first, so the entries of one session are adjacent, and a scan from
  // (session, "") finds them all.
  std::map<InFlightKey, InFlight> in_flight;
  // Our own requests awaiting the client's answer, by session and id.
  std::map<InFlightKey, std::shared_ptr<AnswerChannel>> outgoing;
  // Shared by all sessions, so the server's own request ids are unique across them.
  std::atomic<int64_t> next_request_id{1};

  // Under mu: the session's own items, or null.
  const SessionItems* ItemsOf(const std::shared_ptr<ServerSession>& session) const {
    if (!session) return nullptr;
    auto it = session_items.find(session->Id());
    return it == session_items.end() ? nullptr : &it->second;
  }
  // Under mu (exclusive): the items of a registered session, created when
  // missing; null when no such session is registered.
  SessionItems* ItemsToAdd(const std::string& session_id) {
    {
      // The check runs with mu already held exclusively. UnregisterSession removes the session
      // first and takes mu afterwards to erase its items, so an addition that passes here just
      // before the session ends is still cleaned up.
      std::lock_guard lock(sessions_mu);
      if (!sessions.contains(session_id)) return nullptr;
    }
    return &session_items[session_id];
  }
  // Adds a template, replacing one with the same text in place.
  static void UpsertTemplate(std::vector<TemplateEntry>& list, TemplateEntry entry) {
    // This refers into entry, so it may only be used before entry is moved from below.
    const std::string& text = entry.parsed.Text();
    auto it = std::find_if(list.begin(), list.end(), [&](const TemplateEntry& e) { return e.parsed.Text() == text; });
    if (it != list.end()) {
      *it = std::move(entry);
    } else {
      list.push_back(std::move(entry));
    }
  }
};

namespace {

// Session ids are the peer's keys to its session: none goes into a text.
Error SessionEnded() { return Error("the session is not registered (it ended)", kNoSuchSession); }

// The items of a table and of a session's own table of the same kind, by
// key (the session's winning), as (key, JSON) in key order.
template <class Entry, class ToJson>
std::vector<std::pair<std::string, Json>> MergedItems(const std::map<std::string, Entry>& shared,
                                                      const std::map<std::string, Entry>* own, ToJson to_json) {
  std::vector<std::pair<std::string, Json>> items;
  // With no items of its own to merge, the shared map is already in key order and can be copied
  // directly.
  if (own == nullptr || own->empty()) {
    for (const auto& [k, e] : shared) items.emplace_back(k, to_json(e));
    return items;
  }
  // The session's entries are written second and replace shared ones of the same key. Shared {a,
  // b} and own {b, c} give a, the session's b, and c. The pointers refer into both maps, so the
  // caller must hold mu throughout.
  std::map<std::string, const Entry*> merged;
  for (const auto& [k, e] : shared) merged[k] = &e;
  for (const auto& [k, e] : *own) merged[k] = &e;
  for (const auto& [k, e] : merged) items.emplace_back(k, to_json(*e));
  return items;
}

}  // namespace

Server::Server(Implementation info, ServerOptions options)
    : info_(std::move(info)), options_(std::move(options)), state_(std::make_unique<State>()) {
  // These two lists can grow while the server runs, so they move to State, where mu guards them.
  // The rest of options_ stays in place and is read without a lock.
  state_->hooks = std::move(options_.before_initialize);
  state_->middleware = std::move(options_.tool_middleware);
  // A moved-from vector is valid but has unspecified contents, so both are cleared explicitly.
  options_.before_initialize.clear();
  options_.tool_middleware.clear();
}

Server::~Server() = default;

// ---- tables ----

void Server::AddTool(Tool tool, ToolHandler handler) {
  // A tool whose input schema is missing or is not an object gets the schema {"type":"object"}, so
  // each listed tool has one.
  if (!tool.InputSchema().is_object()) tool.SetInputSchema(Json{{"type", "object"}});
  {
    std::unique_lock lock(state_->mu);
    // The name is copied out first because tool is moved into the entry in the next statement. An
    // existing tool of that name is replaced, handler included.
    std::string name = tool.Name();
    state_->tools.insert_or_assign(std::move(name), State::ToolEntry{std::move(tool), std::move(handler)});
  }
  // Sent after the lock is gone, since notifying takes sessions_mu and calls into the sessions.
  notifyListChanged(method::kToolsListChanged, options_.capabilities.ToolsListChanged());
}

void Server::AddPrompt(Prompt prompt, PromptHandler handler) {
  {
    std::unique_lock lock(state_->mu);
    std::string name = prompt.Name();
    state_->prompts.insert_or_assign(std::move(name), State::PromptEntry{std::move(prompt), std::move(handler)});
  }
  notifyListChanged(method::kPromptsListChanged, options_.capabilities.PromptsListChanged());
}

void Server::AddResource(Resource resource, ResourceHandler handler) {
  {
    std::unique_lock lock(state_->mu);
    std::string uri = resource.Uri();
    state_->resources.insert_or_assign(std::move(uri),
                                       State::ResourceEntry{std::move(resource), std::move(handler)});
  }
  notifyListChanged(method::kResourcesListChanged, options_.capabilities.ResourcesListChanged());
}

Result<void> Server::AddResourceTemplate(ResourceTemplate resource_template, ResourceTemplateHandler handler) {
  // Parsing comes before the lock and the table, so a malformed template changes nothing and
  // notifies nobody.
  auto parsed = UriTemplate::Parse(resource_template.UriTemplate());
  if (!parsed) return parsed.error();
  {
    std::unique_lock lock(state_->mu);
    State::UpsertTemplate(state_->templates,
                   State::TemplateEntry{std::move(resource_template), std::move(*parsed), std::move(handler)});
  }
  notifyListChanged(method::kResourcesListChanged, options_.capabilities.ResourcesListChanged());
  return Ok();
}

Result<void> Server::AddSessionTool(const std::string& session_id, Tool tool, ToolHandler handler) {
  if (!tool.InputSchema().is_object()) tool.SetInputSchema(Json{{"type", "object"}});
  {
    std::unique_lock lock(state_->mu);
    // Null means that the session is not registered; the tool is then dropped and the caller gets
    // kNoSuchSession.
    State::SessionItems* items = state_->ItemsToAdd(session_id);
    if (items == nullptr) return SessionEnded();
    std::string name = tool.Name();
    items->tools.insert_or_assign(std::move(name), State::ToolEntry{std::move(tool), std::move(handler)});
  }
  // Only this session is told, because the tables of the others did not change.
  notifySessionListChanged(session_id, method::kToolsListChanged, options_.capabilities.ToolsListChanged());
  return Ok();
}

Result<void> Server::AddSessionPrompt(const std::string& session_id, Prompt prompt, PromptHandler handler) {
  {
    std::unique_lock lock(state_->mu);
    State::SessionItems* items = state_->ItemsToAdd(session_id);
    if (items == nullptr) return SessionEnded();
    std::string name = prompt.Name();
    items->prompts.insert_or_assign(std::move(name), State::PromptEntry{std::move(prompt), std::move(handler)});
  }
  notifySessionListChanged(session_id, method::kPromptsListChanged, options_.capabilities.PromptsListChanged());
  return Ok();
}

Result<void> Server::AddSessionResource(const std::string& session_id, Resource resource, ResourceHandler handler) {
  {
    std::unique_lock lock(state_->mu);
    State::SessionItems* items = state_->ItemsToAdd(session_id);
    if (items == nullptr) return SessionEnded();
    std::string uri = resource.Uri();
    items->resources.insert_or_assign(std::move(uri), State::ResourceEntry{std::move(resource), std::move(handler)});
  }
  notifySessionListChanged(session_id, method::kResourcesListChanged, options_.capabilities.ResourcesListChanged());
  return Ok();
}

Result<void> Server::AddSessionResourceTemplate(const std::string& session_id, ResourceTemplate resource_template,
                                                ResourceTemplateHandler handler) {
  // A bad template is reported before the session is checked, so with both wrong the caller sees
  // the parse error.
  auto parsed = UriTemplate::Parse(resource_template.UriTemplate());
  if (!parsed) return parsed.error();
  {
    std::unique_lock lock(state_->mu);
    State::SessionItems* items = state_->ItemsToAdd(session_id);
    if (items == nullptr) return SessionEnded();
    State::UpsertTemplate(items->templates,
                   State::TemplateEntry{std::move(resource_template), std::move(*parsed), std::move(handler)});
  }
  notifySessionListChanged(session_id, method::kResourcesListChanged, options_.capabilities.ResourcesListChanged());
  return Ok();
}

// Lists the tools this session can reach, in name order, with its own replacing shared ones of the
// same name. An unknown session id yields just the shared tools. Visibility is not applied here;
// handleList does that.
std::vector<Tool> Server::SessionTools(const std::string& session_id) const {
  std::shared_lock lock(state_->mu);
  auto own = state_->session_items.find(session_id);
  std::map<std::string, const Tool*> merged;
  for (const auto& [k, e] : state_->tools) merged[k] = &e.tool;
  if (own != state_->session_items.end()) {
    for (const auto& [k, e] : own->second.tools) merged[k] = &e.tool;
  }
  std::vector<Tool> out;
  // The tools are copied while the lock is still held, because the pointers in merged lead into
  // the tables.
  for (const auto& [_, t] : merged) out.push_back(*t);
  return out;
}

// Takes effect for handshakes that begin later: handleInitialize works on a copy of the list.
void Server::AddBeforeInitializeHook(BeforeInitializeHook hook) {
  std::unique_lock lock(state_->mu);
  state_->hooks.push_back(std::move(hook));
}

// There is one completion handler and this replaces it. Until a non-empty one is set, completion
// requests are answered with "Method not found".
void Server::SetCompletionHandler(CompletionHandler handler) {
  std::unique_lock lock(state_->mu);
  state_->completion = std::move(handler);
}

// Appended middleware becomes the innermost layer. It affects calls that are looked up from now
// on, not those already running.
void Server::AddToolMiddleware(ToolMiddleware middleware) {
  std::unique_lock lock(state_->mu);
  state_->middleware.push_back(std::move(middleware));
}

// Gives only the shared tools; SessionTools adds those of a session.
std::vector<Tool> Server::Tools() const {
  std::shared_lock lock(state_->mu);
  std::vector<Tool> out;
  for (const auto& [_, e] : state_->tools) out.push_back(e.tool);
  return out;
}

std::vector<Prompt> Server::Prompts() const {
  std::shared_lock lock(state_->mu);
  std::vector<Prompt> out;
  for (const auto& [_, e] : state_->prompts) out.push_back(e.prompt);
  return out;
}

std::vector<Resource> Server::Resources() const {
  std::shared_lock lock(state_->mu);
  std::vector<Resource> out;
  for (const auto& [_, e] : state_->resources) out.push_back(e.resource);
  return out;
}

std::vector<ResourceTemplate> Server::ResourceTemplates() const {
  std::shared_lock lock(state_->mu);
  std::vector<ResourceTemplate> out;
  for (const auto& e : state_->templates) out.push_back(e.record);
  return out;
}

// ---- sessions ----

void Server::RegisterSession(std::shared_ptr<ServerSession> session) {
  // The session must not be null. Registering an id again replaces the entry, which resets its log
  // level, subscriptions and handshake state.
  std::lock_guard lock(state_->sessions_mu);
  std::string id = session->Id();
  State::SessionState entry;
  entry.session = std::move(session);
  state_->sessions[std::move(id)] = std::move(entry);
}

size_t Server::SessionCount() const {
  std::lock_guard lock(state_->sessions_mu);
  return state_->sessions.size();
}

// Ends a session in a fixed order: leave the registry, cancel the client's requests, wake handlers
// that wait for the client, drop the session's items, then report the end. Calling it for an
// unknown id is harmless, and session_ended is not called then.
void Server::UnregisterSession(const std::string& session_id) {
  std::vector<CancelFunc> cancels;
  std::vector<std::shared_ptr<AnswerChannel>> unanswered;
  bool was_registered = false;
  {
    std::lock_guard lock(state_->sessions_mu);
    was_registered = state_->sessions.erase(session_id) > 0;
    // An empty request key sorts before any other, so this finds the session's first entry, and
    // the loop stops at the next session's id.
    auto it = state_->in_flight.lower_bound({session_id, std::string()});
    while (it != state_->in_flight.end() && it->first.first == session_id) {
      cancels.push_back(it->second.cancel);
      it = state_->in_flight.erase(it);
    }
    auto out = state_->outgoing.lower_bound({session_id, std::string()});
    while (out != state_->outgoing.end() && out->first.first == session_id) {
      unanswered.push_back(std::move(out->second));
      out = state_->outgoing.erase(out);
    }
  }
  // The cancel functions and channels were collected under the lock and run outside it, since the
  // code they wake may need sessions_mu itself.
  for (auto& cancel : cancels) cancel();
  // SendRequest wakes with connection_aborted and reports that the session ended, as opposed to
  // eof from CloseSessionInput.
  for (auto& ch : unanswered) ch->try_send(boost::asio::error::connection_aborted, Json());
  {
    // After the session left the registry, so no addition can recreate them.
    std::unique_lock lock(state_->mu);
    state_->session_items.erase(session_id);
  }
  // The erase above succeeds for one caller only, so the hook runs once per registration even if
  // two callers end the same session.
  if (was_registered && options_.session_ended) options_.session_ended(session_id);
}

void Server::BroadcastNotification(std::string_view method, Json params) {
  // The shared pointers keep the sessions alive after the lock is released, so Send runs without
  // blocking the registry.
  std::vector<std::shared_ptr<ServerSession>> targets;
  {
    std::lock_guard lock(state_->sessions_mu);
    for (const auto& [_, s] : state_->sessions) {
      if (s.initialized) targets.push_back(s.session);
    }
  }
  Message note = Message::MakeNotification(method, std::move(params));
  // A session that can no longer deliver is ending; its transport unregisters it.
  for (const auto& s : targets) (void)s->Send(note);
}

// Nullopt means either that the session is unknown or that the client never set a level.
std::optional<std::string> Server::SessionLogLevel(const std::string& session_id) const {
  std::lock_guard lock(state_->sessions_mu);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second.log_level;
}

Json Server::SessionClientCapabilities(const std::string& session_id) const {
  std::lock_guard lock(state_->sessions_mu);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return nullptr;
  return it->second.client_capabilities;
}

std::optional<std::string> Server::SessionProtocolVersion(const std::string& session_id) const {
  std::lock_guard lock(state_->sessions_mu);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second.protocol_version;
}

bool Server::AcceptsBatches(const std::string& session_id) const {
  // A session that has not completed initialize has no version yet, so its batches are refused.
  auto version = SessionProtocolVersion(session_id);
  // Revisions are dates, so they order as text.
  return version && *version < "2025-06-18";
}

// Marks that the client will send nothing more and fails the server's requests that still wait for
// it. The session stays registered and can still receive, so handlers already running may finish
// and be answered.
void Server::CloseSessionInput(const std::string& session_id) {
  std::vector<std::shared_ptr<AnswerChannel>> unanswerable;
  {
    std::lock_guard lock(state_->sessions_mu);
    auto it = state_->sessions.find(session_id);
    // Set under the same lock that drains outgoing. SendRequest checks the flag and adds its
    // channel under that lock as well, so no request can slip in between and wait for nothing.
    if (it != state_->sessions.end()) it->second.input_closed = true;
    auto out = state_->outgoing.lower_bound({session_id, std::string()});
    while (out != state_->outgoing.end() && out->first.first == session_id) {
      unanswerable.push_back(std::move(out->second));
      out = state_->outgoing.erase(out);
    }
  }
  for (auto& ch : unanswerable) ch->try_send(boost::asio::error::eof, Json());
}

void Server::NotifyResourceUpdated(std::string_view uri) {
  std::vector<std::shared_ptr<ServerSession>> targets;
  {
    std::lock_guard lock(state_->sessions_mu);
    for (const auto& [_, s] : state_->sessions) {
      // URIs are compared as exact text; a subscription does not cover other URIs below it.
      if (s.subscriptions.find(uri) != s.subscriptions.end()) targets.push_back(s.session);
    }
  }
  Message note = Message::MakeNotification(method::kResourcesUpdated, Json{{"uri", std::string(uri)}});
  for (const auto& s : targets) (void)s->Send(note);
}

std::vector<std::string> Server::SessionSubscriptions(const std::string& session_id) const {
  std::lock_guard lock(state_->sessions_mu);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return {};
  return {it->second.subscriptions.begin(), it->second.subscriptions.end()};
}

// Sends a log message to the session of this context if its level passes the session's filter. A
// filtered message counts as success; an unknown level or a missing session is an error.
Result<void> Server::Log(const Context& ctx, std::string_view level, std::string_view logger, Json data) const {
  const size_t rank = LevelRank(level);
  if (rank == std::size(kLogLevels)) return Error("unknown log level '" + std::string(level) + "'");
  auto session = SessionFromContext(ctx);
  if (!session) return Error("no session to log to");
  // With "warning" (rank 3) wanted, "info" (1) is dropped and "error" (4) is sent.
  if (auto wanted = SessionLogLevel(session->Id()); wanted && rank < LevelRank(*wanted)) return Ok();
  Json params = {{"level", std::string(level)}};
  if (!logger.empty()) params["logger"] = std::string(logger);
  params["data"] = std::move(data);
  return session->Send(Message::MakeNotification(method::kLoggingMessage, std::move(params)));
}

// Sends a request to the client and waits for its answer, the timeout, cancellation of ctx or the
// end of the session. The waiting side is a channel stored in outgoing; whoever removes it from
// there, handleResponse or the code that ends the session, sends the one value that completes the
// wait.
Task<Result<Json>> Server::SendRequest(Context ctx, std::string_view method, Json params) {
  if (auto err = ctx.Err()) co_return *err;
  auto session = SessionFromContext(ctx);
  if (!session) co_return Error("no session to send " + std::string(method) + " on");
  auto ex = co_await boost::asio::this_coro::executor;
  // Room for one value lets the sender finish even if the answer arrives before the receive below
  // has started.
  auto ch = std::make_shared<AnswerChannel>(ex, 1);
  const RequestId id(state_->next_request_id.fetch_add(1));
  const State::InFlightKey key{session->Id(), id.Key()};
  {
    std::lock_guard lock(state_->sessions_mu);
    auto it = state_->sessions.find(session->Id());
    if (it == state_->sessions.end()) co_return Error("session " + session->Id() + " has ended");
    if (it->second.input_closed) {
      co_return Error("the input of session " + session->Id() + " has ended: no answer can arrive");
    }
    // The channel is stored before the request is sent, because a fast client could otherwise
    // answer while handleResponse still finds nothing.
    state_->outgoing[key] = ch;
  }
  // Erasing a key that another path has already removed does nothing, so this is correct on each
  // failure path.
  auto forget = [&] {
    std::lock_guard lock(state_->sessions_mu);
    state_->outgoing.erase(key);
  };
  if (auto sent = session->Send(Message::MakeRequest(id, method, std::move(params))); !sent) {
    forget();
    co_return Error::Wrap(sent.error(), "failed to send " + std::string(method) + " request");
  }

  // A client that never answers must not hold the handler (and with it the
  // session and, at the end of input, the process) forever.
  Context wait_ctx = ctx;
  CancelFunc stop_timer = [] {};
  const auto timeout = options_.request_timeout;
  // A timeout of zero or less sets no timer; the wait then ends only through ctx, the answer or
  // the session.
  if (timeout.count() > 0) std::tie(wait_ctx, stop_timer) = ctx.WithTimeout(timeout);

  boost::system::error_code ec;
  Json answer;
  {
    // Cancelling wait_ctx has to end the pending receive. The bridge lives in its own scope, so it
    // is gone before stop_timer cancels the same context.
    ContextCancellation cancellation(wait_ctx, ex);
    std::tie(ec, answer) = co_await ch->async_receive(boost::asio::bind_cancellation_slot(
        cancellation.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  }
  // Read before stop_timer, which cancels wait_ctx too.
  const bool timed_out = !ctx.Err() && wait_ctx.Err().has_value();
  stop_timer();
  if (ec) {
    // Once the entry is gone, a late answer finds no channel in handleResponse and is dropped.
    forget();
    // The caller's own cancellation is reported in preference to a timeout. If neither happened,
    // the channel was completed with an error because the input or the session ended.
    std::optional<Error> failure = ctx.Err();
    if (!failure && timed_out) {
      failure = Error::Wrap(DeadlineExceededError(), std::string(method) + ": the client did not answer within " +
                                                         gofmt::FormatDuration(timeout));
    }
    if (failure) {
      // The client need not finish what nobody will read.
      (void)session->Send(Message::MakeNotification(
          method::kCancelled, Json{{"requestId", id.ToJson()}, {"reason", failure->Text()}}));
      co_return *failure;
    }
    if (ec == boost::asio::error::eof) {
      co_return Error("the input of session " + session->Id() + " ended before the client answered " +
                      std::string(method));
    }
    co_return Error("session " + session->Id() + " ended before the client answered " + std::string(method));
  }
  // The channel carries plain JSON, so the answer is parsed again to tell a result from an error.
  auto message = ParseMessage(answer);
  if (!message) co_return message.error();
  if (message->kind() == Message::Kind::kError) {
    // The client's code and data are kept and the method is put before its message. If the handler
    // returns this error, AsHandlerError reports it to the peer as an internal one.
    JsonRpcError e = message->error();
    co_return MakeJsonRpcError(e.code, std::string(method) + ": " + e.message, e.data);
  }
  co_return message->result();
}

// Delivers a client's answer to the SendRequest call that waits for it.
void Server::handleResponse(const std::shared_ptr<ServerSession>& session, const Message& message) {
  if (!message.id()) return;  // an error the client could not tie to a request
  std::shared_ptr<AnswerChannel> ch;
  {
    std::lock_guard lock(state_->sessions_mu);
    // The session is part of the key, so an answer counts only when it arrives on the session the
    // request was sent to.
    auto it = state_->outgoing.find({session ? session->Id() : std::string(), message.id()->Key()});
    if (it == state_->outgoing.end()) return;  // cancelled, or not ours
    // The channel is taken out of the table under the lock, so a second answer with the same id
    // finds nothing.
    ch = std::move(it->second);
    state_->outgoing.erase(it);
  }
  ch->try_send(boost::system::error_code(), message.ToJson());
}

// A change is announced only if the capabilities declared listChanged for that list.
void Server::notifyListChanged(std::string_view method, bool declared) {
  if (declared) BroadcastNotification(method);
}

// A session that has not finished its handshake is not told; it sees the new item when it first
// asks for the list.
void Server::notifySessionListChanged(const std::string& session_id, std::string_view method, bool declared) {
  if (!declared) return;
  std::shared_ptr<ServerSession> target;
  {
    std::lock_guard lock(state_->sessions_mu);
    auto it = state_->sessions.find(session_id);
    if (it != state_->sessions.end() && it->second.initialized) target = it->second.session;
  }
  if (target) (void)target->Send(Message::MakeNotification(method, nullptr));
}

// ---- dispatch ----

Task<std::optional<Message>> Server::HandleMessage(Context ctx, std::shared_ptr<ServerSession> session,
                                                   std::string_view text) {
  auto parsed = ParseMessage(text);
  // A malformed response gets no reply; other text that does not parse is answered with an error.
  if (!parsed && IsInvalidResponse(parsed.error())) co_return std::nullopt;
  if (!parsed) co_return MakeErrorResponse(parsed.error());
  co_return co_await HandleMessage(std::move(ctx), std::move(session), std::move(*parsed));
}

// Answers a batch with one array, or with nullopt when no member needs an answer. A refused batch
// or an invalid array gets a single error object instead. Requests run concurrently, and their
// answers are collected in the order they finish, so the peer has to match them by id.
Task<std::optional<Json>> Server::HandleBatch(Context ctx, std::shared_ptr<ServerSession> session, Json batch) {
  if (!session || !AcceptsBatches(session->Id())) co_return MakeErrorResponse(BatchesRefused()).ToJson();
  auto members = ParseBatch(batch);
  if (!members) co_return MakeErrorResponse(members.error()).ToJson();

  auto ex = co_await boost::asio::this_coro::executor;
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Json>)>;
  auto done = std::make_shared<Done>(ex, 1);
  // The callback holds the channel by shared pointer, so it stays valid for members that outlast
  // this coroutine.
  auto answers = std::make_shared<BatchAnswers>(
      [done](std::optional<Json> out) { done->try_send(boost::system::error_code(), std::move(out)); });
  for (auto& member : *members) {
    if (!member && IsInvalidResponse(member.error())) continue;  // a response is never answered
    if (!member) {
      // Expect and Add are paired on the spot, because the error is already known and nothing has
      // to be awaited.
      answers->Expect();
      answers->Add(MakeErrorResponse(member.error()));
      continue;
    }
    if (!member->IsRequest()) {
      // Handled inline, so notifications and responses take effect in the order they have in the
      // batch.
      auto none = co_await HandleMessage(ctx, session, std::move(*member));
      (void)none;  // notifications and responses have no answer
      continue;
    }
    answers->Expect();
    // A strand per request lets the members run side by side while the steps of one request never
    // overlap.
    boost::asio::co_spawn(boost::asio::make_strand(ex),
                          RunBatchMember(*this, ctx, session, std::move(*member), answers), boost::asio::detached);
  }
  // This follows the loop, when each member that owes an answer has been counted.
  answers->Seal();
  auto [ec, out] = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(out);
}

// Handles one parsed message. Notifications and responses yield nullopt. A request is entered in
// in_flight, dispatched, removed again and answered with a result or an error, unless the peer
// cancelled it meanwhile.
Task<std::optional<Message>> Server::HandleMessage(Context ctx, std::shared_ptr<ServerSession> session,
                                                   Message message) {
  if (message.IsNotification()) {
    handleNotification(session, message);
    co_return std::nullopt;
  }
  if (message.IsResponse()) {
    handleResponse(session, message);
    co_return std::nullopt;
  }

  const RequestId id = *message.id();
  // Handlers get a context that carries the session and can be cancelled on its own, without
  // touching the caller's context.
  auto [request_ctx, cancel] = ctx.WithValue(kSessionContextKey, session).WithCancel();
  auto peer_cancelled = std::make_shared<std::atomic<bool>>(false);
  // Requests without a session share the empty session id.
  const State::InFlightKey key{session ? session->Id() : std::string(), id.Key()};
  {
    std::lock_guard lock(state_->sessions_mu);
    state_->in_flight[key] = State::InFlight{cancel, peer_cancelled};
  }

  // This placeholder stays if an exception has an empty what(), so the peer still receives an
  // error in that case.
  Result<Json> result = Error("no result");
  std::string failure;
  // A handler that throws must not take the session down: the exception becomes an internal error
  // for this request alone.
  try {
    result = co_await dispatch(request_ctx, session, message);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    result = MakeJsonRpcError(kInternalError, "internal error: " + failure);
  }

  {
    std::lock_guard lock(state_->sessions_mu);
    auto it = state_->in_flight.find(key);
    // If the client reused an id while the first request was running, the entry now belongs to the
    // second. Comparing the flag pointers keeps the first from erasing it.
    if (it != state_->in_flight.end() && it->second.cancelled_by_peer == peer_cancelled) {
      state_->in_flight.erase(it);
    }
  }
  // Run on success too, so that work started under this context and the context itself are
  // released.
  cancel();
  // The peer said it will not use the answer, so none is sent.
  if (peer_cancelled->load()) co_return std::nullopt;
  if (!result) co_return Message::MakeError(id, ToJsonRpcError(result.error()));
  co_return Message::MakeResult(id, std::move(*result));
}

void Server::handleNotification(const std::shared_ptr<ServerSession>& session, const Message& message) {
  const std::string session_id = session ? session->Id() : std::string();
  if (message.method() == method::kInitialized) {
    std::lock_guard lock(state_->sessions_mu);
    auto it = state_->sessions.find(session_id);
    if (it != state_->sessions.end()) it->second.initialized = true;
    return;
  }
  if (message.method() == method::kCancelled) {
    const Json& params = message.params();
    // Malformed cancellations are ignored silently, as a notification cannot be answered.
    if (!params.is_object() || !params.contains("requestId")) return;
    auto id = RequestId::FromJson(params["requestId"]);
    if (!id) return;
    CancelFunc cancel;
    {
      std::lock_guard lock(state_->sessions_mu);
      auto it = state_->in_flight.find({session_id, id->Key()});
      if (it == state_->in_flight.end()) return;  // already answered
      // The flag is set before cancel() runs, so when the handler returns because of the
      // cancellation, HandleMessage already sees that no answer is wanted. The entry itself is
      // left for HandleMessage to erase.
      it->second.cancelled_by_peer->store(true);
      // Copied so that it can be called after unlocking; cancelling may resume code that takes
      // sessions_mu.
      cancel = it->second.cancel;
    }
    cancel();
  }
  // Other notifications (roots changed, progress, ...) need nothing from the core.
}

// Picks the handler by method name. The coroutines it calls take ctx, session and message by
// reference; all three live in the HandleMessage frame, which waits for them.
Task<Result<Json>> Server::dispatch(const Context& ctx, const std::shared_ptr<ServerSession>& session,
                                    const Message& message) {
  const std::string& m = message.method();
  if (m == method::kInitialize) co_return co_await handleInitialize(ctx, session, message);
  if (m == method::kPing) co_return Json::object();
  if (m == method::kToolsCall) co_return co_await handleToolsCall(ctx, message);
  if (m == method::kPromptsGet) co_return co_await handlePromptsGet(ctx, message);
  if (m == method::kResourcesRead) co_return co_await handleResourcesRead(ctx, message);
  if (m == method::kToolsList || m == method::kPromptsList || m == method::kResourcesList ||
      m == method::kResourcesTemplatesList) {
    co_return handleList(ctx, session, m, message);
  }
  if (m == method::kLoggingSetLevel) co_return handleSetLevel(session, message);
  if (m == method::kCompletionComplete) co_return co_await handleComplete(ctx, message);
  // Without the declared subscribe capability both methods fall through to "Method not found", as
  // if they did not exist.
  if ((m == method::kResourcesSubscribe || m == method::kResourcesUnsubscribe) &&
      options_.capabilities.ResourcesSubscribe()) {
    co_return handleSubscription(session, message);
  }
  co_return MakeJsonRpcError(kMethodNotFound, "Method not found");
}

// Runs the hooks, settles the protocol version and records what the client told about itself. The
// session is not marked initialized here; that waits for the client's notification.
Task<Result<Json>> Server::handleInitialize(const Context& ctx, const std::shared_ptr<ServerSession>& session,
                                            const Message& message) {
  const Json& params = message.params();
  if (!params.is_null() && !params.is_object()) co_return InvalidParams("Invalid params: params must be an object");
  // Absent params are treated as an empty object, so the request can be read uniformly.
  InitializeRequest request(Json{{"method", message.method()}, {"params", params.is_null() ? Json::object() : params}});

  std::vector<BeforeInitializeHook> hooks;
  {
    std::shared_lock lock(state_->mu);
    // The hooks are copied because they are awaited below, and the lock must not be held during a
    // wait.
    hooks = state_->hooks;
  }
  for (const auto& hook : hooks) {
    // A hook cannot fail the handshake; a throwing one is skipped.
    try {
      co_await hook(ctx, *message.id(), request);
    } catch (...) {
    }
  }

  const std::string requested = request.ProtocolVersion();
  Json result = Json::object();
  // A supported version is echoed. For any other, including an empty one, the latest is offered
  // and the client decides whether to go on.
  const std::string version = IsSupportedProtocolVersion(requested) ? requested : std::string(kLatestProtocolVersion);
  result["protocolVersion"] = version;
  result["capabilities"] = options_.capabilities.ToJson();
  result["serverInfo"] = info_.ToJson();
  if (options_.instructions) result["instructions"] = *options_.instructions;
  if (session) {
    std::lock_guard lock(state_->sessions_mu);
    auto it = state_->sessions.find(session->Id());
    if (it != state_->sessions.end()) {
      it->second.client_capabilities = request.Capabilities();
      it->second.protocol_version = version;
    }
  }
  co_return result;
}

// Looks the tool up, wraps its handler in the middleware and runs it without a lock. A copy of the
// handler is taken, so a tool replaced during the call does not affect it.
Task<Result<Json>> Server::handleToolsCall(const Context& ctx, const Message& message) {
  auto request = CallToolRequest::FromMessage(message);
  if (!request) co_return request.error();
  const std::string name = request->Name();
  ToolHandler handler;
  bool unknown = false;
  {
    std::shared_lock lock(state_->mu);
    const State::ToolEntry* entry = nullptr;
    // The session's own tool hides a shared one of the same name. If visibility then rejects it,
    // the shared tool is not tried.
    if (const State::SessionItems* own = state_->ItemsOf(SessionFromContext(ctx))) {
      if (auto it = own->tools.find(name); it != own->tools.end()) entry = &it->second;
    }
    if (entry == nullptr) {
      if (auto it = state_->tools.find(name); it != state_->tools.end()) entry = &it->second;
    }
    // A hidden tool is reported exactly like a missing one, so the answer does not reveal that it
    // exists. The hook runs with mu held shared and must not call server methods that lock mu.
    if (entry == nullptr ||
        (options_.item_visibility && !options_.item_visibility(ctx, "tools", name, entry->tool.ToJson()))) {
      unknown = true;
    } else {
      handler = entry->handler;
      // Wrapping goes from last to first: middleware [A, B] around h gives A(B(h)), so the first
      // one added sees the call first. The wrapping happens under mu; the wrapped handler runs
      // later, outside it.
      for (auto mw = state_->middleware.rbegin(); mw != state_->middleware.rend(); ++mw) handler = (*mw)(handler);
    }
  }
  if (unknown) {
    // Outside the lock: the hook may take its time or look at the tables.
    if (options_.unknown_tool) options_.unknown_tool(ctx, *request);
    co_return NotFound(kToolNotFound, "tool " + Quoted(name) + " not found", kInvalidParams);
  }
  auto result = co_await handler(ctx, std::move(*request));
  if (!result) co_return AsHandlerError(result.error());
  co_return std::move(*result).ToJson();
}

// Follows the same lookup as handleToolsCall, and also checks the required arguments against the
// prompt's declaration before the handler runs.
Task<Result<Json>> Server::handlePromptsGet(const Context& ctx, const Message& message) {
  auto request = GetPromptRequest::FromMessage(message);
  if (!request) co_return request.error();
  const std::string name = request->Name();
  PromptHandler handler;
  {
    std::shared_lock lock(state_->mu);
    const State::PromptEntry* entry = nullptr;
    if (const State::SessionItems* own = state_->ItemsOf(SessionFromContext(ctx))) {
      if (auto it = own->prompts.find(name); it != own->prompts.end()) entry = &it->second;
    }
    if (entry == nullptr) {
      if (auto it = state_->prompts.find(name); it != state_->prompts.end()) entry = &it->second;
    }
    if (entry == nullptr ||
        (options_.item_visibility && !options_.item_visibility(ctx, "prompts", name, entry->prompt.ToJson()))) {
      co_return NotFound(kPromptNotFound, "prompt " + Quoted(name) + " not found", kInvalidParams);
    }
    handler = entry->handler;
    const auto given = request->Arguments();
    for (const auto& argument : entry->prompt.Arguments()) {
      // Only presence counts: an argument given as an empty string passes.
      if (argument.Required() && given.find(argument.Name()) == given.end()) {
        co_return InvalidParams("Invalid params: missing required argument " + Quoted(argument.Name()));
      }
    }
  }
  auto result = co_await handler(ctx, std::move(*request));
  if (!result) co_return AsHandlerError(result.error());
  co_return std::move(*result).ToJson();
}

Task<Result<Json>> Server::handleResourcesRead(const Context& ctx, const Message& message) {
  auto request = ReadResourceRequest::FromMessage(message);
  if (!request) co_return request.error();
  const std::string uri = request->Uri();
  ResourceHandler handler;
  {
    std::shared_lock lock(state_->mu);
    auto visible = [&](std::string_view kind, const std::string& key, const Json& item) {
      return !options_.item_visibility || options_.item_visibility(ctx, kind, key, item);
    };
    // Exact URIs before templates, the session's own before the shared; the
    // first item that answers to the URI decides, and a hidden one reads as
    // no item at all.
    const State::SessionItems* own = state_->ItemsOf(SessionFromContext(ctx));
    bool found = false;
    // Once found is set, later lookups do nothing, even if the item was hidden and handler is
    // still empty. A hidden session resource therefore does not fall back to a shared one or to a
    // template.
    auto exact = [&](const auto& resources) {
      if (found) return;
      if (auto it = resources.find(uri); it != resources.end()) {
        found = true;
        if (visible("resources", uri, it->second.resource.ToJson())) handler = it->second.handler;
      }
    };
    if (own != nullptr) exact(own->resources);
    exact(state_->resources);
    auto match = [&](const std::vector<State::TemplateEntry>& templates) {
      if (found) return;
      for (const auto& t : templates) {
        auto bindings = t.parsed.Match(uri);
        if (!bindings) continue;
        found = true;
        if (!visible("resourceTemplates", t.parsed.Text(), t.record.ToJson())) return;
        Json args = Json::object();
        // The template's variables are passed to the handler as arguments, keyed by variable name.
        for (auto& [name, values] : *bindings) args[name] = values;
        request->SetArguments(std::move(args));
        handler = t.handler;
        return;
      }
    };
    if (own != nullptr) match(own->templates);
    match(state_->templates);
  }
  // Covers both no match and a hidden match, so the two look the same to the client.
  if (!handler) {
    co_return NotFound(kResourceNotFound, "handler not found for resource URI " + Quoted(uri),
                       kResourceNotFoundCode);
  }
  auto contents = co_await handler(ctx, std::move(*request));
  if (!contents) co_return AsHandlerError(contents.error());
  Json items = Json::array();
  // A handler may return several contents or none; none gives an empty array.
  for (auto& c : *contents) items.push_back(std::move(c).ToJson());
  co_return Json{{"contents", std::move(items)}};
}

// Serves the four list methods: it takes a snapshot under the lock, filters it by visibility,
// finds the position named by the cursor and cuts one page.
Result<Json> Server::handleList(const Context& ctx, const std::shared_ptr<ServerSession>& session,
                                std::string_view method, const Message& message) const {
  const Json& params = message.params();
  std::optional<std::string> after;
  // An explicit null cursor means the same as none: the list starts at the beginning.
  if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null()) {
    auto decoded = DecodeCursor(method, params["cursor"]);
    if (!decoded) return InvalidParams("Invalid params: invalid cursor");
    after = std::move(decoded);
  } else if (!params.is_null() && !params.is_object()) {
    return InvalidParams("Invalid params: params must be an object");
  }

  // Snapshot (key, item) in list order.
  std::vector<std::pair<std::string, Json>> items;
  const char* field = "tools";
  {
    std::shared_lock lock(state_->mu);
    const State::SessionItems* own = state_->ItemsOf(session);
    if (method == method::kToolsList) {
      items = MergedItems(state_->tools, own ? &own->tools : nullptr,
                          [](const State::ToolEntry& e) { return e.tool.ToJson(); });
    } else if (method == method::kPromptsList) {
      field = "prompts";
      items = MergedItems(state_->prompts, own ? &own->prompts : nullptr,
                          [](const State::PromptEntry& e) { return e.prompt.ToJson(); });
    } else if (method == method::kResourcesList) {
      field = "resources";
      items = MergedItems(state_->resources, own ? &own->resources : nullptr,
                          [](const State::ResourceEntry& e) { return e.resource.ToJson(); });
    } else {
      field = "resourceTemplates";
      // The shared templates in their order, then the session's own ones
      // (one of the same text takes the shared one's place).
      std::map<std::string, const State::TemplateEntry*> own_by_text;
      if (own != nullptr) {
        for (const auto& e : own->templates) own_by_text[e.parsed.Text()] = &e;
      }
      for (const auto& e : state_->templates) {
        auto mine = own_by_text.find(e.parsed.Text());
        const State::TemplateEntry& shown = mine != own_by_text.end() ? *mine->second : e;
        items.emplace_back(e.parsed.Text(), shown.record.ToJson());
        if (mine != own_by_text.end()) own_by_text.erase(mine);
      }
      if (own != nullptr) {
        // The vector is walked again, not the map, so the remaining templates appear in the order
        // they were added instead of sorted by text.
        for (const auto& e : own->templates) {
          if (own_by_text.contains(e.parsed.Text())) items.emplace_back(e.parsed.Text(), e.record.ToJson());
        }
      }
    }
  }
  // Hidden items are dropped before paging, so cursors count visible ones only.
  if (options_.item_visibility) {
    // By now the lock is released and the items are copies, so the hook may take its time here.
    std::erase_if(items, [&](const auto& kv) { return !options_.item_visibility(ctx, field, kv.first, kv.second); });
  }

  size_t begin = 0;
  if (after) {
    // Keys are the position (stable when items are added meanwhile: sorted
    // tables continue after the key, templates keep their order of
    // addition). Nothing is ever removed, so a key we issued is present.
    auto it = items.end();
    if (method == method::kResourcesTemplatesList) {
      it = std::find_if(items.begin(), items.end(), [&](const auto& kv) { return kv.first == *after; });
    } else {
      // The binary search relies on items being sorted by key, which MergedItems guarantees and
      // the filtering keeps. It may land on the next larger key, so equality is checked
      // separately.
      it = std::lower_bound(items.begin(), items.end(), *after,
                            [](const auto& kv, const std::string& k) { return kv.first < k; });
      if (it != items.end() && it->first != *after) it = items.end();
    }
    if (it == items.end()) return InvalidParams("Invalid params: invalid cursor");
    // The page starts after the item the cursor names. With keys a, b, c and a page size of 2, the
    // first page ends at b; its cursor gives begin 2, and the second page holds only c.
    begin = size_t(it - items.begin()) + 1;
  }
  size_t end = items.size();
  // A page size of zero or less returns the rest of the list in one answer.
  if (options_.page_size > 0) end = std::min(end, begin + options_.page_size);

  Json list = Json::array();
  for (size_t i = begin; i < end; ++i) list.push_back(std::move(items[i].second));
  Json result = Json::object();
  result[field] = std::move(list);
  // Only the JSON halves of the pairs were moved out above, so the keys are still intact. The
  // cursor is left out on the last page, which tells the client to stop.
  if (end < items.size()) result["nextCursor"] = EncodeCursor(method, items[end - 1].first);
  return result;
}

// Stores the lowest level this session wants from Log. An unknown level is refused and the
// previous setting stays. With no registered session the answer is still an empty success.
Result<Json> Server::handleSetLevel(const std::shared_ptr<ServerSession>& session, const Message& message) {
  const Json& params = message.params();
  const Json level = params.is_object() && params.contains("level") ? params["level"] : Json(nullptr);
  if (!level.is_string() ||
      std::find(std::begin(kLogLevels), std::end(kLogLevels), level.get<std::string>()) == std::end(kLogLevels)) {
    return InvalidParams("Invalid params: level must be one of debug, info, notice, warning, error, "
                         "critical, alert, emergency");
  }
  std::lock_guard lock(state_->sessions_mu);
  if (session) {
    auto it = state_->sessions.find(session->Id());
    if (it != state_->sessions.end()) it->second.log_level = level.get<std::string>();
  }
  return Json::object();
}

Task<Result<Json>> Server::handleComplete(const Context& ctx, const Message& message) {
  CompletionHandler handler;
  {
    std::shared_lock lock(state_->mu);
    handler = state_->completion;
  }
  // Checked before the params are parsed, so without a handler even a malformed request gets
  // "Method not found".
  if (!handler) co_return MakeJsonRpcError(kMethodNotFound, "Method not found");
  auto request = CompleteRequest::FromMessage(message);
  if (!request) co_return request.error();
  auto values = co_await handler(ctx, std::move(*request));
  if (!values) co_return AsHandlerError(values.error());
  // Counted before the list is cut: 250 suggestions are answered with 100 values, a total of 250
  // and hasMore set.
  const size_t total = values->size();
  if (total > kMaxCompletionValues) values->resize(kMaxCompletionValues);
  Json completion = {{"values", std::move(*values)}, {"total", total}, {"hasMore", total > kMaxCompletionValues}};
  co_return Json{{"completion", std::move(completion)}};
}

// Handles subscribe and unsubscribe. The URI is not checked against the resource tables, so a
// client may subscribe to one that does not exist yet.
Result<Json> Server::handleSubscription(const std::shared_ptr<ServerSession>& session, const Message& message) {
  const Json& params = message.params();
  const Json uri = params.is_object() && params.contains("uri") ? params["uri"] : Json(nullptr);
  if (!uri.is_string()) return InvalidParams("Invalid params: uri must be a string");
  std::lock_guard lock(state_->sessions_mu);
  if (session) {
    auto it = state_->sessions.find(session->Id());
    if (it != state_->sessions.end()) {
      if (message.method() == method::kResourcesSubscribe) {
        // Subscriptions form a set: subscribing twice counts once, and one unsubscribe ends it.
        // Removing a URI that was never subscribed succeeds as well.
        it->second.subscriptions.insert(uri.get<std::string>());
      } else {
        it->second.subscriptions.erase(uri.get<std::string>());
      }
    }
  }
  return Json::object();
}

}  // namespace tarnwell::mcp
