// Collector: anonymous usage counters for one installation of the gateway.
//
// The collector counts gateway starts, tool invocations and distinct request
// ids, remembers how many downstream servers are configured and which rule
// sections are enabled, keeps the running totals in two small JSON files, and
// reports them to the ingest service once per gateway start. An installation
// is identified by a random id kept in a file, never by user or host data.
//
// Files (both JSON, two-space indented, no trailing newline, mode 0600; their
// directories are created with mode 0700, parents included):
//   <config dir>/installation-id   {"installation_id": "<32 lowercase hex>"}
//   <cache dir>/metrics-state      tool_invocations, gateway_starts,
//                                  unique_request_count, last_report_time
// The config directory is $XDG_CONFIG_HOME/tarnwell, else ~/.config/tarnwell,
// else ./tarnwell-config; the cache directory is $XDG_CACHE_HOME/tarnwell,
// else ~/.cache/tarnwell, else ./tarnwell-cache (each tried in turn until one
// can be created).
//
// A non-empty TARNWELL_METRICS_OPTOUT (any text, "0" and "false" included)
// opts out: the files are still loaded or created at construction, but every
// other operation returns at once and does nothing.
//
// How the program uses it:
//   - pre-run: NewCollector (only when both build settings, dataset and token,
//     are non-empty), then SetRuleUsage and SetMCPServerCount;
//   - `start`: IncrementGatewayStarts, then Report; Close at shutdown, before
//     the gateway stops;
//   - tool pipeline: IncrementToolInvocations for every call, before validation;
//   - request identity: RecordRequest for every request id it settles on.
//
// Thread-safety: every operation is safe to call from any thread at once.
// The counting calls (IncrementToolInvocations, RecordRequest, SetRuleUsage,
// SetMCPServerCount) only update memory under a short lock: they never wait
// for the disk or the network, so request paths and I/O threads may call them.
// State writes (Flush, the background flush, IncrementGatewayStarts, Report)
// are serialised among themselves and happen outside the counting lock.
// A background thread writes the state file every 30 seconds when something
// changed; Close stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::metrics {

// The ingest settings fixed when the program is built. The token is a secret
// of the build: it is sent only in the Authorization header of the report and
// never appears in a log line or an error text.
struct BuildSettings {
  // Name of the ingest dataset; empty in a plain build.
  static std::string_view Dataset();
  // The ingest API token; empty in a plain build.
  static std::string_view ApiToken();
  // The datasets endpoint of the ingest API (an https URL whose path is
  // /v1/datasets); the report goes to "<base>/<dataset>/ingest".
  static std::string_view IngestBaseUrl();
};

struct CollectorOptions {
  // The program's version, as the version command prints it.
  std::string version;
  std::string dataset;
  std::string api_token;
  // The datasets endpoint; empty means BuildSettings::IngestBaseUrl().
  std::string ingest_base_url;
  // Period of the background flush.
  std::chrono::milliseconds flush_interval{30'000};
  // Overall timeout of the report's HTTP exchange.
  std::chrono::milliseconds send_timeout{10'000};
  // Extra trusted certificates (PEM) for the report's HTTPS connection, for
  // tests against a local service; empty means the system trust store only.
  std::string ca_file;
};

// A point in time as the state file holds it: an instant plus the UTC offset
// it was written with. The default value is the zero time (midnight UTC,
// 1 January of year 1), meaning "no report attempted".
struct ReportTime {
  std::chrono::sys_seconds seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  int32_t nanos = 0;           // 0 .. 999,999,999
  int32_t offset_seconds = 0;  // east of UTC

  bool IsZero() const;
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped) and
  // the zone as Z or +hh:mm / -hh:mm.
  std::string Format() const;
  // Parses the form Format writes (any RFC 3339 date-time).
  static Result<ReportTime> Parse(std::string_view text);
  // Now, in the local time zone (or UTC).
  static ReportTime Now(bool utc = false);

  friend bool operator==(const ReportTime&, const ReportTime&) = default;
};

// A copy of the counters, for callers that display or test them.
struct CollectorStats {
  int64_t tool_invocations = 0;
  int64_t gateway_starts = 0;
  int64_t unique_requests = 0;  // size of this process's request-id set
  int mcp_server_count = 0;
  bool ai_rules_enabled = false;
  bool cel_rules_enabled = false;
  bool ai_response_enabled = false;
  bool cel_response_enabled = false;
  ReportTime last_report_time;
  bool dirty = false;
};

class Collector {
 public:
  // Loads or creates both files and, unless opted out, starts the background
  // flush. Errors: "failed to get config directory: %w", "failed to get cache
  // directory: %w", "failed to load or create metrics state: %w". The caller
  // goes on without metrics when it fails.
  static Result<std::shared_ptr<Collector>> NewCollector(std::string version, std::string dataset,
                                                         std::string api_token, log::Logger logger);
  static Result<std::shared_ptr<Collector>> NewCollector(CollectorOptions options, log::Logger logger);

  // Stops the background flush if Close was not called (without flushing).
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // AI request rules, CEL request rules, AI response rules, CEL response
  // rules. Shown in the next report; does not mark the state changed.
  void SetRuleUsage(bool ai_rules, bool cel_rules, bool ai_response, bool cel_response);
  // Number of configured downstream servers; does not mark the state changed.
  void SetMCPServerCount(int count);

  // Counts one start and writes the state file at once (a write failure is
  // logged, not returned). Touches the disk: call it from the main flow.
  void IncrementGatewayStarts();
  // Counts one tool call. Cheap; safe on request paths.
  void IncrementToolInvocations();
  // Adds a request id to this process's set. Cheap; safe on request paths.
  void RecordRequest(std::string_view request_id);

  // Sends one report with the running totals, then records the attempt in the
  // state file (also when sending failed). Without dataset or token it only
  // records the attempt. Error: "failed to send metrics to Axiom: %w".
  //
  // This form runs the exchange on a private io_context and blocks the calling
  // thread until it ends (at most the send timeout, or until ctx is done):
  // call it from the main flow, never from an I/O thread.
  Result<void> Report(const Context& ctx);
  // The same on the caller's io_context, for code that is already a coroutine.
  // Keep the collector alive (hold its shared_ptr) until the awaitable ends.
  boost::asio::awaitable<Result<void>> Report(const Context& ctx, boost::asio::io_context& ioc);

  // Writes the state file if anything changed since the last write.
  // Error: "failed to flush metrics state: %w" (the state stays changed).
  Result<void> Flush();
  // Stops the background flush, waits for it, then flushes a last time.
  // Only the first call acts; later calls return success.
  Result<void> Close();

  bool OptedOut() const;
  std::string InstallationId() const;
  const std::string& ConfigFilePath() const;
  const std::string& StateFilePath() const;
  CollectorStats Stats() const;

  struct Impl;

 private:
  explicit Collector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::metrics
