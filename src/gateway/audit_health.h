// AuditHealth: whether the audit log can be written, as its writes tell.
//
// Every write of the audit logger reports here. A failure is counted and
// reported on the application log and on standard error: the first at once,
// then at most one report per kReportInterval with the number of failures
// since the last one (a full disk fails every call). The first success after
// failures is reported as a recovery. With `refuse` set, Refusing() is true
// from a failed write until a write succeeds again, and the tool pipeline
// refuses calls meanwhile (audit.on_failure: refuse).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"
#include "log/session_logger.h"

namespace tarnwell::gateway {

class AuditHealth {
 public:
  static constexpr std::chrono::seconds kReportInterval{10};

  // `stderr_line` receives each report as one line for standard error
  // (tests capture it); `now` is the clock (tests fix it).
  AuditHealth(log::SessionLogger app_logger, bool refuse, std::function<void(const std::string&)> stderr_line,
              std::function<std::chrono::steady_clock::time_point()> now = {});

  // The outcome of one audit write.
  void Observe(const Result<void>& written);

  bool Refusing() const { return refuse_ && failing_.load(std::memory_order_acquire); }
  // The last failure's text ("write /var/log/audit.log: no space left on device").
  std::string LastError() const;
  int64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  // Writes that succeeded.
  int64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  log::SessionLogger logger_;
  const bool refuse_;
  std::function<void(const std::string&)> stderr_line_;
  std::function<std::chrono::steady_clock::time_point()> now_;

  std::atomic<bool> failing_{false};
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> written_{0};
  mutable std::mutex mu_;
  std::string last_error_;
  int64_t unreported_ = 0;
  bool reported_once_ = false;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace tarnwell::gateway
