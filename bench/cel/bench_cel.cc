// Google Benchmark of compile (parse + check) and evaluate for expressions
// shaped like the gateway's rules, over a small request. The expressions and
// the request are shared with compare.mjs (expressions.json), which runs the
// same through JavaScript evaluators.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cel/env.h"

namespace {

using tarnwell::cel::Activation;
using tarnwell::cel::Env;
using tarnwell::cel::FunctionImpl;
using tarnwell::cel::OverloadDecl;
using tarnwell::cel::Type;
using tarnwell::cel::Value;

Env MakeEnv() {
  Env env;
  // As the rule engines build it: with the extension libraries.
  env.AddExtensionLibraries();
  (void)env.AddVariable("request");
  Type map_sd = Type::Map(Type::String(), Type::Dyn());
  (void)env.AddFunction("has", OverloadDecl{"has_map_string", {map_sd, Type::String()}, Type::Bool()},
                        std::function<Value(const Value&, const Value&)>([](const Value& m, const Value& k) {
                          return Value::Bool(m.AsMap().Find(k) != nullptr);
                        }));
  return env;
}

nlohmann::json LoadData() {
  std::ifstream in(std::string(TARNWELL_CEL_BENCH_DATA));
  return nlohmann::json::parse(in);
}

void Compile(benchmark::State& state, std::string expr) {
  Env env = MakeEnv();
  for (auto _ : state) {
    auto ast = env.Compile(expr);
    auto program = env.Plan(*ast);
    benchmark::DoNotOptimize(program);
  }
}

void Eval(benchmark::State& state, std::string expr, nlohmann::json request) {
  Env env = MakeEnv();
  auto ast = env.Compile(expr);
  if (!ast) {
    state.SkipWithError(ast.error().Text().c_str());
    return;
  }
  auto program = env.Plan(*ast);
  Activation act = *Activation::FromJsonObject({{"request", request}});
  Value probe = program->Eval(act);
  if (probe.kind() != tarnwell::cel::ValueKind::kBool || !probe.AsBool()) {
    state.SkipWithError(("unexpected result " + probe.DebugString()).c_str());
    return;
  }
  for (auto _ : state) {
    Value v = program->Eval(act);
    benchmark::DoNotOptimize(v);
  }
}

// What a rule engine pays per call before evaluating: the request as CEL values.
void ActivationFromJson(benchmark::State& state, nlohmann::json request) {
  nlohmann::json vars = {{"request", request}};
  for (auto _ : state) {
    auto act = Activation::FromJsonObject(vars);
    benchmark::DoNotOptimize(act);
  }
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json data = LoadData();
  for (const auto& [key, expr] : data["expressions"].items()) {
    benchmark::RegisterBenchmark(("Compile/" + key).c_str(), Compile, expr.get<std::string>());
    benchmark::RegisterBenchmark(("Eval/" + key).c_str(), Eval, expr.get<std::string>(), data["request"]);
  }
  // The helpers for security rules and extension functions, over the same
  // request (not in expressions.json: the JavaScript evaluators that
  // compare.mjs runs beside this one lack them).
  const std::pair<const char*, const char*> helpers[] = {
      {"ext_path_clean", "path.clean('/srv/sandbox/' + request.params.name + '/../a').startsWith('/srv/sandbox/')"},
      {"ext_url_ip", "!ip(url('http://10.1.2.3:8080/x?' + request.params.name).getHostname()).isLoopback()"},
      {"ext_cidr", "cidr('10.0.0.0/8').containsIP('10.' + string(size(request.params.name)) + '.0.1')"},
      {"ext_strings", "request.params.name.lowerAscii().split('_').size() > 1"},
  };
  for (const auto& [key, expr] : helpers) {
    benchmark::RegisterBenchmark((std::string("Eval/") + key).c_str(), Eval, std::string(expr), data["request"]);
  }
  benchmark::RegisterBenchmark("ActivationFromJson/request", ActivationFromJson, data["request"]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
