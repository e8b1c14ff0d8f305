/*
 * Builds the gateway's metric families in one registry and answers readiness from the same server
 * states that feed the connection gauge. Discovery resolves a tool's series once through
 * RegisterTool; calls then fetch those handles with Tool and pass them to the Observe methods,
 * which take neither mutex. Gauges and audit counters are pulled instead: their collectors read
 * the current state or a supplied callback when a scrape runs. The tool table and the remaining
 * mutable state have a mutex each, so scrapes do not hold up tool lookups.
 */
#include "gateway/gateway_metrics.h"

#include <algorithm>
#include <utility>

namespace tarnwell::gateway {

namespace {

constexpr std::string_view kUnknown = "unknown";
// Indexed by ToolCallOutcome cast to size_t, so the order must follow the enum: kRedacted is 3 and
// must find "redacted" here. A new outcome also needs a larger ToolHandles::outcome and a higher
// loop bound in makeHandles.
constexpr const char* kOutcomeNames[] = {"allowed", "denied_request", "denied_response", "redacted", "error"};
// The connection gauge emits samples for exactly these states. A server in a state not listed here
// would show 0 in every sample.
constexpr DownstreamState kAllStates[] = {DownstreamState::kInitializing, DownstreamState::kReady,
                                          DownstreamState::kRestarting, DownstreamState::kStopped,
                                          DownstreamState::kFailed};

// Converts to fractional seconds, the unit the histogram names promise: 1500 ms becomes 1.5.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

GatewayMetrics::GatewayMetrics(std::string front_end, std::vector<std::string> servers, std::vector<std::string> lazy)
    : registry_(std::make_shared<telemetry::Registry>()), front_end_(std::move(front_end)), lazy_(std::move(lazy)) {
  using telemetry::MetricType;
  // The family pointers taken below point into this registry, which is never replaced during the
  // object's life.
  telemetry::Registry& r = *registry_;
  calls_ = &r.AddCounter("tarnwell_tool_calls_total",
                         "Tool calls by downstream server, tool and outcome (allowed, denied_request, "
                         "denied_response, redacted, error).",
                         {"server", "tool", "outcome"});
  operation_ = &r.AddHistogram("mcp_server_operation_duration_seconds",
                               "Time from a request's arrival to its answer, by MCP method, tool and error type.",
                               {"mcp_method_name", "gen_ai_tool_name", "error_type"});
  rules_ = &r.AddHistogram("tarnwell_rule_evaluation_duration_seconds",
                           "Time one rule engine took to judge one call or response.", {"engine"});
  exchanges_ = &r.AddHistogram("tarnwell_ai_rule_exchange_duration_seconds",
                               "Time of one AI rule's exchange with the chat model.", {"engine"});
  exchange_failures_ = &r.AddCounter("tarnwell_ai_rule_exchange_failures_total",
                                     "AI rule exchanges that got no usable answer (the rule denied).", {"engine"});
  // The collector captures `this`, while registry() hands out shared ownership of the registry, so
  // this object must outlive the last scrape.
  r.AddCollected("tarnwell_downstream_connection_state",
                 "1 for the state each downstream server is in (initializing, ready, restarting, stopped, "
                 "failed), 0 for the others.",
                 {"server", "state"}, MetricType::kGauge, [this] {
                   std::vector<telemetry::CollectedFamily::Sample> out;
                   std::lock_guard lock(state_mu_);
                   for (const auto& [server, state] : states_) {
                     for (DownstreamState s : kAllStates) {
                       // One server yields five samples per scrape, exactly one of them 1.0 when
                       // its state is in kAllStates.
                       out.push_back({{server, std::string(DownstreamStateName(s))}, s == state ? 1.0 : 0.0});
                     }
                   }
                   return out;
                 });
  downstream_ = &r.AddHistogram("tarnwell_downstream_call_duration_seconds",
                                "Time a downstream server took to answer a forwarded tool call.", {"server"});
  r.AddCollected("tarnwell_sessions_open", "Agent sessions open, by front end.", {"front_end"}, MetricType::kGauge,
                 [this] {
                   // The callback is copied under the lock and run after its release. It may
                   // therefore take locks of its own or call back into this object; state_mu_ is
                   // not recursive, so doing that under the lock would deadlock.
                   std::function<size_t()> count;
                   {
                     std::lock_guard lock(state_mu_);
                     count = session_count_;
                   }
                   return std::vector<telemetry::CollectedFamily::Sample>{
                       {{front_end_}, count ? static_cast<double>(count()) : 0.0}};
                 });
  // Makes both audit collectors; `failures` picks the callback. The inner lambda holds its
  // captures by value because it runs long after the constructor has returned.
  auto auditCounter = [this](bool failures) {
    return [this, failures] {
      std::function<int64_t()> read;
      {
        std::lock_guard lock(state_mu_);
        read = failures ? audit_failed_ : audit_written_;
      }
      return std::vector<telemetry::CollectedFamily::Sample>{{{}, read ? static_cast<double>(read()) : 0.0}};
    };
  };
  r.AddCollected("tarnwell_audit_records_total", "Audit records written.", {}, MetricType::kCounter,
                 auditCounter(false));
  r.AddCollected("tarnwell_audit_write_failures_total", "Audit records that could not be written.", {},
                 MetricType::kCounter, auditCounter(true));

  // Seeding the states makes a server visible to the gauge, and keeps a non-lazy one not ready,
  // before its first SetServerState.
  for (const auto& server : servers) states_[server] = DownstreamState::kInitializing;
  // Must follow the family setup above, since makeHandles dereferences calls_, operation_ and
  // downstream_.
  unknown_ = std::make_unique<ToolHandles>(makeHandles(std::string(kUnknown), std::string(kUnknown)));
}

GatewayMetrics::ToolHandles GatewayMetrics::makeHandles(const std::string& server, const std::string& tool) {
  ToolHandles h;
  // Label values go in the order the family declared its names. Resolving all five now lets an
  // outcome that has not happened yet read as 0 instead of being absent.
  for (size_t i = 0; i < 5; ++i) h.outcome[i] = &calls_->WithLabels({server, tool, kOutcomeNames[i]});
  h.duration_ok = &operation_->WithLabels({"tools/call", tool, ""});
  h.duration_tool_error = &operation_->WithLabels({"tools/call", tool, "tool_error"});
  h.downstream = &downstream_->WithLabels({server});
  h.tool = tool;
  return h;
}

void GatewayMetrics::RegisterTool(const std::string& server, const std::string& prefixed_name) {
  std::unique_lock lock(tools_mu_);
  // Beyond the bound a tool is counted as "unknown": a server that lists
  // ever new names (one set per pass-through session, say) cannot grow the
  // exposition without end.
  if (tools_.count(prefixed_name) || tools_.size() >= kMaxTools) return;
  // Entries are neither erased nor replaced, so a pointer returned by Tool stays valid after its
  // lock is released, even when the table grows.
  tools_.emplace(prefixed_name, std::make_unique<ToolHandles>(makeHandles(server, prefixed_name)));
}

const GatewayMetrics::ToolHandles* GatewayMetrics::Tool(const std::string& prefixed_name) const {
  std::shared_lock lock(tools_mu_);
  auto it = tools_.find(prefixed_name);
  return it == tools_.end() ? unknown_.get() : it->second.get();
}

void GatewayMetrics::ObserveToolCall(const ToolHandles& tool, ToolCallOutcome outcome, std::string_view error_type,
                                     std::chrono::steady_clock::duration took) {
  tool.outcome[static_cast<size_t>(outcome)]->Inc();
  // Success and "tool_error" use cached series; other types, such as "denied", cost a family
  // lookup per call.
  telemetry::Histogram* h;
  if (error_type.empty()) {
    h = tool.duration_ok;
  } else if (error_type == "tool_error") {
    h = tool.duration_tool_error;
  } else {
    // The gateway's own refusals and failures: a small fixed set of types.
    h = &operation_->WithLabels({"tools/call", tool.tool, std::string(error_type)});
  }
  h->Observe(seconds(took));
}

// Adds no duration sample, only the count.
void GatewayMetrics::CountUnknownTool() { unknown_->outcome[static_cast<size_t>(ToolCallOutcome::kError)]->Inc(); }

void GatewayMetrics::ObserveDownstreamCall(const ToolHandles& tool, std::chrono::steady_clock::duration took) const {
  tool.downstream->Observe(seconds(took));
}

telemetry::Histogram& GatewayMetrics::RuleEvaluation(std::string_view engine) {
  return rules_->WithLabels({std::string(engine)});
}

std::function<void(std::chrono::steady_clock::duration, bool)> GatewayMetrics::ExchangeObserver(
    std::string_view engine) {
  // Both series are resolved once, so the returned function uses neither `this` nor `engine` and
  // can run after this call's arguments are gone.
  telemetry::Histogram* took = &exchanges_->WithLabels({std::string(engine)});
  telemetry::Counter* failed = &exchange_failures_->WithLabels({std::string(engine)});
  return [took, failed](std::chrono::steady_clock::duration d, bool ok) {
    // Failed exchanges are timed too, so the histogram count covers successes and failures.
    took->Observe(seconds(d));
    if (!ok) failed->Inc();
  };
}

void GatewayMetrics::SetServerState(const std::string& server, DownstreamState state) {
  std::lock_guard lock(state_mu_);
  // A server not named at construction is added here and from then on appears in the gauge and in
  // Readiness.
  states_[server] = state;
}

void GatewayMetrics::SetSessionCount(std::function<size_t()> count) {
  std::lock_guard lock(state_mu_);
  session_count_ = std::move(count);
}

void GatewayMetrics::SetAuditCounts(std::function<int64_t()> written, std::function<int64_t()> failed) {
  std::lock_guard lock(state_mu_);
  audit_written_ = std::move(written);
  audit_failed_ = std::move(failed);
}

void GatewayMetrics::SetFrontEndStarted(bool started) {
  std::lock_guard lock(state_mu_);
  front_end_started_ = started;
}

telemetry::Readiness GatewayMetrics::Readiness() const {
  telemetry::Readiness out;
  std::lock_guard lock(state_mu_);
  for (const auto& [server, state] : states_) {
    if (state == DownstreamState::kReady) continue;
    // A lazy server is skipped whatever its state, even kFailed. lazy_ does not change after
    // construction.
    if (std::find(lazy_.begin(), lazy_.end(), server) != lazy_.end()) continue;
    out.not_ready.push_back({server, std::string(DownstreamStateName(state))});
  }
  // The front end is reported like one more server, after the real ones, which come in name order
  // from the map.
  if (!front_end_started_) out.not_ready.push_back({"front_end", "starting"});
  return out;
}

}  // namespace tarnwell::gateway
