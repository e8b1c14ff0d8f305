// The CEL environment of the request rules (`request`, `auth`, `response`,
// has() and get(), the extension libraries), rebuilt here so the CEL targets link only the CEL library.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "cel/env.h"
#include "cel/types.h"
#include "cel/value.h"
#include "fuzz_util.h"

namespace tarnwell::fuzz {

namespace cel_env_detail {
namespace cel = tarnwell::cel;

inline std::unique_ptr<cel::Env> MakeEnv() {
  auto env = std::make_unique<cel::Env>();
  // path.clean, url(), ip(), cidr(): their parsers read rule arguments.
  env->AddExtensionLibraries();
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

inline const cel::Env& TheEnv() {
  static const std::unique_ptr<cel::Env> env = MakeEnv();
  return *env;
}

}  // namespace cel_env_detail

using cel_env_detail::TheEnv;

}  // namespace tarnwell::fuzz
