// Gateway: the object that `tarnwell start` creates and runs.
//
// It owns the application and audit loggers, the configuration, the rule
// engines of the enabled rule sections, the two validation chains, the
// connections to the downstream servers (ClientManager) and the MCP server the
// agent talks to, with its front-end transport (stdio, SSE or streamable
// HTTP). It also owns the io_context and the threads that run all of its
// network I/O.
//
// Lifecycle:
//   auto gw = Gateway::New(ctx, config, logger);   // loggers, engines, managers
//   gw->SetMetricsCollector(collector);             // optional, before Start
//   gw->OnStopRequested([cancel] { cancel(); });    // optional, before Start
//   gw->EnableRuleReload(file, dir);                // optional, before Start;
//   gw->WatchRuleFiles();                           // then optional too
//   gw->Start(run_ctx);                             // chains, downstream, front end
//   ... run_ctx cancelled (a signal, or the stop the gateway requested at
//       the end of its stdio input): the front end shuts itself down ...
//   gw->Stop(Context::Background());                // waits for tool calls in
//                                                   // flight, closes downstream
// The object is not restarted after Stop. Destroying it ends whatever is
// still running (front end, connections, threads).
//
// One tool call flows through handleToolCallWithErrorHandling ->
// HandleToolCall (tool_pipeline.cc); prompts and resource reads through the
// forwarding handlers (forwarding.cc); registration of downstream items under
// prefixed names is registration.cc, the MCP server and the session-start
// hook server_assembly.cc, the transports front_end.cc.
//
// Rules: the engines and both chains form one immutable RuleSet (rule_set.h)
// behind an atomic shared pointer. A tool call loads it once, when it
// starts, and runs both chains of that set to its end; a reload
// (rule_reload.cc: SIGHUP, or the watch of the rule files) builds a whole new
// set off the I/O thread and swaps the pointer on it, so calls in flight
// finish on the set they started with.
//
// Thread-safety: Start, Stop and SetMetricsCollector exclude each other
// through the gateway's lock and block the calling thread: call them from the
// main flow, never from an I/O thread. The request handlers take no gateway
// lock: they read the rule set through its atomic pointer, and the collector
// is set before the front end starts and not changed afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/audit_health.h"
#include "gateway/downstream/client_manager.h"
#include "gateway/rule_set.h"
#include "gateway/validation/chains.h"
#include "gateway/validation/engines.h"
#include "log/session_logger.h"
#include "mcp/server.h"
#include "mcp/task.h"
#include "mcp/types.h"
#include "net/http_message.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::net {
class ListenSocket;
}

namespace tarnwell::metrics {
class Collector;
}

namespace tarnwell::telemetry {
class MetricsListener;
}

namespace tarnwell::gateway {

class GatewayMetrics;
class ListingRules;
class PinGuard;

class CELPolicyEngine;
class CELResponsePolicyEngine;
class AIPolicyEngine;
class AIResponsePolicyEngine;
class FrontEnd;

// Settings that are fixed in the product but that tests need to change.
struct GatewayOptions {
  // Threads that run the io_context; 0 picks one (see gateway.cc).
  size_t io_threads = 0;
  // Descriptors of the stdio front end.
  int stdio_input_fd = STDIN_FILENO;
  int stdio_output_fd = STDOUT_FILENO;
  // How long the front end's start waits for an early failure.
  std::chrono::milliseconds startup_window{100};
  // How long the SSE and HTTP listeners get to shut down once the run
  // context is cancelled; tool calls in flight are waited for as long.
  std::chrono::milliseconds shutdown_deadline{30000};
  // How long a streamable-HTTP session may go without traffic before it is
  // ended (see StreamableHttpServerOptions::session_idle_timeout).
  std::chrono::milliseconds http_session_idle_timeout{std::chrono::hours(1)};
};

class Gateway {
 public:
  // Builds the audit logger, one engine per enabled rule section (CEL
  // request, AI request, CEL response, AI response, in that order) and the
  // empty client manager. Errors: "failed to create audit logger: %w",
  // "failed to create CEL policy engine: %w", "failed to load CEL policies:
  // %w", "failed to init AI policy engine: %w", "failed to load AI policies:
  // %w", and the same four for the response engines.
  static Result<std::unique_ptr<Gateway>> New(const Context& ctx, const config::Config& config,
                                              log::SessionLogger logger, GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds the listen address of an HTTP front end (sse, http) first, so that
  // an address in use fails the start before any downstream server has
  // started; then builds both chains, connects every downstream server (a
  // failure is logged as "Some clients failed to initialize" and the others
  // go on) and starts the front end for `server.type`, which runs until
  // `run_ctx` is cancelled. Errors: "cannot listen on ADDR
  // (server.listen_addr): the address is already in use ..." (the cause's
  // kind is net::kAddressInUse), "cannot listen on server.listen_addr: %w",
  // "failed to initialize server: %w".
  Result<void> Start(const Context& run_ctx);

  // Waits until the tool calls in flight have finished and been audited
  // (bounded by the front end's shutdown deadline, counted from the moment
  // the run context was cancelled), then closes every downstream connection;
  // a close failure is logged ("Error closing clients"). Always succeeds.
  Result<void> Stop(const Context& ctx);

  // Attaches the usage-metrics collector; tool calls and request ids are
  // counted on it from then on. Call before Start.
  void SetMetricsCollector(std::shared_ptr<metrics::Collector> collector);

  // What the gateway calls, once, from an I/O thread, when it must stop on
  // its own: the agent closed the stdio front end's input. The owner then
  // stops it as on a shutdown signal (cancels the run context, then Stop).
  // Call before Start.
  void OnStopRequested(std::function<void()> request_stop);

  // ---- request handlers, registered on the MCP server (public for tests).

  // The registered tool handler: HandleToolCall, with a request denied by
  // the rules turned into a tool result flagged isError.
  mcp::Task<Result<mcp::CallToolResult>> handleToolCallWithErrorHandling(Context ctx,
                                                                          mcp::CallToolRequest request);
  // The tool call pipeline: count, request chain, decision, forwarding under
  // the downstream name, response chain, redaction, summaries, one audit
  // record. A denial is returned as an Error carrying a PolicyDeniedError.
  mcp::Task<Result<mcp::CallToolResult>> HandleToolCall(Context ctx, mcp::CallToolRequest request);

  // The record of a tools/call naming no offered tool, which the MCP server
  // refuses (-32602) after this: probing for tools shows in the audit.
  void auditUnknownTool(const Context& ctx, const mcp::CallToolRequest& request);

  mcp::Task<Result<mcp::GetPromptResult>> HandlePromptCall(Context ctx, mcp::GetPromptRequest request);
  mcp::Task<Result<std::vector<mcp::ResourceContents>>> HandleResourceCall(Context ctx,
                                                                           mcp::ReadResourceRequest request);
  mcp::Task<Result<std::vector<mcp::ResourceContents>>> HandleResourceTemplateCall(Context ctx,
                                                                                   mcp::ReadResourceRequest request);

  // ---- assembly (public for tests).

  // Builds the agent-facing MCP server from the connected downstream
  // servers' capabilities, stores it and registers their items. Blocks until
  // done: call it off the io_context's threads.
  std::shared_ptr<mcp::Server> initMCPServer();
  // The before-initialize hook: each lazy-init (pass-through) server opens a
  // downstream session for the agent session, with the initialize request's
  // credentials, and its items are registered for that agent session alone.
  // Needs a request id (an HTTP request behind it) and the agent session.
  mcp::Task<void> handleInitializeRequest(Context ctx, const mcp::RequestId& id,
                                          const mcp::InitializeRequest& request);
  // With a session id, the items go to that agent session alone (what a
  // pass-through server listed for it); without, to every session.
  void registerClientTools(const Context& ctx, const std::string& name, const ClientInfo& info,
                           const std::string& session_id = {});
  void registerClientPrompts(const Context& ctx, const std::string& name, const ClientInfo& info,
                             const std::string& session_id = {});
  void registerClientResources(const Context& ctx, const std::string& name, const ClientInfo& info,
                               const std::string& session_id = {});

  // Re-reads the pin files an operator changed (all of them with `force`,
  // as on SIGHUP) and tells the agent sessions when what they may use
  // changed. Does nothing without pinning.
  void reloadPins(const Context& ctx, bool force);
  // reloadPins(force) on the gateway's I/O thread; callable from any thread
  // (the start command calls it on SIGHUP).
  void RequestPinReload(bool force = true);
  const std::shared_ptr<PinGuard>& pinGuard() const { return pin_guard_; }

  // ---- rule reloading (rule_reload.cc).

  // Makes the rules reloadable from `config_file`, the configuration file the
  // gateway's configuration was read from (`config_dir` as given to
  // LoadConfig), and names the rule-set version in every tool-call audit
  // record from then on. Call once, before Start.
  void EnableRuleReload(std::string config_file, std::string config_dir);
  // Re-reads the configuration file and the rule files of its enabled rule
  // sections, builds a new rule set off the I/O thread and puts it in force
  // on the I/O thread ("Rules reloaded"). A file that fails to load leaves
  // the rules in force unchanged ("Rules reload failed, keeping rules version
  // X", with the file and, where known, the line). Requests while a reload
  // runs are joined into one more reload after it. Callable from any thread
  // (the start command calls it on SIGHUP); does nothing before
  // EnableRuleReload.
  void RequestRuleReload();
  // Checks the configuration file and the rule files of the enabled sections
  // every second and reloads once a change has settled (a burst of writes is
  // one reload). Call after EnableRuleReload; runs until Stop.
  void WatchRuleFiles();
  // The rule set in force (never null).
  std::shared_ptr<const RuleSet> ruleSet() const { return rules_.load(std::memory_order_acquire); }
  // Reloads finished so far, in force or refused (tests wait on it).
  uint64_t ruleReloadsFinished() const { return rule_reloads_finished_.load(std::memory_order_acquire); }

  // The request-context function of the SSE and HTTP front ends.
  Context extractAuthFromRequest(const Context& ctx, const net::HttpRequest& request) const;

  // ---- observers (tests and the start command).

  std::shared_ptr<mcp::Server> server() const;
  // The HTTP front end's port once started (0 for stdio or before Start).
  uint16_t listen_port() const;
  // The metrics listener's port once it listens (0 without metrics.listen);
  // safe from any thread, also while Start runs.
  uint16_t metrics_port() const { return telemetry_port_.load(std::memory_order_acquire); }
  // The Prometheus metrics; null without metrics.listen.
  GatewayMetrics* telemetry() const { return telemetry_.get(); }
  std::shared_ptr<const ToolValidationChain> validationChain() const { return ruleSet()->request_chain; }
  std::shared_ptr<const ResponseValidationChain> responseValidationChain() const {
    return ruleSet()->response_chain;
  }
  ClientManager& clientManager() { return *client_manager_; }
  boost::asio::io_context& io_context() { return *io_; }
  // Tool calls between their start and their audit record.
  size_t inFlightToolCalls() const;
  // Replaces the chains of the rule set in force (tests that inject
  // handlers); call before Start's front end serves, or instead of Start.
  void setChainsForTesting(std::shared_ptr<const ToolValidationChain> request_chain,
                           std::shared_ptr<const ResponseValidationChain> response_chain);

 private:
  Gateway(const config::Config& config, log::SessionLogger logger, log::SessionLogger audit_logger,
          GatewayOptions options);

  friend class FrontEnd;
  struct InFlightGuard;

  // Runs a task on a strand of the io_context and blocks until it ends.
  template <class T>
  T runBlocking(mcp::Task<T> task);
  void runBlocking(mcp::Task<void> task);

  // Front end (front_end.cc).
  Result<void> initServer(const Context& run_ctx);
  Result<void> initStdioServer(const Context& run_ctx);
  Result<void> initSSEServer(const Context& run_ctx);
  Result<void> initHTTPServer(const Context& run_ctx);
  Result<void> startFrontEnd(const Context& run_ctx);

  void registerClient(const Context& ctx, const std::string& name, const ClientInfo& info,
                      const std::string& session_id = {});
  // Pinning's view of a discovery of `name` (registration.cc).
  // `complete`: the server's shared record, not one agent session's lists.
  void observePins(const Context& ctx, const std::string& name, const ClientInfo& info, bool complete);
  // Sends the list-changed notifications of the kinds pinning covers.
  void notifyPinsChanged();
  // Checks the pin files for changes until Stop.
  void watchPinFiles();
  // Rule reloading (rule_reload.cc): starts a reload on a thread of its own
  // (or marks one pending), and puts its outcome in force on the I/O thread.
  void startRuleReload();
  // Starts the reload's thread; false when none could be started. Under
  // reload_mu_.
  bool spawnRuleReloadLocked();
  struct RuleReloadOutcome;
  // Reads and builds; runs on the reload's thread.
  std::shared_ptr<RuleReloadOutcome> loadRuleSet() const;
  void finishRuleReload(std::shared_ptr<RuleReloadOutcome> outcome);
  // The record a request of the calling agent session uses for `server`
  // (ClientManager::ClientForSession); a downstream session opened for it
  // now has its items registered for that session.
  mcp::Task<Result<ClientInfoPtr>> downstreamFor(const Context& ctx, const std::string& server);
  // After a request on `lost` failed undelivered: the record to send it once
  // more on (ClientManager::Recover), or the error to answer with.
  mcp::Task<Result<ClientInfoPtr>> recoverDownstream(const Context& ctx, const std::string& server,
                                                     const ClientInfoPtr& lost, const Error& why);
  mcp::Task<Result<std::vector<mcp::ResourceContents>>> handleResourceRequest(Context ctx, std::string kind,
                                                                              mcp::ReadResourceRequest request);
  metrics::Collector* collector() const { return metrics_collector_raw_.load(std::memory_order_acquire); }
  // Binds metrics.listen and serves /metrics, /healthz, /readyz.
  Result<void> startTelemetryListener(const Context& ctx);
  // Stops that listener, if it runs; blocks until it has stopped.
  void stopTelemetryListener();

  // Declared first so that it is destroyed last: coroutine frames still
  // queued on it may hold parts of the gateway.
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::thread> io_threads_;

  log::SessionLogger logger_;
  log::SessionLogger audit_logger_;
  // Fed by every audit write; decides whether calls are refused meanwhile.
  std::shared_ptr<AuditHealth> audit_health_;
  config::Config config_;
  GatewayOptions options_;

  mutable std::mutex server_mu_;  // guards server_ for its observers
  std::shared_ptr<mcp::Server> server_;
  std::unique_ptr<ClientManager> client_manager_;
  std::unique_ptr<FrontEnd> front_end_;
  // The HTTP front end's socket, bound by Start before the downstream
  // servers start and taken by the front end.
  std::shared_ptr<net::ListenSocket> listener_;

  std::shared_mutex mu_;  // Start, Stop, SetMetricsCollector
  Context stop_ctx_;      // done once Stop has run
  CancelFunc stop_;
  bool stopped_ = false;

  std::function<void()> stop_requested_;  // see OnStopRequested

  std::shared_ptr<metrics::Collector> metrics_collector_;
  std::atomic<metrics::Collector*> metrics_collector_raw_{nullptr};

  // The rules in force: engines and chains, swapped whole by a reload.
  std::atomic<std::shared_ptr<const RuleSet>> rules_;

  // Rule reloading (rule_reload.cc). The source is set once, before Start.
  std::string reload_config_file_;
  std::string reload_config_dir_;
  // The downstream section of the configuration file as the gateway started
  // with it; a reload that finds it changed says that needs a restart.
  std::string startup_downstream_;
  std::atomic<bool> name_rule_set_version_{false};
  std::mutex reload_mu_;  // guards the fields below
  bool reload_running_ = false;
  bool reload_pending_ = false;
  bool reload_closed_ = false;  // the destructor has begun
  std::thread reload_thread_;
  // The files whose change the watch reloads on: the configuration file and
  // the rule files of the enabled sections of the set in force.
  std::vector<std::string> rule_sources_;
  std::atomic<uint64_t> rule_reloads_finished_{0};

  // metrics.listen: the Prometheus metrics and their listener; null without.
  std::shared_ptr<GatewayMetrics> telemetry_;
  std::unique_ptr<telemetry::MetricsListener> telemetry_listener_;
  std::atomic<uint16_t> telemetry_port_{0};

  // inbound_auth.listing_rules_file: what each caller sees; null without it.
  std::shared_ptr<ListingRules> listing_rules_;
  // pinning: what each server offered and what was approved; null when no
  // server has pinning on.
  std::shared_ptr<PinGuard> pin_guard_;
  // pinning.screening_rules_file: listing rules over `tool` alone, applied
  // to every caller; null without it.
  std::shared_ptr<ListingRules> screening_rules_;

  // Tool calls in flight, for Stop.
  mutable std::mutex in_flight_mu_;
  std::condition_variable in_flight_cv_;
  size_t in_flight_ = 0;
};

}  // namespace tarnwell::gateway
