// SessionLogger: the logger every component writes through, and the two
// loggers of the product built from the configuration.
//
// A SessionLogger wraps a plain Logger and adds "request_id" to each record:
// the std::string stored in the request context under kRequestIDKey, or "n/a"
// when the context holds none (stdio requests, background work). Its records'
// "caller" is the position inside this wrapper.
//
// GetLogger builds the application log (threshold from the configuration,
// sampling on, "logger": "application"); GetAuditLogger builds the audit log
// (threshold info, never sampled so that every tool call is kept,
// "logger": "audit").
//
// ZapLogWriter turns a stream of diagnostic text into application-log records
// (each Write is one error record whose message is the bytes unchanged).
//
// Thread-safety: SessionLogger and ZapLogWriter are cheap copyable handles and
// safe to use from many threads; copies share outputs and sampling counters.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/field.h"
#include "log/level.h"
#include "log/logger.h"

namespace tarnwell::log {

// The request id in a request context; the value is a std::string.
inline constexpr ContextKey kRequestIDKey{"request_id"};

class SessionLogger {
 public:
  // A logger that writes nothing (for components built without one).
  SessionLogger();
  explicit SessionLogger(tarnwell::log::Logger logger);

  // A record the sampler has already counted (made by the *With variants
  // below); callers leave it out.
  class Admitted {
   public:
    Admitted() = default;

   private:
    friend class SessionLogger;
    explicit Admitted(std::chrono::system_clock::time_point t) : now(t) {}
    std::optional<std::chrono::system_clock::time_point> now;
  };

  void Debug(const Context& ctx, std::string_view msg, std::vector<Field> fields = {}, Admitted admitted = {}) const;
  void Info(const Context& ctx, std::string_view msg, std::vector<Field> fields = {}, Admitted admitted = {}) const;
  void Warn(const Context& ctx, std::string_view msg, std::vector<Field> fields = {}, Admitted admitted = {}) const;
  void Error(const Context& ctx, std::string_view msg, std::vector<Field> fields = {}) const;

  // The same records with fields built only when the record is written:
  // `make_fields` (returning std::vector<Field>) runs after the threshold and
  // the sampler have let the record through, so a record the application
  // log thins out costs no field building. The sampler counts each call
  // exactly as it counts a call of Debug/Info/Warn. There is no Error
  // variant: error records are rare and carry a stack trace.
  template <class MakeFields>
  void DebugWith(const Context& ctx, std::string_view msg, MakeFields&& make_fields) const {
    logWith(Level::kDebug, ctx, msg, std::forward<MakeFields>(make_fields));
  }
  template <class MakeFields>
  void InfoWith(const Context& ctx, std::string_view msg, MakeFields&& make_fields) const {
    logWith(Level::kInfo, ctx, msg, std::forward<MakeFields>(make_fields));
  }
  template <class MakeFields>
  void WarnWith(const Context& ctx, std::string_view msg, MakeFields&& make_fields) const {
    logWith(Level::kWarn, ctx, msg, std::forward<MakeFields>(make_fields));
  }

  // The plain logger inside, for code that logs without a request context;
  // its records carry no "request_id". Both names return the same logger.
  tarnwell::log::Logger& Logger() const { return *logger_; }
  tarnwell::log::Logger& GetZapLogger() const { return *logger_; }

  // Flushes the output; fails with the system's reason.
  Result<void> Sync() const { return logger_->Sync(); }

 private:
  // Goes through the plain level method, so that the record is the very one
  // a plain call writes ("caller" included).
  template <class MakeFields>
  void logWith(Level level, const Context& ctx, std::string_view msg, MakeFields&& make_fields) const {
    if (!logger_->Enabled(level)) return;
    std::optional<std::chrono::system_clock::time_point> now = logger_->admit(level, msg);
    if (!now) return;
    std::vector<Field> fields = std::forward<MakeFields>(make_fields)();
    switch (level) {
      case Level::kDebug: Debug(ctx, msg, std::move(fields), Admitted(*now)); break;
      case Level::kInfo: Info(ctx, msg, std::move(fields), Admitted(*now)); break;
      default: Warn(ctx, msg, std::move(fields), Admitted(*now)); break;
    }
  }

  std::shared_ptr<tarnwell::log::Logger> logger_;
};

// The logging settings of the configuration that the loggers read.
struct LogSettings {
  std::string level;        // logging.level
  std::string path;         // logging.path
  std::string server_type;  // server.type
  // Standard output carries something other than log records (a command's
  // report), as it does the stdio front end's protocol.
  bool stdout_reserved = false;
};

// The application logger. Records go to `path` ("stdout", "stderr" or a file)
// and so do the logger's own failure reports; with an empty path they go to
// standard output (reports to standard error), except with the stdio front
// end, whose standard output carries the protocol, or `stdout_reserved`: then
// both go to standard error. Fails with "invalid log level: %w" or "failed to build logger: %w".
Result<SessionLogger> GetLogger(const LogSettings& settings);

// The audit logger: threshold info, records and failure reports to
// audit_path, no sampling. `write_observer` (optional) hears the outcome of
// every record's write. With `chain`, every record carries "seq" and
// "prev_sha256" (see chain.h), continuing the chain of the file's last line,
// and the logger's failure reports go to standard error instead, so that the
// file holds chained records only. Fails with "failed to build audit logger: %w".
Result<SessionLogger> GetAuditLogger(const std::string& audit_path,
                                     std::function<void(const Result<void>&)> write_observer = {},
                                     bool chain = false);

class ZapLogWriter {
 public:
  explicit ZapLogWriter(const tarnwell::log::Logger& logger) : logger_(logger) {}
  // Writes one error record whose message is `bytes` unchanged (a trailing
  // line break included), with no fields. Returns bytes.size() whatever
  // happened to the record.
  size_t Write(std::string_view bytes) const;

 private:
  tarnwell::log::Logger logger_;
};

}  // namespace tarnwell::log
