// GatewayMetrics: the gateway's Prometheus metrics (`metrics.listen`), and
// the readiness that /readyz reports.
//
// It owns the registry and the families, and keeps, per tool registered at
// discovery, references to that tool's children, so that a tool call costs
// one table lookup and a few relaxed atomic updates. Label values are never
// taken from what the agent sends: a tool the table does not know (a name
// no server offered) is counted as server and tool "unknown".
//
// Families (see the README's "Metrics and health" for meanings):
//   tarnwell_tool_calls_total{server,tool,outcome}                  counter
//   mcp_server_operation_duration_seconds{mcp_method_name,
//       gen_ai_tool_name,error_type}                                histogram
//   tarnwell_rule_evaluation_duration_seconds{engine}               histogram
//   tarnwell_ai_rule_exchange_duration_seconds{engine}              histogram
//   tarnwell_ai_rule_exchange_failures_total{engine}                counter
//   tarnwell_downstream_connection_state{server,state}              gauge
//   tarnwell_downstream_call_duration_seconds{server}               histogram
//   tarnwell_sessions_open{front_end}                               gauge
//   tarnwell_audit_records_total, tarnwell_audit_write_failures_total counters
//
// Thread-safety: every method may be called from any thread. The callbacks
// given to SetSessionCount and SetAuditCounts run on the scraping thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/downstream/downstream_state.h"
#include "telemetry/endpoints.h"
#include "telemetry/registry.h"

namespace tarnwell::gateway {

// How one tool call ended, for tarnwell_tool_calls_total.
enum class ToolCallOutcome { kAllowed, kDeniedRequest, kDeniedResponse, kRedacted, kError };

class GatewayMetrics {
 public:
  // `front_end` labels the session gauge ("stdio", "sse", "http"); `lazy`
  // names the pass-through servers, which /readyz does not wait for.
  GatewayMetrics(std::string front_end, std::vector<std::string> servers, std::vector<std::string> lazy);

  std::shared_ptr<const telemetry::Registry> registry() const { return registry_; }

  // What a tool call's observation needs, cached per tool at discovery.
  struct ToolHandles {
    telemetry::Counter* outcome[5];          // by ToolCallOutcome
    telemetry::Histogram* duration_ok;       // no error_type
    telemetry::Histogram* duration_tool_error;
    telemetry::Histogram* downstream;        // of the tool's server
    std::string tool;                        // gen_ai_tool_name: the name the agent sees
  };

  // Tools with counters of their own; later ones count as "unknown".
  static constexpr size_t kMaxTools = 4096;

  // A tool offered under `prefixed_name` by `server`; called at every
  // discovery (again after a restart: nothing changes then).
  void RegisterTool(const std::string& server, const std::string& prefixed_name);
  // The handles of a registered tool, or those of "unknown". Never null.
  const ToolHandles* Tool(const std::string& prefixed_name) const;

  // One finished tool call. `error_type` is empty for a call that succeeded
  // (the tool's own isError result is "tool_error").
  void ObserveToolCall(const ToolHandles& tool, ToolCallOutcome outcome, std::string_view error_type,
                       std::chrono::steady_clock::duration took);
  // A tools/call naming no offered tool (refused by the MCP server).
  void CountUnknownTool();
  void ObserveDownstreamCall(const ToolHandles& tool, std::chrono::steady_clock::duration took) const;

  // The rule evaluation histogram of one engine ("cel", "ai", "cel_response",
  // "ai_response"); the adapters keep the reference.
  telemetry::Histogram& RuleEvaluation(std::string_view engine);
  // One AI rule's exchange with the model: its time and whether it failed
  // (no answer, or one that could not be read).
  std::function<void(std::chrono::steady_clock::duration, bool)> ExchangeObserver(std::string_view engine);

  void SetServerState(const std::string& server, DownstreamState state);
  // Sessions open now, read at scrape time.
  void SetSessionCount(std::function<size_t()> count);
  // Audit records written and failed so far, read at scrape time.
  void SetAuditCounts(std::function<int64_t()> written, std::function<int64_t()> failed);
  // Whether the agent-facing front end serves yet.
  void SetFrontEndStarted(bool started);

  // /readyz: every non-lazy server ready and the front end started.
  telemetry::Readiness Readiness() const;

 private:
  ToolHandles makeHandles(const std::string& server, const std::string& tool);

  std::shared_ptr<telemetry::Registry> registry_;
  const std::string front_end_;
  telemetry::Family<telemetry::Counter>* calls_;
  telemetry::Family<telemetry::Histogram>* operation_;
  telemetry::Family<telemetry::Histogram>* rules_;
  telemetry::Family<telemetry::Histogram>* exchanges_;
  telemetry::Family<telemetry::Counter>* exchange_failures_;
  telemetry::Family<telemetry::Histogram>* downstream_;

  mutable std::shared_mutex tools_mu_;
  std::unordered_map<std::string, std::unique_ptr<ToolHandles>> tools_;  // guarded by tools_mu_
  std::unique_ptr<ToolHandles> unknown_;

  mutable std::mutex state_mu_;
  std::map<std::string, DownstreamState> states_;  // guarded by state_mu_
  std::vector<std::string> lazy_;
  bool front_end_started_ = false;  // guarded by state_mu_
  std::function<size_t()> session_count_;                             // guarded by state_mu_
  std::function<int64_t()> audit_written_, audit_failed_;             // guarded by state_mu_
};

}  // namespace tarnwell::gateway
