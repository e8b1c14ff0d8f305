#include "log/session_logger.h"

#include "log/chain.h"

#include <memory>
#include <utility>

namespace tarnwell::log {
namespace {

constexpr std::string_view kNoRequestID = "n/a";

Field RequestID(const Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(kRequestIDKey);
  return Str("request_id", id != nullptr ? *id : std::string(kNoRequestID));
}

}  // namespace

// The level methods write through Logger::log directly, so the request id goes
// in front of the caller's fields without copying them. Each keeps its own
// frame (out of line; `id` outlives the call, so it is no tail call): it is
// the first frame of an error record's stack trace, as "caller" names it.

SessionLogger::SessionLogger() : logger_(std::make_shared<tarnwell::log::Logger>()) {}

SessionLogger::SessionLogger(tarnwell::log::Logger logger)
    : logger_(std::make_shared<tarnwell::log::Logger>(std::move(logger))) {}

[[gnu::noinline]] void SessionLogger::Debug(const Context& ctx, std::string_view msg, std::vector<Field> fields, Admitted admitted) const {
  if (!logger_->Enabled(Level::kDebug)) return;
  Field id = RequestID(ctx);
  logger_->log(Level::kDebug, msg, &id, fields, std::source_location::current(), 0, admitted.now);
}

[[gnu::noinline]] void SessionLogger::Info(const Context& ctx, std::string_view msg, std::vector<Field> fields, Admitted admitted) const {
  if (!logger_->Enabled(Level::kInfo)) return;
  Field id = RequestID(ctx);
  logger_->log(Level::kInfo, msg, &id, fields, std::source_location::current(), 0, admitted.now);
}

[[gnu::noinline]] void SessionLogger::Warn(const Context& ctx, std::string_view msg, std::vector<Field> fields, Admitted admitted) const {
  if (!logger_->Enabled(Level::kWarn)) return;
  Field id = RequestID(ctx);
  logger_->log(Level::kWarn, msg, &id, fields, std::source_location::current(), 0, admitted.now);
}

[[gnu::noinline]] void SessionLogger::Error(const Context& ctx, std::string_view msg, std::vector<Field> fields) const {
  if (!logger_->Enabled(Level::kError)) return;
  Field id = RequestID(ctx);
  logger_->log(Level::kError, msg, &id, fields, std::source_location::current(), 0);
}

size_t ZapLogWriter::Write(std::string_view bytes) const {
  logger_.Error(bytes);
  return bytes.size();
}

Result<SessionLogger> GetLogger(const LogSettings& settings) {
  Result<Level> level = ParseLevel(settings.level);
  if (!level) return Error::Wrap(level.error(), "invalid log level");

  LoggerOptions options;
  options.level = *level;
  options.sampling = true;
  options.fixed_fields.push_back(Str("logger", "application"));
  if (!settings.path.empty()) {
    Result<std::shared_ptr<Sink>> out = OpenSink(settings.path);
    if (!out) return Error::Wrap(out.error(), "failed to build logger");
    options.output = *out;
    options.error_output = *out;
  } else if (settings.server_type == "stdio" || settings.stdout_reserved) {
    options.output = StderrSink();
    options.error_output = StderrSink();
  } else {
    options.output = StdoutSink();
    options.error_output = StderrSink();
  }
  return SessionLogger(tarnwell::log::Logger(std::move(options)));
}

Result<SessionLogger> GetAuditLogger(const std::string& audit_path,
                                     std::function<void(const Result<void>&)> write_observer, bool chain) {
  // The head is read before the file is opened for appending: a file created
  // by the open is as good as none.
  Result<ChainHead> head = ChainHead{};
  if (chain && audit_path != "stdout" && audit_path != "stderr") head = ReadChainHead(audit_path);
  if (!head) return Error::Wrap(Error::Wrap(head.error(), "cannot continue the audit chain"), "failed to build audit logger");
  Result<std::shared_ptr<Sink>> out = OpenSink(audit_path);
  if (!out) return Error::Wrap(out.error(), "failed to build audit logger");
  LoggerOptions options;
  options.level = Level::kInfo;
  options.sampling = false;
  options.fixed_fields.push_back(Str("logger", "audit"));
  options.output = *out;
  options.error_output = *out;
  if (chain) {
    options.output = NewChainedSink(*out, std::move(*head));
    options.error_output = StderrSink();
  }
  options.write_observer = std::move(write_observer);
  return SessionLogger(tarnwell::log::Logger(std::move(options)));
}

}  // namespace tarnwell::log
