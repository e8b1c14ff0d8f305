// Placeholder bodies so that dependants can build against the interface; the
// collector itself is being written.
#include "metrics/collector.h"

namespace tarnwell::metrics {

struct Collector::Impl {};

Result<std::shared_ptr<Collector>> Collector::NewCollector(std::string version, std::string dataset,
                                                           std::string api_token, log::Logger logger) {
  CollectorOptions options;
  options.version = std::move(version);
  options.dataset = std::move(dataset);
  options.api_token = std::move(api_token);
  return NewCollector(std::move(options), std::move(logger));
}

Result<std::shared_ptr<Collector>> Collector::NewCollector(CollectorOptions, log::Logger) {
  return Error("metrics collector not available in this build");
}

Collector::Collector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Collector::~Collector() = default;
void Collector::SetRuleUsage(bool, bool, bool, bool) {}
void Collector::SetMCPServerCount(int) {}
void Collector::IncrementGatewayStarts() {}
void Collector::IncrementToolInvocations() {}
void Collector::RecordRequest(std::string_view) {}
Result<void> Collector::Report(const Context&) { return Ok(); }
boost::asio::awaitable<Result<void>> Collector::Report(const Context&, boost::asio::io_context&) {
  co_return Ok();
}
Result<void> Collector::Flush() { return Ok(); }
Result<void> Collector::Close() { return Ok(); }
bool Collector::OptedOut() const { return true; }
std::string Collector::InstallationId() const { return {}; }
const std::string& Collector::ConfigFilePath() const {
  static const std::string empty;
  return empty;
}
const std::string& Collector::StateFilePath() const { return ConfigFilePath(); }
CollectorStats Collector::Stats() const { return {}; }

}  // namespace tarnwell::metrics
