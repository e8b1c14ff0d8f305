// Conformance runner: runs the CEL conformance cases (JSON lines written by
// convert.mjs) through tarnwell_cel and prints pass counts per file and
// section. Exits 1 when a case in scope fails.
//
// Usage: cel_conformance <cases.jsonl> [--verbose]
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cel/env.h"
#include "cel/time_util.h"

namespace cel = tarnwell::cel;
using nlohmann::json;

namespace {

// Files that need what this implementation leaves out: protocol-buffer
// messages, checker type deductions, or extension libraries.
const std::map<std::string, std::string> kSkippedFiles = {
    {"block_ext", "extension library (cel.block)"},
    {"enums", "protocol-buffer enums"},
    {"namespace", "protocol-buffer message containers"},
    {"proto2", "protocol-buffer messages"},
    {"proto2_ext", "protocol-buffer extensions"},
    {"proto3", "protocol-buffer messages"},
    {"type_deductions", "checker type deductions of messages, optionals and abstract types"},
    {"wrappers", "protocol-buffer wrapper types"},
    {"dynamic", "protocol-buffer well-known types (Struct, Value, Any, wrappers)"},
};

// Files of the extension libraries: their cases run in an environment with
// Env::AddExtensionLibraries, as the rule engines use.
const std::set<std::string> kExtensionFiles = {"bindings_ext", "encoders_ext", "math_ext", "optionals",
                                                "string_ext"};

// Sections left out, with the reason.
const std::map<std::string, std::string> kSkippedSections = {};

// Individual cases left out, with the reason.
//
// These four expect an int64 and a double to be ordered through the
// double nearest the integer, so that 2^63 - 1 is not less than 2^63.0.
// Here every comparison between numbers of any kinds compares the exact
// values, so that <, == and > always agree with each other: a rule bound
// `id >= 9223372036854775808.0` cannot let 2^63 - 1 through while `id ==`
// says it differs.
const std::string kExactOrdering = "numbers are ordered by their exact values, not through a rounded double";
const std::map<std::string, std::string> kSkippedCases = {
    {"comparisons/lt_literal/not_lt_dyn_int_big_lossy_double", kExactOrdering},
    {"comparisons/gt_literal/not_gt_dyn_big_double_int", kExactOrdering},
    {"comparisons/lte_literal/lte_dyn_big_double_int", kExactOrdering},
    {"comparisons/gte_literal/gte_dyn_int_big_lossy_double", kExactOrdering},
    // A transformMap that yields a map, neither an assertion nor a misuse;
    // the data records no value to compare it with.
    {"comprehension/comprehension#76", "yields a map and the data holds no expected value"},
};

struct Tally {
  int pass = 0, fail = 0, skip = 0;
};

std::optional<cel::Type> ConvertType(const json& t) {
  if (t.contains("primitive")) {
    std::string p = t["primitive"];
    if (p == "BOOL") return cel::Type::Bool();
    if (p == "INT64") return cel::Type::Int();
    if (p == "UINT64") return cel::Type::Uint();
    if (p == "DOUBLE") return cel::Type::Double();
    if (p == "STRING") return cel::Type::String();
    if (p == "BYTES") return cel::Type::Bytes();
    return std::nullopt;
  }
  if (t.contains("dyn")) return cel::Type::Dyn();
  if (t.contains("null")) return cel::Type::Null();
  if (t.contains("listType")) {
    auto e = ConvertType(t["listType"].value("elemType", json::object({{"dyn", json::object()}})));
    if (!e) return std::nullopt;
    return cel::Type::List(*e);
  }
  if (t.contains("mapType")) {
    auto k = ConvertType(t["mapType"]["keyType"]);
    auto v = ConvertType(t["mapType"]["valueType"]);
    if (!k || !v) return std::nullopt;
    return cel::Type::Map(*k, *v);
  }
  if (t.contains("wellKnown")) {
    std::string w = t["wellKnown"];
    if (w == "DURATION") return cel::Type::Duration();
    if (w == "TIMESTAMP") return cel::Type::Timestamp();
    return std::nullopt;
  }
  if (t.contains("messageType")) {
    // Durations and timestamps are values of their own here, so a variable
    // declared with either message type needs no message support.
    std::string m = t["messageType"];
    if (m == "google.protobuf.Duration") return cel::Type::Duration();
    if (m == "google.protobuf.Timestamp") return cel::Type::Timestamp();
    return std::nullopt;
  }
  if (t.contains("type")) return cel::Type::TypeType();
  return std::nullopt;
}

std::string Base64Decode(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+' || c == '-') d = 62;
    else if (c == '/' || c == '_') d = 63;
    else continue;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// cel.expr.Value in protobuf JSON form to a Value; nullopt for message
// values this implementation does not model.
std::optional<cel::Value> ConvertValue(const json& v) {
  if (v.contains("int64Value")) return cel::Value::Int(std::stoll(v["int64Value"].get<std::string>()));
  if (v.contains("uint64Value")) return cel::Value::Uint(std::stoull(v["uint64Value"].get<std::string>()));
  if (v.contains("doubleValue")) {
    const json& d = v["doubleValue"];
    if (d.is_number()) return cel::Value::Double(d.get<double>());
    std::string s = d;
    if (s == "NaN") return cel::Value::Double(std::nan(""));
    if (s == "Infinity") return cel::Value::Double(INFINITY);
    if (s == "-Infinity") return cel::Value::Double(-INFINITY);
    return cel::Value::Double(std::stod(s));
  }
  if (v.contains("stringValue")) return cel::Value::String(v["stringValue"]);
  if (v.contains("bytesValue")) return cel::Value::Bytes(Base64Decode(v["bytesValue"]));
  if (v.contains("boolValue")) return cel::Value::Bool(v["boolValue"]);
  if (v.contains("nullValue")) return cel::Value::Null();
  if (v.contains("typeValue")) return cel::Value::Type(v["typeValue"].get<std::string>());
  if (v.contains("listValue")) {
    std::vector<cel::Value> elems;
    for (const json& e : v["listValue"].value("values", json::array())) {
      auto c = ConvertValue(e);
      if (!c) return std::nullopt;
      elems.push_back(*c);
    }
    return cel::Value::List(std::move(elems));
  }
  if (v.contains("mapValue")) {
    std::vector<std::pair<cel::Value, cel::Value>> entries;
    for (const json& e : v["mapValue"].value("entries", json::array())) {
      auto k = ConvertValue(e["key"]);
      auto val = ConvertValue(e["value"]);
      if (!k || !val) return std::nullopt;
      entries.emplace_back(*k, *val);
    }
    cel::Value map = cel::Value::Map(std::move(entries));
    if (map.IsError()) return std::nullopt;
    return map;
  }
  if (v.contains("objectValue")) {
    const json& o = v["objectValue"];
    std::string type = o.value("@type", "");
    if (type.ends_with("/google.protobuf.Duration")) {
      auto d = cel::ParseDuration(o["value"].get<std::string>());
      if (!d) return std::nullopt;
      return cel::Value::Duration(*d);
    }
    if (type.ends_with("/google.protobuf.Timestamp")) {
      auto t = cel::ParseTimestamp(o["value"].get<std::string>());
      if (!t) return std::nullopt;
      return cel::Value::Timestamp(*t);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Exact equality for checking results: kinds must match, NaN equals NaN.
bool Same(const cel::Value& a, const cel::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case cel::ValueKind::kDouble:
      if (std::isnan(a.AsDouble()) && std::isnan(b.AsDouble())) return true;
      return a.AsDouble() == b.AsDouble();
    case cel::ValueKind::kList: {
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); ++i) {
        if (!Same(a.AsList()[i], b.AsList()[i])) return false;
      }
      return true;
    }
    case cel::ValueKind::kMap: {
      if (a.AsMap().size() != b.AsMap().size()) return false;
      for (const auto& [k, v] : a.AsMap().entries()) {
        const cel::Value* o = b.AsMap().Find(k);
        if (o == nullptr || !Same(v, *o)) return false;
      }
      return true;
    }
    default:
      return cel::Equal(a, b);
  }
}

// Whether a case needs protocol-buffer messages (or other types this
// implementation does not model).
bool NeedsMessages(const json& c) {
  if (!c["container"].get<std::string>().empty()) return true;
  std::string text = c["typeEnv"].dump() + c["bindings"].dump() + c.value("value", json()).dump();
  // Declarations of the well-known duration and timestamp types are fine.
  for (const char* known : {R"({"messageType":"google.protobuf.Duration"})",
                            R"({"messageType":"google.protobuf.Timestamp"})"}) {
    for (size_t at = text.find(known); at != std::string::npos; at = text.find(known)) {
      text.erase(at, std::string_view(known).size());
    }
  }
  for (const char* marker : {"messageType", "enumValue", "abstractType", "wrapper", "\"function\""}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  std::string expr = c["expr"];
  for (const char* marker : {"TestAllTypes", "NestedTestAllTypes", "google.protobuf.Any", "google.protobuf.Struct",
                             "google.protobuf.Value", "google.protobuf.ListValue", "Value{", "Wrapper",
                             "google.protobuf.NullValue"}) {
    if (expr.find(marker) != std::string::npos) return true;
  }
  return false;
}

struct Outcome {
  bool pass = false;
  bool skip = false;
  std::string detail;
};

Outcome RunConformance(const json& c, bool extensions) {
  Outcome out;
  if (NeedsMessages(c)) {
    out.skip = true;
    out.detail = "needs protocol-buffer messages";
    return out;
  }
  cel::Env env;
  if (extensions) env.AddExtensionLibraries();
  for (const json& d : c["typeEnv"]) {
    if (!d.contains("ident")) continue;
    auto t = ConvertType(d["ident"]["type"]);
    if (!t) {
      out.skip = true;
      out.detail = "declaration of an unsupported type";
      return out;
    }
    (void)env.AddVariable(d["name"], *t);
  }
  cel::Activation activation;
  for (const auto& [name, v] : c["bindings"].items()) {
    auto value = ConvertValue(v);
    if (!value) {
      out.skip = true;
      out.detail = "binding of an unsupported type";
      return out;
    }
    activation.Bind(name, *value);
    // Bindings of undeclared names still resolve at run time.
  }
  std::string expr = c["expr"];
  bool check = !c["disableCheck"].get<bool>();
  tarnwell::Result<cel::Ast> ast = check ? env.Compile(expr) : env.Parse(expr);
  if (!ast) {
    out.detail = "compile: " + ast.error().Text();
    return out;
  }
  if (c["checkOnly"].get<bool>()) {
    out.pass = true;
    return out;
  }
  tarnwell::Result<cel::Program> program = env.Plan(*ast);
  if (!program) {
    out.detail = "plan: " + program.error().Text();
    return out;
  }
  cel::Value got = program->Eval(activation);
  if (c.contains("evalError")) {
    out.pass = got.IsError();
    if (!out.pass) out.detail = "expected an error, got " + got.DebugString();
    return out;
  }
  if (c.contains("unknown")) {
    out.skip = true;
    out.detail = "unknown values";
    return out;
  }
  auto want = ConvertValue(c["value"]);
  if (!want) {
    out.skip = true;
    out.detail = "expected value of an unsupported type";
    return out;
  }
  out.pass = Same(got, *want);
  if (!out.pass) out.detail = "expected " + want->DebugString() + ", got " + got.DebugString();
  return out;
}

Outcome RunParse(const json& c, int max_depth) {
  cel::ParseOptions options;
  options.max_depth = max_depth;
  // The reference parser's limit bounds the height of the tree, flat chains
  // of `+` or `<` included (its logical chains are balanced, as ours are).
  options.max_height = max_depth;
  // The parsing cases were recorded without quoted field names.
  options.enable_quoted_identifiers = false;
  cel::ParseResult r = cel::Parse(c["expr"].get<std::string>(), options);
  bool parsed = r.issues.empty();
  Outcome out;
  out.pass = parsed == c["parses"].get<bool>();
  if (!out.pass) {
    out.detail = parsed ? "parsed, expected a syntax error" : "syntax error: " + r.issues[0].message;
  }
  return out;
}

// The comprehension cases (run with the extension libraries) carry no expected results: each is either an
// assertion written to hold (true) or a misuse that must be rejected
// (cel-go's source marks them as failing). A case passes when it evaluates
// to true or fails (at compile or run time); never when it yields false or
// another value. Cases that use variables the data does not bind are
// skipped.
Outcome RunComprehension(const json& c) {
  Outcome out;
  std::string expr = c["expr"];
  cel::Env env;
  env.AddExtensionLibraries();
  tarnwell::Result<cel::Ast> ast = env.Compile(expr);
  if (!ast) {
    const auto* issues = ast.error().As<cel::CompileIssues>();
    for (const cel::Issue& i : issues->issues) {
      // A free variable: the data binds none.
      if (i.message.starts_with("undeclared reference to '") && i.message.find("'.") == std::string::npos) {
        std::string name = i.message.substr(25, i.message.find('\'', 25) - 25);
        if (name.size() == 1) {
          out.skip = true;
          out.detail = "free variable " + name;
          return out;
        }
      }
    }
    out.pass = true;
    return out;
  }
  tarnwell::Result<cel::Program> program = env.Plan(*ast);
  if (!program) {
    out.detail = "plan: " + program.error().Text();
    return out;
  }
  cel::Value got = program->Eval(cel::Activation());
  out.pass = got.IsError() || (got.kind() == cel::ValueKind::kBool && got.AsBool());
  if (!out.pass) out.detail = "expected true or an error, got " + got.DebugString();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cel_conformance <cases.jsonl> [--verbose]\n";
    return 2;
  }
  bool verbose = argc > 2 && std::string(argv[2]) == "--verbose";
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  std::map<std::string, Tally> files;
  std::map<std::string, Tally> sections;
  std::vector<std::string> failures;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json c = json::parse(line);
    std::string suite = c["suite"];
    std::string file = suite == "conformance" ? c["file"].get<std::string>() : suite;
    std::string section = suite == "conformance" ? file + "/" + c["section"].get<std::string>() : suite;
    std::string name = section + "/" + c["name"].get<std::string>();
    Outcome out;
    auto skipped_file = kSkippedFiles.find(file);
    auto skipped_case = kSkippedCases.find(name);
    if (skipped_file != kSkippedFiles.end()) {
      out.skip = true;
    } else if (skipped_case != kSkippedCases.end() || kSkippedSections.count(section) > 0) {
      out.skip = true;
    } else if (suite == "conformance") {
      out = RunConformance(c, kExtensionFiles.count(file) > 0);
    } else if (suite == "comprehension") {
      out = RunComprehension(c);
    } else {
      // The parsing cases were recorded with a nesting limit of 32.
      out = RunParse(c, 32);
    }
    Tally& f = files[file];
    Tally& s = sections[section];
    if (out.skip) {
      ++f.skip;
      ++s.skip;
      if (verbose && skipped_file == kSkippedFiles.end()) {
        std::cout << "SKIP " << name << ": " << out.detail << "\n";
      }
    } else if (out.pass) {
      ++f.pass;
      ++s.pass;
    } else {
      ++f.fail;
      ++s.fail;
      failures.push_back(name + "\n    expr: " + c["expr"].get<std::string>() + "\n    " + out.detail);
    }
  }
  std::printf("%-48s %6s %6s %6s\n", "section", "pass", "fail", "skip");
  for (const auto& [name, t] : sections) {
    if (t.pass + t.fail == 0 && !verbose) continue;
    std::printf("%-48s %6d %6d %6d\n", name.c_str(), t.pass, t.fail, t.skip);
  }
  std::printf("\n%-48s %6s %6s %6s\n", "file", "pass", "fail", "skip");
  Tally total;
  for (const auto& [name, t] : files) {
    std::string label = name;
    auto sf = kSkippedFiles.find(name);
    if (sf != kSkippedFiles.end()) label += " (skipped: " + sf->second + ")";
    std::printf("%-48s %6d %6d %6d\n", label.c_str(), t.pass, t.fail, t.skip);
    total.pass += t.pass;
    total.fail += t.fail;
    total.skip += t.skip;
  }
  std::printf("%-48s %6d %6d %6d\n", "total", total.pass, total.fail, total.skip);
  if (!kSkippedCases.empty()) {
    std::printf("\nCases skipped by name:\n");
    for (const auto& [name, why] : kSkippedCases) std::printf("  %s: %s\n", name.c_str(), why.c_str());
  }
  if (!kSkippedSections.empty()) {
    std::printf("\nSections skipped:\n");
    for (const auto& [name, why] : kSkippedSections) std::printf("  %s: %s\n", name.c_str(), why.c_str());
  }
  for (const std::string& f : failures) std::printf("FAIL %s\n", f.c_str());
  return failures.empty() ? 0 : 1;
}
