// The operator's endpoints of a process: /metrics (the registry in the
// Prometheus text format), /healthz (the process is up) and /readyz (whether
// it is ready to serve, as its owner decides), and the listener that serves
// them through the project's own HTTP server.
//
// HandleEndpoint is a pure function of the request (easy to test without a
// socket); MetricsListener puts it on an HttpServer on the owner's
// io_context. Answers: GET (and HEAD) only, else 405 with Allow; an unknown
// path 404; /healthz 200 "ok"; /readyz 200 "ok", or 503 naming what is not
// ready yet ("not ready: a (initializing), b (failed)").
//
// Thread-safety: HandleEndpoint is as safe as its readiness callback and the
// registry (which is safe from any thread). MetricsListener's Start and
// ShutdownAsync are safe from any thread; see net::HttpServer for the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/http_message.h"
#include "telemetry/registry.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::net {
class HttpServer;
}

namespace tarnwell::telemetry {

// What /readyz reports: ready, or the parts that are not, each with the
// reason shown beside its name ("initializing", "failed").
struct Readiness {
  struct NotReady {
    std::string name;
    std::string reason;
  };
  std::vector<NotReady> not_ready;
  bool ready() const { return not_ready.empty(); }
};

using ReadinessFunc = std::function<Readiness()>;

net::HttpResponse HandleEndpoint(const net::HttpRequest& request, const Registry& registry,
                                 const ReadinessFunc& readiness);

// The listen address with a port alone ("9464" or ":9464") on the loopback
// interface: these endpoints say what runs behind the gateway, so reaching
// them from elsewhere takes an explicit host. Other text is returned as is.
std::string NormalizeListenAddress(const std::string& listen);

class MetricsListener {
 public:
  // `listen` as NormalizeListenAddress leaves it; the registry and the
  // readiness callback must outlive the listener.
  MetricsListener(boost::asio::io_context& ioc, std::string listen, std::shared_ptr<const Registry> registry,
                  ReadinessFunc readiness);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds and listens; errors as net::HttpServer::Start's.
  Result<void> Start();
  uint16_t port() const;
  // Stops serving within the deadline; does not block.
  void ShutdownAsync(Context::TimePoint deadline, std::function<void(Result<void>)> done);

 private:
  std::shared_ptr<const Registry> registry_;
  ReadinessFunc readiness_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace tarnwell::telemetry
