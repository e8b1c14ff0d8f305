// Gateway construction, start and stop (see gateway.h).
#include "gateway/gateway.h"

#include <algorithm>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/rules.h"
#include "gateway/downstream/request_identity.h"
#include "gateway/engines/listing_rules.h"
#include "gateway/front_end.h"
#include "gateway/gateway_metrics.h"
#include "gateway/pin_guard.h"
#include "gateway/screening_flags.h"
#include "log/log.h"
#include "metrics/collector.h"
#include "net/http_server.h"
#include "net/origin.h"
#include "telemetry/endpoints.h"

namespace tarnwell::gateway {

namespace asio = boost::asio;

namespace {

// One thread by default. A call's own work is a few tens of microseconds
// and everything else is waiting on sockets and pipes, so one event loop
// carries thousands of calls a second; with more threads sharing the
// io_context, every completion the reactor delivers wakes another thread,
// which cost more per call (futex, reactor interrupt, context switch) than
// the gateway's own work and halved its throughput on two cores.
size_t ioThreadCount(size_t requested) { return requested > 0 ? requested : 1; }

// Pass-through forwards headers as configured; when one of them is the very
// header inbound authentication reads, the agent's own credential reaches
// that server, which a resource server should never do. Kept, but said.
void warnPassThroughOfInboundCredential(const config::Config& config, const log::SessionLogger& logger) {
  if (!config.inbound_auth.present) return;
  for (const auto& [name, server] : config.downstream_mcp_servers) {
    if (!server.auth.pass_through.enabled) continue;
    for (const auto& mapping : server.auth.pass_through.headers) {
      const bool authorization = net::EqualsIgnoreCase(mapping.source_header, "authorization");
      const bool key_header = !config.inbound_auth.api_key_header.empty() &&
                              net::EqualsIgnoreCase(mapping.source_header, config.inbound_auth.api_key_header);
      if (!authorization && !key_header) continue;
      logger.Warn(Context::Background(),
                  "Pass-through forwards the header that inbound authentication validates: the agent's credential "
                  "reaches the downstream server",
                  {log::Str("server", name), log::Str("header", mapping.source_header)});
    }
  }
}

}  // namespace

Gateway::Gateway(const config::Config& config, log::SessionLogger logger, log::SessionLogger audit_logger,
                 GatewayOptions options)
    : io_(std::make_unique<asio::io_context>(int(ioThreadCount(options.io_threads)))),
      logger_(std::move(logger)),
      audit_logger_(std::move(audit_logger)),
      config_(config),
      options_(options) {
  auto [stop_ctx, stop] = Context::Background().WithCancel();
  stop_ctx_ = stop_ctx;
  stop_ = stop;
  client_manager_ = std::make_unique<ClientManager>(*io_, logger_);
  // A server reconnected after it lost its session offers what it lists now.
  client_manager_->OnReconnected(
      [this](const Context& ctx, const ClientInfo& info) { registerClient(ctx, info.name, info); });
  // The threads run until the destructor: the downstream connections and the
  // front end live on this io_context for the gateway's whole life.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
  const size_t n = ioThreadCount(options_.io_threads);
  for (size_t i = 0; i < n; ++i) {
    io_threads_.emplace_back([io = io_.get(), work] { io->run(); });
  }
}

Result<std::unique_ptr<Gateway>> Gateway::New(const Context& ctx, const config::Config& config,
                                              log::SessionLogger logger, GatewayOptions options) {
  auto audit_health = std::make_shared<AuditHealth>(
      logger, config.audit.on_failure == "refuse",
      [](const std::string& line) { (void)log::StderrSink()->Write(line + "\n"); });
  auto audit_logger = log::GetAuditLogger(
      config.audit.path, [audit_health](const Result<void>& written) { audit_health->Observe(written); },
      config.audit.chain);
  if (!audit_logger) return Error::Wrap(audit_logger.error(), "failed to create audit logger");

  // metrics.listen: the metrics exist before the engines, which report to them.
  std::shared_ptr<GatewayMetrics> telemetry;
  if (!config.metrics.listen.empty()) {
    std::vector<std::string> servers, lazy;
    for (const auto& [name, server] : config.downstream_mcp_servers) {
      servers.push_back(name);
      if (server.auth.pass_through.enabled) lazy.push_back(name);
    }
    telemetry = std::make_shared<GatewayMetrics>(config.server.type, std::move(servers), std::move(lazy));
    telemetry->SetAuditCounts([audit_health] { return audit_health->Written(); },
                              [audit_health] { return audit_health->Failures(); });
  }

  // Engines first: a rule that does not load fails New before any thread or
  // connection exists.
  auto engines = BuildRuleEngines(ctx, config, logger, nullptr, telemetry.get());
  if (!engines) return engines.error();

  std::shared_ptr<ListingRules> listing_rules;
  if (!config.inbound_auth.listing_rules_file.empty()) {
    auto rules = config::LoadCELPoliciesFromFile(config.inbound_auth.listing_rules_file);
    if (!rules) return Error::Wrap(rules.error(), "error loading listing rules from file");
    auto loaded = ListingRules::Load(*rules, logger);
    if (!loaded) return Error::Wrap(loaded.error(), "failed to load listing rules");
    listing_rules = std::move(*loaded);
    logger.Info(ctx, "Loaded listing rules", {log::Int("count", static_cast<int64_t>(listing_rules->size()))});
  }
  warnPassThroughOfInboundCredential(config, logger);

  std::shared_ptr<ListingRules> screening_rules;
  if (!config.pinning.screening_rules_file.empty()) {
    auto rules = config::LoadCELPoliciesFromFile(config.pinning.screening_rules_file);
    if (!rules) return Error::Wrap(rules.error(), "error loading screening rules from file (pinning.screening_rules_file)");
    auto flags = std::make_shared<ScreeningFlags>(logger, *audit_logger);
    auto loaded = ListingRules::Load(*rules, logger, /*log_hidden=*/true, ScreeningFlags::Handler(std::move(flags)));
    if (!loaded) return Error::Wrap(loaded.error(), "failed to load screening rules");
    screening_rules = std::move(*loaded);
    logger.Info(ctx, "Loaded screening rules", {log::Int("count", static_cast<int64_t>(screening_rules->size()))});
  }
  auto pin_guard = PinGuard::New(config, logger, *audit_logger);
  if (!pin_guard) return Error::Wrap(pin_guard.error(), "failed to set up tool pinning (pinning.dir)");

  std::unique_ptr<Gateway> gateway(new Gateway(config, std::move(logger), std::move(*audit_logger), options));
  gateway->listing_rules_ = std::move(listing_rules);
  gateway->pin_guard_ = std::move(*pin_guard);
  gateway->screening_rules_ = std::move(screening_rules);
  if (gateway->pin_guard_ || gateway->screening_rules_) {
    // A server that announces a change of its lists is listed again, its
    // new definitions compared and screened, and the agents told. (Without
    // pinning or screening such announcements are not acted on.)
    Gateway* self = gateway.get();
    self->client_manager_->OnListChanged(
        [self](const Context& c, const ClientInfo& info) { self->registerClient(c, info.name, info); });
  }
  gateway->audit_health_ = std::move(audit_health);
  if (telemetry) {
    Gateway* self = gateway.get();
    telemetry->SetSessionCount([self]() -> size_t {
      auto server = self->server();
      return server ? server->SessionCount() : 0;
    });
    self->client_manager_->OnStateChanged(
        [t = telemetry.get()](const std::string& name, DownstreamState state) { t->SetServerState(name, state); });
    gateway->telemetry_ = std::move(telemetry);
  }
  // Chains are added by Start; until then the set holds the engines alone.
  gateway->rules_.store(std::make_shared<const RuleSet>(std::move(*engines)), std::memory_order_release);
  return gateway;
}

Gateway::~Gateway() {
  // The front end first (its shutdown needs the I/O threads), then the
  // downstream connections, then the threads; objects that coroutines may
  // still point at go only after the threads have been joined. A rule reload
  // still compiling is waited for, and none starts after it.
  std::thread reload;
  {
    std::lock_guard lock(reload_mu_);
    reload_closed_ = true;
    reload = std::move(reload_thread_);
  }
  if (reload.joinable()) reload.join();
  if (front_end_) front_end_->Shutdown();
  stopTelemetryListener();
  bool stopped;
  {
    std::unique_lock lock(mu_);
    stopped = stopped_;
  }
  if (!stopped) (void)runBlocking(client_manager_->Close());
  io_->stop();
  for (std::thread& t : io_threads_) t.join();
  front_end_.reset();
  {
    std::lock_guard lock(server_mu_);
    server_.reset();
  }
  client_manager_.reset();
}

template <class T>
T Gateway::runBlocking(mcp::Task<T> task) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  asio::co_spawn(
      asio::make_strand(*io_),
      [](mcp::Task<T> t, std::promise<T>& p) -> mcp::Task<void> {
        T value = co_await std::move(t);
        p.set_value(std::move(value));
      }(std::move(task), done),
      asio::detached);
  return result.get();
}

// The assembly (server_assembly.cc) waits for the client snapshot this way.
template std::map<std::string, ClientInfoPtr> Gateway::runBlocking(mcp::Task<std::map<std::string, ClientInfoPtr>>);

void Gateway::runBlocking(mcp::Task<void> task) {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  asio::co_spawn(
      asio::make_strand(*io_),
      [](mcp::Task<void> t, std::promise<void>& p) -> mcp::Task<void> {
        co_await std::move(t);
        p.set_value();
      }(std::move(task), done),
      asio::detached);
  result.get();
}

namespace {

// The HTTP front end's listen address, bound now (none for stdio). An
// address in use is an operator's everyday mistake (a second gateway, the
// demo still running): said in one line with what to do about it.
Result<std::shared_ptr<net::ListenSocket>> bindListenAddress(const config::ServerConfig& server) {
  if (server.type != config::kServerTypeSSE && server.type != config::kServerTypeHTTP) {
    return std::shared_ptr<net::ListenSocket>();
  }
  auto bound = net::BindListenSocket(server.listen_addr);
  if (bound) return std::shared_ptr<net::ListenSocket>(std::move(*bound));
  if (bound.error().Is(net::kAddressInUse)) {
    return Error::WithCause("cannot listen on " + server.listen_addr +
                                " (server.listen_addr): the address is already in use by another program "
                                "(another tarnwell?); stop it or set server.listen_addr to a free address",
                            bound.error());
  }
  return Error::Wrap(bound.error(), "cannot listen on server.listen_addr");
}

}  // namespace

Result<void> Gateway::Start(const Context& run_ctx) {
  std::unique_lock lock(mu_);
  logger_.Debug(run_ctx, "Loaded gateway config");

  // Before any downstream server starts: one that started would have to be
  // stopped again, and the operator would wait for it to hear of the port.
  auto listener = bindListenAddress(config_.server);
  if (!listener) {
    // An operator's mistake, not a fault of the gateway: no stack trace.
    logger_.Warn(run_ctx, std::string("Failed to start ") + (config_.server.type == config::kServerTypeSSE ? "SSE" : "HTTP") +
                              " server",
                 {log::Err(listener.error())});
    return listener.error();
  }
  listener_ = std::move(*listener);
  // Before the downstream servers start, so that /readyz can say which of
  // them the gateway still waits for.
  if (auto r = startTelemetryListener(run_ctx); !r) return r.error();

  {
    // Under the reload lock: a reload that a SIGHUP started meanwhile
    // publishes a whole set of its own, before or after this one.
    std::lock_guard reload_lock(reload_mu_);
    rules_.store(WithChains(*ruleSet(), audit_logger_, logger_, /*log_steps=*/true,
                            name_rule_set_version_.load(std::memory_order_acquire), telemetry_.get()),
                 std::memory_order_release);
  }

  auto clients = runBlocking(client_manager_->InitializeClients(run_ctx, config_.downstream_mcp_servers));
  if (!clients) logger_.Error(run_ctx, "Some clients failed to initialize", {log::Err(clients.error())});
  // A gateway in front of nothing would serve empty lists without a word
  // above the log: say it where the operator looks first.
  if (runBlocking(client_manager_->GetAllClients()).empty() && !config_.downstream_mcp_servers.empty()) {
    const std::string text = "none of the " + std::to_string(config_.downstream_mcp_servers.size()) +
                             " downstream servers could be started; the gateway offers no tools (the "
                             "application log says why for each)";
    logger_.Error(run_ctx, "No downstream server is usable",
                  {log::Int("configured", static_cast<int64_t>(config_.downstream_mcp_servers.size()))});
    (void)log::StderrSink()->Write("tarnwell: " + text + "\n");
  }

  if (auto r = initServer(run_ctx); !r) return Error::Wrap(r.error(), "failed to initialize server");
  if (telemetry_) telemetry_->SetFrontEndStarted(true);
  if (pin_guard_) watchPinFiles();
  return Ok();
}

namespace {
// How often the pin files are checked for an operator's approval.
constexpr std::chrono::milliseconds kPinFilePoll{1000};
}  // namespace

void Gateway::watchPinFiles() {
  // A stat of each pinned server's file per second: an approval reaches the
  // agents without a restart or a signal. Ends with the gateway's stop.
  asio::co_spawn(
      *io_,
      [](Gateway* self, Context stop_ctx) -> mcp::Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stop_ctx.Done()) {
          timer.expires_after(kPinFilePoll);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (stop_ctx.Done()) break;
          self->reloadPins(Context::Background(), /*force=*/false);
        }
      }(this, stop_ctx_),
      asio::detached);
}

void Gateway::RequestPinReload(bool force) {
  if (!pin_guard_) return;
  asio::post(*io_, [this, force] { reloadPins(Context::Background(), force); });
}

Result<void> Gateway::Stop(const Context& ctx) {
  std::unique_lock lock(mu_);
  logger_.Info(ctx, "Stopping gateway");
  stop_();

  // A tool call in flight may already have run on its downstream server:
  // let it finish and write its audit record before the connections close,
  // within the front end's own shutdown deadline.
  Context::TimePoint deadline = Context::Clock::now() + options_.shutdown_deadline;
  if (front_end_) {
    if (auto began = front_end_->shutdownStarted()) deadline = *began + options_.shutdown_deadline;
  }
  {
    std::unique_lock in_flight_lock(in_flight_mu_);
    if (!in_flight_cv_.wait_until(in_flight_lock, deadline, [&] { return in_flight_ == 0; })) {
      logger_.Warn(ctx, "Tool calls still in flight at shutdown",
                   {log::Int("count", static_cast<int64_t>(in_flight_))});
    }
  }

  if (!stopped_) {
    auto closed = runBlocking(client_manager_->Close());
    if (!closed) logger_.Error(ctx, "Error closing clients", {log::Err(closed.error())});
  }
  stopped_ = true;
  stopTelemetryListener();
  return Ok();
}

Result<void> Gateway::startTelemetryListener(const Context& ctx) {
  if (!telemetry_) return Ok();
  const std::string address = telemetry::NormalizeListenAddress(config_.metrics.listen);
  auto listener = std::make_unique<telemetry::MetricsListener>(
      *io_, address, telemetry_->registry(), [t = telemetry_.get()] { return t->Readiness(); });
  if (auto started = listener->Start(); !started) {
    logger_.Warn(ctx, "Failed to start metrics listener", {log::Err(started.error())});
    if (started.error().Is(net::kAddressInUse)) {
      return Error::WithCause("cannot listen on " + address +
                                  " (metrics.listen): the address is already in use by another program; stop it "
                                  "or set metrics.listen to a free address",
                              started.error());
    }
    return Error::Wrap(started.error(), "cannot listen on metrics.listen");
  }
  auto parsed = net::ParseListenAddress(address);
  const std::string host = parsed ? parsed->host : std::string();
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  logger_.Info(ctx, "Serving metrics and health",
               {log::Str("url", "http://" + shown + ":" + std::to_string(listener->port()) + "/metrics")});
  // What runs behind the gateway, its tools and its failures, is visible
  // there without authentication: allowed, but said.
  if (!net::IsLoopbackListenHost(host)) {
    logger_.Warn(ctx,
                 "The metrics listener is reachable from other hosts: /metrics names the downstream servers and "
                 "tools without authentication; bind it to 127.0.0.1 or restrict access to it",
                 {log::Str("address", address)});
  }
  telemetry_port_.store(listener->port(), std::memory_order_release);
  telemetry_listener_ = std::move(listener);
  return Ok();
}

void Gateway::stopTelemetryListener() {
  if (!telemetry_listener_) return;
  std::promise<void> done;
  telemetry_listener_->ShutdownAsync(Context::Clock::now() + std::chrono::seconds(2),
                                     [&done](Result<void>) { done.set_value(); });
  done.get_future().wait();
  telemetry_listener_.reset();
}

void Gateway::SetMetricsCollector(std::shared_ptr<metrics::Collector> collector) {
  std::unique_lock lock(mu_);
  metrics_collector_ = std::move(collector);
  metrics_collector_raw_.store(metrics_collector_.get(), std::memory_order_release);
}

void Gateway::OnStopRequested(std::function<void()> request_stop) {
  std::unique_lock lock(mu_);
  stop_requested_ = std::move(request_stop);
}

Context Gateway::extractAuthFromRequest(const Context& ctx, const net::HttpRequest& request) const {
  return gateway::extractAuthFromRequest(ctx, request, config_.downstream_mcp_servers, logger_, collector());
}

std::shared_ptr<mcp::Server> Gateway::server() const {
  std::lock_guard lock(server_mu_);
  return server_;
}

uint16_t Gateway::listen_port() const { return front_end_ ? front_end_->port() : 0; }

size_t Gateway::inFlightToolCalls() const {
  std::lock_guard lock(in_flight_mu_);
  return in_flight_;
}

void Gateway::setChainsForTesting(std::shared_ptr<const ToolValidationChain> request_chain,
                                  std::shared_ptr<const ResponseValidationChain> response_chain) {
  std::lock_guard reload_lock(reload_mu_);
  auto set = std::make_shared<RuleSet>(*ruleSet());
  set->request_chain = std::move(request_chain);
  set->response_chain = std::move(response_chain);
  rules_.store(std::move(set), std::memory_order_release);
}

}  // namespace tarnwell::gateway
