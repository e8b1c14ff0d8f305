// Differential runner: evaluates the cases written by generate.mjs with
// tarnwell_cel and compares each result with the one @bufbuild/cel gave.
// Errors match errors whatever their text; values must be equal in kind
// and value (doubles by value, NaN equal to NaN). Cases set aside as a
// known deviation of @bufbuild/cel are counted per deviation.
//
// Usage: cel_diff_runner <cases.jsonl> [--verbose]
// Exits 1 when any compared case differs.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cel/env.h"

namespace cel = tarnwell::cel;
using nlohmann::json;

namespace {

// The variable every generated expression may read; keep it equal to
// JSON_VARS in generate.mjs.
const char* kVars = R"({"j": {
  "s": "héllo wörld", "e": "", "n": 42, "f": -2.5, "z": 0, "b": true,
  "l": [1, 2.5, -3, 1e300, 0], "ls": ["a", "bc", "δεζ", "", "a.b"],
  "m": {"a": 1, "b": "two", "c d": [3], "e": {"f": null}},
  "t": "2040-07-01T12:00:00Z", "d": "90m30.25s", "nul": null}})";

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Our value in the canonical form of generate.mjs.
json Canon(const cel::Value& v) {
  switch (v.kind()) {
    case cel::ValueKind::kNull: return {{"null", true}};
    case cel::ValueKind::kBool: return {{"bool", v.AsBool()}};
    case cel::ValueKind::kInt: return {{"int", std::to_string(v.AsInt())}};
    case cel::ValueKind::kUint: return {{"uint", std::to_string(v.AsUint())}};
    case cel::ValueKind::kDouble: {
      double d = v.AsDouble();
      if (std::isnan(d)) return {{"double", "NaN"}};
      if (std::isinf(d)) return {{"double", d > 0 ? "Infinity" : "-Infinity"}};
      return {{"double", d}};
    }
    case cel::ValueKind::kString: return {{"string", v.AsString()}};
    case cel::ValueKind::kBytes: return {{"bytes", Base64(v.AsString())}};
    case cel::ValueKind::kList: {
      json out = json::array();
      for (const cel::Value& e : v.AsList()) out.push_back(Canon(e));
      return {{"list", out}};
    }
    case cel::ValueKind::kMap: {
      std::vector<std::pair<std::string, json>> entries;
      for (const auto& [k, x] : v.AsMap().entries()) {
        json key = Canon(k);
        entries.emplace_back(key.dump(), json::array({key, Canon(x)}));
      }
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      json out = json::array();
      for (auto& e : entries) out.push_back(std::move(e.second));
      return {{"map", out}};
    }
    case cel::ValueKind::kDuration: {
      // Seconds and nanos share their sign, as in the protocol-buffer form.
      cel::TimeParts t = v.AsTime();
      int64_t s = t.seconds, n = t.nanos;
      if (s < 0 && n > 0) {
        s += 1;
        n -= 1000000000;
      }
      return {{"duration", json::array({std::to_string(s), n})}};
    }
    case cel::ValueKind::kTimestamp:
      return {{"timestamp", json::array({std::to_string(v.AsTime().seconds), v.AsTime().nanos})}};
    case cel::ValueKind::kType: return {{"type", v.AsString()}};
    case cel::ValueKind::kError: return {{"error", v.AsString()}};
    // The generated expressions build no library types.
    case cel::ValueKind::kOpaque: return {{"unsupported", v.DebugString()}};
  }
  return {{"unsupported", v.DebugString()}};
}

bool Same(const json& want, const json& got) {
  if (want.contains("error")) return got.contains("error");
  if (want.is_object() && want.contains("double") && got.is_object() && got.contains("double")) {
    const json& a = want["double"];
    const json& b = got["double"];
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (want.is_object() && got.is_object()) {
    if (want.size() != got.size()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key()) || !Same(it.value(), got[it.key()])) return false;
    }
    return true;
  }
  if (want.is_array() && got.is_array()) {
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!Same(want[i], got[i])) return false;
    }
    return true;
  }
  return want == got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cel_diff_runner <cases.jsonl> [--verbose]\n";
    return 2;
  }
  bool verbose = argc > 2 && std::string(argv[2]) == "--verbose";
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  cel::Env env;
  // The strings extension is compared too (generate.mjs enables it there).
  env.AddExtensionLibraries();
  if (!env.AddVariable("j").ok()) return 2;
  tarnwell::Result<cel::Activation> activation = cel::Activation::FromJsonObject(json::parse(kVars));
  if (!activation) return 2;

  int compared = 0, agreed = 0, values = 0;
  std::map<std::string, int> deviations;
  std::vector<std::string> failures;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json c = json::parse(line);
    std::string expr = c["expr"];
    if (c.contains("deviation")) {
      ++deviations[c["deviation"].get<std::string>()];
      continue;
    }
    ++compared;
    json got;
    tarnwell::Result<cel::Ast> ast = env.Compile(expr);
    if (!ast) {
      got = {{"error", "compile: " + ast.error().Text()}};
    } else if (tarnwell::Result<cel::Program> program = env.Plan(*ast); !program) {
      got = {{"error", "plan: " + program.error().Text()}};
    } else {
      got = Canon(program->Eval(*activation));
    }
    const json& want = c["want"];
    if (!want.contains("error")) ++values;
    // An expression with optional values is compared through an oracle
    // without them; it must itself compile, or an error on the oracle's
    // side would let any compile failure here pass.
    bool compiles = !got.contains("error") || !got["error"].get<std::string>().starts_with("compile: ");
    if (Same(want, got) && (!c.contains("oracle") || compiles)) {
      ++agreed;
      if (verbose) std::printf("OK   %s\n", expr.c_str());
    } else {
      std::string reference = c.contains("oracle") ? " (of " + c["oracle"].get<std::string>() + ")" : "";
      failures.push_back("DIFF " + expr + "\n    @bufbuild/cel" + reference + ": " + want.dump() +
                         "\n    tarnwell:      " + got.dump());
    }
  }
  for (const std::string& f : failures) std::printf("%s\n", f.c_str());
  std::printf("compared %d cases (%d with a value, %d with an error on the reference side): %d agree, %zu differ\n",
              compared, values, compared - values, agreed, failures.size());
  for (const auto& [name, n] : deviations) {
    std::printf("set aside as a known deviation of @bufbuild/cel: %s: %d\n", name.c_str(), n);
  }
  return failures.empty() && compared > 0 ? 0 : 1;
}
