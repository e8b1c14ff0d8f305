#include "log/logger.h"

#include <ctime>
#include <string>

#include "log/encoder.h"
#include "log/sampler.h"
#include "log/stacktrace.h"

namespace tarnwell::log {

struct Logger::Core {
  Level level = Level::kInfo;
  std::vector<Field> fixed_fields;
  std::shared_ptr<Sink> output;
  std::shared_ptr<Sink> error_output;
  std::function<void(const Result<void>&)> write_observer;
  std::function<std::chrono::system_clock::time_point()> clock;
  // The counters change under their own locks; the rest of the core is
  // immutable once built.
  std::unique_ptr<internal::Sampler> sampler;
};

namespace {

// Go's time.Time text for UTC, as the write-error report shows it:
// "2024-12-15 10:46:01.123456789 +0000 UTC" (fraction without trailing zeros).
std::string FormatReportTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out + " +0000 UTC";
}

}  // namespace

Logger::Logger() : core_(std::make_shared<Core>()) {}

Logger::Logger(LoggerOptions options) {
  auto core = std::make_shared<Core>();
  core->level = options.level;
  core->fixed_fields = std::move(options.fixed_fields);
  core->output = std::move(options.output);
  core->error_output = options.error_output ? std::move(options.error_output) : core->output;
  core->write_observer = std::move(options.write_observer);
  core->clock = std::move(options.clock);
  if (options.sampling) core->sampler = std::make_unique<internal::Sampler>();
  core_ = std::move(core);
}

bool Logger::Enabled(Level level) const { return core_->output != nullptr && level >= core_->level; }

Result<void> Logger::Sync() const {
  if (core_->output == nullptr) return Ok();
  return core_->output->Sync();
}

std::optional<std::chrono::system_clock::time_point> Logger::admit(Level level, std::string_view msg) const {
  const Core& core = *core_;
  auto now = core.clock ? core.clock() : std::chrono::system_clock::now();
  if (core.sampler != nullptr) {
    // Windows are measured on the monotonic clock so that a step of the wall
    // clock neither stretches nor cuts them; a test clock stands in for both.
    auto since = core.clock ? now.time_since_epoch() : std::chrono::steady_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (!core.sampler->Check(level, msg, ns)) return std::nullopt;
  }
  return now;
}

[[gnu::noinline]] void Logger::log(Level level, std::string_view msg, const Field* first,
                                   const std::vector<Field>& fields, const std::source_location& loc, int skip,
                                   std::optional<std::chrono::system_clock::time_point> admitted) const {
  std::optional<std::chrono::system_clock::time_point> now = admitted ? admitted : admit(level, msg);
  if (!now) return;
  const Core& core = *core_;
  std::string stack;
  if (level >= Level::kError) stack = internal::CaptureStacktrace(skip + 1);

  internal::Record record;
  record.level = level;
  record.time = *now;
  record.file = loc.file_name();
  record.line = loc.line();
  record.msg = msg;
  record.fixed = &core.fixed_fields;
  record.first = first;
  record.fields = &fields;
  record.stacktrace = level >= Level::kError ? &stack : nullptr;

  // One buffer per thread, reused, so a steady stream of records does not
  // allocate once the buffer has grown to the longest line.
  thread_local std::string buf;
  buf.clear();
  internal::EncodeRecord(record, buf);
  Result<void> written = core.output->Write(buf);
  if (!written && core.error_output != nullptr) {
    std::string report = FormatReportTime(*now) + " write error: " + written.error().Text() + "\n";
    (void)core.error_output->Write(report);
  }
  if (core.write_observer) core.write_observer(written);
  if (buf.capacity() > 64 * 1024) buf = std::string();  // do not keep a rare huge line's memory
}

// The level methods check the threshold before anything else is done. They
// stay out of line, and the empty asm statement after the call keeps the
// compiler from turning it into a tail call: either would remove their frame,
// which the stack trace skips by count (1: the level method itself).
[[gnu::noinline]] void Logger::Debug(std::string_view msg, std::vector<Field> fields,
                                     std::source_location loc) const {
  if (!Enabled(Level::kDebug)) return;
  log(Level::kDebug, msg, nullptr, fields, loc, 1);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void Logger::Info(std::string_view msg, std::vector<Field> fields,
                                    std::source_location loc) const {
  if (!Enabled(Level::kInfo)) return;
  log(Level::kInfo, msg, nullptr, fields, loc, 1);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void Logger::Warn(std::string_view msg, std::vector<Field> fields,
                                    std::source_location loc) const {
  if (!Enabled(Level::kWarn)) return;
  log(Level::kWarn, msg, nullptr, fields, loc, 1);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void Logger::Error(std::string_view msg, std::vector<Field> fields,
                                     std::source_location loc) const {
  if (!Enabled(Level::kError)) return;
  log(Level::kError, msg, nullptr, fields, loc, 1);
  asm volatile("" ::: "memory");
}

}  // namespace tarnwell::log
