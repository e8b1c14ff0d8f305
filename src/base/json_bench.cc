// Cost of the bounded parser against nlohmann's own parse of the same text:
// a typical tools/call message, a 10 KB call result, text with lone
// surrogates (one copy to repair them), and objects with many keys (indexed
// past a few keys; nlohmann's order-keeping parse is quadratic there).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using nlohmann::ordered_json;

std::string ToolCall() {
  return R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"github__create_issue",)"
         R"("arguments":{"owner":"acme","repo":"widgets","title":"Crash on start","labels":["bug","p1"],)"
         R"("body":"Steps:\n1. start\n2. see \"segfault\" \u00e9\u20ac"},"_meta":{"progressToken":7}}})";
}

std::string CallResult() {
  // Goes inside a JSON string, so its quotes and newlines must stay escaped. Whole lines are added
  // until the size reaches 10,000 bytes.
  std::string text;
  while (text.size() < 10'000) text += "line of output with some \\\"quoted\\\" words and numbers 12345\\n";
  return R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + text +
         R"("}],"structuredContent":{"rows":[1,2,3,4,5],"ok":true},"isError":false}})";
}

std::string WithLoneSurrogates() {
  std::string s = "[";
  for (int i = 0; i < 200; ++i) s += std::string(i ? "," : "") + R"("cut here \ud83d and \ud83d\ude00 whole")";
  return s + "]";
}

std::string WideObject(int keys) {
  std::string s = "{";
  // Two keys give {"k0":0,"k1":1}. Keys never repeat, so a linear search for each new one scans
  // all earlier members.
  for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

void BM_Bounded(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The result is destroyed inside the loop, so freeing the value is timed too.
    auto r = tarnwell::ParseJson<ordered_json>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Library(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // With exceptions off, a refused text yields a discarded value instead of a throw.
    auto r = ordered_json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kToolCall = ToolCall();
const std::string kCallResult = CallResult();
const std::string kSurrogates = WithLoneSurrogates();
const std::string kWide1k = WideObject(1'000);
const std::string kWide10k = WideObject(10'000);

BENCHMARK_CAPTURE(BM_Bounded, tool_call, kToolCall);
BENCHMARK_CAPTURE(BM_Library, tool_call, kToolCall);
BENCHMARK_CAPTURE(BM_Bounded, call_result_10k, kCallResult);
BENCHMARK_CAPTURE(BM_Library, call_result_10k, kCallResult);
// Has no library counterpart, because nlohmann stops with an error at the first lone surrogate.
BENCHMARK_CAPTURE(BM_Bounded, lone_surrogates, kSurrogates);
BENCHMARK_CAPTURE(BM_Bounded, object_1k_keys, kWide1k);
BENCHMARK_CAPTURE(BM_Library, object_1k_keys, kWide1k);
BENCHMARK_CAPTURE(BM_Bounded, object_10k_keys, kWide10k);
// Ten times the keys of the 1k case means about a hundred times the key comparisons here, roughly
// 50 million against 500,000.
BENCHMARK_CAPTURE(BM_Library, object_10k_keys, kWide10k);

}  // namespace

BENCHMARK_MAIN();
