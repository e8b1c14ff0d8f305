/*
 * Matches answers to requests over a transport that only moves messages. A request draws an id,
 * registers a channel under it, sends, and waits; the transport's message callback takes the
 * channel out of the table and hands it the whole answer. The typed calls and the list calls are
 * layers over that path. The table, the closing reason and the initialize result share one mutex,
 * which is released before any co_await or callback. Start has to come first, since it installs
 * the callbacks that deliver answers.
 */
#include "mcp/client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/handoff.h"

namespace tarnwell::mcp {

namespace asio = boost::asio;

const ErrorKind kConnectionClosed{"connection closed"};
const ErrorKind kNotSent{"not sent"};

namespace {

// Carries the answer to one request (or, with an error code, the news that
// the connection ended) from the reading task to the waiting call, which
// resumes on the reading task's thread when it can (see Handoff).
using AnswerChannel = Handoff<Json>;

// Gives each closing error the same kind, so that callers can test the kind and need not compare
// text.
Error ClosedError(std::string_view reason) {
  return Error("connection closed: " + std::string(reason), kConnectionClosed);
}

// Tells the server the answer to request `id` will not be used. The
// request's context is done, so the notice goes out under a copy that keeps
// its values (the credentials an HTTP transport's header function reads)
// without its cancellation.
Task<void> SendCancelled(ClientTransport& transport, const Context& ctx, int64_t id, const Error& reason) {
  Json note{{"requestId", id}, {"reason", reason.Text()}};
  auto sent = co_await transport.Send(ctx.WithoutCancel(), Message::MakeNotification(method::kCancelled, note));
  (void)sent;  // best effort: the connection may be gone as well
}

}  // namespace

// Held through a shared_ptr apart from Client, so a coroutine that is still waiting can outlive
// the Client. The executor, transport and options are set by the constructor and only read
// afterwards, which is why they need no lock.
struct Client::State : std::enable_shared_from_this<Client::State> {
  asio::any_io_executor executor;
  std::shared_ptr<ClientTransport> transport;
  ClientOptions options;

  // Atomic, so ids are drawn without the lock and no two requests on a connection share one.
  std::atomic<int64_t> next_id{1};
  mutable std::mutex mu;  // everything below
  // An entry stays from before the send until an answer, the end of the connection or the caller
  // itself takes it out. An answer that finds no entry is dropped.
  std::map<int64_t, std::shared_ptr<AnswerChannel>> pending;
  // Set once and never cleared, so the first reason is the one that later calls report.
  std::optional<Error> closed;  // why the connection ended
  std::optional<InitializeResult> initialize_result;

  // The connection has ended: fail every waiting call.
  void closeWith(Error reason) {
    std::map<int64_t, std::shared_ptr<AnswerChannel>> failed;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        closed = reason;
        first = true;
      }
      // SendRequest tests `closed` and adds its entry under this same lock. A request is therefore
      // either in the swapped map and failed below, or refused, and none is left waiting.
      failed.swap(pending);
    }
    // Done without the lock, because closing a channel may resume its waiter on this thread, and
    // the waiter's forget() takes the same mutex.
    for (auto& [_, ch] : failed) ch->Close(asio::error::connection_aborted);
    // Close marks the connection closed before it ends the transport, so
    // only an end of the transport's own comes here first.
    if (first && options.on_close) options.on_close(reason);
  }

  void onMessage(Json json) {
    auto parsed = ParseMessage(json);
    if (!parsed) return;  // not a message; nothing sensible to answer
    const Message& message = *parsed;
    if (message.IsResponse()) {
      // Requests from this side carry integer ids, so an answer with no id or another type of id
      // cannot match one.
      if (!message.id() || !message.id()->IsInteger()) return;
      const int64_t id = message.id()->ToJson().get<int64_t>();
      std::shared_ptr<AnswerChannel> ch;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id);
        if (it == pending.end()) return;  // cancelled, or not ours
        // Taken out while locked, so a second answer with the same id finds nothing and each
        // channel is set at most once.
        ch = std::move(it->second);
        pending.erase(it);
      }
      // Passes on the whole message; SendRequest itself picks "error" or "result" out of it.
      ch->Set(std::move(json));
      return;
    }
    if (message.IsNotification()) {
      if (options.on_notification) options.on_notification(message);
      return;
    }
    // A request from the server: ping is answered, the rest is not offered.
    Message reply = message.method() == method::kPing
                        ? Message::MakeResult(*message.id(), Json::object())
                        : Message::MakeError(*message.id(), JsonRpcError{kMethodNotFound, "Method not found"});
    // This function is no coroutine and cannot await the send, so the reply runs as a task of its
    // own. The captured `self` keeps State and its transport alive until the send has ended, and
    // the outcome is dropped.
    asio::co_spawn(
        executor,
        [self = shared_from_this(), reply = std::move(reply)]() -> Task<void> {
          (void)co_await self->transport->Send(Context(), reply);
        },
        asio::detached);
  }

  // Returns a copy, so the caller can use the error after the lock is released.
  std::optional<Error> closedError() const {
    std::lock_guard lock(mu);
    return closed;
  }
};

Client::Client(asio::any_io_executor executor, std::unique_ptr<ClientTransport> transport, ClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->transport = std::move(transport);
  state_->options = std::move(options);
}

Client::~Client() = default;

Task<Result<void>> Client::Start(Context ctx) {
  // The callbacks are handed to the transport, which State owns. A strong pointer in them would
  // form a cycle that keeps both alive; with a weak one, a callback that comes after State is gone
  // does nothing.
  std::weak_ptr<State> weak = state_;
  ClientTransport::Callbacks callbacks;
  callbacks.on_message = [weak](Json message) {
    if (auto s = weak.lock()) s->onMessage(std::move(message));
  };
  callbacks.on_close = [weak](const Error& reason) {
    if (auto s = weak.lock()) s->closeWith(ClosedError(reason.Text()));
  };
  // Keeps State, and with it the transport, alive across the co_await even if the Client is
  // destroyed meanwhile.
  auto state = state_;
  auto started = co_await state->transport->Start(std::move(ctx), std::move(callbacks));
  if (!started) co_return Error::Wrap(started.error(), "failed to start transport");
  co_return Ok();
}

// `method` is a view that is read again after the send to build the error text, so the characters
// behind it must stay valid until the task has finished.
Task<Result<Json>> Client::SendRequest(Context ctx, std::string_view method, Json params) {
  auto state = state_;
  // Leaves before an id is drawn or anything is registered, so there is nothing to undo and no
  // cancellation notice to send.
  if (auto err = ctx.Err()) co_return *err;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<AnswerChannel>(ex);
  const int64_t id = state->next_id.fetch_add(1);
  {
    std::lock_guard lock(state->mu);
    // The closing error stays as the cause and kNotSent goes on top, so a caller can find either
    // kind. The id already drawn is simply skipped.
    if (state->closed) co_return Error::WithCause(state->closed->Text(), *state->closed).WithKind(kNotSent);
    // Must come before the send: the answer can arrive while Send is still suspended, and
    // onMessage would drop it if it found no entry.
    state->pending.emplace(id, ch);
  }
  // Does nothing if onMessage or closeWith has already taken the entry. Both failure paths below
  // need it, or the entry would stay in the table until the connection ends.
  auto forget = [&] {
    std::lock_guard lock(state->mu);
    state->pending.erase(id);
  };

  auto sent = co_await state->transport->Send(ctx, Message::MakeRequest(id, method, std::move(params)));
  if (!sent) {
    forget();
    if (auto err = ctx.Err()) {
      // A transport that waits for the answer inside Send (streamable HTTP)
      // fails there when the context ends; the server may be working on the
      // request by then, so it is told to stop.
      co_await SendCancelled(*state->transport, ctx, id, *err);
      co_return *err;
    }
    co_return Error::Wrap(sent.error(), "failed to send " + std::string(method) + " request");
  }

  boost::system::error_code ec;
  Json answer;
  {
    // The braces end this object's life together with the wait, before anything else is awaited.
    ContextCancellation cancellation(ctx, ex);
    // as_tuple returns the error code as a value instead of throwing, so an answer, a cancellation
    // and a closed channel all continue below. The answer may have been set before this line, when
    // the transport waits for it inside Send.
    std::tie(ec, answer) = co_await ch->Wait(
        asio::bind_cancellation_slot(cancellation.slot(), asio::as_tuple(asio::use_awaitable)));
  }
  if (ec) {
    forget();
    // Asked before the closing reason: a cancelled wait and a lost connection both show up as an
    // error code, and if both have happened the caller gets its own context's error.
    if (auto err = ctx.Err()) {
      co_await SendCancelled(*state->transport, ctx, id, *err);
      co_return *err;
    }
    // closeWith records the reason before it closes the channels, so a waiter woken by it finds
    // the reason here. The fallback below covers a wait that ended with an error for another
    // cause.
    if (auto closed = state->closedError()) co_return *closed;
    co_return ClosedError(ec.message());
  }
  // "error" wins if both members are present. Types are tested before reading, because get throws
  // on a mismatch: {"code": "x", "message": "no"} gives the text "no" and leaves the code at its
  // default.
  if (auto it = answer.find("error"); it != answer.end()) {
    JsonRpcError e;
    if (it->contains("code") && (*it)["code"].is_number_integer()) e.code = (*it)["code"].get<int>();
    if (it->contains("message") && (*it)["message"].is_string()) e.message = (*it)["message"].get<std::string>();
    if (it->contains("data")) e.data = (*it)["data"];
    // A copy, because `e` is moved into the payload and keeps its own message there.
    std::string text = e.message;
    co_return Error(std::move(text)).WithPayload(std::move(e));
  }
  auto result = answer.find("result");
  // An answer with neither "error" nor "result" counts as success with an empty object.
  co_return result == answer.end() ? Json::object() : std::move(*result);
}

// Has no id and no table entry, so success means only that the transport accepted the message. On
// a closed connection it returns the recorded error as it is, without adding kNotSent.
Task<Result<void>> Client::SendNotification(Context ctx, std::string_view method, Json params) {
  auto state = state_;
  if (auto closed = state->closedError()) co_return *closed;
  auto sent = co_await state->transport->Send(std::move(ctx), Message::MakeNotification(method, std::move(params)));
  if (!sent) co_return Error::Wrap(sent.error(), "failed to send " + std::string(method));
  co_return Ok();
}

Task<Result<InitializeResult>> Client::Initialize(Context ctx, InitializeRequest request) {
  Json params = std::move(request.MutableParams());
  auto answer = co_await SendRequest(ctx, method::kInitialize, std::move(params));
  if (!answer) co_return answer.error();
  if (!answer->is_object()) co_return Error("invalid initialize result: not an object");
  InitializeResult result(std::move(*answer));
  // Checked before the initialized notice goes out, so the server is not told to proceed under a
  // revision this side cannot speak.
  if (!IsSupportedProtocolVersion(result.ProtocolVersion())) {
    co_return Error("unsupported protocol version: " + result.ProtocolVersion());
  }
  auto notified = co_await SendNotification(ctx, method::kInitialized, nullptr);
  if (!notified) co_return notified.error();
  {
    // Stored last: if the request, the version check or the notice fails, the result of an earlier
    // handshake stays in place.
    std::lock_guard lock(state_->mu);
    state_->initialize_result = result;
  }
  co_return result;
}

// Returns a copy taken under the lock; it is empty until an Initialize has succeeded.
std::optional<InitializeResult> Client::ServerInitializeResult() const {
  std::lock_guard lock(state_->mu);
  return state_->initialize_result;
}

namespace {

// `field` names the member that holds the list, such as "tools". One item that does not parse
// fails the whole page instead of being skipped.
template <class T>
Task<Result<ListPage<T>>> ListOnePage(Client& client, Context ctx, std::string_view method, const char* field,
                                      std::optional<std::string> cursor) {
  Json params = Json::object();
  if (cursor) params["cursor"] = *cursor;
  auto answer = co_await client.SendRequest(std::move(ctx), method, std::move(params));
  if (!answer) co_return answer.error();
  ListPage<T> page;
  // A result that is no object is mapped to end(), so the single test below covers both that and a
  // missing field.
  auto items = answer->is_object() ? answer->find(field) : answer->end();
  if (items == answer->end() || !items->is_array()) {
    co_return Error("invalid " + std::string(method) + " result: \"" + field + "\" is not a list");
  }
  for (const Json& item : *items) {
    auto parsed = T::FromJson(item);
    if (!parsed) co_return Error::Wrap(parsed.error(), "invalid " + std::string(method) + " result");
    page.items.push_back(std::move(*parsed));
  }
  // A cursor of any type but string counts as none, which makes this the last page.
  if (auto it = answer->find("nextCursor"); it != answer->end() && it->is_string()) {
    page.next_cursor = it->template get<std::string>();
  }
  // Moved only now, because `items` and the loop above refer to elements inside `answer`.
  page.json = std::move(*answer);
  co_return page;
}

template <class T>
Task<Result<std::vector<T>>> ListAll(Client& client, Context ctx, std::string_view method, const char* field) {
  std::vector<T> all;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  while (true) {
    auto page = co_await ListOnePage<T>(client, ctx, method, field, cursor);
    if (!page) co_return page.error();
    for (auto& item : page->items) all.push_back(std::move(item));
    if (!page->next_cursor) break;
    // Remembers all cursors and not just the last, so longer cycles are caught too: with a, b, a
    // the third page ends in this error, and the items gathered so far are dropped.
    if (!seen.insert(*page->next_cursor).second) {
      co_return Error("server repeated the " + std::string(method) + " cursor \"" + *page->next_cursor + "\"");
    }
    cursor = std::move(page->next_cursor);
    if (auto err = ctx.Err()) co_return *err;
  }
  co_return all;
}

}  // namespace

// Returns ListAll's task, which holds a reference to this Client, so the Client must live until
// the task has finished. The other list calls below have the same requirement.
Task<Result<std::vector<Tool>>> Client::ListTools(Context ctx) {
  return ListAll<Tool>(*this, std::move(ctx), method::kToolsList, "tools");
}
Task<Result<std::vector<Prompt>>> Client::ListPrompts(Context ctx) {
  return ListAll<Prompt>(*this, std::move(ctx), method::kPromptsList, "prompts");
}
Task<Result<std::vector<Resource>>> Client::ListResources(Context ctx) {
  return ListAll<Resource>(*this, std::move(ctx), method::kResourcesList, "resources");
}
Task<Result<std::vector<ResourceTemplate>>> Client::ListResourceTemplates(Context ctx) {
  return ListAll<ResourceTemplate>(*this, std::move(ctx), method::kResourcesTemplatesList, "resourceTemplates");
}
// Fetches just the page for the given cursor. Repeated cursors are not noticed here, so a caller
// that loops over pages has to watch for them.
Task<Result<ListPage<Tool>>> Client::ListToolsPage(Context ctx, std::optional<std::string> cursor) {
  return ListOnePage<Tool>(*this, std::move(ctx), method::kToolsList, "tools", std::move(cursor));
}
Task<Result<ListPage<Prompt>>> Client::ListPromptsPage(Context ctx, std::optional<std::string> cursor) {
  return ListOnePage<Prompt>(*this, std::move(ctx), method::kPromptsList, "prompts", std::move(cursor));
}
Task<Result<ListPage<Resource>>> Client::ListResourcesPage(Context ctx, std::optional<std::string> cursor) {
  return ListOnePage<Resource>(*this, std::move(ctx), method::kResourcesList, "resources", std::move(cursor));
}
Task<Result<ListPage<ResourceTemplate>>> Client::ListResourceTemplatesPage(Context ctx,
                                                                           std::optional<std::string> cursor) {
  return ListOnePage<ResourceTemplate>(*this, std::move(ctx), method::kResourcesTemplatesList,
                                       "resourceTemplates", std::move(cursor));
}

Task<Result<CallToolResult>> Client::CallTool(Context ctx, CallToolRequest request) {
  Json params = std::move(request.MutableParams());  // taken, not copied: arguments can be large
  auto answer = co_await SendRequest(std::move(ctx), method::kToolsCall, std::move(params));
  // Passed on unchanged, so the caller can still test its kind and read a JsonRpcError payload.
  if (!answer) co_return answer.error();
  // A successful answer may carry any JSON value, so the shape is tested before CallToolResult
  // takes it over.
  if (!answer->is_object()) co_return Error("invalid tools/call result: not an object");
  co_return CallToolResult(std::move(*answer));
}

Task<Result<GetPromptResult>> Client::GetPrompt(Context ctx, GetPromptRequest request) {
  Json params = std::move(request.MutableParams());
  auto answer = co_await SendRequest(std::move(ctx), method::kPromptsGet, std::move(params));
  if (!answer) co_return answer.error();
  // As in CallTool, the shape is tested before the answer is moved into the typed result.
  if (!answer->is_object()) co_return Error("invalid prompts/get result: not an object");
  co_return GetPromptResult(std::move(*answer));
}

Task<Result<ReadResourceResult>> Client::ReadResource(Context ctx, ReadResourceRequest request) {
  Json params = std::move(request.MutableParams());
  auto answer = co_await SendRequest(std::move(ctx), method::kResourcesRead, std::move(params));
  if (!answer) co_return answer.error();
  if (!answer->is_object()) co_return Error("invalid resources/read result: not an object");
  co_return ReadResourceResult(std::move(*answer));
}

// Any answer without an "error" member counts as alive; its content is ignored.
Task<Result<void>> Client::Ping(Context ctx) {
  auto answer = co_await SendRequest(std::move(ctx), method::kPing, nullptr);
  if (!answer) co_return answer.error();
  co_return Ok();
}

Task<Result<void>> Client::Close() {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    // Set before the transport is closed, so new requests are refused while its Close is still
    // running. An earlier reason is kept.
    if (!state->closed) state->closed = ClosedError("client closed");
  }
  auto closed = co_await state->transport->Close();
  // Fails whatever still waits if the transport did not report its end. If it did, the table is
  // already empty and this changes nothing. It runs even when the transport's Close returned an
  // error.
  state->closeWith(ClosedError("client closed"));
  co_return closed;
}

bool Client::Closed() const { return state_->closedError().has_value(); }

}  // namespace tarnwell::mcp
