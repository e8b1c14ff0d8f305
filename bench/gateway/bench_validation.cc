// bench_validation: the cost of judging one tool call and one tool result.
//
//   BM_RequestChain/N    audit handler + N CEL request rules, through the chain
//   BM_RequestEngine/N   the CEL request engine alone (no coroutine, no audit)
//   BM_BuildRequest      building the `request` value of one call
//   BM_ResponseChain     audit handler + 10 CEL response rules (2 redacting)
//                        over a 10 KB text, the result copied fresh each time
//   BM_ResponseEngine    the same 10 rules without the chain or the copy
//   BM_RedactionScan     one compiled redaction over the 10 KB text
//   BM_Memory*           RSS before and after a million evaluations
//
// Loggers: "quiet" variants give the loggers no output, so no record is
// built (rule cost only); "encoded" variants give both loggers a sink that
// throws lines away after they were encoded (log building included, disk
// excluded); "sampled" variants are "encoded" with the application logger
// sampling as the gateway's does (a steady stream of calls writes only every
// 100th of its records after the first 100 of each second), the audit logger
// writing every record. The application logger is at info in all three.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <re2/re2.h>

#include "gateway/engines/cel_engine.h"
#include "gateway/engines/cel_response_engine.h"
#include "gateway/validation/adapters.h"
#include "gateway/validation/audit_handlers.h"
#include "gateway/validation/chains.h"
#include "log/logger.h"
#include "log/session_logger.h"
#include "log/sink.h"
#include "rule_shapes.h"

namespace tarnwell::gateway {
namespace {

using mcp::Json;

class DiscardSink final : public log::Sink {
 public:
  Result<void> Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return Ok();
  }
  Result<void> Sync() override { return Ok(); }
};

enum class LogMode { kQuiet, kEncoded, kSampled };

log::SessionLogger MakeLogger(LogMode mode, const char* name) {
  log::LoggerOptions o;
  o.level = log::Level::kInfo;
  if (mode != LogMode::kQuiet) o.output = std::make_shared<DiscardSink>();
  o.sampling = mode == LogMode::kSampled && std::string_view(name) == "application";
  o.fixed_fields.push_back(log::Str("logger", name));
  return log::SessionLogger(log::Logger(std::move(o)));
}

// A write to a project file with a path argument and a nested options map.
mcp::CallToolRequest RealisticCall() {
  Json args = {{"path", "/home/dev/projects/tarnwell/src/gateway/engines/cel_engine.cc"},
               {"content", std::string(600, 'x')},
               {"options",
                {{"recursive", false},
                 {"mode", "0644"},
                 {"encoding", "utf-8"},
                 {"tags", {"review", "autosave"}},
                 {"limits", {{"max_bytes", 1048576}, {"depth", 3}}}}}};
  mcp::CallToolRequest r("filesystem__write_file", std::move(args));
  r.MutableParams()["_meta"] = {{"progressToken", 17}};
  return r;
}

// Ten rule shapes seen in real rule files; none of them matches the call above,
// so every rule is evaluated to the end and the verdict is "No policies matched".
const auto& kRequestExpressions = bench::kRuleShapes;

std::vector<config::CELPolicy> RequestRules(int n) {
  std::vector<config::CELPolicy> rules;
  for (int i = 0; i < n; ++i) {
    rules.push_back(config::CELPolicy{"rule-" + std::to_string(i), "", kRequestExpressions[i % 10], "deny",
                                      "denied by rule " + std::to_string(i)});
  }
  return rules;
}

std::shared_ptr<CELPolicyEngine> RequestEngine(int n, const log::SessionLogger& app) {
  auto engine = *NewCELPolicyEngine(Context::Background(), app);
  if (!engine->LoadPolicies(RequestRules(n))) std::abort();
  return engine;
}

// Runs `body` as one coroutine that holds the benchmark loop.
template <class Body>
void RunLoop(Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  io.run();
}

void RequestChain(benchmark::State& state, LogMode mode) {
  log::SessionLogger app = MakeLogger(mode, "application");
  log::SessionLogger audit = MakeLogger(mode, "audit");
  ToolValidationChain chain({std::make_shared<ToolLoggingHandler>(audit),
                             std::make_shared<ToolCELValidationHandler>(app, RequestEngine(state.range(0), app))});
  const mcp::CallToolRequest request = RealisticCall();
  const Context ctx = Context::Background().WithValue(log::kRequestIDKey, std::string("bench-1"));
  RunLoop([&]() -> mcp::Task<void> {
    for (auto _ : state) {
      ToolValidationOutcome out = co_await chain.Handle(ctx, request);
      if (out.error || out.results.results.size() != 2) std::abort();
      benchmark::DoNotOptimize(out);
    }
  });
}
void BM_RequestChainQuiet(benchmark::State& state) { RequestChain(state, LogMode::kQuiet); }
void BM_RequestChainEncoded(benchmark::State& state) { RequestChain(state, LogMode::kEncoded); }
void BM_RequestChainSampled(benchmark::State& state) { RequestChain(state, LogMode::kSampled); }
BENCHMARK(BM_RequestChainQuiet)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_RequestChainEncoded)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_RequestChainSampled)->Arg(1)->Arg(10)->Arg(100);

void BM_RequestEngine(benchmark::State& state) {
  auto engine = RequestEngine(state.range(0), MakeLogger(LogMode::kQuiet, "application"));
  const mcp::CallToolRequest request = RealisticCall();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<ValidationResults> r = engine->EvaluateToolCall(ctx, request);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RequestEngine)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

void BM_BuildRequest(benchmark::State& state) {
  const mcp::CallToolRequest request = RealisticCall();
  for (auto _ : state) {
    cel::Value v = CELPolicyEngine::BuildRequestValue(request);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BuildRequest);

// ---- responses ----

// About 10 KB of tool output with two AWS key ids and three e-mail addresses.
std::string TenKilobytes() {
  std::string text;
  int line = 0;
  while (text.size() < 10 * 1024) {
    ++line;
    text += "2026-12-15T10:" + std::to_string(10 + line % 50) + ":00Z INFO worker-" + std::to_string(line % 7) +
            " processed batch " + std::to_string(line * 37) + " in 12ms, queue depth 4, cache hit ratio 0.93\n";
    if (line == 20 || line == 70) text += "  credentials loaded for AKIAIOSFODNN7EXAMPLE from the environment\n";
    if (line % 30 == 0) text += "  notified owner jane.doe" + std::to_string(line) + "@example.com\n";
  }
  return text;
}

std::vector<config::CELResponsePolicy> ResponseRules() {
  auto rule = [](std::string name, std::string expr, std::string action, std::string pattern = "",
                 std::string replacement = "") {
    return config::CELResponsePolicy{std::move(name), "", std::move(expr), std::move(action), "", std::move(pattern),
                                     std::move(replacement)};
  };
  return {
      rule("errors-hidden", "response.isError && request.params.name.startsWith('db__')", "deny"),
      rule("no-binary", "has(response.content) && response.content.exists(c, c.type == 'image')", "deny"),
      rule("no-private-keys",
           "has(response.content) && response.content.exists(c, c.type == 'text' && "
           "c.text.contains('PRIVATE KEY-----'))",
           "deny"),
      rule("tool-allowlist", "request.params.name in ['logs__tail', 'logs__search']", "allow"),
      rule("meta-flag", "has(response.meta) && has(response.meta.sensitive) && response.meta.sensitive == true",
           "deny"),
      rule("big-batches", "has(response.content) && size(response.content) > 50", "deny"),
      rule("argument-check", "has(request.params.arguments.unit) && request.params.arguments.unit == 'prod'",
           "deny"),
      rule("aws-keys", "true", "redact", "AKIA[0-9A-Z]{16}", "[AWS ACCESS KEY]"),
      rule("emails", "true", "redact", "[A-Za-z0-9._%+-]+@(?P<domain>[A-Za-z0-9.-]+\\.[A-Za-z]{2,})",
           "[email]@${domain}"),
      rule("deny-shell", "request.params.name == 'shell__exec'", "deny"),
  };
}

std::shared_ptr<CELResponsePolicyEngine> ResponseEngine(const log::SessionLogger& app) {
  auto engine = *NewCELResponsePolicyEngine(Context::Background(), app);
  if (!engine->LoadPolicies(ResponseRules())) std::abort();
  return engine;
}

mcp::CallToolResult TenKilobyteResult() {
  return mcp::CallToolResult(Json{{"content", {{{"type", "text"}, {"text", TenKilobytes()}}}}});
}

void ResponseChain(benchmark::State& state, LogMode mode) {
  log::SessionLogger app = MakeLogger(mode, "application");
  log::SessionLogger audit = MakeLogger(mode, "audit");
  ResponseValidationChain chain({std::make_shared<ResponseLoggingHandler>(audit),
                                 std::make_shared<ResponseCELValidationHandler>(app, ResponseEngine(app))},
                                app);
  const mcp::CallToolRequest request("logs__tail", Json{{"lines", 100}});
  const mcp::CallToolResult original = TenKilobyteResult();
  const Context ctx = Context::Background();
  RunLoop([&]() -> mcp::Task<void> {
    for (auto _ : state) {
      mcp::CallToolResult result = original;  // the chain writes the redaction into it
      ResponseValidationResults out = co_await chain.Handle(ctx, request, result);
      if (out.redact_count != 2) std::abort();
      benchmark::DoNotOptimize(out);
    }
  });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TenKilobytes().size()));
}
void BM_ResponseChainQuiet(benchmark::State& state) { ResponseChain(state, LogMode::kQuiet); }
void BM_ResponseChainEncoded(benchmark::State& state) { ResponseChain(state, LogMode::kEncoded); }
void BM_ResponseChainSampled(benchmark::State& state) { ResponseChain(state, LogMode::kSampled); }
BENCHMARK(BM_ResponseChainQuiet);
BENCHMARK(BM_ResponseChainEncoded);
BENCHMARK(BM_ResponseChainSampled);

void BM_ResponseEngine(benchmark::State& state) {
  auto engine = ResponseEngine(MakeLogger(LogMode::kQuiet, "application"));
  const mcp::CallToolRequest request("logs__tail", Json{{"lines", 100}});
  const mcp::CallToolResult result = TenKilobyteResult();
  for (auto _ : state) {
    Result<ResponseValidationResults> r = engine->EvaluateResponse(Context::Background(), request, result);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResponseEngine);

void BM_RedactionScan(benchmark::State& state) {
  const std::string text = TenKilobytes();
  RE2 aws("AKIA[0-9A-Z]{16}");
  RE2 email("[A-Za-z0-9._%+-]+@(?P<domain>[A-Za-z0-9.-]+\\.[A-Za-z]{2,})");
  const RE2& re = state.range(0) == 0 ? aws : email;
  const char* replacement = state.range(0) == 0 ? "[AWS ACCESS KEY]" : "[email]@${domain}";
  for (auto _ : state) {
    std::string out = ApplyCompiledRedaction(text, re, replacement);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(state.range(0) == 0 ? "aws key pattern" : "email pattern");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactionScan)->Arg(0)->Arg(1);

// ---- memory ----

long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A million calls through the request chain (10 rules), then RSS again. A
// first 10,000 calls warm the allocator's caches before the first reading.
void BM_MemoryRequestChain(benchmark::State& state) {
  log::SessionLogger app = MakeLogger(LogMode::kEncoded, "application");
  log::SessionLogger audit = MakeLogger(LogMode::kEncoded, "audit");
  ToolValidationChain chain({std::make_shared<ToolLoggingHandler>(audit),
                             std::make_shared<ToolCELValidationHandler>(app, RequestEngine(10, app))});
  const mcp::CallToolRequest request = RealisticCall();
  const Context ctx = Context::Background();
  long before = 0, after = 0;
  const int64_t n = state.range(0);
  for (auto _ : state) {
    RunLoop([&]() -> mcp::Task<void> {
      for (int i = 0; i < 10000; ++i) {
        ToolValidationOutcome out = co_await chain.Handle(ctx, request);
        benchmark::DoNotOptimize(out);
      }
      before = RssKiB();
      for (int64_t i = 0; i < n; ++i) {
        ToolValidationOutcome out = co_await chain.Handle(ctx, request);
        benchmark::DoNotOptimize(out);
      }
      after = RssKiB();
    });
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["evaluations"] = static_cast<double>(n);
}
BENCHMARK(BM_MemoryRequestChain)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryResponseChain(benchmark::State& state) {
  log::SessionLogger app = MakeLogger(LogMode::kEncoded, "application");
  log::SessionLogger audit = MakeLogger(LogMode::kEncoded, "audit");
  ResponseValidationChain chain({std::make_shared<ResponseLoggingHandler>(audit),
                                 std::make_shared<ResponseCELValidationHandler>(app, ResponseEngine(app))},
                                app);
  const mcp::CallToolRequest request("logs__tail", Json{{"lines", 100}});
  const mcp::CallToolResult original = TenKilobyteResult();
  const Context ctx = Context::Background();
  long before = 0, after = 0;
  const int64_t n = state.range(0);
  for (auto _ : state) {
    RunLoop([&]() -> mcp::Task<void> {
      for (int i = 0; i < 1000; ++i) {
        mcp::CallToolResult result = original;
        ResponseValidationResults out = co_await chain.Handle(ctx, request, result);
        benchmark::DoNotOptimize(out);
      }
      before = RssKiB();
      for (int64_t i = 0; i < n; ++i) {
        mcp::CallToolResult result = original;
        ResponseValidationResults out = co_await chain.Handle(ctx, request, result);
        benchmark::DoNotOptimize(out);
      }
      after = RssKiB();
    });
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["evaluations"] = static_cast<double>(n);
}
BENCHMARK(BM_MemoryResponseChain)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell::gateway

BENCHMARK_MAIN();
