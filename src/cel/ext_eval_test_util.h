// For the extension libraries' tests: one expression compiled and evaluated
// in an environment with the libraries and one string variable, so that
// calls on the variable are not folded away at planning; and the check of a
// result against a case table's expectation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cel/activation.h"
#include "cel/env.h"

namespace tarnwell::cel::test_util {

// A compile or planning failure comes back as an error value ("compile: ",
// "plan: " + the message); max_cost 0 keeps the default budget.
inline Value EvalWithExtensions(const std::string& expr, const std::string& var, const std::string& value,
                                int64_t max_cost = 0) {
  Env env;
  env.AddExtensionLibraries();
  (void)env.AddVariable(var, Type::String());
  if (max_cost > 0) {
    EvalOptions options;
    options.max_cost = max_cost;
    env.set_eval_options(options);
  }
  Result<Ast> ast = env.Compile(expr);
  if (!ast) return Value::Error("compile: " + ast.error().Text());
  Result<Program> program = env.Plan(*ast);
  if (!program) return Value::Error("plan: " + program.error().Text());
  Activation activation;
  activation.Bind(var, Value::String(value));
  return program->Eval(activation);
}

// Checks a result against a case's expectation: the value's DebugString, or
// "error:" and the start of the error's message.
inline void ExpectResult(const Value& v, std::string_view want) {
  if (want.starts_with("error:")) {
    ASSERT_TRUE(v.IsError()) << v.DebugString();
    EXPECT_EQ(v.AsString().substr(0, want.size() - 6), want.substr(6));
  } else {
    EXPECT_EQ(v.DebugString(), want);
  }
}

}  // namespace tarnwell::cel::test_util
