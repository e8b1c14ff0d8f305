/*
 * Serves MCP over two endpoints: a GET on /sse opens a session with a long-lived event stream, and
 * POSTs to /message feed that session while answers return on the stream. The HTTP callback enters
 * Impl::Handle, which applies the gate, finds the session in the shared table and spawns
 * HandleRequest or HandleBatch for work that outlasts the POST. A session lives as long as its
 * stream: the close callback runs EndSession, which cancels the session's context and unregisters
 * it. Start records the listen host before listening and starts the keep-alive ticker after
 * listening succeeds.
 */
#include "mcp/transport/http/sse_server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json.h"
#include "net/origin.h"
#include "net/response_stream.h"
#include "net/sse.h"

namespace tarnwell::mcp {

namespace asio = boost::asio;

namespace {

// Couples a session to its event stream. The context is the parent of every message context built
// in Handle, so Cancel reaches the requests still running for this session.
class SseSession : public ServerSession {
 public:
  SseSession(std::string id, std::shared_ptr<net::ResponseStream> stream, Context ctx, CancelFunc cancel,
             size_t max_requests_in_flight)
      : id_(std::move(id)),
        stream_(std::move(stream)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        in_flight_(max_requests_in_flight) {}
  // Takes no lock, so call it before the session goes into the table, where POST handlers on other
  // threads can read the principal.
  void SetPrincipal(std::string principal) { principal_ = std::move(principal); }
  const std::string& principal() const { return principal_; }
  const std::string& Id() const override { return id_; }
  Result<void> Send(const Message& message) override { return SendJson(message.ToJson()); }
  // Any JSON-RPC payload, a batch's array of answers included.
  Result<void> SendJson(const Json& payload) {
    // A failed write means the stream takes no more data; nothing is kept for later, since a
    // session here has no second stream to deliver it on.
    if (!stream_->Write(net::FormatSseEvent("message", payload.dump()))) {
      return Error("session " + id_ + " is closed");
    }
    return Ok();
  }
  const Context& ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }
  // The write result is ignored: cleaning up a closed stream is the job of its close callback, not
  // of the ticker.
  void Ping() const { stream_->Write(std::string(kKeepAliveComment)); }
  // The requests (and batches) of this session being handled.
  SlotCounter& in_flight() { return in_flight_; }

 private:
  std::string id_;
  std::shared_ptr<net::ResponseStream> stream_;
  Context ctx_;
  CancelFunc cancel_;
  SlotCounter in_flight_;
  std::string principal_;  // set before the session is published
};

// Runs detached after the POST has been answered, so it takes its arguments by value and shares
// ownership of the server and session. The caller must already hold an in-flight slot, which is
// given back here.
Task<void> HandleRequest(std::shared_ptr<Server> server, Context ctx, std::shared_ptr<SseSession> session,
                         Message message) {
  auto reply = co_await server->HandleMessage(std::move(ctx), session, std::move(message));
  // The place is free before the answer goes out: a client that has its
  // answer may send the next request at once.
  session->in_flight().Release();
  if (reply) (void)session->Send(*reply);
}

// The whole batch holds a single slot: an array of fifty requests counts as one against the
// in-flight limit.
Task<void> HandleBatch(std::shared_ptr<Server> server, Context ctx, std::shared_ptr<SseSession> session, Json batch) {
  auto answer = co_await server->HandleBatch(std::move(ctx), session, std::move(batch));
  session->in_flight().Release();
  if (answer) (void)session->SendJson(*answer);
}

// Without an id, as for a batch, the error carries a null id.
net::HttpResponse TooManyRequests(const std::optional<RequestId>& id) {
  Json body = {{"jsonrpc", "2.0"},
               {"error", {{"code", kServerBusyCode}, {"message", "Too Many Requests: too many requests in flight"}}},
               {"id", id ? id->ToJson() : Json(nullptr)}};
  return net::HttpResponse::Text(429, body.dump(), "application/json");
}

}  // namespace

// Owned through a shared_ptr so that callbacks which may fire late can hold a weak_ptr and do
// nothing once the transport is gone.
struct SseServerTransport::Impl : std::enable_shared_from_this<SseServerTransport::Impl> {
  Impl(asio::io_context& io, std::shared_ptr<Server> s, SseServerOptions o)
      : ioc(io), server(std::move(s)), options(std::move(o)) {}

  asio::io_context& ioc;
  std::shared_ptr<Server> server;
  const SseServerOptions options;
  // Written by Start before the listener runs and read by the Origin check; stays empty if the
  // listen address does not parse.
  std::string listen_host;

  SessionTable<SseSession> sessions;
  std::shared_ptr<Ticker> keepalive;

  void StopTicker() {
    if (keepalive) keepalive->Stop();
  }

  // Take removes the entry and hands it over, so of two racing calls one does the cleanup and the
  // other returns early.
  void EndSession(const std::string& id) {
    auto session = sessions.Take(id);
    if (!session) return;
    session->Cancel();
    server->UnregisterSession(id);
  }

  net::HttpResponse OpenSession(const HttpAdmission& admission) {
    auto id = NewSessionId();
    if (!id) return net::HttpResponse::Text(500, id.error().Text() + "\n");
    auto stream = net::ResponseStream::Create();
    // Derived from the background context, not from the GET's, as messages arriving on other
    // connections run under it.
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto session = std::make_shared<SseSession>(*id, stream, ctx, cancel, options.max_requests_in_flight);
    session->SetPrincipal(admission.principal);
    // Written before the session is in the table, so no ping or server message can precede the
    // endpoint event.
    stream->Write(net::FormatSseEvent("endpoint", "/message?sessionId=" + *id));
    // A session is its stream here, so one table bounds both.
    if (!sessions.TryAdd(*id, session, std::min(options.max_sessions, options.max_streams))) {
      // The session is not yet registered with the server and has no close callback, so cancelling
      // its context is all there is to undo.
      cancel();
      return OverCapacityResponse(sessions.Size() >= options.max_sessions
                                      ? "Service Unavailable: too many sessions"
                                      : "Service Unavailable: too many open event streams");
    }
    server->RegisterSession(session);
    std::weak_ptr<Impl> weak = weak_from_this();
    // Set last, since the callback undoes both the table entry and the registration. A strong
    // pointer would form a cycle from Impl through the session and its stream back to Impl.
    stream->OnClose([weak, sid = *id] {
      if (auto self = weak.lock()) self->EndSession(sid);
    });
    net::HttpResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.headers.Set("Cache-Control", "no-cache");
    r.stream = stream;
    return r;
  }

  // The checks run in a fixed order: intercept, Origin, path, admission, then method and session.
  // A refused origin or unknown path thus never reaches the admit hook.
  asio::awaitable<net::HttpResponse> Handle(const Context& http_ctx, const net::HttpRequest& req) {
    const HttpGate* gate = options.gate.get();
    if (gate && gate->intercept) {
      if (auto answered = gate->intercept(req)) co_return std::move(*answered);
    }
    if (auto refused = CheckOriginWithGate(gate, req, listen_host)) co_return *refused;
    if (req.path != "/sse" && req.path != "/message") co_return net::HttpResponse::Text(404, "404 page not found\n");
    // Without an admit hook this keeps its default principal for the GET and the POST alike, so
    // the owner comparison below passes.
    HttpAdmission admission;
    if (gate && gate->admit) {
      admission = co_await gate->admit(http_ctx, req);
      if (admission.refusal) co_return std::move(*admission.refusal);
    }
    if (req.path == "/sse") {
      if (req.method != "GET") co_return net::HttpResponse::Text(405, "Method not allowed\n");
      co_return OpenSession(admission);
    }
    if (req.method != "POST") co_return JsonRpcErrorResponse(405, kInvalidRequest, "Method not allowed");
    auto id = req.QueryParam("sessionId");
    if (!id || id->empty()) co_return JsonRpcErrorResponse(400, kInvalidParams, "Missing sessionId");
    auto session = sessions.Find(*id);
    if (!session) co_return JsonRpcErrorResponse(404, kInvalidParams, "Invalid session ID");
    if (session->principal() != admission.principal) co_return SessionOwnerMismatchResponse();
    auto parsed = ParseJson<Json>(req.body);
    if (!parsed) co_return JsonRpcErrorResponse(400, kParseError, "Parse error");
    Json json = std::move(*parsed);

    // A request refused for the session's in-flight limit is refused before
    // the hook sees it, as if it had never arrived.
    auto message_ctx = [&] {
      Context ctx = session->ctx();
      if (admission.bind) ctx = admission.bind(ctx);
      if (options.context_func) ctx = options.context_func(ctx, req);
      return ctx;
    };
    // An array from a session without batches falls through to ParseMessage like any other
    // payload.
    if (json.is_array() && server->AcceptsBatches(session->Id())) {
      if (!session->in_flight().TryAcquire()) co_return TooManyRequests(std::nullopt);
      Context ctx = message_ctx();
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, HandleBatch(server, std::move(ctx), session, std::move(json)), asio::detached);
      co_return net::HttpResponse::Text(202, "Accepted");
    }
    auto message = ParseMessage(json);
    if (!message && IsInvalidResponse(message.error())) {
      // Refused to the POST only: nothing goes on the stream for a response.
      co_return net::HttpResponse::Text(400, MakeErrorResponse(message.error()).Serialize(), "application/json");
    }
    // The parse error travels on the event stream, and the POST itself still gets 202.
    if (!message) {
      (void)session->Send(MakeErrorResponse(message.error()));
    } else if (message->IsRequest()) {
      // With a limit of 1000, the request arriving while 1000 are being handled gets 429. Once
      // taken, the slot is released by HandleRequest.
      if (!session->in_flight().TryAcquire()) co_return TooManyRequests(message->id());
      Context ctx = message_ctx();
      // The request outlives this handler, which answers 202 without waiting
      // for it (the answer travels on the session's event stream). It runs on
      // this connection's strand and starts at once: a fresh strand would
      // cost a trip through the scheduler that may wake the other io thread.
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, HandleRequest(server, std::move(ctx), session, std::move(*message)),
                     asio::detached);
    } else {
      // Awaited before the 202, so a peer that waits for each acknowledgement has its
      // notifications handled in order. No slot is taken.
      Context ctx = message_ctx();
      auto reply = co_await server->HandleMessage(std::move(ctx), session, std::move(*message));
      if (reply) (void)session->Send(*reply);
    }
    co_return net::HttpResponse::Text(202, "Accepted");
  }
};

SseServerTransport::SseServerTransport(asio::io_context& ioc, std::shared_ptr<Server> server,
                                       SseServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(server), std::move(options))) {
  // The server is owned beside impl_, and its handler locks the weak pointer for the length of one
  // request, which keeps Impl alive across the co_await.
  std::weak_ptr<Impl> weak = impl_;
  http_ = std::make_unique<net::HttpServer>(
      ioc, impl_->options.http,
      [weak](const Context& ctx, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
        auto self = weak.lock();
        if (!self) co_return net::HttpResponse::Text(503, "Service Unavailable\n");
        auto response = co_await self->Handle(ctx, req);
        // Runs on whatever Handle returned, refusals and intercepted answers included.
        if (self->options.gate && self->options.gate->decorate) self->options.gate->decorate(req, response);
        co_return response;
      });
}

// The ticker stops first, then the HTTP server goes, and what is left in the table is ended last.
// Sessions already taken by EndSession are no longer there, so none is unregistered twice.
SseServerTransport::~SseServerTransport() {
  impl_->StopTicker();
  http_.reset();
  for (auto& [id, session] : impl_->sessions.TakeAll()) {
    session->Cancel();
    impl_->server->UnregisterSession(id);
  }
}

Result<void> SseServerTransport::Start() {
  auto addr = net::ParseListenAddress(impl_->options.http.listen_addr);
  if (addr) impl_->listen_host = addr->host;
  auto started = http_->Start();
  // The null check keeps a repeated Start from adding a second ticker, which would double the
  // comments.
  if (started.ok() && impl_->options.keepalive_interval.count() > 0 && !impl_->keepalive) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->keepalive = Ticker::Start(impl_->ioc.get_executor(), impl_->options.keepalive_interval, [weak] {
      if (auto self = weak.lock()) {
        for (const auto& session : self->sessions.All()) session->Ping();
      }
    });
  }
  return started;
}

uint16_t SseServerTransport::port() const { return http_->port(); }

// Sessions are not ended here directly: closing their streams triggers EndSession through the
// close callbacks.
Result<void> SseServerTransport::Shutdown(Context::TimePoint deadline) {
  impl_->StopTicker();
  return http_->Shutdown(deadline);
}

void SseServerTransport::ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done) {
  impl_->StopTicker();
  http_->ShutdownAsync(deadline, std::move(done));
}

size_t SseServerTransport::session_count() const { return impl_->sessions.Size(); }
size_t SseServerTransport::stream_count() const { return impl_->sessions.Size(); }

}  // namespace tarnwell::mcp
