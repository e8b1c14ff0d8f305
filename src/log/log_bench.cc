// The cost of a record the threshold drops, of a record encoded with five
// fields (written to a sink that discards it, so the encoder is measured, not
// the disk), and of error records, which carry a stack trace: the first one in
// the process (with the resident memory it adds), then the steady cost at the
// depth of a test body and at a depth past the trace's frame cap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "log/chain.h"
#include "log/log.h"

namespace tarnwell::log {
namespace {

class DiscardSink : public Sink {
 public:
  Result<void> Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return Ok();
  }
  Result<void> Sync() override { return Ok(); }
};

Logger MakeLogger(Level level, bool sampling) {
  LoggerOptions o;
  o.level = level;
  o.output = std::make_shared<DiscardSink>();
  o.sampling = sampling;
  o.fixed_fields.push_back(Str("logger", "application"));
  return Logger(std::move(o));
}

// Resident set size of this process in bytes (0 when /proc is unreadable).
double ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0;
  long resident = 0;
  int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) : 0;
}

const std::vector<Field>& FiveFields() {
  static const std::vector<Field> fields = {Str("tool_name", "filesystem__read_file"), Str("server", "filesystem"),
                                            Int("duration_ms", 12), Bool("allowed", true), Float("score", 0.875)};
  return fields;
}

// The process's first error record: whatever the stack trace loads or builds
// on first use is paid here. It is registered first and runs one iteration,
// so that nothing before it has produced a trace; rss_growth is what the
// record left resident. Run it on its own (--benchmark_filter=First) for a
// figure that no other benchmark has warmed.
void BM_FirstErrorRecord(benchmark::State& state) {
  static bool done = false;
  if (done) {
    state.SkipWithError("only the process's first error record is measured");
    return;
  }
  done = true;
  SessionLogger logger(MakeLogger(Level::kInfo, false));
  Context ctx = Context::Background().WithValue(kRequestIDKey, std::string("req-1"));
  double before = ResidentBytes();
  for (auto _ : state) logger.Error(ctx, "Tool call failed", FiveFields());
  state.counters["rss_growth_MB"] = (ResidentBytes() - before) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FirstErrorRecord)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

void BM_BelowThreshold(benchmark::State& state) {
  SessionLogger logger(MakeLogger(Level::kInfo, true));
  Context ctx = Context::Background().WithValue(kRequestIDKey, std::string("req-1"));
  for (auto _ : state) logger.Debug(ctx, "Evaluating rule");
}
BENCHMARK(BM_BelowThreshold);

void BM_BelowThresholdWithFields(benchmark::State& state) {
  SessionLogger logger(MakeLogger(Level::kInfo, true));
  Context ctx = Context::Background();
  for (auto _ : state) logger.Debug(ctx, "Evaluating rule", {Str("policy_name", "deny_rm"), Int("n", 3)});
}
BENCHMARK(BM_BelowThresholdWithFields);

void BM_EncodedFiveFields(benchmark::State& state) {
  // Sampling off: every iteration encodes and writes a full record.
  SessionLogger logger(MakeLogger(Level::kInfo, false));
  Context ctx = Context::Background().WithValue(kRequestIDKey, std::string("6f1c2a9e-3b7d-4d1e-9f0a-2c5b8e7d4a31"));
  for (auto _ : state) {
    logger.Info(ctx, "Tool call audit",
                {Str("tool_name", "filesystem__read_file"), Str("server", "filesystem"),
                 Int("duration_ms", 12), Bool("allowed", true), Float("score", 0.875)});
  }
}
BENCHMARK(BM_EncodedFiveFields);

// An audit record of a successful echo call as the gateway writes it (about
// 900 bytes: the request and the result inside it), plain (0) and through a
// ChainedSink (1): the difference is what audit.chain adds per record (two
// members, and a SHA-256 of the line). A call writes three such records.
void BM_AuditRecord(benchmark::State& state) {
  LoggerOptions o;
  o.level = Level::kInfo;
  o.output = std::make_shared<DiscardSink>();
  if (state.range(0) == 1) o.output = NewChainedSink(o.output, {});
  o.fixed_fields.push_back(Str("logger", "audit"));
  SessionLogger logger{Logger(std::move(o))};
  Context ctx = Context::Background().WithValue(kRequestIDKey, std::string("6f1c2a9e-3b7d-4d1e-9f0a-2c5b8e7d4a31"));
  const nlohmann::ordered_json audit = nlohmann::ordered_json::parse(R"({
    "request": {"method": "tools/call", "params": {"name": "fx__echo", "arguments": {"message": "hello"},
                "_meta": {"traceparent": "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}},
    "result": {"content": [{"type": "text", "text": "{\"message\":\"hello\"}"}],
               "_meta": {"response_validation_summary": {}, "validation_summary": {}}},
    "status": "success",
    "traceparent": "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
    "validation": {"results": [{"policy_name": "Audit Logging", "policy_type": "audit", "allowed": true,
                   "message": "Tool call logged for audit", "error": ""}], "allowed": true,
                   "message": "All policies passed, tarngo.", "allow_count": 0, "deny_count": 0}})");
  for (auto _ : state) logger.Info(ctx, "Tool call audit", {JsonRef("audit", audit)});
  state.SetLabel(state.range(0) == 1 ? "chained" : "plain");
}
BENCHMARK(BM_AuditRecord)->Arg(0)->Arg(1);

void BM_EncodedFiveFieldsSampled(benchmark::State& state) {
  // The application log's path: the sampler runs first and drops most of the
  // identical records, so this shows the sampler's cost on a burst.
  SessionLogger logger(MakeLogger(Level::kInfo, true));
  Context ctx = Context::Background();
  for (auto _ : state) {
    logger.Info(ctx, "Tool call audit",
                {Str("tool_name", "filesystem__read_file"), Str("server", "filesystem"),
                 Int("duration_ms", 12), Bool("allowed", true), Float("score", 0.875)});
  }
}
BENCHMARK(BM_EncodedFiveFieldsSampled);

void BM_EncodedFiveFieldsThreads(benchmark::State& state) {
  static SessionLogger logger(MakeLogger(Level::kInfo, false));
  Context ctx = Context::Background();
  for (auto _ : state) {
    logger.Info(ctx, "Tool call audit",
                {Str("tool_name", "filesystem__read_file"), Str("server", "filesystem"),
                 Int("duration_ms", 12), Bool("allowed", true), Float("score", 0.875)});
  }
}
BENCHMARK(BM_EncodedFiveFieldsThreads)->Threads(2);

// The same five-field record at error level: the encoder's cost plus the
// stack trace's (capture and names; the names come from the cache after the
// first iteration).
void BM_ErrorRecordFiveFields(benchmark::State& state) {
  SessionLogger logger(MakeLogger(Level::kInfo, false));
  Context ctx = Context::Background().WithValue(kRequestIDKey, std::string("6f1c2a9e-3b7d-4d1e-9f0a-2c5b8e7d4a31"));
  for (auto _ : state) logger.Error(ctx, "Tool call failed", FiveFields());
}
BENCHMARK(BM_ErrorRecordFiveFields);

// An error logged `depth` calls below the benchmark body, as a handler deep in
// coroutine and executor frames logs one; past the frame cap the trace stops
// growing.
[[gnu::noinline]] void LogErrorAtDepth(const SessionLogger& logger, const Context& ctx, int depth) {
  if (depth > 0) {
    LogErrorAtDepth(logger, ctx, depth - 1);
  } else {
    logger.Error(ctx, "Tool call failed", FiveFields());
  }
  asm volatile("" ::: "memory");  // keeps every level a frame of its own
}

void BM_ErrorRecordDeepStack(benchmark::State& state) {
  auto sink = std::make_shared<MemorySink>();
  LoggerOptions o;
  o.output = sink;
  SessionLogger measured(MakeLogger(Level::kInfo, false));
  SessionLogger sample(Logger(std::move(o)));
  Context ctx = Context::Background();
  // One record kept aside: the size of the line the depth gives.
  LogErrorAtDepth(sample, ctx, static_cast<int>(state.range(0)));
  for (auto _ : state) LogErrorAtDepth(measured, ctx, static_cast<int>(state.range(0)));
  state.counters["line_bytes"] = static_cast<double>(sink->Contents().size());
}
BENCHMARK(BM_ErrorRecordDeepStack)->Arg(8)->Arg(64);

void BM_ErrorRecordThreads(benchmark::State& state) {
  static SessionLogger logger(MakeLogger(Level::kInfo, false));
  Context ctx = Context::Background();
  for (auto _ : state) logger.Error(ctx, "Tool call failed", FiveFields());
}
BENCHMARK(BM_ErrorRecordThreads)->Threads(2);

}  // namespace
}  // namespace tarnwell::log

BENCHMARK_MAIN();
