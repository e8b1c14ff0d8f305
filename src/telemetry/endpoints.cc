/*
 * Answers the operator's endpoints and serves them over HTTP. HandleEndpoint chooses the response
 * from the path, the method and the current state; MetricsListener gives an HttpServer a handler
 * that calls it for each request. The handler holds plain pointers to the listener's registry and
 * readiness callback, so both must live as long as the server. Starting, stopping and the port are
 * passed straight on to that server.
 */
#include "telemetry/endpoints.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.h"

namespace tarnwell::telemetry {

// The path is checked before the method, so a POST to an unknown path gets 404 and a POST to
// /metrics gets 405.
net::HttpResponse HandleEndpoint(const net::HttpRequest& request, const Registry& registry,
                                 const ReadinessFunc& readiness) {
  const bool known = request.path == "/metrics" || request.path == "/healthz" || request.path == "/readyz";
  if (!known) return net::HttpResponse::Text(404, "not found: this listener serves /metrics, /healthz and /readyz\n");
  if (request.method != "GET" && request.method != "HEAD") {
    net::HttpResponse refused = net::HttpResponse::Text(405, "method not allowed\n");
    refused.headers.Set("Allow", "GET, HEAD");
    return refused;
  }
  net::HttpResponse out;
  if (request.path == "/metrics") {
    out = net::HttpResponse::Text(200, registry.Serialize(), kExpositionContentType);
  } else if (request.path == "/healthz") {
    out = net::HttpResponse::Text(200, "ok");
  } else {
    // Without a callback the default Readiness has an empty list, which counts as ready and
    // answers 200.
    const Readiness state = readiness ? readiness() : Readiness{};
    if (state.ready()) {
      out = net::HttpResponse::Text(200, "ok");
    } else {
      std::string text = "not ready:";
      for (size_t i = 0; i < state.not_ready.size(); ++i) {
        // The first name follows the colon after a space and later ones after a comma; a part with
        // an empty reason is shown by name alone, as in "not ready: a (failed), b".
        text += i == 0 ? " " : ", ";
        text += state.not_ready[i].name;
        if (!state.not_ready[i].reason.empty()) text += " (" + state.not_ready[i].reason + ")";
      }
      out = net::HttpResponse::Text(503, std::move(text));
    }
  }
  // Every scrape and probe must see the state of now.
  out.headers.Set("Cache-Control", "no-store");
  // HEAD is built just like GET and loses its body only here, so the status and the headers set
  // above are the same for both.
  if (request.method == "HEAD") out.body.clear();
  return out;
}

std::string NormalizeListenAddress(const std::string& listen) {
  const bool digits = !listen.empty() && listen.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return "127.0.0.1:" + listen;
  if (listen.size() > 1 && listen[0] == ':' && listen.find_first_not_of("0123456789", 1) == std::string::npos) {
    return "127.0.0.1" + listen;
  }
  return listen;
}

MetricsListener::MetricsListener(boost::asio::io_context& ioc, std::string listen,
                                 std::shared_ptr<const Registry> registry, ReadinessFunc readiness)
    : registry_(std::move(registry)), readiness_(std::move(readiness)) {
  net::HttpServerOptions options;
  options.listen_addr = std::move(listen);
  // A scraper sends a short GET and no body.
  options.max_header_bytes = 16 * 1024;
  options.max_body_bytes = 4 * 1024;
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  // The pointers stay valid because server_ is declared after registry_ and readiness_, and
  // members are destroyed in reverse order: the server goes first.
  const Registry* reg = registry_.get();
  const ReadinessFunc* ready = &readiness_;
  server_ = std::make_unique<net::HttpServer>(
      ioc, std::move(options),
      [reg, ready](const Context&, const net::HttpRequest& request) -> boost::asio::awaitable<net::HttpResponse> {
        co_return HandleEndpoint(request, *reg, *ready);
      });
}

// Defined here because the header only declares HttpServer, and unique_ptr needs the complete type
// to delete it.
MetricsListener::~MetricsListener() = default;

Result<void> MetricsListener::Start() { return server_->Start(); }

uint16_t MetricsListener::port() const { return server_->port(); }

void MetricsListener::ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done) {
  server_->ShutdownAsync(deadline, std::move(done));
}

}  // namespace tarnwell::telemetry
