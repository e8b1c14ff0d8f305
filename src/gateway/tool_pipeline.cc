// The tool call pipeline: what happens to every tools/call the agent sends.
#include "gateway/tool_pipeline.h"

#include <chrono>
#include <exception>
#include <map>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "gateway/gateway.h"
#include "gateway/gateway_metrics.h"
#include "gateway/pin_guard.h"
#include "gateway/prefixed_name.h"
#include "gateway/validation/caller.h"
#include "log/log.h"
#include "mcp/trace_context.h"
#include "metrics/collector.h"

namespace tarnwell::gateway {

Error PolicyDeniedError::ToError() const { return tarnwell::Error(message).WithPayload(*this); }

void decideByDenyCount(ValidationResults& verdict) {
  if (verdict.deny_count <= 0) {
    verdict.allowed = true;
    verdict.message = "All policies passed, tarngo.";
  } else if (verdict.deny_count == 1) {
    verdict.allowed = false;
    verdict.message = "Tarnwell, a policy failed.";
  } else {
    verdict.allowed = false;
    verdict.message = "Tarnwell, " + std::to_string(verdict.deny_count) + " policies failed.";
  }
}

PolicyDeniedError buildPolicyDeniedError(const ValidationResults& verdict, const std::string& tool_name) {
  std::vector<const ValidationResult*> denied;
  for (const ValidationResult& entry : verdict.results) {
    if (!entry.allowed && entry.policy_type != kPolicyTypeAudit) denied.push_back(&entry);
  }
  std::string message;
  if (denied.empty()) {
    message = "Request denied by 0 policy(ies)";
  } else if (denied.size() == 1) {
    message = "Request denied by policy '" + denied[0]->policy_name + "'";
    if (!denied[0]->message.empty()) message += ": " + denied[0]->message;
  } else {
    message = "Request denied by " + std::to_string(denied.size()) + " policies:";
    for (const ValidationResult* entry : denied) {
      message += "\n- '" + entry->policy_name + "'";
      if (!entry->message.empty()) message += ": " + entry->message;
    }
  }
  mcp::Json names = nullptr;
  if (!denied.empty()) {
    names = mcp::Json::array();
    for (const ValidationResult* entry : denied) names.push_back(entry->policy_name);
  }
  // Alphabetical, as the agent has always seen this map.
  mcp::Json data = mcp::Json::object();
  data["denied_count"] = verdict.deny_count;
  data["denied_policies"] = std::move(names);
  data["tool_name"] = tool_name;
  return PolicyDeniedError{std::move(message), std::move(data)};
}

mcp::CallToolResult policyDeniedResult(const PolicyDeniedError& denied) {
  mcp::CallToolResult result = mcp::CallToolResult::MakeText(denied.message, /*is_error=*/true);
  mcp::Json& meta = result.MutableMeta();
  meta["error_code"] = kPolicyDeniedCode;
  meta["error_data"] = denied.data;
  return result;
}

namespace {

template <class Entry>
mcp::Json summarize(const std::vector<Entry>& entries) {
  mcp::Json summary = mcp::Json::object();
  for (const Entry& entry : entries) {
    if (entry.policy_type == kPolicyTypeAudit) continue;
    summary[entry.policy_name] = entry.allowed ? "passed" : "failed";
  }
  return summary;
}

// The audit record of one call. Its keys are written in alphabetical order;
// the values keep their own order. A record is written once, when the call
// ends, so writing moves its values out instead of copying them.
class AuditRecord {
 public:
  void Set(const std::string& key, mcp::Json value) { entries_[key] = std::move(value); }
  const mcp::Json* Find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // The record as one object; the values are moved out of this record.
  mcp::Json TakeJson() && {
    mcp::Json out = mcp::Json::object();
    for (auto& [key, value] : entries_) out[key] = std::move(value);
    return out;
  }

 private:
  std::map<std::string, mcp::Json> entries_;
};

// The trace context the agent sent, in the record only when it was valid:
// the agent's own text goes no further than the request it sent.
void recordTraceContext(AuditRecord& record, const mcp::TraceContext& trace) {
  if (!trace.traceparent.empty()) record.Set("traceparent", trace.traceparent);
  if (!trace.tracestate.empty()) record.Set("tracestate", trace.tracestate);
}

// The text of whatever escaped the pipeline, as "%v" shows a panic's value.
std::string describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// Counts a call that ends with `record` (its status says how it ended).
void observeToolCall(GatewayMetrics& metrics, const GatewayMetrics::ToolHandles& tool, const AuditRecord& record,
                     std::chrono::steady_clock::time_point started) {
  const auto took = std::chrono::steady_clock::now() - started;
  const mcp::Json* status = record.Find("status");
  // Not a ?: with "" on one side: that would view a temporary copy.
  std::string_view text;
  if (status && status->is_string()) text = status->get_ref<const std::string&>();
  if (text == audit_status::kSuccess) {
    const mcp::Json* result = record.Find("result");
    const bool tool_error = result && result->is_object() && result->value("isError", false);
    const ToolCallOutcome outcome = record.Find("redacted") ? ToolCallOutcome::kRedacted : ToolCallOutcome::kAllowed;
    metrics.ObserveToolCall(tool, outcome, tool_error ? "tool_error" : "", took);
    return;
  }
  ToolCallOutcome outcome = ToolCallOutcome::kError;
  if (text == audit_status::kDenied || text == audit_status::kPinDenied) outcome = ToolCallOutcome::kDeniedRequest;
  if (text == audit_status::kResponseDenied) outcome = ToolCallOutcome::kDeniedResponse;
  metrics.ObserveToolCall(tool, outcome, text.empty() ? std::string_view("unknown") : text, took);
}

}  // namespace

mcp::Json validationSummary(const std::vector<ValidationResult>& entries) { return summarize(entries); }
mcp::Json validationSummary(const std::vector<ResponseValidationResult>& entries) { return summarize(entries); }

void addShadowSummary(mcp::Json& summary, const std::vector<ShadowVerdict>& shadow) {
  for (const ShadowVerdict& v : shadow) {
    if (summary.contains(v.rule)) continue;
    summary[v.rule] = v.verdict == kShadowAllow    ? "shadow_passed"
                      : v.verdict == kShadowDeny   ? "shadow_failed"
                      : v.verdict == kShadowRedact ? "shadow_redacted"
                                                   : "shadow_error";
  }
}

// Counts a tool call as in flight from its start to its audit record, so that
// Stop can wait for it before the downstream connections close.
struct Gateway::InFlightGuard {
  explicit InFlightGuard(Gateway& g) : gateway(g) {
    std::lock_guard lock(gateway.in_flight_mu_);
    ++gateway.in_flight_;
  }
  ~InFlightGuard() {
    std::lock_guard lock(gateway.in_flight_mu_);
    if (--gateway.in_flight_ == 0) gateway.in_flight_cv_.notify_all();
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  Gateway& gateway;
};

namespace {

// Logs (debug) why trace context was taken out of a request's _meta.
void noteDroppedTraceContext(const log::SessionLogger& logger, const Context& ctx, const mcp::TraceContext& trace) {
  if (trace.dropped.empty()) return;
  logger.DebugWith(ctx, "Dropped invalid trace context from _meta", [&] {
    mcp::Json reasons = mcp::Json::array();
    for (const std::string& r : trace.dropped) reasons.push_back(r);
    return std::vector<log::Field>{log::Json("reasons", std::move(reasons))};
  });
}

}  // namespace

void Gateway::auditUnknownTool(const Context& ctx, const mcp::CallToolRequest& request) {
  AuditRecord record;
  if (const auth::Identity* caller = CallerOf(ctx)) record.Set("caller", CallerAuditJson(*caller));
  record.Set("error", "tool '" + request.Name() + "' not found");
  mcp::Json request_json = request.ToJson();
  if (auto params = request_json.find("params"); params != request_json.end()) {
    const mcp::TraceContext trace = mcp::TakeTraceContext(*params);
    noteDroppedTraceContext(logger_, ctx, trace);
    recordTraceContext(record, trace);
  }
  record.Set("request", std::move(request_json));
  if (name_rule_set_version_.load(std::memory_order_acquire)) record.Set("rule_set_version", ruleSet()->version);
  record.Set("status", audit_status::kUnknownTool);
  if (telemetry_) telemetry_->CountUnknownTool();
  mcp::Json written = std::move(record).TakeJson();
  audit_logger_.Warn(ctx, "Tool call audit", {log::JsonRef("audit", written)});
}

mcp::Task<Result<mcp::CallToolResult>> Gateway::handleToolCallWithErrorHandling(Context ctx,
                                                                                 mcp::CallToolRequest request) {
  auto result = co_await HandleToolCall(std::move(ctx), std::move(request));
  if (!result) {
    if (const PolicyDeniedError* denied = result.error().As<PolicyDeniedError>()) {
      co_return policyDeniedResult(*denied);
    }
  }
  co_return result;
}

mcp::Task<Result<mcp::CallToolResult>> Gateway::HandleToolCall(Context ctx, mcp::CallToolRequest request) {
  InFlightGuard in_flight(*this);
  if (metrics::Collector* c = collector()) c->IncrementToolInvocations();
  // The rules this call is judged by, request and response alike, even when
  // a reload puts others in force before it ends.
  const std::shared_ptr<const RuleSet> rules = ruleSet();

  AuditRecord record;
  if (const auth::Identity* caller = CallerOf(ctx)) record.Set("caller", CallerAuditJson(*caller));
  if (name_rule_set_version_.load(std::memory_order_acquire)) record.Set("rule_set_version", rules->version);
  // The agent's trace context goes into the record and, with the rest of
  // _meta, on to the server; what is not valid trace context is taken out
  // of the request first, so the rules, the record and the server never see it.
  {
    const mcp::TraceContext trace = mcp::TakeTraceContext(request.MutableParams());
    noteDroppedTraceContext(logger_, ctx, trace);
    recordTraceContext(record, trace);
  }
  const std::string tool_name = request.Name();
  // With metrics on: the tool's counters, looked up once, and the start.
  const GatewayMetrics::ToolHandles* observed = telemetry_ ? telemetry_->Tool(tool_name) : nullptr;
  const auto started = observed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // Writes the record and hands back what was written, so that a value lent
  // to it (the result) can be taken back. Every audit ends the call, and the
  // request is not read after it, so the request moves into the record too.
  // Shadow rules' verdicts, request and response: recorded whatever the
  // call's end, and only when there are any (no empty field otherwise).
  std::vector<ShadowVerdict> shadow;
  auto audit = [&](log::Level level, std::string_view msg) -> mcp::Json {
    if (observed) observeToolCall(*telemetry_, *observed, record, started);
    if (!shadow.empty()) {
      mcp::Json entries = mcp::Json::array();
      for (const ShadowVerdict& v : shadow) entries.push_back(v.ToJson());
      record.Set("shadow", std::move(entries));
    }
    record.Set("request", std::move(request.MutableJson()));
    mcp::Json written = std::move(record).TakeJson();
    std::vector<log::Field> fields;
    fields.push_back(log::JsonRef("audit", written));
    switch (level) {
      case log::Level::kInfo:
        audit_logger_.Info(ctx, msg, std::move(fields));
        break;
      case log::Level::kWarn:
        audit_logger_.Warn(ctx, msg, std::move(fields));
        break;
      default:
        audit_logger_.Error(ctx, msg, std::move(fields));
        break;
    }
    return written;
  };

  // What pinning decided at discovery about the tool the agent chose: a
  // lookup by name, never a digest computed here.
  std::optional<PinVerdict> pin;
  if (pin_guard_) pin = pin_guard_->Verdict("tools", tool_name);
  if (pin) record.Set("tool_digest", pin->digest);

  try {
    // With audit.on_failure: refuse, no call goes through while the audit
    // log cannot be written. This call's own record is still tried: when it
    // gets written, the log works again and the next call goes through.
    if (audit_health_ && audit_health_->Refusing()) {
      record.Set("error", "audit log cannot be written: " + audit_health_->LastError());
      record.Set("status", audit_status::kAuditUnavailable);
      audit(log::Level::kError, "Tool call audit");
      co_return Error("tool call refused: the gateway cannot write its audit log");
    }
    // A tool that changed since it was approved, under pinning mode deny
    // (or whose server's pin file cannot be read) is not called at all.
    if (pin && pin->action != PinAction::kOffer) {
      record.Set("error", pin->reason);
      record.Set("status", audit_status::kPinDenied);
      audit(log::Level::kWarn, "Tool call audit");
      mcp::Json data = mcp::Json::object();
      data["tool_digest"] = pin->digest;
      data["tool_name"] = tool_name;
      co_return PolicyDeniedError{pin->reason, std::move(data)}.ToError();
    }
    // Request rules. A handler that could not judge refuses the call,
    // whatever the others said.
    ToolValidationOutcome outcome = co_await rules->request_chain->Handle(ctx, request);
    shadow = outcome.results.shadow;
    if (outcome.error) {
      record.Set("error", outcome.error->Text());
      record.Set("status", audit_status::kValidationError);
      audit(log::Level::kError, "Tool call audit");
      co_return Error::Wrap(*outcome.error, "request validation failed");
    }
    ValidationResults& verdict = outcome.results;
    if (logger_.Logger().Enabled(log::Level::kDebug)) {
      logger_.Debug(ctx, "Validation results", {log::Json("validationResults", verdict.ToJson())});
    }

    decideByDenyCount(verdict);
    record.Set("validation", verdict.ToJson());
    if (!verdict.allowed) {
      PolicyDeniedError denied = buildPolicyDeniedError(verdict, tool_name);
      record.Set("status", audit_status::kDenied);
      audit(log::Level::kWarn, "Tool call audit");
      co_return denied.ToError();
    }

    auto split = ParsePrefixedName(tool_name);
    if (!split) {
      record.Set("error", split.error().Text());
      record.Set("status", audit_status::kInvalidToolName);
      audit(log::Level::kError, "Tool call audit");
      co_return Error::Wrap(split.error(), "invalid tool name format");
    }
    const std::string server_name = split->server;
    const std::string downstream_name = split->name;

    // The record and answer of a call that failed on its way downstream. A
    // call whose own context ended (not its call_timeout_ms) was cancelled:
    // by the agent, by the end of its connection or session, or by the stop
    // of the gateway; the client has told the server so.
    auto downstreamFailed = [&](const Error& error) {
      const bool cancelled = ctx.Done();
      record.Set("error", error.Text());
      record.Set("status", cancelled ? audit_status::kCancelled : audit_status::kExecutionError);
      record.Set("client", server_name);
      record.Set("original_tool_name", downstream_name);
      audit(cancelled ? log::Level::kWarn : log::Level::kError, "Tool call audit");
      return Error::Wrap(error, "tool call failed");
    };

    auto info = co_await downstreamFor(ctx, server_name);
    // A known server between its end and its restart (or given up on), or
    // one that could not open a session for this agent.
    if (!info && info.error().Is(kServerUnavailable)) co_return downstreamFailed(info.error());
    if (!info) {
      record.Set("error", info.error().Text());
      record.Set("status", audit_status::kClientNotFound);
      audit(log::Level::kError, "Tool call audit");
      co_return Error::Wrap(info.error(), "client not found");
    }

    // The downstream server sees its own name; arguments and _meta go as the
    // agent sent them. The call's context carries the request id and the
    // pass-through credentials, and its cancellation ends the wait.
    mcp::CallToolRequest forwarded = request;
    forwarded.SetName(downstream_name);
    std::shared_ptr<mcp::Client> client = (*info)->client;
    // A server that never answers is given up on after its call_timeout_ms;
    // the deadline's end cancels the call downstream too.
    int64_t call_timeout_ms = 0;
    if (auto cfg = config_.downstream_mcp_servers.find(server_name); cfg != config_.downstream_mcp_servers.end()) {
      call_timeout_ms = cfg->second.call_timeout_ms;
    }
    Context call_ctx = ctx;
    CancelFunc stop_call_timer;
    if (call_timeout_ms > 0) std::tie(call_ctx, stop_call_timer) = ctx.WithTimeout(std::chrono::milliseconds(call_timeout_ms));
    mcp::CallToolRequest resend = forwarded;
    const auto downstream_began = observed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    auto called = co_await client->CallTool(call_ctx, std::move(forwarded));
    // The server never saw the call (it forgot the session, say after a
    // restart): once more on a new session, which may run it only once.
    if (!called && IsUndelivered(called.error()) && !call_ctx.Done()) {
      auto again = co_await recoverDownstream(ctx, server_name, *info, called.error());
      if (again) {
        std::shared_ptr<mcp::Client> fresh = (*again)->client;
        called = co_await fresh->CallTool(call_ctx, std::move(resend));
      } else {
        called = again.error();
      }
    }
    if (stop_call_timer) stop_call_timer();
    if (observed) telemetry_->ObserveDownstreamCall(*observed, std::chrono::steady_clock::now() - downstream_began);
    if (!called && call_timeout_ms > 0 && !ctx.Done() && call_ctx.Done()) {
      called = Error("server " + server_name + " did not answer within " + std::to_string(call_timeout_ms) +
                     " ms (call_timeout_ms); the call was cancelled");
    }
    if (!called) co_return downstreamFailed(called.error());
    mcp::CallToolResult result = std::move(*called);

    // Response rules judge the call as the agent made it (prefixed name).
    ResponseValidationResults response_verdict = co_await rules->response_chain->Handle(ctx, request, result);
    record.Set("response_validation", response_verdict.ToJson());
    shadow.insert(shadow.end(), response_verdict.shadow.begin(), response_verdict.shadow.end());
    if (!response_verdict.allowed) {
      record.Set("status", audit_status::kResponseDenied);
      audit(log::Level::kWarn, "Tool call audit - response denied");
      co_return Error("response denied by policy: " + response_verdict.message);
    }
    if (response_verdict.redacted) {
      // The response chain has already written the redacted text into the
      // result; only the record needs to say so.
      record.Set("redacted", true);
    }

    mcp::Json& meta = result.MutableMeta();
    meta["response_validation_summary"] = validationSummary(response_verdict.results);
    meta["validation_summary"] = validationSummary(verdict.results);
    if (!response_verdict.shadow.empty()) addShadowSummary(meta["response_validation_summary"], response_verdict.shadow);
    if (!verdict.shadow.empty()) addShadowSummary(meta["validation_summary"], verdict.shadow);
    record.Set("result", std::move(result.MutableJson()));
    record.Set("status", audit_status::kSuccess);
    mcp::Json written = audit(log::Level::kInfo, "Tool call audit");
    // With audit.on_failure: refuse, a result whose record could not be
    // written is not delivered either (the audit writes on this thread, so
    // the health seen now is this record's; the call did run downstream).
    if (audit_health_ && audit_health_->Refusing()) {
      co_return Error("tool call refused: the gateway cannot write its audit log");
    }
    mcp::CallToolResult delivered(std::move(written["result"]));
    co_return delivered;
  } catch (...) {
    record.Set("error", "panic: " + describeFailure(std::current_exception()));
    record.Set("status", audit_status::kPanic);
    audit(log::Level::kError, "Tool call audit (panic)");
    throw;
  }
}

}  // namespace tarnwell::gateway
