#include <gtest/gtest.h>

#include "cel/env.h"

namespace tarnwell::cel {
namespace {

TEST(Smoke, Basic) {
  Env env;
  auto ast = env.Compile("1 + 2 == 3");
  ASSERT_TRUE(ast.ok()) << ast.error();
  auto prog = env.Plan(*ast);
  ASSERT_TRUE(prog.ok());
  Activation act;
  Value v = prog->Eval(act);
  EXPECT_EQ(v.DebugString(), "true");
}

}  // namespace
}  // namespace tarnwell::cel
