// bench_pinning: what tool pinning costs, and where.
//
//   BM_PinVerdict/N       the call path: the decision for one tool of a server
//                         with N pinned tools (a lookup by the offered name)
//   BM_PinVisible/N       the list path's check for one item
//   BM_DefinitionDigest   canonical JSON and SHA-256 of one realistic tool
//                         definition: what a call would pay if digests were
//                         computed per call instead of at discovery
//   BM_ObserveUnchanged/N one discovery of N tools that all match their pins
//                         (the pin file is read once, not rewritten)
//
// Pins live in a temporary directory removed at the end.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "config/config.h"
#include "gateway/pin_guard.h"
#include "gateway/pinning/canonical.h"
#include "log/logger.h"
#include "log/session_logger.h"

namespace tarnwell::gateway {
namespace {

using mcp::Json;

// A tool about the size of a reference server's: a paragraph of description
// and a schema with a few described properties.
Json RealisticTool(const std::string& name) {
  Json props = Json::object();
  for (const char* p : {"path", "content", "encoding", "mode"}) {
    props[p] = Json{{"type", "string"}, {"description", std::string("The file's ") + p + ", as the server expects it."}};
  }
  return Json{{"name", name},
              {"title", "Write " + name},
              {"description",
               "Create a new file or completely overwrite an existing file with new content. Use with caution as it "
               "will overwrite existing files without warning. Handles text content with proper encoding. Only works "
               "within allowed directories."},
              {"inputSchema", {{"type", "object"}, {"properties", props}, {"required", Json::array({"path", "content"})}}},
              {"annotations", {{"destructiveHint", true}, {"idempotentHint", true}}}};
}

log::SessionLogger QuietLogger() {
  log::LoggerOptions o;
  o.level = log::Level::kInfo;
  return log::SessionLogger(log::Logger(std::move(o)));
}

// A guard (mode deny) over a fresh pin directory with N tools of server "srv"
// observed, so pinned on first sight.
struct Pinned {
  explicit Pinned(int n) {
    char tmpl[] = "/tmp/bench_pinningXXXXXX";
    dir = ::mkdtemp(tmpl);
    config::Config cfg;
    cfg.pinning.dir = dir + "/pins";
    cfg.pinning.mode = "deny";
    cfg.downstream_mcp_servers["srv"] = config::ClientConfig{};
    guard = *PinGuard::New(cfg, QuietLogger(), QuietLogger());
    for (int i = 0; i < n; ++i) tools.push_back(RealisticTool("tool_" + std::to_string(i)));
    for (const Json& t : tools) {
      items.push_back(PinObservation{"tools", t["name"].get<std::string>(), "srv__" + t["name"].get<std::string>(), &t});
    }
    guard->Observe(Context::Background(), "srv", items);
  }
  ~Pinned() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::shared_ptr<PinGuard> guard;
  std::vector<Json> tools;
  std::vector<PinObservation> items;
};

void BM_PinVerdict(benchmark::State& state) {
  Pinned p(int(state.range(0)));
  const std::string key = "srv__tool_" + std::to_string(state.range(0) / 2);
  for (auto _ : state) {
    auto verdict = p.guard->Verdict("tools", key);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_PinVerdict)->Arg(10)->Arg(100)->Arg(1000);

void BM_PinVisible(benchmark::State& state) {
  Pinned p(int(state.range(0)));
  const std::string key = "srv__tool_" + std::to_string(state.range(0) / 2);
  for (auto _ : state) benchmark::DoNotOptimize(p.guard->Visible("tools", key));
}
BENCHMARK(BM_PinVisible)->Arg(10)->Arg(100);

void BM_DefinitionDigest(benchmark::State& state) {
  const Json tool = RealisticTool("write_file");
  for (auto _ : state) {
    std::string digest = pinning::DefinitionDigest(pinning::PinnedDefinition(tool));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_DefinitionDigest);

void BM_ObserveUnchanged(benchmark::State& state) {
  Pinned p(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(p.guard->Observe(Context::Background(), "srv", p.items));
}
BENCHMARK(BM_ObserveUnchanged)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwell::gateway

BENCHMARK_MAIN();
