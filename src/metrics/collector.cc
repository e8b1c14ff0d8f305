/*
 * Counts gateway starts, tool invocations and distinct requests in memory, keeps the totals in a
 * state file and sends them to the ingest service on request. Construction loads or creates the
 * installation id and the state, then starts a thread that writes changed state at a fixed
 * interval. Recording calls change the counters under mu and mark them dirty; a flush takes a
 * snapshot and writes it under write_mu. Code that needs both locks takes write_mu first, then mu.
 * With the opt-out set, the files are still loaded or created, but recording, flushing and
 * reporting return at once and no thread runs.
 */
#include "metrics/collector.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log/field.h"
#include "metrics/axiom.h"
#include "metrics/state_files.h"

namespace tarnwell::metrics {

using internal::MetricsState;

// Lives on the heap, so the flusher's raw pointer stays valid when ownership moves into the
// Collector. The options, the opt-out flag and the two paths are set before the thread starts and
// do not change afterwards, which is why they are read without a lock.
struct Collector::Impl {
  CollectorOptions options;
  log::Logger logger;
  bool opted_out = false;
  std::string config_file_path;
  std::string state_file_path;
  std::string installation_id;  // fixed after construction

  // Guards the counters; held only for in-memory updates, never across a
  // file write, a log write or the network.
  mutable std::mutex mu;
  int64_t tool_invocations = 0;
  int64_t gateway_starts = 0;
  // The set keeps a 64-bit digest of each request id rather than the id: only
  // its size is ever used, and an id is outside input of any length.
  std::unordered_set<uint64_t> unique_requests;
  // This count and the four flags below go into reports and Stats but not into the state file, so
  // they start from these defaults in each process.
  int mcp_server_count = 0;
  bool ai_rules_enabled = false;
  bool cel_rules_enabled = false;
  bool ai_response_enabled = false;
  bool cel_response_enabled = false;
  ReportTime last_report_time;
  bool dirty = false;
  // Counts changes, so that a write clears `dirty` only when nothing changed
  // while it was on its way to the disk.
  uint64_t generation = 0;

  // Serialises state writes (flushes, the background flush, reports).
  std::mutex write_mu;

  // The background flush.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop_flush = false;
  std::thread flusher;
  std::once_flag close_once;

  // A snapshot of what the state file holds, with the generation it reflects.
  MetricsState snapshot(uint64_t* gen) const {
    // One lock covers the generation and the counters, so the number handed back describes exactly
    // the values copied.
    std::lock_guard<std::mutex> lock(mu);
    if (gen != nullptr) *gen = generation;
    MetricsState s;
    s.tool_invocations = tool_invocations;
    s.gateway_starts = gateway_starts;
    s.unique_request_count = static_cast<int64_t>(unique_requests.size());
    s.last_report_time = last_report_time;
    return s;
  }

  // Caller holds mu. The flag and the generation move together; a change that skipped the
  // generation could be marked as saved by a write that did not contain it.
  void markChangedLocked() {
    dirty = true;
    ++generation;
  }

  // Call after a successful write, with the generation its snapshot returned. If the snapshot had
  // generation 7 and a request arrived during the write, the generation is now 8, dirty stays set
  // and the next flush writes the newer values.
  void clearDirtyIfUnchanged(uint64_t gen) {
    std::lock_guard<std::mutex> lock(mu);
    if (generation == gen) dirty = false;
  }

  bool isDirty() const {
    std::lock_guard<std::mutex> lock(mu);
    return dirty;
  }

  // Writes `state` to the state file. Caller holds write_mu.
  Result<void> saveState(const MetricsState& state) const {
    auto written = internal::WriteFileAtomic(state_file_path, internal::EncodeState(state));
    if (!written) return Error::Wrap(written.error(), "failed to write state file");
    return Ok();
  }

  std::vector<log::Field> stateFields(const MetricsState& s) const {
    return {log::Str("state_file", state_file_path), log::Int("tool_invocations", s.tool_invocations),
            log::Int("gateway_starts", s.gateway_starts), log::Int("unique_requests", s.unique_request_count)};
  }

  Result<void> loadOrCreateState();
  Result<void> loadOrCreateInstallationId();
  Result<void> flush();
  void backgroundFlush();
  void runFlusher();
  Result<void> recordReportAttempt();
  void stopFlusher();
};

namespace {

// Returns 16 random bytes as 32 lowercase hex digits. Each byte gives its high half first, so 0x3f
// becomes "3f" and 0x05 keeps its leading zero.
Result<std::string> GenerateInstallationId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for, so each pass requests only the rest and
    // writes it after what has already arrived. A call interrupted by a signal is repeated.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap(Error(std::string("getrandom: ") + std::strerror(errno)), "failed to generate random bytes");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

}  // namespace

// Reuses the stored id when the config file can be read and decoded; in every other case it
// generates a new one and writes it over that path. The member is set only after the write
// succeeds, so an id that could not be stored is never used.
Result<void> Collector::Impl::loadOrCreateInstallationId() {
  auto text = internal::ReadFile(config_file_path);
  if (text) {
    auto config = internal::DecodeInstallationConfig(*text);
    if (config) {
      // Taken as it is, even when empty: the file is the installation's.
      installation_id = config->installation_id;
      return Ok();
    }
  }
  auto id = GenerateInstallationId();
  if (!id) return Error::Wrap(id.error(), "failed to generate installation ID");
  auto written = internal::WriteFileAtomic(config_file_path, internal::EncodeInstallationConfig({*id}));
  if (!written) return Error::Wrap(written.error(), "failed to write installation config file");
  installation_id = *id;
  return Ok();
}

// The id comes first, and a failure there ends construction. A state file that cannot be read or
// decoded is handled like a missing one: the counters stay at zero and a new file is written at
// once, so an unwritable location shows up here and not at the first flush.
Result<void> Collector::Impl::loadOrCreateState() {
  auto id = loadOrCreateInstallationId();
  if (!id) return Error::Wrap(id.error(), "failed to load or create installation ID");

  std::optional<MetricsState> loaded;
  if (auto text = internal::ReadFile(state_file_path)) {
    if (auto state = internal::DecodeState(*text)) loaded = *state;
  }
  if (loaded) {
    // The request-id set belongs to one process: it starts empty, and the
    // stored count is only shown.
    {
      // The loaded values already match the file, so the state is not marked dirty and the first
      // flush has nothing to write until something changes.
      std::lock_guard<std::mutex> lock(mu);
      tool_invocations = loaded->tool_invocations;
      gateway_starts = loaded->gateway_starts;
      last_report_time = loaded->last_report_time;
    }
    logger.Info("Loaded existing metrics state", stateFields(*loaded));
    return Ok();
  }

  logger.Info("Creating new metrics state file", {log::Str("state_file", state_file_path)});
  std::lock_guard<std::mutex> write_lock(write_mu);
  auto saved = saveState(snapshot(nullptr));
  if (!saved) return Error::Wrap(saved.error(), "failed to load or create metrics state");
  return Ok();
}

// Holding write_mu from the dirty check to the clearing keeps writes in order, so an older
// snapshot cannot land on top of a newer one. After a failed write dirty stays set, and a later
// flush tries again.
Result<void> Collector::Impl::flush() {
  std::lock_guard<std::mutex> write_lock(write_mu);
  if (!isDirty()) {
    logger.Debug("Metrics state is clean, skipping flush");
    return Ok();
  }
  uint64_t gen = 0;
  const MetricsState state = snapshot(&gen);
  auto saved = saveState(state);
  if (!saved) return Error::Wrap(saved.error(), "failed to flush metrics state");
  clearDirtyIfUnchanged(gen);
  logger.Info("Metrics state flushed to disk", stateFields(state));
  return Ok();
}

// Does the same work as flush, but the thread has no caller to hand an error to, so a failure is
// only logged and the next tick retries it.
void Collector::Impl::backgroundFlush() {
  std::lock_guard<std::mutex> write_lock(write_mu);
  if (!isDirty()) return;
  uint64_t gen = 0;
  const MetricsState state = snapshot(&gen);
  auto saved = saveState(state);
  if (!saved) {
    logger.Warn("Failed to flush metrics state", {log::Err(saved.error())});
    return;
  }
  clearDirtyIfUnchanged(gen);
  logger.Debug("Metrics state flushed to disk", stateFields(state));
}

void Collector::Impl::runFlusher() {
  // A ticker: ticks stay on the period whatever a write costs.
  auto next = std::chrono::steady_clock::now() + options.flush_interval;
  std::unique_lock<std::mutex> lock(stop_mu);
  for (;;) {
    // The predicate is tested before waiting, so a stop requested during a flush is seen at once.
    // True means stop; false means the tick time has passed.
    if (stop_cv.wait_until(lock, next, [this] { return stop_flush; })) return;
    // Released during the write so that stopFlusher can set its flag without waiting for the disk.
    lock.unlock();
    backgroundFlush();
    lock.lock();
    next += options.flush_interval;
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s interval, a tick at 30 whose write ends at 35 is followed by one at 60, not 65.
    // If that write ends at 100, next moves from 60 to 100: one flush follows immediately and then
    // one at 130, instead of a burst for the ticks missed.
    if (next < now) next = now;
  }
}

// Returns once the thread has ended, after any write in progress. The flag is set under stop_mu so
// that the wake-up cannot fall between the thread's check and its wait. A thread that was never
// started or is already joined is not joinable, so Close followed by the destructor works.
void Collector::Impl::stopFlusher() {
  {
    std::lock_guard<std::mutex> lock(stop_mu);
    stop_flush = true;
  }
  stop_cv.notify_all();
  if (flusher.joinable()) flusher.join();
}

// Records that a report was attempted now and writes the state; a successful
// write has caught up with every change made before it.
Result<void> Collector::Impl::recordReportAttempt() {
  std::lock_guard<std::mutex> write_lock(write_mu);
  {
    std::lock_guard<std::mutex> lock(mu);
    last_report_time = ReportTime::Now();
  }
  uint64_t gen = 0;
  auto saved = saveState(snapshot(&gen));
  if (!saved) {
    logger.Warn("Failed to save metrics state", {log::Err(saved.error())});
    return saved;
  }
  clearDirtyIfUnchanged(gen);
  return Ok();
}

Result<std::shared_ptr<Collector>> Collector::NewCollector(std::string version, std::string dataset,
                                                           std::string api_token, log::Logger logger) {
  CollectorOptions options;
  options.version = std::move(version);
  options.dataset = std::move(dataset);
  options.api_token = std::move(api_token);
  return NewCollector(std::move(options), std::move(logger));
}

Result<std::shared_ptr<Collector>> Collector::NewCollector(CollectorOptions options, log::Logger logger) {
  auto impl = std::make_unique<Impl>();
  const char* optout = std::getenv("TARNWELL_METRICS_OPTOUT");
  // Any non-empty value opts out, including "0" or "false"; only an unset or empty variable leaves
  // collection on.
  impl->opted_out = optout != nullptr && *optout != '\0';

  auto config_dir = internal::ResolveDir("XDG_CONFIG_HOME", ".config", "tarnwell-config", "config");
  if (!config_dir) return Error::Wrap(config_dir.error(), "failed to get config directory");
  impl->config_file_path = *config_dir + "/installation-id";

  auto cache_dir = internal::ResolveDir("XDG_CACHE_HOME", ".cache", "tarnwell-cache", "cache");
  if (!cache_dir) return Error::Wrap(cache_dir.error(), "failed to get cache directory");
  impl->state_file_path = *cache_dir + "/metrics-state";

  if (options.ingest_base_url.empty()) options.ingest_base_url = std::string(BuildSettings::IngestBaseUrl());
  // A zero or negative interval would make the flusher's wait expire at once on every pass, so it
  // becomes 30 seconds.
  if (options.flush_interval <= std::chrono::milliseconds::zero()) options.flush_interval = std::chrono::seconds(30);
  impl->options = std::move(options);
  impl->logger = std::move(logger);

  auto loaded = impl->loadOrCreateState();
  if (!loaded) return Error::Wrap(loaded.error(), "failed to load or create metrics state");

  if (impl->opted_out) {
    impl->logger.Info("Metrics collection disabled via TARNWELL_METRICS_OPTOUT");
  } else {
    impl->logger.Info("Metrics collection enabled", {log::Str("installation_id", impl->installation_id)});
    Impl* raw = impl.get();
    // Started only after the load has succeeded: an earlier return destroys Impl, and destroying a
    // std::thread that is still joinable terminates the process.
    impl->flusher = std::thread([raw] { raw->runFlusher(); });
  }
  return std::shared_ptr<Collector>(new Collector(std::move(impl)));
}

Collector::Collector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the thread before Impl is freed, because the thread uses it through a raw pointer. Nothing
// is flushed here; call Close first to keep the latest changes.
Collector::~Collector() { impl_->stopFlusher(); }

// Replaces all four flags together. They are not part of the saved state, so nothing is marked
// dirty.
void Collector::SetRuleUsage(bool ai_rules, bool cel_rules, bool ai_response, bool cel_response) {
  if (impl_->opted_out) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->ai_rules_enabled = ai_rules;
  impl_->cel_rules_enabled = cel_rules;
  impl_->ai_response_enabled = ai_response;
  impl_->cel_response_enabled = cel_response;
}

void Collector::SetMCPServerCount(int count) {
  if (impl_->opted_out) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->mcp_server_count = count;
}

// Written to disk straight away, unlike the other counters. The inner block must release mu before
// Flush, which locks it again; std::mutex is not recursive. A failed flush is only logged, and the
// count stays dirty for the background thread.
void Collector::IncrementGatewayStarts() {
  if (impl_->opted_out) return;
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    total = ++impl_->gateway_starts;
    impl_->markChangedLocked();
  }
  impl_->logger.Info("Gateway start recorded", {log::Int("total_gateway_starts", total)});
  auto flushed = Flush();
  if (!flushed) impl_->logger.Warn("Failed to flush metrics after gateway start", {log::Err(flushed.error())});
}

// Only memory changes here; the next flush puts the count on disk. The level check avoids building
// log fields on each call when debug output is off.
void Collector::IncrementToolInvocations() {
  if (impl_->opted_out) return;
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    total = ++impl_->tool_invocations;
    impl_->markChangedLocked();
  }
  if (impl_->logger.Enabled(log::Level::kDebug)) {
    impl_->logger.Debug("Tool invocation recorded", {log::Int("total_tool_invocations", total)});
  }
}

void Collector::RecordRequest(std::string_view request_id) {
  if (impl_->opted_out) return;
  const uint64_t digest = std::hash<std::string_view>{}(request_id);
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A digest seen before leaves the state clean and logs nothing. Two ids with the same digest
    // count as one, so the total can come out low but never high.
    if (!impl_->unique_requests.insert(digest).second) return;
    impl_->markChangedLocked();
    total = static_cast<int64_t>(impl_->unique_requests.size());
  }
  if (impl_->logger.Enabled(log::Level::kDebug)) {
    impl_->logger.Debug("New unique session recorded",
                        {log::Str("request_id", std::string(request_id)), log::Int("total_unique_requests", total)});
  }
}

// Blocking form: runs the coroutine below on a private io_context in the calling thread. The
// handler may capture outcome by reference because it runs inside ioc.run(), and an exception from
// the coroutine is turned into an Error there.
Result<void> Collector::Report(const Context& ctx) {
  if (impl_->opted_out) return Ok();
  boost::asio::io_context ioc;
  std::optional<Result<void>> outcome;
  boost::asio::co_spawn(ioc, Report(ctx, ioc), [&outcome](std::exception_ptr e, Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome.emplace(Error(std::string("failed to send metrics to Axiom: ") + ex.what()));
      } catch (...) {
        outcome.emplace(Error("failed to send metrics to Axiom: unknown failure"));
      }
      return;
    }
    outcome.emplace(std::move(r));
  });
  ioc.run();
  // Reached when run() came back without the handler having been called, so there is no result to
  // return.
  if (!outcome) return Error("failed to send metrics to Axiom: the report did not complete");
  return *std::move(outcome);
}

// The awaitable is lazy: the body, and with it the copy of the context, starts only when awaited,
// so ctx_in must live until then. The collector and ioc must outlive the whole operation.
boost::asio::awaitable<Result<void>> Collector::Report(const Context& ctx_in, boost::asio::io_context& ioc) {
  const Context ctx = ctx_in;
  Impl& impl = *impl_;
  if (impl.opted_out) co_return Ok();

  if (impl.options.dataset.empty() || impl.options.api_token.empty()) {
    impl.logger.Info("Metrics reporting skipped: Axiom dataset/token not configured at build time");
    // Only the attempt is recorded; the write does not settle other changes.
    std::lock_guard<std::mutex> write_lock(impl.write_mu);
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      impl.last_report_time = ReportTime::Now();
    }
    // The snapshot holds the current counters too, but dirty is left as it was, so pending changes
    // are written again by the next flush.
    auto saved = impl.saveState(impl.snapshot(nullptr));
    if (!saved) impl.logger.Warn("Failed to save metrics state", {log::Err(saved.error())});
    co_return Ok();
  }

  internal::MetricsPayload payload;
  {
    // All values are copied under one lock so that they belong to the same moment. The lock ends
    // with this block, so recording calls are not held up while the report is being sent.
    std::lock_guard<std::mutex> lock(impl.mu);
    payload.timestamp = ReportTime::Now(/*utc=*/true).Format();
    payload.installation_id = impl.installation_id;
    payload.version = impl.options.version;
    payload.tool_invocations = impl.tool_invocations;
    payload.gateway_starts = impl.gateway_starts;
    payload.unique_request_count = static_cast<int64_t>(impl.unique_requests.size());
    payload.mcp_server_count = impl.mcp_server_count;
    payload.ai_rules_enabled = impl.ai_rules_enabled;
    payload.cel_rules_enabled = impl.cel_rules_enabled;
    payload.ai_response_enabled = impl.ai_response_enabled;
    payload.cel_response_enabled = impl.cel_response_enabled;
  }
  impl.logger.Info("Preparing to send metrics to Axiom",
                   {log::Str("installation_id", payload.installation_id),
                    log::Int("tool_invocations", payload.tool_invocations),
                    log::Int("gateway_starts", payload.gateway_starts),
                    log::Int("unique_requests", payload.unique_request_count)});

  internal::IngestTarget target;
  target.base_url = impl.options.ingest_base_url;
  target.dataset = impl.options.dataset;
  target.api_token = impl.options.api_token;
  target.timeout = impl.options.send_timeout;
  target.ca_file = impl.options.ca_file;
  // target and payload are passed by reference and stay valid because they live in this
  // coroutine's frame until the send has finished.
  auto sent = co_await internal::sendToAxiom(ctx, ioc, target, payload, impl.logger);

  // The attempt counts whatever its outcome; a failed write is logged only.
  (void)impl.recordReportAttempt();

  if (!sent) co_return Error::Wrap(sent.error(), "failed to send metrics to Axiom");
  // The counters are not reset after a report, so the next one carries running totals and not the
  // difference since this one.
  impl.logger.Info("Metrics reported successfully", {log::Int("tool_invocations", payload.tool_invocations),
                                                     log::Int("gateway_starts", payload.gateway_starts),
                                                     log::Int("unique_requests", payload.unique_request_count)});
  co_return Ok();
}

Result<void> Collector::Flush() {
  if (impl_->opted_out) return Ok();
  return impl_->flush();
}

// Stops the thread first, then writes what is still dirty. Only the first call does this; a
// concurrent caller waits for it, and the other calls return the initial value of result, not the
// first call's outcome. Counters can still change afterwards, but then only an explicit or
// gateway-start flush, or a report, saves them.
Result<void> Collector::Close() {
  if (impl_->opted_out) return Ok();
  Result<void> result;
  std::call_once(impl_->close_once, [&] {
    impl_->stopFlusher();
    result = impl_->flush();
  });
  return result;
}

bool Collector::OptedOut() const { return impl_->opted_out; }
std::string Collector::InstallationId() const { return impl_->installation_id; }
const std::string& Collector::ConfigFilePath() const { return impl_->config_file_path; }
const std::string& Collector::StateFilePath() const { return impl_->state_file_path; }

// Copies everything under mu, so the numbers and the dirty flag match each other. unique_requests
// is this process's own count, not the one loaded from the file.
CollectorStats Collector::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  CollectorStats s;
  s.tool_invocations = impl_->tool_invocations;
  s.gateway_starts = impl_->gateway_starts;
  s.unique_requests = static_cast<int64_t>(impl_->unique_requests.size());
  s.mcp_server_count = impl_->mcp_server_count;
  s.ai_rules_enabled = impl_->ai_rules_enabled;
  s.cel_rules_enabled = impl_->cel_rules_enabled;
  s.ai_response_enabled = impl_->ai_response_enabled;
  s.cel_response_enabled = impl_->cel_response_enabled;
  s.last_report_time = impl_->last_report_time;
  s.dirty = impl_->dirty;
  return s;
}

}  // namespace tarnwell::metrics
