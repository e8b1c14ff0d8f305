// AI rule evaluation against the in-process fake chat service:
//
//   BM_OverlappingRules/N   one tool call judged by N rules, every answer
//                           delayed 50 ms. Exchanges overlap, so the wall time
//                           should stay near 50 ms, not N x 50 ms.
//   BM_ConcurrentCalls      200 tool calls at once, 5 rules each (1,000
//                           exchanges in flight), on an io_context run by two
//                           threads as in the gateway. Reports the process's
//                           peak threads and descriptors while they run; the
//                           fake service's server-side sockets are counted
//                           separately so the client side can be read off.
//
// Wall times include the fake service's 50 ms; the machine's load shows in
// them. Run: build-*/bench/llm/bench_llm
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "fake_chat_service.h"
#include "gateway/engines/ai_engine.h"

namespace {

using namespace std::chrono_literals;
using tarnwell::Context;
using tarnwell::testing::FakeChatService;
namespace gw = tarnwell::gateway;
namespace asio = boost::asio;

size_t CountOpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n >= 3 ? n - 3 : 0;  // ".", ".." and the directory's own descriptor
}

size_t CountThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

std::unique_ptr<gw::AIPolicyEngine> MakeEngine(const FakeChatService& fake, int rules) {
  gw::AIEngineSettings s;
  s.endpoint = fake.BaseUrl();
  s.model = "bench";
  s.api_key = "sk-bench";
  auto engine = std::make_unique<gw::AIPolicyEngine>(s);
  (void)gw::InitAIPolicyEngine(Context::Background(), {}, *engine);
  std::vector<tarnwell::config::AIPolicy> policies;
  for (int i = 0; i < rules; ++i) {
    policies.push_back({"rule-" + std::to_string(i), "", "Rule " + std::to_string(i) + ": %s", ""});
  }
  (void)engine->LoadPolicies(policies);
  return engine;
}

void BM_OverlappingRules(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  FakeChatService fake;
  fake.SetScript([](const FakeChatService::Request&) {
    return FakeChatService::Verdict({{"allowed", true}, {"message", "ok"}}, 50ms);
  });
  auto engine = MakeEngine(fake, rules);
  tarnwell::mcp::CallToolRequest call("files__read", {{"path", "/tmp/x"}});
  asio::io_context io;
  int64_t denied = 0;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> tarnwell::mcp::Task<void> {
          auto r = co_await engine->EvaluateToolCall(Context::Background(), call);
          if (!r || !r->allowed) ++denied;
        },
        asio::detached);
    io.run();
    io.restart();
  }
  state.counters["rules"] = rules;
  state.counters["sum_of_answers_ms"] = 50.0 * rules;
  state.counters["denied"] = static_cast<double>(denied);
}
BENCHMARK(BM_OverlappingRules)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ConcurrentCalls(benchmark::State& state) {
  constexpr int kCalls = 200;
  constexpr int kRules = 5;
  FakeChatService fake(FakeChatService::Options{.threads = 2});
  fake.SetScript([](const FakeChatService::Request&) {
    return FakeChatService::Verdict({{"allowed", true}, {"message", "ok"}}, 50ms);
  });
  auto engine = MakeEngine(fake, kRules);
  std::vector<tarnwell::mcp::CallToolRequest> calls;
  for (int i = 0; i < kCalls; ++i) calls.emplace_back("t__x", nlohmann::ordered_json{{"n", i}});

  const size_t base_fds = CountOpenDescriptors();
  const size_t base_threads = CountThreads();
  size_t peak_fds = 0, peak_threads = 0, peak_server_conns = 0, peak_client_fds = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::atomic<int> done{0};
    std::atomic<int64_t> denied{0};
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(
          asio::make_strand(io),
          [&, i]() -> tarnwell::mcp::Task<void> {
            auto r = co_await engine->EvaluateToolCall(Context::Background(), calls[i]);
            if (!r || !r->allowed) ++denied;
            ++done;
          },
          asio::detached);
    }
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        size_t fds = CountOpenDescriptors();
        size_t server = fake.OpenConnections();
        peak_fds = std::max(peak_fds, fds);
        peak_server_conns = std::max(peak_server_conns, server);
        peak_client_fds = std::max(peak_client_fds, fds > server ? fds - server : 0);
        peak_threads = std::max(peak_threads, CountThreads());
        std::this_thread::sleep_for(1ms);
      }
    });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    sampling = false;
    sampler.join();
    failed += denied.load() + (kCalls - done.load());
  }
  state.counters["calls"] = kCalls;
  state.counters["exchanges"] = kCalls * kRules;
  state.counters["failed_calls"] = static_cast<double>(failed);
  state.counters["threads_before"] = static_cast<double>(base_threads);
  state.counters["peak_threads"] = static_cast<double>(peak_threads);  // includes the sampler and the fake's 2
  state.counters["fds_before"] = static_cast<double>(base_fds);
  state.counters["peak_fds"] = static_cast<double>(peak_fds);
  state.counters["peak_server_conns"] = static_cast<double>(peak_server_conns);
  state.counters["peak_fds_minus_server"] = static_cast<double>(peak_client_fds);
}
BENCHMARK(BM_ConcurrentCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
