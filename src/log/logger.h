// Logger: the plain structured logger that writes JSON lines.
//
// Each record is one line: "level", "ts" (seconds since the Unix epoch in
// plain decimal), "caller" ("dir/file.cc:line" of the logging call), "msg",
// the logger's fixed fields (such as "logger": "application"), the record's
// own fields in the caller's order, and "stacktrace" on error records.
// A record below the threshold is dropped before any encoding; with sampling
// on, bursts of identical records are thinned (see sampler.h).
//
// A Logger is a cheap handle: copies share the same outputs, threshold and
// sampling counters. Records that SessionLogger writes add "request_id";
// records written here directly carry none.
//
// Thread-safety: all methods are safe to call from many threads; each record
// is encoded on its own and handed to the output in one write under the
// output's lock, so concurrent lines never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/field.h"
#include "log/level.h"
#include "log/sink.h"

namespace tarnwell::log {

struct LoggerOptions {
  Level level = Level::kInfo;
  // Written after "msg" on every record, in this order.
  std::vector<Field> fixed_fields;
  // Where records go; nullptr discards them.
  std::shared_ptr<Sink> output;
  // Where the logger reports its own failures (a record it could not write);
  // nullptr means output.
  std::shared_ptr<Sink> error_output;
  // Called after every record's write with its outcome, on the logging
  // thread (for example to count and report failures of the audit log).
  // Empty: nothing is called.
  std::function<void(const Result<void>&)> write_observer;
  bool sampling = false;
  // The time source of "ts" and of the sampling windows; empty means the
  // system clock for "ts" and the monotonic clock for the windows. Tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(LoggerOptions options);

  void Debug(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) const;
  void Info(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) const;
  void Warn(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) const;
  // Adds "stacktrace": the stack from the logging call outwards (function
  // names and code offsets, at most 32 frames; see stacktrace.h).
  void Error(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) const;

  // True when records at `level` pass the threshold (and an output exists).
  // Callers with costly fields check this first.
  bool Enabled(Level level) const;

  // Flushes the output; fails with the system's reason.
  Result<void> Sync() const;

 private:
  friend class SessionLogger;
  struct Core;
  // Writes one record that passed the threshold. `first`, when given, is
  // written before `fields` (SessionLogger's request id, without copying the
  // caller's list). The stack trace leaves out this function and `skip` more
  // frames.
  // `admitted`, when given, is the time admit() returned for this record:
  // the sampler has counted it already.
  void log(Level level, std::string_view msg, const Field* first, const std::vector<Field>& fields,
           const std::source_location& loc, int skip,
           std::optional<std::chrono::system_clock::time_point> admitted = std::nullopt) const;
  // The threshold-passing record's time, counted in the sampler exactly as
  // log() counts it; nullopt when sampled out. For records whose fields are
  // built only once they are known to be written.
  std::optional<std::chrono::system_clock::time_point> admit(Level level, std::string_view msg) const;

  std::shared_ptr<const Core> core_;
};

}  // namespace tarnwell::log
