// Fuzzes CEL evaluation. The input is an expression, a NUL byte, and bytes
// that describe the activation: a JSON text becomes the call's arguments as
// it is; anything else drives a generator of JSON-like values (null, bools,
// numbers, strings, lists, maps) for the tool name, the arguments, `auth` and
// `response`. The request value has the shape the rule engines build:
// {method, params: {name, arguments, meta}}. Numbers are doubles, as JSON
// numbers are for the rules.
//
// Properties: every evaluation ends, with a value or an error value, within
// the default cost budget and iteration bound (libFuzzer's -timeout turns a
// runaway evaluation into a finding). The worst cases the limits allow take
// about 0.1-0.2 s in a release build and 2-3 s in this instrumented one, so
// each input is evaluated once: a second evaluation (to compare results)
// would leave too little room under the 10 s timeout on a busy machine.
// What the result looks like is still computed, so that reading it back
// (ToJson) is exercised too.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "cel/activation.h"
#include "cel/env.h"
#include "cel/types.h"
#include "cel/value.h"
#include "cel_env.h"
#include "fuzz_util.h"

namespace {

using tarnwell::fuzz::Check;
namespace cel = tarnwell::cel;

using tarnwell::fuzz::TheEnv;

// Text as the request JSON can carry it: valid UTF-8 (the JSON parser refuses
// anything else), so invalid input keeps only its ASCII bits.
std::string Text(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  if (!tarnwell::IsValidUtf8(s)) {
    for (char& c : s) c = static_cast<char>(c & 0x7f);
  }
  return s;
}

// A JSON-like value drawn from the bytes. Keys come from a small set most of
// the time, so that expressions naming them find something.
cel::Value Generate(FuzzedDataProvider& in, int depth) {
  static const char* const kKeys[] = {"path", "name", "command", "url", "recursive", "content", "text", "a", "b", ""};
  const int kind = in.ConsumeIntegralInRange<int>(0, depth >= 6 ? 3 : 5);
  switch (kind) {
    case 0: return cel::Value::Null();
    case 1: return cel::Value::Bool(in.ConsumeBool());
    case 2: {
      switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return cel::Value::Double(in.ConsumeIntegralInRange<int>(-3, 3));
        case 1: return cel::Value::Double(static_cast<double>(in.ConsumeIntegral<int64_t>()));
        default: return cel::Value::Double(in.ConsumeFloatingPoint<double>());
      }
    }
    case 3: return cel::Value::String(Text(in, 64));
    case 4: {
      std::vector<cel::Value> items;
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
      for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) items.push_back(Generate(in, depth + 1));
      return cel::Value::List(std::move(items));
    }
    default: {
      std::vector<std::pair<cel::Value, cel::Value>> entries;
      std::vector<std::string> seen;
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
      for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string key = in.ConsumeBool() ? kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)]
                                           : Text(in, 16);
        // JSON objects have distinct keys.
        bool repeated = false;
        for (const std::string& s : seen) repeated = repeated || s == key;
        if (repeated) continue;
        seen.push_back(key);
        entries.emplace_back(cel::Value::String(std::move(key)), Generate(in, depth + 1));
      }
      cel::Value map = cel::Value::Map(std::move(entries));
      Check(!map.IsError(), "a map with distinct string keys failed to build");
      return map;
    }
  }
}

cel::Value RequestValue(cel::Value name, cel::Value arguments) {
  std::vector<std::pair<cel::Value, cel::Value>> params;
  params.emplace_back(cel::Value::String("name"), std::move(name));
  params.emplace_back(cel::Value::String("arguments"), std::move(arguments));
  params.emplace_back(cel::Value::String("meta"), cel::Value::Map({}));
  std::vector<std::pair<cel::Value, cel::Value>> top;
  top.emplace_back(cel::Value::String("method"), cel::Value::String("tools/call"));
  top.emplace_back(cel::Value::String("params"), cel::Value::Map(std::move(params)));
  return cel::Value::Map(std::move(top));
}

// A result in a printable form, cheap to take even of a large one: the
// error text, a scalar's JSON, or a container's kind and size.
std::string Outcome(const cel::Value& v) {
  if (v.IsError()) return "error: " + v.AsString();
  if (v.kind() == cel::ValueKind::kList) return "list of " + std::to_string(v.AsList().size());
  if (v.kind() == cel::ValueKind::kMap) return "map of " + std::to_string(v.AsMap().size());
  tarnwell::Result<nlohmann::json> j = cel::ToJson(v);
  if (!j.ok()) return "no json: " + std::string(cel::KindName(v.kind()));
  // Strings the expression built from bytes may not be UTF-8.
  return "value: " + j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view source = input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const cel::Env& env = TheEnv();
  tarnwell::Result<cel::Ast> ast = env.Compile(source);
  if (!ast.ok()) return 0;
  tarnwell::Result<cel::Program> program = env.Plan(*ast);
  Check(program.ok(), "a checked expression did not plan");

  cel::Activation activation;
  nlohmann::json json = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (!rest.empty() && !json.is_discarded()) {
    activation.Bind("request", RequestValue(cel::Value::String("fuzz__tool"), cel::FromJson(json)));
    activation.Bind("auth", cel::Value::Map({}));
    activation.Bind("response", cel::FromJson(json));
  } else {
    FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    cel::Value name = cel::Value::String(Text(in, 32));
    cel::Value arguments = Generate(in, 0);
    activation.Bind("request", RequestValue(std::move(name), std::move(arguments)));
    activation.Bind("auth", Generate(in, 0));
    activation.Bind("response", Generate(in, 0));
  }

  (void)Outcome(program->Eval(activation));
  return 0;
}
