/*
 * Turns the outcomes of audit writes into a failing flag, running counts and rate-limited reports.
 * Observe is the one method that changes state: the flag and totals are atomics that readers load
 * without locking, while the last error and the report schedule are guarded by mu_. Both of its
 * paths decide under mu_ whether to report, then release it before calling the logger or
 * stderr_line_, so slow output does not hold up other threads.
 */
#include "gateway/audit_health.h"

#include <utility>

#include "log/field.h"

namespace tarnwell::gateway {

AuditHealth::AuditHealth(log::SessionLogger app_logger, bool refuse,
                         std::function<void(const std::string&)> stderr_line,
                         std::function<std::chrono::steady_clock::time_point()> now)
    : logger_(std::move(app_logger)),
      refuse_(refuse),
      stderr_line_(std::move(stderr_line)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

void AuditHealth::Observe(const Result<void>& written) {
  if (written.ok()) {
    written_.fetch_add(1, std::memory_order_relaxed);
    // The common case costs one atomic load (and the count above).
    if (!failing_.load(std::memory_order_acquire)) return;
    int64_t lost = 0;
    {
      std::lock_guard lock(mu_);
      // Several successful writers can get past the load above; the exchange lets only the one
      // that turns true into false report the recovery.
      if (!failing_.exchange(false, std::memory_order_acq_rel)) return;
      // This is the total since construction, not the count of this outage, because failures_ is
      // never reset.
      lost = failures_.load(std::memory_order_relaxed);
      unreported_ = 0;
    }
    logger_.Warn(Context::Background(), "Audit log writable again", {log::Int("failed_writes_total", lost)});
    if (stderr_line_) {
      stderr_line_("tarnwell: the audit log is writable again (" + std::to_string(lost) +
                   " audit records could not be written so far)");
    }
    return;
  }
  const int64_t total = failures_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Set before the interval check, so Refusing() turns true even for a failure that goes
  // unreported.
  failing_.store(true, std::memory_order_release);
  std::string error;
  int64_t since_report = 0;
  {
    std::lock_guard lock(mu_);
    last_error_ = written.error().Text();
    ++unreported_;
    const auto now = now_();
    // reported_once_ lets the first failure through whatever the clock reads. Failures at 0, 3 and
    // 13 seconds give reports at 0 and 13, the second counting 2.
    if (reported_once_ && now - last_report_ < kReportInterval) return;
    reported_once_ = true;
    last_report_ = now;
    since_report = unreported_;
    unreported_ = 0;
    error = last_error_;
  }
  const char* consequence = refuse_ ? "tool calls are refused until it can be written (audit.on_failure: refuse)"
                                    : "tool calls are still served (audit.on_failure: serve)";
  logger_.Error(Context::Background(), "Audit write failed",
                {log::Str("error", error), log::Int("failed_writes", since_report),
                 log::Int("failed_writes_total", total), log::Str("consequence", consequence)});
  if (stderr_line_) {
    stderr_line_("tarnwell: audit write failed: " + error + " (" + std::to_string(since_report) +
                 " since the last report, " + std::to_string(total) + " in all); " + consequence);
  }
}

// Returns a copy made under the lock; it is empty before the first failure and keeps its text
// after a recovery.
std::string AuditHealth::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

}  // namespace tarnwell::gateway
