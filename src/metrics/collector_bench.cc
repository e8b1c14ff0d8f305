// Cost of the counting calls that request paths make, alone and from several
// threads at once (they share one lock).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "log/logger.h"
#include "metrics/collector.h"

namespace {

using tarnwell::metrics::Collector;
using tarnwell::metrics::CollectorOptions;

// One collector for the whole run, with its files in a temporary directory.
Collector& Shared() {
  static std::shared_ptr<Collector> collector = [] {
    char tmpl[] = "/tmp/tarnwell-metrics-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    static std::string made_dir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made_dir, ec);
    });
    ::setenv("XDG_CONFIG_HOME", dir, 1);
    ::setenv("XDG_CACHE_HOME", dir, 1);
    ::unsetenv("TARNWELL_METRICS_OPTOUT");
    CollectorOptions options;
    options.version = "bench";
    // Application logs run at info: the debug lines of the counting calls
    // are dropped before encoding, as in production.
    auto made = Collector::NewCollector(options, tarnwell::log::Logger());
    if (!made) std::abort();
    return *made;
  }();
  return *collector;
}

void BM_IncrementToolInvocations(benchmark::State& state) {
  Collector& c = Shared();
  for (auto _ : state) c.IncrementToolInvocations();
}
BENCHMARK(BM_IncrementToolInvocations)->ThreadRange(1, 4)->UseRealTime();

// A request id the set already holds (the common case within a session).
void BM_RecordRequestKnown(benchmark::State& state) {
  Collector& c = Shared();
  const std::string id = "0123456789abcdef0123456789abcdef";
  c.RecordRequest(id);
  for (auto _ : state) c.RecordRequest(id);
}
BENCHMARK(BM_RecordRequestKnown)->ThreadRange(1, 4)->UseRealTime();

// A new 32-character id each time (every request without X-Request-ID).
void BM_RecordRequestNew(benchmark::State& state) {
  Collector& c = Shared();
  std::string id = "00000000000000000000000000000000";
  uint64_t n = static_cast<uint64_t>(state.thread_index()) << 48;
  for (auto _ : state) {
    ++n;
    for (int i = 0; i < 16; ++i) id[static_cast<size_t>(i)] = "0123456789abcdef"[(n >> (4 * i)) & 0xf];
    c.RecordRequest(id);
  }
}
BENCHMARK(BM_RecordRequestNew)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
