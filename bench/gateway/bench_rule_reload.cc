// bench_rule_reload: what reloading the rules costs, and what taking the
// rule set in force costs every tool call.
//
//   BM_BuildRuleSet/N    a reload's work off the I/O thread: N CEL request
//                        rules compiled and planned, both chains built
//   BM_RuleSetVersion/N  the digest naming N rules
//   BM_TakeRuleSet       one call's load of the set in force (an atomic
//                        shared pointer), on 1 and 2 threads at once
//
// Loggers have no output: the cost of the rules, not of the log lines a
// build writes.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "gateway/rule_set.h"
#include "log/logger.h"
#include "log/session_logger.h"
#include "rule_shapes.h"

namespace tarnwell::gateway {
namespace {

log::SessionLogger QuietLogger() {
  log::LoggerOptions o;
  o.level = log::Level::kInfo;
  return log::SessionLogger(log::Logger(std::move(o)));
}

// The same ten rule shapes as bench_validation's request rules.
const auto& kReloadExpressions = bench::kRuleShapes;

config::Config ConfigWithRules(int n) {
  config::Config c;
  c.policy_validation.enabled = true;
  for (int i = 0; i < n; ++i) {
    c.policy_validation.rules.push_back(config::CELPolicy{"rule-" + std::to_string(i), "", kReloadExpressions[i % 10],
                                                          "deny", "denied by rule " + std::to_string(i)});
  }
  return c;
}

void BM_BuildRuleSet(benchmark::State& state) {
  const config::Config c = ConfigWithRules(static_cast<int>(state.range(0)));
  const log::SessionLogger logger = QuietLogger();
  for (auto _ : state) {
    auto engines = BuildRuleEngines(Context::Background(), c, logger);
    if (!engines) std::abort();
    auto set = WithChains(*engines, logger, logger, /*log_steps=*/false, /*name_version=*/true);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_BuildRuleSet)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RuleSetVersion(benchmark::State& state) {
  const config::Config c = ConfigWithRules(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(RuleSetVersion(c));
}
BENCHMARK(BM_RuleSetVersion)->Arg(10)->Arg(1000);

std::atomic<std::shared_ptr<const RuleSet>> g_bench_rules{std::make_shared<const RuleSet>()};

void BM_TakeRuleSet(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<const RuleSet> set = g_bench_rules.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_TakeRuleSet)->Threads(1)->Threads(2);

}  // namespace
}  // namespace tarnwell::gateway

BENCHMARK_MAIN();
