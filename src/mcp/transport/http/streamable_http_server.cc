#include "mcp/transport/http/streamable_http_server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "net/origin.h"
#include "net/response_stream.h"
#include "net/sse.h"

namespace tarnwell::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

std::string Event(const Message& message) { return net::FormatSseEvent("message", message.Serialize()); }

// One session: its context, its GET stream and the backlog for that stream.
class HttpSession : public ServerSession {
 public:
  HttpSession(std::string id, Context ctx, CancelFunc cancel, size_t max_backlog, std::string principal = "")
      : id_(std::move(id)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        max_backlog_(max_backlog),
        principal_(std::move(principal)) {}
  const std::string& Id() const override { return id_; }

  Result<void> Send(const Message& message) override {
    std::string event = Event(message);
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return Error("session " + id_ + " has ended");
    if (stream_ && stream_->Write(event)) return Ok();
    if (backlog_.size() >= max_backlog_) return Error("session " + id_ + ": no event stream and backlog full");
    backlog_.push_back(std::move(event));
    return Ok();
  }

  // False when a stream is already open.
  bool AttachStream(const std::shared_ptr<net::ResponseStream>& stream) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || (stream_ && !stream_->Ended())) return false;
    stream_ = stream;
    for (auto& e : backlog_) stream_->Write(std::move(e));
    backlog_.clear();
    return true;
  }

  // What keeps a session from expiring: a message from the client, the start
  // and the end of a request, a message a request sends to the client
  // (progress, say), and an open GET stream. A request in flight does not by
  // itself: one that has been silent for the whole idle timeout is stuck,
  // and its session ends with it (the request cancelled) rather than living
  // on for good.
  void Touch() {
    std::lock_guard<std::mutex> lock(mu_);
    last_active_ = std::chrono::steady_clock::now();
  }
  bool IdleLongerThan(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
    if (stream_ && !stream_->Ended()) {
      last_active_ = now;  // idleness counts from the stream's end
      return false;
    }
    return now - last_active_ >= limit;
  }
  void Ping() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_ && stream_) stream_->Write(std::string(kKeepAliveComment));
  }

  void End() {
    std::shared_ptr<net::ResponseStream> stream;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      stream.swap(stream_);
    }
    cancel_();
    if (stream) stream->Close();
  }

  const Context& ctx() const { return ctx_; }
  const std::string& principal() const { return principal_; }

 private:
  const std::string id_;
  const Context ctx_;
  const CancelFunc cancel_;
  const size_t max_backlog_;
  const std::string principal_;
  std::mutex mu_;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
  std::shared_ptr<net::ResponseStream> stream_;
  std::deque<std::string> backlog_;
};

// Set once the answer to a POSTed request is known: the response, or a first
// message that turns the answer into an event stream. The connection's
// handler waits for it while the request runs as a task of its own on the
// same strand. Safe from any thread.
class AnswerReady {
 public:
  // How the waiting handler is resumed.
  enum class Resume {
    // Inside Set when it is called on the waiter's strand (else queued):
    // for the end of the request, where the caller holds nothing and the
    // handler is the next thing to run anyway.
    kHere,
    // Queued as a continuation of the caller (asio::defer): for a message
    // sent in the middle of the handling, whose caller goes on at once.
    kLater,
  };

  void Set(Resume how) {
    std::function<void(Resume)> waiter;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (set_) return;
      set_ = true;
      waiter.swap(waiter_);
    }
    if (waiter) waiter(how);
  }

  bool IsSet() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

  // One waiter at a time: the connection's handler.
  asio::awaitable<void> Wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [h](Resume how) {
            auto ex = asio::get_associated_executor(*h);
            if (how == Resume::kHere) {
              asio::dispatch(ex, [h]() mutable { std::move (*h)(); });
            } else {
              asio::defer(ex, [h]() mutable { std::move (*h)(); });
            }
          };
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (!set_) {
              waiter_ = std::move(resume);
              return;
            }
          }
          resume(Resume::kLater);
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool set_ = false;
  std::function<void(Resume)> waiter_;
};

// The answer to one POSTed request: JSON when the response comes first, an
// event stream once the handling sends anything before it. A client that
// accepts only JSON always gets JSON (what the handling sends goes to the
// session's GET stream instead); one that accepts only event streams always
// gets a stream.
//
// An answer stream takes a place among the transport's open streams. A
// client that accepts only streams has one taken for it before its request
// runs (`slot_held`); for one that accepts both, the place is taken when the
// first message is sent, and when none is free the answer stays JSON.
class PostExchange {
 public:
  PostExchange(bool may_stream, bool must_stream, std::shared_ptr<SlotCounter> streams, bool slot_held)
      : may_stream_(may_stream), must_stream_(must_stream), streams_(std::move(streams)), slot_held_(slot_held) {}

  // Whether what the handling sends goes on this answer: false for a client
  // that takes only JSON, or when no stream place is free.
  bool UsesStream() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!may_stream_) return false;
    if (stream_ || finished_ || slot_held_) return true;
    slot_held_ = streams_->TryAcquire();
    return slot_held_;
  }

  Result<void> Send(const Message& message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return Error("request already answered");
      if (!stream_) OpenStream();
      if (!stream_->Write(Event(message))) return Error("client closed the response stream");
    }
    ready_.Set(AnswerReady::Resume::kLater);
    return Ok();
  }
  void Finish(std::optional<Message> reply) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      if (!stream_ && must_stream_ && reply) OpenStream();
      if (stream_) {
        if (reply) stream_->Write(Event(*reply));
        stream_->Close();
      } else {
        reply_ = std::move(reply);
      }
      if (slot_held_) {  // taken, but no stream came of it
        slot_held_ = false;
        streams_->Release();
      }
    }
    ready_.Set(AnswerReady::Resume::kHere);
  }
  AnswerReady& ready() { return ready_; }
  // After ready: the stream, or else the reply (none for a cancelled request).
  std::shared_ptr<net::ResponseStream> stream() {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_;
  }
  std::optional<Message> reply() {
    std::lock_guard<std::mutex> lock(mu_);
    return reply_;
  }

 private:
  // Under mu_: the stream takes over the place held for it until it ends.
  void OpenStream() {
    stream_ = net::ResponseStream::Create();
    if (slot_held_) {
      slot_held_ = false;
      stream_->OnClose([streams = streams_] { streams->Release(); });
    }
  }

  const bool may_stream_;
  const bool must_stream_;
  const std::shared_ptr<SlotCounter> streams_;
  std::mutex mu_;
  bool slot_held_;
  bool finished_ = false;
  std::shared_ptr<net::ResponseStream> stream_;
  std::optional<Message> reply_;
  AnswerReady ready_;
};

// What the core sees while it handles one POSTed request: the session's id,
// with sends routed to that POST's answer.
class RequestSession : public ServerSession {
 public:
  RequestSession(std::shared_ptr<HttpSession> owner, std::shared_ptr<PostExchange> exchange)
      : owner_(std::move(owner)), exchange_(std::move(exchange)) {}
  const std::string& Id() const override { return owner_->Id(); }
  Result<void> Send(const Message& message) override {
    owner_->Touch();
    if (!exchange_->UsesStream()) return owner_->Send(message);
    return exchange_->Send(message);
  }
  HttpSession& owner() const { return *owner_; }

 private:
  std::shared_ptr<HttpSession> owner_;
  std::shared_ptr<PostExchange> exchange_;
};

Task<void> RunRequest(std::shared_ptr<Server> server, Context ctx, std::shared_ptr<RequestSession> session,
                      std::shared_ptr<PostExchange> exchange, Message message) {
  auto reply = co_await server->HandleMessage(std::move(ctx), session, std::move(message));
  exchange->Finish(std::move(reply));
  session->owner().Touch();
}

bool IsJsonContentType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return net::EqualsIgnoreCase(type, "application/json");
}

}  // namespace

struct StreamableHttpServerTransport::Impl : std::enable_shared_from_this<StreamableHttpServerTransport::Impl> {
  Impl(asio::io_context& io, std::shared_ptr<Server> s, StreamableHttpServerOptions o)
      : ioc(io),
        server(std::move(s)),
        options(std::move(o)),
        path(NormalizeEndpointPath(options.endpoint_path)),
        streams(std::make_shared<SlotCounter>(options.max_streams)) {}

  asio::io_context& ioc;
  std::shared_ptr<Server> server;
  const StreamableHttpServerOptions options;
  const std::string path;
  std::string listen_host;
  // Shared with the streams, which give their place back when they end.
  const std::shared_ptr<SlotCounter> streams;

  SessionTable<HttpSession> sessions;
  std::shared_ptr<Ticker> keepalive, expiry;

  void StartTickers() {
    std::weak_ptr<Impl> weak = weak_from_this();
    if (options.keepalive_interval.count() > 0 && !keepalive) {
      keepalive = Ticker::Start(ioc.get_executor(), options.keepalive_interval, [weak] {
        if (auto self = weak.lock()) {
          for (const auto& session : self->sessions.All()) session->Ping();
        }
      });
    }
    if (options.session_idle_timeout.count() > 0 && !expiry) {
      // Checked four times per timeout: a session outlives it by a quarter at most.
      auto every = std::max(options.session_idle_timeout / 4, std::chrono::milliseconds(1));
      expiry = Ticker::Start(ioc.get_executor(), every, [weak] {
        if (auto self = weak.lock()) self->ExpireIdle();
      });
    }
  }

  void StopTickers() {
    if (keepalive) keepalive->Stop();
    if (expiry) expiry->Stop();
  }

  void ExpireIdle() {
    auto now = std::chrono::steady_clock::now();
    for (const auto& session : sessions.All()) {
      if (session->IdleLongerThan(now, options.session_idle_timeout)) EndSession(session->Id());
    }
  }

  void EndSession(const std::string& id) {
    auto session = sessions.Take(id);
    if (!session) return;
    session->End();
    server->UnregisterSession(id);
  }

  void EndAll() {
    for (const auto& id : sessions.Ids()) EndSession(id);
  }

  // The session a non-initialize request names, or the refusal to send.
  std::variant<std::shared_ptr<HttpSession>, net::HttpResponse> Lookup(const net::HttpRequest& req,
                                                                        const HttpAdmission& admission) {
    auto id = req.headers.Get(kSessionHeader);
    if (!id || id->empty()) {
      return JsonRpcErrorResponse(400, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
    }
    auto session = sessions.Find(std::string(*id));
    if (!session) return JsonRpcErrorResponse(404, -32001, "Session not found");
    if (session->principal() != admission.principal) return SessionOwnerMismatchResponse();
    return session;
  }

  // `connection` is cancelled when the request's connection ends before the
  // answer (see net::HttpServer::Handler).
  asio::awaitable<net::HttpResponse> Handle(const Context& connection, const net::HttpRequest& req) {
    const HttpGate* gate = options.gate.get();
    if (gate && gate->intercept) {
      if (auto answered = gate->intercept(req)) co_return std::move(*answered);
    }
    if (auto refused = CheckOriginWithGate(gate, req, listen_host)) co_return *refused;
    if (NormalizeEndpointPath(req.path) != path) co_return net::HttpResponse::Text(404, "404 page not found\n");
    HttpAdmission admission;
    if (gate && gate->admit) {
      admission = co_await gate->admit(connection, req);
      if (admission.refusal) co_return std::move(*admission.refusal);
    }
    if (auto version = req.headers.Get("MCP-Protocol-Version"); version && !IsSupportedProtocolVersion(*version)) {
      co_return JsonRpcErrorResponse(400, kInvalidRequest,
                                     "Bad Request: Unsupported protocol version: " + std::string(*version));
    }
    // With two session ids the wrong one could win; neither is trusted.
    if (CountHeader(req.headers, kSessionHeader) > 1) {
      co_return JsonRpcErrorResponse(400, kInvalidRequest, "Bad Request: Mcp-Session-Id header must appear once");
    }
    if (req.method == "POST") co_return co_await Post(connection, req, admission);
    if (req.method == "GET") co_return Get(req, admission);
    if (req.method == "DELETE") {
      auto found = Lookup(req, admission);
      if (auto* refusal = std::get_if<net::HttpResponse>(&found)) co_return *refusal;
      EndSession(std::get<std::shared_ptr<HttpSession>>(found)->Id());
      co_return net::HttpResponse::Text(200, "");
    }
    auto r = JsonRpcErrorResponse(405, kInvalidRequest, "Method not allowed");
    r.headers.Set("Allow", "GET, POST, DELETE");
    co_return r;
  }

  net::HttpResponse Get(const net::HttpRequest& req, const HttpAdmission& admission) {
    if (req.headers.GetOr("Accept").find("text/event-stream") == std::string_view::npos) {
      return JsonRpcErrorResponse(406, kInvalidRequest, "Not Acceptable: Client must accept text/event-stream");
    }
    auto found = Lookup(req, admission);
    if (auto* refusal = std::get_if<net::HttpResponse>(&found)) return *refusal;
    auto session = std::get<std::shared_ptr<HttpSession>>(found);
    if (!streams->TryAcquire()) return OverCapacityResponse("Service Unavailable: too many open event streams");
    auto stream = net::ResponseStream::Create();
    if (!session->AttachStream(stream)) {
      streams->Release();
      return JsonRpcErrorResponse(409, kInvalidRequest, "Conflict: Only one event stream is allowed per session");
    }
    stream->OnClose([streams = streams] { streams->Release(); });
    net::HttpResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.headers.Set("Cache-Control", "no-cache");
    r.headers.Set(kSessionHeader, session->Id());
    r.stream = stream;
    return r;
  }

  asio::awaitable<net::HttpResponse> Post(const Context& connection, const net::HttpRequest& req,
                                          const HttpAdmission& admission) {
    if (!IsJsonContentType(req.headers.GetOr("Content-Type"))) {
      co_return net::HttpResponse::Text(400, "Invalid content type: must be 'application/json'\n");
    }
    const auto accept = req.headers.Get("Accept");
    const bool json_ok = AcceptsMediaType(accept, "application/json");
    const bool stream_ok = AcceptsMediaType(accept, "text/event-stream");
    if (!json_ok && !stream_ok) {
      co_return JsonRpcErrorResponse(406, kInvalidRequest,
                                     "Not Acceptable: Client must accept application/json or text/event-stream");
    }
    auto parsed = ParseJson<Json>(req.body);
    if (!parsed) co_return JsonRpcErrorResponse(400, kParseError, "Parse error");
    Json json = std::move(*parsed);
    if (json.is_array() && req.headers.Has(kSessionHeader)) {
      co_return co_await PostBatch(connection, req, admission, std::move(json), json_ok);
    }
    auto message = ParseMessage(json);
    if (!message) {
      auto err = MakeErrorResponse(message.error());
      co_return net::HttpResponse::Text(400, err.Serialize(), "application/json");
    }

    std::shared_ptr<HttpSession> session;
    bool created = false;
    if (message->IsRequest() && message->method() == method::kInitialize) {
      // An initialize names no session: one that names a live session would
      // start it over, and one naming an unknown or ended session is as
      // stale as any other request that does.
      if (auto named = req.headers.Get(kSessionHeader); named && !named->empty()) {
        if (sessions.Find(std::string(*named))) {
          co_return JsonRpcErrorResponse(400, kInvalidRequest, "Invalid Request: Session already initialized");
        }
        co_return JsonRpcErrorResponse(404, -32001, "Session not found");
      }
      auto id = NewSessionId();
      if (!id) co_return JsonRpcErrorResponse(500, kInternalError, id.error().Text());
      auto [sctx, cancel] = Context::Background().WithCancel();
      session = std::make_shared<HttpSession>(*id, sctx, cancel, options.max_backlog, admission.principal);
      if (!sessions.TryAdd(*id, session, options.max_sessions)) {
        cancel();
        co_return OverCapacityResponse("Service Unavailable: too many sessions", message->id());
      }
      server->RegisterSession(session);
      created = true;
    } else {
      auto found = Lookup(req, admission);
      if (auto* refusal = std::get_if<net::HttpResponse>(&found)) co_return *refusal;
      session = std::get<std::shared_ptr<HttpSession>>(found);
    }

    // A client that takes only streams gets its place before the request
    // runs, as the answer cannot fall back to JSON once it has; a refused
    // request is not shown to the context hook.
    const bool must_stream = !json_ok;
    if (message->IsRequest() && must_stream && !streams->TryAcquire()) {
      if (created) EndSession(session->Id());
      co_return OverCapacityResponse("Service Unavailable: too many open event streams", message->id());
    }

    Context ctx = session->ctx();
    if (admission.bind) ctx = admission.bind(ctx);
    if (options.context_func) ctx = options.context_func(ctx, req);

    if (!message->IsRequest()) {
      session->Touch();
      auto reply = co_await server->HandleMessage(std::move(ctx), session, std::move(*message));
      (void)reply;  // notifications and responses have no answer
      net::HttpResponse r = net::HttpResponse::Text(202, "");
      r.headers.Set(kSessionHeader, session->Id());
      co_return r;
    }

    // Nobody can receive the answer once the POST's connection has ended:
    // the request is cancelled then, as the client's own cancellation would
    // cancel it (its handlers see the context end, the gateway cancels the
    // call downstream and audits it). The registration ends with this
    // handler; an answer that became an event stream carries the duty on.
    auto [request_ctx, cancel_request] = ctx.WithCancel();
    DoneRegistration on_connection_end = connection.OnDone([cancel = cancel_request](const Error&) { cancel(); });

    auto exchange = std::make_shared<PostExchange>(stream_ok, must_stream, streams, must_stream);
    auto request_session = std::make_shared<RequestSession>(session, exchange);
    session->Touch();
    if (!stream_ok) {
      // The answer can only be JSON, which this handler waits for anyway:
      // the request runs right here, on the connection's coroutine, with no
      // hand-off to another strand and no signal to wake this one.
      co_await RunRequest(server, request_ctx, request_session, exchange, std::move(*message));
    } else {
      // The answer may become an event stream that the request goes on
      // writing after this handler has returned it, so the request is a task
      // of its own; but on this connection's strand, where it starts at once
      // and the handler resumes inside its Finish: a fresh strand would cost
      // a trip through the scheduler there and another back, each of which
      // may wake the other io thread.
      // A request done before co_spawn returns needs no wait at all.
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, RunRequest(server, request_ctx, request_session, exchange, std::move(*message)),
                     asio::detached);
      if (!exchange->ready().IsSet()) co_await exchange->ready().Wait();
    }

    net::HttpResponse r;
    r.headers.Set(kSessionHeader, session->Id());
    if (auto stream = exchange->stream()) {
      // The stream ends before the request when its client goes away (or a
      // write to it fails): the request is cancelled as above.
      std::weak_ptr<net::ResponseStream> weak_stream = stream;
      stream->OnClose([weak_stream, cancel = cancel_request] {
        auto ended = weak_stream.lock();
        if (ended && ended->end_reason() == net::ResponseStream::EndReason::kClientGone) cancel();
      });
      r.headers.Set("Content-Type", "text/event-stream");
      r.headers.Set("Cache-Control", "no-cache");
      r.stream = stream;
      co_return r;
    }
    auto reply = exchange->reply();
    if (created && (!reply || reply->kind() == Message::Kind::kError)) {
      // A failed initialize leaves no session behind.
      EndSession(session->Id());
      r.headers.Remove(kSessionHeader);
    }
    if (!reply) {
      r.status = 202;
      co_return r;
    }
    r.status = 200;
    r.headers.Set("Content-Type", "application/json");
    r.body = reply->Serialize();
    co_return r;
  }

  // A batch, from a session whose revision has them: answered with one JSON
  // array (or one event carrying it, for a client that takes only streams).
  // What its requests send while they run goes to the session's GET stream.
  asio::awaitable<net::HttpResponse> PostBatch(const Context& connection, const net::HttpRequest& req,
                                               const HttpAdmission& admission, Json batch, bool json_ok) {
    auto found = Lookup(req, admission);
    if (auto* refusal = std::get_if<net::HttpResponse>(&found)) co_return *refusal;
    auto session = std::get<std::shared_ptr<HttpSession>>(found);
    if (!server->AcceptsBatches(session->Id())) {
      auto err = MakeErrorResponse(ParseMessage(batch).error());
      co_return net::HttpResponse::Text(400, err.Serialize(), "application/json");
    }
    Context ctx = session->ctx();
    if (admission.bind) ctx = admission.bind(ctx);
    if (options.context_func) ctx = options.context_func(ctx, req);
    // The batch is answered on this POST alone: it ends with its connection.
    auto [batch_ctx, cancel_batch] = ctx.WithCancel();
    DoneRegistration on_connection_end = connection.OnDone([cancel = cancel_batch](const Error&) { cancel(); });
    session->Touch();
    auto answer = co_await server->HandleBatch(batch_ctx, session, std::move(batch));
    session->Touch();

    net::HttpResponse r;
    r.headers.Set(kSessionHeader, session->Id());
    if (!answer) {
      r.status = 202;
      co_return r;
    }
    // A single error object refuses the batch as a whole (an empty array).
    r.status = answer->is_object() ? 400 : 200;
    if (json_ok || answer->is_object()) {
      r.headers.Set("Content-Type", "application/json");
      r.body = answer->dump();
      co_return r;
    }
    auto stream = net::ResponseStream::Create();
    stream->Write(net::FormatSseEvent("message", answer->dump()));
    stream->Close();
    r.headers.Set("Content-Type", "text/event-stream");
    r.headers.Set("Cache-Control", "no-cache");
    r.stream = stream;
    co_return r;
  }
};

StreamableHttpServerTransport::StreamableHttpServerTransport(asio::io_context& ioc, std::shared_ptr<Server> server,
                                                             StreamableHttpServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(server), std::move(options))) {
  std::weak_ptr<Impl> weak = impl_;
  http_ = std::make_unique<net::HttpServer>(
      ioc, impl_->options.http,
      [weak](const Context& ctx, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
        auto self = weak.lock();
        if (!self) co_return net::HttpResponse::Text(503, "Service Unavailable\n");
        auto response = co_await self->Handle(ctx, req);
        if (self->options.gate && self->options.gate->decorate) self->options.gate->decorate(req, response);
        co_return response;
      });
}

StreamableHttpServerTransport::~StreamableHttpServerTransport() {
  impl_->StopTickers();
  http_.reset();
  impl_->EndAll();
}

Result<void> StreamableHttpServerTransport::Start() {
  auto addr = net::ParseListenAddress(impl_->options.http.listen_addr);
  if (addr) impl_->listen_host = addr->host;
  auto started = http_->Start();
  if (started.ok()) impl_->StartTickers();
  return started;
}

uint16_t StreamableHttpServerTransport::port() const { return http_->port(); }
const std::string& StreamableHttpServerTransport::endpoint_path() const { return impl_->path; }

void StreamableHttpServerTransport::ShutdownAsync(Context::TimePoint deadline,
                                                  std::function<void(Result<void>)> done) {
  auto impl = impl_;
  impl->StopTickers();
  http_->ShutdownAsync(deadline, [impl, done = std::move(done)](Result<void> r) {
    impl->EndAll();
    done(std::move(r));
  });
}

Result<void> StreamableHttpServerTransport::Shutdown(Context::TimePoint deadline) {
  impl_->StopTickers();
  auto r = http_->Shutdown(deadline);
  impl_->EndAll();
  return r;
}

size_t StreamableHttpServerTransport::session_count() const { return impl_->sessions.Size(); }
size_t StreamableHttpServerTransport::stream_count() const { return impl_->streams->held(); }

}  // namespace tarnwell::mcp
