// Fuzzes CEL compilation: the whole input is an expression, parsed and
// checked in the environment the request rules use (the variables request,
// auth and response, and the host functions has(map, string) and
// get(map, string, dyn)), then planned. The same text is also parsed without
// checking and planned, as a program whose names resolve at run time.
// Properties: compiling never crashes or runs away (the source size, nesting
// and height limits hold for any text); a rejected expression says why; a
// checked expression always plans, and its static type is known.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "cel/env.h"
#include "cel/types.h"
#include "cel/value.h"
#include "fuzz_util.h"

namespace {

using tarnwell::fuzz::Check;
namespace cel = tarnwell::cel;

// The request rules' environment, rebuilt here so the target links only the
// CEL library.
std::unique_ptr<cel::Env> MakeEnv() {
  auto env = std::make_unique<cel::Env>();
  for (const char* name : {"request", "auth", "response"}) {
    Check(env->AddVariable(name, cel::Type::Dyn()).ok(), "declaring a variable failed");
  }
  const cel::Type map_of_dyn = cel::Type::Map(cel::Type::String(), cel::Type::Dyn());
  Check(env->AddFunction("has",
                         cel::OverloadDecl{"has_map_string", {map_of_dyn, cel::Type::String()}, cel::Type::Bool()},
                         std::function<cel::Value(const cel::Value&, const cel::Value&)>(
                             [](const cel::Value& m, const cel::Value& k) {
                               return cel::Value::Bool(m.AsMap().FindString(k.AsString()) != nullptr);
                             }))
            .ok(),
        "declaring has() failed");
  Check(env->AddFunction("get",
                         cel::OverloadDecl{"get_map_string_dyn",
                                           {map_of_dyn, cel::Type::String(), cel::Type::Dyn()},
                                           cel::Type::Dyn()},
                         cel::FunctionImpl([](std::span<const cel::Value> args) {
                           if (const cel::Value* v = args[0].AsMap().FindString(args[1].AsString())) return *v;
                           return args[2];
                         }))
            .ok(),
        "declaring get() failed");
  return env;
}

const cel::Env& TheEnv() {
  static const std::unique_ptr<cel::Env> env = MakeEnv();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const cel::Env& env = TheEnv();

  tarnwell::Result<cel::Ast> checked = env.Compile(source);
  if (checked.ok()) {
    Check(env.Plan(*checked).ok(), "a checked expression did not plan");
    Check(env.ResultType(source).ok(), "a checked expression has no result type");
  } else {
    Check(!checked.error().Text().empty(), "a compile error without text");
  }

  tarnwell::Result<cel::Ast> parsed = env.Parse(source);
  if (parsed.ok()) {
    (void)env.Plan(*parsed);
  } else {
    Check(!checked.ok(), "an expression that fails to parse passed the checker");
  }
  return 0;
}
