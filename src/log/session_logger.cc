#include "log/session_logger.h"

#include <memory>
#include <utility>

namespace tarnwell::log {
namespace {

constexpr std::string_view kNoRequestID = "n/a";

void AddRequestID(const Context& ctx, std::vector<Field>& fields) {
  const std::string* id = ctx.ValueAs<std::string>(kRequestIDKey);
  fields.insert(fields.begin(), Str("request_id", id != nullptr ? *id : std::string(kNoRequestID)));
}

}  // namespace

SessionLogger::SessionLogger() : logger_(std::make_shared<tarnwell::log::Logger>()) {}

SessionLogger::SessionLogger(tarnwell::log::Logger logger)
    : logger_(std::make_shared<tarnwell::log::Logger>(std::move(logger))) {}

void SessionLogger::Debug(const Context& ctx, std::string_view msg, std::vector<Field> fields) const {
  if (!logger_->Enabled(Level::kDebug)) return;
  AddRequestID(ctx, fields);
  logger_->Debug(msg, std::move(fields));
}

void SessionLogger::Info(const Context& ctx, std::string_view msg, std::vector<Field> fields) const {
  if (!logger_->Enabled(Level::kInfo)) return;
  AddRequestID(ctx, fields);
  logger_->Info(msg, std::move(fields));
}

void SessionLogger::Warn(const Context& ctx, std::string_view msg, std::vector<Field> fields) const {
  if (!logger_->Enabled(Level::kWarn)) return;
  AddRequestID(ctx, fields);
  logger_->Warn(msg, std::move(fields));
}

void SessionLogger::Error(const Context& ctx, std::string_view msg, std::vector<Field> fields) const {
  if (!logger_->Enabled(Level::kError)) return;
  AddRequestID(ctx, fields);
  logger_->Error(msg, std::move(fields));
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
  } else if (settings.server_type == "stdio") {
    options.output = StderrSink();
    options.error_output = StderrSink();
  } else {
    options.output = StdoutSink();
    options.error_output = StderrSink();
  }
  return SessionLogger(tarnwell::log::Logger(std::move(options)));
}

Result<SessionLogger> GetAuditLogger(const std::string& audit_path) {
  Result<std::shared_ptr<Sink>> out = OpenSink(audit_path);
  if (!out) return Error::Wrap(out.error(), "failed to build audit logger");
  LoggerOptions options;
  options.level = Level::kInfo;
  options.sampling = false;
  options.fixed_fields.push_back(Str("logger", "audit"));
  options.output = *out;
  options.error_output = *out;
  return SessionLogger(tarnwell::log::Logger(std::move(options)));
}

}  // namespace tarnwell::log
