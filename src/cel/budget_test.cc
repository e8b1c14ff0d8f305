// Limits of one evaluation: the cost budget, the value size cap, allocation
// failure, and patterns that are not constants. The values a rule reads
// come from agents and servers that are not trusted; a reasonable rule over
// hostile data must end with an error, never take the process down.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "cel/env.h"

namespace tarnwell::cel {
namespace {

nlohmann::json HostileArgs() {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 600; ++i) items.push_back(i);
  return {{"args", {{"big", std::string(1 << 20, 'a')}, {"small", "x"}, {"items", items}}}};
}

Value EvalWith(const Env& env, const std::string& expr, const nlohmann::json& vars) {
  Result<Ast> ast = env.Compile(expr);
  if (!ast) return Value::Error("compile: " + ast.error().Text());
  Result<Program> p = env.Plan(*ast);
  if (!p) return Value::Error("plan: " + p.error().Text());
  Result<Activation> act = Activation::FromJsonObject(vars);
  if (!act) return Value::Error("activation: " + act.error().Text());
  return p->Eval(*act);
}

Env ArgsEnv(EvalOptions options = {}) {
  Env env;
  EXPECT_TRUE(env.AddVariable("args").ok());
  env.set_eval_options(options);
  return env;
}

std::string RepeatText(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BudgetTest, HostileWorkEndsWithAnError) {
  struct Case {
    std::string expr;
    std::string want;  // prefix of the error; kEither for either limit
  };
  const std::string kSize = "value exceeds the size limit of 16777216 bytes";
  const std::string kCost = "cost limit exceeded";
  const std::string kEither = "either";
  const Case cases[] = {
      // 418 bytes of source that double a string 28 times: stopped near
      // 16 MiB instead of growing to gigabytes (the running cost and the
      // size cap are both close there).
      {"['aaaaaaaa']" + RepeatText(".map(s, s + s)", 28), kEither},
      // The same on data, so nothing is folded ahead of time.
      {"[args.small]" + RepeatText(".map(s, s + s)", 28), kEither},
      {"[b'ab']" + RepeatText(".map(s, s + s)", 28), kEither},
      {"[args.items]" + RepeatText(".map(l, l + l)", 25), kEither},
      // 600 strings of 2 MiB each: 1.2 GB without the budget.
      {"args.items.map(i, args.big + args.big)", kCost},
      {"args.items.map(i, args.big + args.big).size() > 0 || args.small == 'x'", kCost},  // not absorbed
      {"true || args.items.map(i, args.big + args.big).size() > 0", "true"},  // never evaluated
      // 360,000 scans of 1 MiB.
      {"args.items.all(i, args.items.all(j, !args.big.contains('b')))", kCost},
      {"args.items.all(i, args.items.all(j, !args.big.endsWith(args.big + 'b')))", kCost},
      {"args.items.all(i, args.items.all(j, args.big.matches('^a+$')))", kCost},
      {"args.items.all(i, args.items.all(j, args.big.matches(args.small + '*')))", kCost},
      {"args.items.all(i, args.items.all(j, size(args.big) > 0))", kCost},
      {"args.items.all(i, args.items.all(j, args.big == args.big))", kCost},
      {"args.items.all(i, args.items.all(j, args.big < args.big + 'b'))", kCost},
      {"args.items.all(i, args.items.all(j, args.items == args.items))", kCost},
      {"args.items.all(i, args.items.all(j, 599.0 in args.items))", kCost},
      {"args.items.all(i, args.items.all(j, {args.big: 1}[args.big] == 1))", kCost},
  };
  // A tenth of the default keeps the test quick; the default itself is
  // exercised below on the shapes of the two reports that took the process
  // down.
  EvalOptions options;
  options.max_cost = EvalOptions().max_cost / 10;
  Env env = ArgsEnv(options);
  nlohmann::json vars = HostileArgs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 80));
    Value v = EvalWith(env, c.expr, vars);
    if (c.want == "true") {
      EXPECT_EQ(v.DebugString(), "true");
      continue;
    }
    ASSERT_TRUE(v.IsError()) << v.DebugString().substr(0, 80);
    if (c.want == kEither) {
      EXPECT_TRUE(v.AsString() == kCost || v.AsString() == kSize) << v.AsString();
    } else {
      EXPECT_TRUE(v.AsString().starts_with(c.want)) << v.AsString();
    }
  }
  Env defaults = ArgsEnv();
  for (const std::string& expr : {"['aaaaaaaa']" + RepeatText(".map(s, s + s)", 28),
                                  std::string("args.items.map(i, args.big + args.big)")}) {
    SCOPED_TRACE(expr.substr(0, 40));
    Value v = EvalWith(defaults, expr, vars);
    ASSERT_TRUE(v.IsError());
    EXPECT_TRUE(v.AsString() == kCost || v.AsString() == kSize) << v.AsString();
  }
}

// The cost grows with the sizes touched: each rule passes at twice its
// expected cost and fails at half of it.
TEST(BudgetTest, CostIsProportionalToTheSizesTouched) {
  struct Case {
    const char* expr;
    int64_t expected;  // units, roughly
  };
  const Case cases[] = {
      {"!args.big.contains('b')", (1 << 20) / 10},             // one scan of 1 MiB
      {"size(args.big + args.big) > 0", 6 * (1 << 20) / 10},  // read 2 x 1 MiB, build 2 MiB, scan it
      {"args.items.exists(i, i == 599.0)", 600},           // 600 steps
      {"args.items.map(i, i * 2.0).size() == 600", 1200},   // 600 steps, 600 elements built
      {"args.items.filter(i, i < 300.0).size() == 300", 900},
  };
  nlohmann::json vars = HostileArgs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EvalOptions roomy;
    roomy.max_cost = c.expected * 2;
    Value ok = EvalWith(ArgsEnv(roomy), c.expr, vars);
    EXPECT_EQ(ok.DebugString(), "true");
    EvalOptions tight;
    tight.max_cost = c.expected / 2;
    Value over = EvalWith(ArgsEnv(tight), c.expr, vars);
    ASSERT_TRUE(over.IsError()) << over.DebugString();
    EXPECT_EQ(over.AsString(), "cost limit exceeded");
  }
  // Rule-shaped expressions over ordinary requests stay far below the
  // default: a thousandth of it is plenty.
  EvalOptions small;
  small.max_cost = EvalOptions().max_cost / 1000;
  for (const char* expr : {"args.small == 'x' && args.items.exists(i, i == 42.0)",
                           "args.small.startsWith('x') || args.small.matches('^[a-z]+$')",
                           "args.items.filter(i, i > 100.0).map(i, string(i)).exists(s, s.endsWith('7'))"}) {
    SCOPED_TRACE(expr);
    EXPECT_EQ(EvalWith(ArgsEnv(small), expr, HostileArgs()).DebugString(), "true");
  }
}

TEST(BudgetTest, ValueSizeCapIsConfigurable) {
  EvalOptions options;
  options.max_value_bytes = 4;
  Env env = ArgsEnv(options);
  nlohmann::json vars = {{"args", {{"s", "ab"}, {"l", {1, 2}}}}};
  EXPECT_EQ(EvalWith(env, "args.s + 'cd'", vars).DebugString(), "\"abcd\"");
  Value v = EvalWith(env, "args.s + 'cde'", vars);
  ASSERT_TRUE(v.IsError());
  EXPECT_EQ(v.AsString(), "value exceeds the size limit of 4 bytes");
  // Lists count 16 bytes per element.
  options.max_value_bytes = 32;
  env.set_eval_options(options);
  EXPECT_EQ(EvalWith(env, "args.l + [3]", vars).DebugString(), "error(value exceeds the size limit of 32 bytes)");
  EXPECT_EQ(EvalWith(env, "args.l.map(x, x)", vars).DebugString(), "[1, 2]");
  EXPECT_EQ(EvalWith(env, "[args.l, args.l, args.l]", vars).DebugString(),
            "error(value exceeds the size limit of 32 bytes)");
  // A size error is an ordinary error: the other side of || may decide.
  EXPECT_EQ(EvalWith(env, "size(args.s + 'cdefgh') > 0 || true", vars).DebugString(), "true");
}

// A failed allocation ends only its own evaluation.
TEST(BudgetTest, AllocationFailureIsAnError) {
  Env env = ArgsEnv();
  ASSERT_TRUE(env.AddFunction("allocate", OverloadDecl{"allocate_string", {Type::String()}, Type::String()},
                              std::function<Value(const Value&)>([](const Value& v) -> Value {
                                if (v.AsString() == "too much") throw std::bad_alloc();
                                return v;
                              }))
                  .ok());
  nlohmann::json vars = {{"args", {{"s", "too much"}, {"t", "fine"}}}};
  for (const char* expr : {"allocate(args.s) == ''", "[1, 2].map(i, allocate(args.s))",
                           "allocate(args.t) == 'fine' && allocate(args.s) == ''"}) {
    SCOPED_TRACE(expr);
    Value v = EvalWith(env, expr, vars);
    ASSERT_TRUE(v.IsError()) << v.DebugString();
    EXPECT_EQ(v.AsString(), "out of memory");
  }
  EXPECT_EQ(EvalWith(env, "allocate(args.t)", vars).DebugString(), "\"fine\"");
}

// Patterns read from data are compiled at the call, through a bounded
// cache: many distinct patterns, repeated ones and invalid ones all give
// their own answer.
TEST(BudgetTest, PatternsFromDataMatchCorrectly) {
  nlohmann::json nums = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) nums.push_back(i);
  nlohmann::json vars = {{"args", {{"nums", nums}, {"open", "("}}}};
  Env env = ArgsEnv();
  const char* expr =
      "args.nums.all(n, ('v' + string(n)).matches('^v' + string(n) + '$')) && "
      "!args.nums.exists(n, ('v' + string(n)).matches('^v' + string(n + 1.0) + '$'))";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(EvalWith(env, expr, vars).DebugString(), "true");
  }
  for (int round = 0; round < 2; ++round) {
    Value v = EvalWith(env, "'a'.matches('a' + args.open)", vars);
    ASSERT_TRUE(v.IsError());
    EXPECT_TRUE(v.AsString().starts_with("invalid regular expression 'a(': ")) << v.AsString();
  }
}

// What a pattern from data costs to compile follows the program RE2 builds,
// not the pattern's length: "[a-z]{1,50}" forty times is 440 bytes but some
// 4,000 instructions and tens of milliseconds to compile. A loop that builds
// a new such pattern at every step once ran for minutes within the budget;
// now it runs out after a few compiles, while the same number of small
// patterns still fits. A program too large for the per-pattern memory is an
// invalid pattern, not a long compile.
TEST(BudgetTest, CompilingPatternsFromDataIsChargedByProgramSize) {
  nlohmann::json nums = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) nums.push_back(i);
  const nlohmann::json vars = {{"args", {{"nums", nums}, {"wide", RepeatText("[a-z]{1,50}", 40)},
                                         {"huge", RepeatText("\\w{1,1000}", 16)}, {"small", "^(v|w)"}}}};
  EvalOptions options;
  options.max_cost = 1000000;
  Env env = ArgsEnv(options);
  EXPECT_EQ(EvalWith(env, "args.nums.map(n, 'x'.matches(args.wide + string(n)))", vars).DebugString(),
            "error(cost limit exceeded)");
  EXPECT_EQ(EvalWith(env, "args.nums.all(n, ('v' + string(n)).matches(args.small + string(n) + '$'))", vars)
                .DebugString(),
            "true");
  Value v = EvalWith(env, "'x'.matches(args.huge + '1')", vars);
  ASSERT_TRUE(v.IsError());
  EXPECT_TRUE(v.AsString().ends_with("pattern too large - compile failed")) << v.AsString();
}

}  // namespace
}  // namespace tarnwell::cel
