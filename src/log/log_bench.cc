// The cost of a record the threshold drops and of a record encoded with five
// fields (written to a sink that discards it, so the encoder is measured, not
// the disk).
#include <benchmark/benchmark.h>

#include <memory>

#include "base/context.h"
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

}  // namespace
}  // namespace tarnwell::log

BENCHMARK_MAIN();
