#include "mcp/transport/http/http_client_transports.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/json.h"
#include "net/http_rules.h"
#include "net/sse.h"

namespace tarnwell::mcp {

namespace asio = boost::asio;

const ErrorKind kSessionNotFound{"session not found"};

namespace {

constexpr size_t kErrorBodyExcerpt = 512;

std::string UrlText(const net::Url& url) { return url.scheme + "://" + url.HostPort() + url.target; }

bool IsEventStream(std::string_view content_type) {
  return content_type.substr(0, content_type.find(';')).find("text/event-stream") != std::string_view::npos;
}

Error ClosedError() { return Error("transport closed", kConnectionClosed); }

// Static headers are fixed for the transport's life: a field the HTTP client
// would refuse fails Start instead of every message.
Result<void> CheckStaticHeaders(const net::HttpHeaders& headers) {
  if (auto r = net::ValidateHeaderFields(headers); !r) return Error::Wrap(r.error(), "invalid static header");
  return Ok();
}

// A session id the server hands out is echoed in every later request, so it
// must be a header value that cannot add lines; ids are visible ASCII.
bool ValidSessionId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Reads what is left of a body, up to limit bytes.
Task<Result<std::string>> ReadBody(net::HttpBodyReader& reader, const Context& ctx, size_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await reader.Next(ctx);
    if (!piece) co_return piece.error();
    if (!piece->has_value()) break;
    body += **piece;
    if (body.size() > limit) {
      reader.Close();
      co_return Error("response body larger than " + std::to_string(limit) + " bytes");
    }
  }
  co_return body;
}

Task<Error> StatusError(std::string what, net::HttpBodyReader& reader, const Context& ctx) {
  auto body = co_await ReadBody(reader, ctx, kErrorBodyExcerpt);
  std::string text = what + ": unexpected status " + std::to_string(reader.status());
  if (body && !body->empty()) text += ": " + body->substr(0, kErrorBodyExcerpt);
  co_return Error(text);
}

// Calls on_close once.
class CloseOnce {
 public:
  void Report(const ClientTransport::Callbacks& callbacks, const Error& reason) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reported_) return;
      reported_ = true;
    }
    if (callbacks.on_close) callbacks.on_close(reason);
  }

 private:
  std::mutex mu_;
  bool reported_ = false;
};

}  // namespace

// ---------------------------------------------------------------- SSE client

struct SseClientTransport::Impl : std::enable_shared_from_this<SseClientTransport::Impl> {
  Impl(asio::io_context& io, HttpClientTransportOptions opts)
      : ioc(io), options(std::move(opts)), http(io, options.http) {
    std::tie(life, cancel_life) = Context::Background().WithCancel();
  }

  asio::io_context& ioc;
  const HttpClientTransportOptions options;
  net::HttpClient http;
  Callbacks callbacks;
  CloseOnce close_once;
  Context life;
  CancelFunc cancel_life;

  std::mutex mu;
  std::optional<net::Url> endpoint;
  std::shared_ptr<net::HttpBodyReader> reader;
  bool closed = false;

  void Deliver(const net::SseEvent& event) {
    if (event.event != "message") return;
    auto json = ParseJson<Json>(event.data);
    if (!json) return;  // garbage from the peer: skip, keep reading
    if (callbacks.on_message) callbacks.on_message(std::move(*json));
  }

  static Task<void> ReadLoop(std::shared_ptr<Impl> self, std::shared_ptr<net::HttpBodyReader> reader,
                             std::shared_ptr<net::SseParser> parser, std::vector<net::SseEvent> events) {
    Error reason("event stream closed by the server", kConnectionClosed);
    for (;;) {
      for (const auto& e : events) self->Deliver(e);
      events.clear();
      auto piece = co_await reader->Next(self->life);
      if (!piece) {
        reason = Error::WithCause("event stream ended: " + piece.error().Text(), ClosedError());
        break;
      }
      if (!piece->has_value()) break;
      if (auto fed = parser->Feed(**piece, events); !fed) {
        reason = Error::WithCause(fed.error().Text(), ClosedError());
        reader->Close();
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->closed = true;
    }
    self->close_once.Report(self->callbacks, reason);
  }
};

SseClientTransport::SseClientTransport(asio::io_context& ioc, HttpClientTransportOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(options))) {}

SseClientTransport::~SseClientTransport() {
  impl_->cancel_life();
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->reader) impl_->reader->Close();
}

Task<Result<void>> SseClientTransport::Start(Context ctx, Callbacks callbacks) {
  auto impl = impl_;
  impl->callbacks = std::move(callbacks);
  auto url = net::ParseUrl(impl->options.url);
  if (!url) co_return url.error();
  if (auto r = CheckStaticHeaders(impl->options.headers); !r) co_return r.error();
  net::HttpClientRequest req{.method = "GET", .url = impl->options.url};
  req.headers = MergeHeaders(impl->options.headers, impl->options.header_func, ctx);
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Cache-Control", "no-cache");
  auto opened = co_await impl->http.Stream(ctx, req);
  if (!opened) co_return Error::Wrap(opened.error(), "failed to open event stream");
  std::shared_ptr<net::HttpBodyReader> reader = std::move(*opened);
  if (reader->status() != 200) {
    co_return Error::Wrap(co_await StatusError("GET " + impl->options.url, *reader, ctx),
                          "failed to open event stream");
  }
  if (!IsEventStream(reader->headers().GetOr("Content-Type"))) {
    reader->Close();
    co_return Error("failed to open event stream: content type \"" +
                    std::string(reader->headers().GetOr("Content-Type")) + "\" is not text/event-stream");
  }

  // Until the endpoint is known nothing can be sent; messages that come
  // before it are kept for the reading loop.
  auto parser = std::make_shared<net::SseParser>();
  std::vector<net::SseEvent> events;
  std::vector<net::SseEvent> early;
  std::optional<net::Url> endpoint;
  while (!endpoint) {
    auto piece = co_await reader->Next(ctx);
    if (!piece) co_return Error::Wrap(piece.error(), "failed to read endpoint event");
    if (!piece->has_value()) co_return Error("event stream closed before the endpoint event");
    if (auto fed = parser->Feed(**piece, events); !fed) {
      reader->Close();
      co_return Error::Wrap(fed.error(), "failed to read endpoint event");
    }
    for (auto& e : events) {
      if (endpoint || e.event != "endpoint") {
        early.push_back(std::move(e));
        continue;
      }
      auto resolved = net::ResolveUrl(*url, e.data);
      if (!resolved) {
        reader->Close();
        co_return Error::Wrap(resolved.error(), "invalid endpoint event");
      }
      // The endpoint becomes the request line of every POST: a multi-line
      // event or a space would add to that line what the server chose.
      if (auto target = net::ValidateRequestTarget(resolved->target); !target) {
        reader->Close();
        co_return Error::Wrap(target.error(), "invalid endpoint event");
      }
      // A stream that could send our messages elsewhere would leak them.
      if (resolved->scheme != url->scheme || resolved->host != url->host || resolved->port != url->port) {
        reader->Close();
        co_return Error("endpoint origin does not match the event stream's: " + e.data);
      }
      endpoint = std::move(*resolved);
    }
    events.clear();
  }
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closed) {
      reader->Close();
      co_return ClosedError();
    }
    impl->endpoint = endpoint;
    impl->reader = reader;
  }
  asio::co_spawn(asio::make_strand(impl->ioc), Impl::ReadLoop(impl, reader, parser, std::move(early)),
                 asio::detached);
  co_return Ok();
}

Task<Result<void>> SseClientTransport::Send(Context ctx, const Message& message) {
  auto impl = impl_;
  std::optional<net::Url> endpoint;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closed) co_return ClosedError();
    endpoint = impl->endpoint;
  }
  if (!endpoint) co_return Error("transport not started");
  net::HttpClientRequest req{.method = "POST", .url = UrlText(*endpoint), .body = message.Serialize()};
  req.headers = MergeHeaders(impl->options.headers, impl->options.header_func, ctx);
  req.headers.Set("Content-Type", "application/json");
  auto res = co_await impl->http.Do(ctx, req);
  if (!res) co_return res.error();
  if (res->status < 200 || res->status >= 300) {
    co_return Error("POST " + req.url + ": unexpected status " + std::to_string(res->status) + ": " +
                    res->body.substr(0, kErrorBodyExcerpt));
  }
  co_return Ok();
}

Task<Result<void>> SseClientTransport::Close() {
  auto impl = impl_;
  std::shared_ptr<net::HttpBodyReader> reader;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->closed = true;
    reader = impl->reader;
  }
  impl->cancel_life();
  if (reader) reader->Close();
  impl->http.CloseIdleConnections();
  impl->close_once.Report(impl->callbacks, ClosedError());
  co_return Ok();
}

// ---------------------------------------------------- streamable HTTP client

struct StreamableHttpClientTransport::Impl {
  Impl(asio::io_context& io, HttpClientTransportOptions opts)
      : ioc(io), options(std::move(opts)), http(io, options.http) {
    std::tie(life, cancel_life) = Context::Background().WithCancel();
  }

  asio::io_context& ioc;
  const HttpClientTransportOptions options;
  net::HttpClient http;
  Callbacks callbacks;
  CloseOnce close_once;
  Context life;
  CancelFunc cancel_life;

  mutable std::mutex mu;
  std::string session_id;
  std::string protocol_version;
  bool closed = false;

  void Deliver(Json json, bool initialize) {
    if (initialize && json.is_object() && json.contains("result") && json["result"].is_object()) {
      const Json& v = json["result"].value("protocolVersion", Json());
      // Echoed in the MCP-Protocol-Version header of later requests: a value
      // that could add header lines is not kept (the client refuses such a
      // revision anyway).
      if (v.is_string() && net::IsToken(v.get<std::string>())) {
        std::lock_guard<std::mutex> lock(mu);
        protocol_version = v.get<std::string>();
      }
    }
    if (callbacks.on_message) callbacks.on_message(std::move(json));
  }
};

StreamableHttpClientTransport::StreamableHttpClientTransport(asio::io_context& ioc,
                                                             HttpClientTransportOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(options))) {}

StreamableHttpClientTransport::~StreamableHttpClientTransport() { impl_->cancel_life(); }

std::string StreamableHttpClientTransport::SessionId() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->session_id;
}

Task<Result<void>> StreamableHttpClientTransport::Start(Context, Callbacks callbacks) {
  impl_->callbacks = std::move(callbacks);
  auto url = net::ParseUrl(impl_->options.url);
  if (!url) co_return url.error();
  if (auto r = CheckStaticHeaders(impl_->options.headers); !r) co_return r.error();
  co_return Ok();
}

Task<Result<void>> StreamableHttpClientTransport::Send(Context ctx, const Message& message) {
  auto impl = impl_;
  net::HttpClientRequest req{.method = "POST", .url = impl->options.url, .body = message.Serialize()};
  req.headers = MergeHeaders(impl->options.headers, impl->options.header_func, ctx);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  // A server that answers a request with JSON sends the response head only
  // together with the result, so a head timeout would fail every request that
  // runs longer than it: a request's Context (the caller's cancellation and
  // deadline) alone decides how long it may take. A message that expects no
  // answer (a notification such as the "notifications/cancelled" sent after
  // a cancelled call, often under a Context nobody can cancel any more, or a
  // response) keeps the client's timeout, so a server that never
  // acknowledges it cannot hold up whoever sent it.
  if (message.IsRequest()) req.timeout = std::chrono::milliseconds(0);
  bool named_session = false;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closed) co_return ClosedError();
    if (!impl->session_id.empty()) req.headers.Set("Mcp-Session-Id", impl->session_id);
    if (!impl->protocol_version.empty()) req.headers.Set("MCP-Protocol-Version", impl->protocol_version);
    named_session = !impl->session_id.empty();
  }
  const bool initialize = message.IsRequest() && message.method() == method::kInitialize;
  // A request's POST must carry its response: an answer that ends without
  // one (a server shutting down mid-call ends its streams cleanly) fails the
  // send, or the caller would wait for an answer that can no longer come.
  bool answered = !message.IsRequest();
  auto Answers = [&message](const Json& json) {
    if (!json.is_object() || !message.id() || (!json.contains("result") && !json.contains("error"))) return false;
    auto it = json.find("id");
    return it != json.end() && *it == message.id()->ToJson();
  };
  auto Missing = [&impl] {
    return Error("POST " + impl->options.url + ": the answer carries no response to the request");
  };

  // Closing the transport ends this exchange too.
  auto [rctx, rcancel] = ctx.WithCancel();
  DoneRegistration on_close = impl->life.OnDone([cancel = rcancel](const Error&) { cancel(); });
  auto opened = co_await impl->http.Stream(rctx, req);
  if (!opened) co_return opened.error();
  auto& reader = **opened;
  if (auto sid = reader.headers().Get("Mcp-Session-Id"); sid && !sid->empty()) {
    if (!ValidSessionId(*sid)) {
      reader.Close();
      co_return Error("POST " + req.url + ": the server's Mcp-Session-Id is not visible ASCII");
    }
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->session_id = std::string(*sid);
  }
  if (reader.status() == 202) {
    reader.Close();
    co_return Ok();
  }
  if (reader.status() < 200 || reader.status() >= 300) {
    const bool session_gone = reader.status() == 404 && named_session;
    Error refused = co_await StatusError("POST " + req.url, reader, rctx);
    // A server answers 404 to a session it no longer knows, before it reads
    // the message: the message was not processed.
    if (session_gone) refused = refused.WithKind(kSessionNotFound);
    co_return refused;
  }
  if (IsEventStream(reader.headers().GetOr("Content-Type"))) {
    net::SseParser parser;
    std::vector<net::SseEvent> events;
    for (;;) {
      auto piece = co_await reader.Next(rctx);
      if (!piece) co_return Error::Wrap(piece.error(), "POST " + req.url + ": reading event stream");
      if (!piece->has_value()) break;
      if (auto fed = parser.Feed(**piece, events); !fed) {
        reader.Close();
        co_return Error::Wrap(fed.error(), "POST " + req.url);
      }
      for (auto& e : events) {
        if (e.event != "message") continue;
        auto json = ParseJson<Json>(e.data);
        if (!json) continue;
        answered = answered || Answers(*json);
        impl->Deliver(std::move(*json), initialize);
      }
      events.clear();
    }
    if (!answered) co_return Missing();
    co_return Ok();
  }
  auto body = co_await ReadBody(reader, rctx, impl->options.http.max_response_body_bytes);
  if (!body) co_return Error::Wrap(body.error(), "POST " + req.url);
  if (body->empty()) {
    if (!answered) co_return Missing();
    co_return Ok();
  }
  auto parsed = ParseJson<Json>(*body);
  if (!parsed) co_return Error::Wrap(parsed.error(), "POST " + req.url + ": response is not JSON");
  Json& json = *parsed;
  if (json.is_array()) {
    for (auto& item : json) {
      answered = answered || Answers(item);
      impl->Deliver(std::move(item), initialize);
    }
  } else {
    answered = answered || Answers(json);
    impl->Deliver(std::move(json), initialize);
  }
  if (!answered) co_return Missing();
  co_return Ok();
}

Task<Result<void>> StreamableHttpClientTransport::Close() {
  auto impl = impl_;
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closed) co_return Ok();
    impl->closed = true;
    sid = impl->session_id;
  }
  impl->cancel_life();
  Result<void> outcome = Ok();
  if (!sid.empty()) {
    auto [dctx, cancel] = Context::Background().WithTimeout(impl->options.close_timeout);
    net::HttpClientRequest req{.method = "DELETE", .url = impl->options.url};
    req.headers = MergeHeaders(impl->options.headers, impl->options.header_func, dctx);
    req.headers.Set("Mcp-Session-Id", sid);
    auto res = co_await impl->http.Do(dctx, req);
    cancel();
    // 405: the server does not let clients end sessions; 404: it already has.
    if (!res) {
      outcome = Error::Wrap(res.error(), "failed to end session");
    } else if (res->status >= 300 && res->status != 404 && res->status != 405) {
      outcome = Error("failed to end session: DELETE " + req.url + ": unexpected status " +
                      std::to_string(res->status));
    }
  }
  impl->http.CloseIdleConnections();
  impl->close_once.Report(impl->callbacks, ClosedError());
  co_return outcome;
}

}  // namespace tarnwell::mcp
