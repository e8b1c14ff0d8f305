// The environment as the rule engines use it: declarations, host functions
// beside the has() macro, compile issues as data, JSON in and out, and
// concurrent evaluation of one program.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include <thread>
#include <vector>

#include "base/json.h"
#include "cel/env.h"

namespace tarnwell::cel {
namespace {

// has(map, string) and get(map, string, dyn) as the request rules declare
// them: a fixed-arity and a variadic implementation.
Env RuleEnv() {
  Env env;
  EXPECT_TRUE(env.AddVariable("request").ok());
  EXPECT_TRUE(env.AddVariable("auth").ok());
  Type map_sd = Type::Map(Type::String(), Type::Dyn());
  // Only the presence of the key counts, because Find returns a pointer: a key that holds null
  // gives a non-null pointer and so true. AsMap needs no kind check here, since the interpreter
  // matches arguments against the declared parameters before it calls the lambda.
  auto has = [](const Value& m, const Value& k) { return Value::Bool(m.AsMap().Find(k) != nullptr); };
  EXPECT_TRUE(env.AddFunction("has", OverloadDecl{"has_map_string", {map_sd, Type::String()}, Type::Bool()},
                              std::function<Value(const Value&, const Value&)>(has))
                  .ok());
  // Being variadic, this lambda receives the arguments as a span, so the size must be tested
  // before args[2] is read. The fallback is returned only for an absent key; a key stored with
  // null yields null and not the fallback.
  FunctionImpl get = [](std::span<const Value> args) {
    if (args.size() != 3) return Value::Error("get() requires exactly 3 arguments");
    const Value* v = args[0].AsMap().Find(args[1]);
    return v != nullptr ? *v : args[2];
  };
  // The result is declared dyn because it may be either the stored value or the caller's fallback,
  // whose types need not agree.
  EXPECT_TRUE(env.AddFunction("get", OverloadDecl{"get_map_string_dyn", {map_sd, Type::String(), Type::Dyn()},
                                                  Type::Dyn()},
                              get)
                  .ok());
  return env;
}

// Runs the whole path of compile, plan, bind and evaluate for one expression. A failure before
// evaluation becomes an error Value with a prefix naming its stage, while a runtime error from
// Eval comes back without one, so a mismatch in a test shows where the expression stopped. The
// vars must be a JSON object whose keys are the variable names.
Value EvalIn(const Env& env, const std::string& expr, const nlohmann::json& vars) {
  Result<Ast> ast = env.Compile(expr);
  if (!ast) return Value::Error("compile: " + ast.error().Text());
  Result<Program> p = env.Plan(*ast);
  if (!p) return Value::Error("plan: " + p.error().Text());
  Result<Activation> act = Activation::FromJsonObject(vars);
  if (!act) return Value::Error("activation: " + act.error().Text());
  return p->Eval(*act);
}

TEST(EnvTest, HostFunctionsBesideTheHasMacro) {
  Env env = RuleEnv();
  // There is no "auth" key although RuleEnv declares that variable, so auth.user passes the
  // checker and fails only when evaluated.
  nlohmann::json vars = {{"request", {{"params", {{"arguments", {{"path", "/etc/x"}, {"n", nullptr}}}}}}}};
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"has(request.params.arguments, 'path') && request.params.arguments.path.startsWith('/etc')", "true"},
      {"has(request.params.arguments, 'n')", "true"},  // a null value is present
      {"has(request.params.arguments, 'missing')", "false"},
      {"has(request.params.arguments.path)", "true"},  // the macro, unchanged
      {"get(request.params.arguments, 'path', 'none')", "\"/etc/x\""},
      {"get(request.params.arguments, 'missing', 'none')", "\"none\""},
      {"get(request.params.arguments, 'n', 'none')", "null"},
      // Arguments that do not fit the declared parameters fail at run time.
      {"has(request.params.arguments.n, 'x')", "error(no such overload)"},
      {"get(request.params.arguments, request.params.arguments.n, 1)", "error(no such overload)"},
      {"auth.user == 'x'", "error(no such attribute: auth)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // DebugString keeps the kinds apart: a string appears in quotes, null bare, and an error as
    // error(...), so the string 'null' could not pass for a null result.
    EXPECT_EQ(EvalIn(env, c.expr, vars).DebugString(), c.want);
  }
}

// The interpreter's shortcuts for standard functions (string tests,
// ordering, evaluating constant calls at planning) must leave host overloads
// of the same functions working, and must not run host functions ahead of
// time: they may differ from call to call.
TEST(EnvTest, HostOverloadsBesideStandardShortcuts) {
  Env env;
  // With no type given, s is dyn, so its overloads are chosen by the value found at run time.
  ASSERT_TRUE(env.AddVariable("s").ok());
  auto bytes_prefix = [](const Value& a, const Value& b) { return Value::Bool(a.AsString().starts_with(b.AsString())); };
  ASSERT_TRUE(env.AddFunction("startsWith",
                              OverloadDecl{"bytes_starts_with", {Type::Bytes(), Type::Bytes()}, Type::Bool(), true},
                              std::function<Value(const Value&, const Value&)>(bytes_prefix))
                  .ok());
  // Orders lists by length alone, so [1] < [1, 2] is true because 1 < 2; the elements are never
  // looked at.
  auto shorter = [](const Value& a, const Value& b) { return Value::Bool(a.AsList().size() < b.AsList().size()); };
  Type list_dyn = Type::List(Type::Dyn());
  ASSERT_TRUE(env.AddFunction("_<_", OverloadDecl{"less_list", {list_dyn, list_dyn}, Type::Bool()},
                              std::function<Value(const Value&, const Value&)>(shorter))
                  .ok());
  // The implementation holds this counter by reference, so it must outlive each evaluation that
  // calls tick. The post-increment adds 0 on the first call and 1 on the second.
  int calls = 0;
  ASSERT_TRUE(env.AddFunction("tick", OverloadDecl{"tick_int", {Type::Int()}, Type::Int()},
                              std::function<Value(const Value&)>([&calls](const Value& v) {
                                return Value::Int(v.AsInt() + calls++);
                              }))
                  .ok());
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"s.startsWith('ab')", "true"},
      {"b'abc'.startsWith(b'ab')", "true"},
      {"dyn(b'abc').startsWith(dyn(b'x'))", "false"},
      {"dyn(1).startsWith('a')", "error(no such overload)"},
      {"s < 'b'", "true"},
      {"dyn([1]) < dyn([1, 2])", "true"},
      {"dyn(1) < dyn(2.5) && dyn(2u) > dyn(-1) && !(dyn(0.0 / 0.0) < dyn(1))", "true"},
      {"dyn(1) < dyn('a')", "error(no such overload)"},
  };
  nlohmann::json vars = {{"s", "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(EvalIn(env, c.expr, vars).DebugString(), c.want);
  }
  // The argument is a constant, which makes the call a candidate for evaluation at planning. Were
  // the result folded, both evaluations would print 10; were the function run once during planning
  // and again later, the first would already print 11.
  Result<Ast> ast = env.Compile("tick(10)");
  ASSERT_TRUE(ast.ok());
  Result<Program> program = env.Plan(*ast);
  ASSERT_TRUE(program.ok());
  Activation none;
  EXPECT_EQ(program->Eval(none).DebugString(), "10");
  EXPECT_EQ(program->Eval(none).DebugString(), "11");
}

TEST(EnvTest, CompileIssuesAreData) {
  Env env = RuleEnv();
  struct Case {
    const char* expr;
    int line, column;
    const char* message;
  };
  const Case cases[] = {
      {"response.isError", 1, 1, "undeclared reference to 'response' (in container '')"},
      {"request.x &&\n  nope(1)", 2, 7, "undeclared reference to 'nope' (in container '')"},
      {"has(1, 'a')", 1, 4, "found no matching overload for 'has' applied to '(int, string)'"},
      {"get(request, 'a')", 1, 4, "found no matching overload for 'get' applied to '(dyn, string)'"},
      {"'a'.startsWith(1)", 1, 15, "found no matching overload for 'startsWith' applied to 'string.(int)'"},
      {"[1, 2].map(x, x + 'a')", 1, 17, "found no matching overload for '_+_' applied to '(int, string)'"},
      {"1.all(x, true)", 1, 1, "cannot be range of a comprehension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<Ast> ast = env.Compile(c.expr);
    ASSERT_FALSE(ast.ok());
    // As gives a null pointer when the payload is of another type, hence the check before it is
    // used.
    const CompileIssues* issues = ast.error().As<CompileIssues>();
    ASSERT_NE(issues, nullptr);
    // One mistake must yield one issue; a checker that also reported follow-up errors for the
    // enclosing expression would fail here.
    ASSERT_EQ(issues->issues.size(), 1u) << ast.error();
    EXPECT_EQ(issues->issues[0].line, c.line);
    EXPECT_EQ(issues->issues[0].column, c.column);
    EXPECT_NE(issues->issues[0].message.find(c.message), std::string::npos) << issues->issues[0].message;
    EXPECT_NE(ast.error().Text().find(c.message), std::string::npos);
  }
}

TEST(EnvTest, RejectsBadDeclarations) {
  // Starts from RuleEnv because the repeated-id case below needs has_map_string to be taken
  // already.
  Env env = RuleEnv();
  auto impl = [](std::span<const Value>) { return Value::Null(); };
  // A global one-argument has() could never be called: the macro takes it.
  EXPECT_FALSE(env.AddFunction("has", OverloadDecl{"has_one", {Type::Dyn()}, Type::Bool()}, impl).ok());
  // Overload ids are unique across the whole environment and not per function: the name f is new,
  // but its id belongs to has.
  EXPECT_FALSE(env.AddFunction("f", OverloadDecl{"has_map_string", {Type::Dyn()}, Type::Bool()}, impl).ok());
  EXPECT_FALSE(env.AddFunction("f", OverloadDecl{"f_none", {}, Type::Bool(), true}, impl).ok());
  // An empty FunctionImpl holds nothing to call, so it is refused at declaration and not left to
  // fail in an evaluation.
  EXPECT_FALSE(env.AddFunction("f", OverloadDecl{"f_empty", {}, Type::Bool()}, FunctionImpl()).ok());
}

TEST(EnvTest, ParseOnlyResolvesNamesAtRunTime) {
  Env env;
  Result<Ast> ast = env.Parse("x + 1 == 3 || unknown_fn(x)");
  ASSERT_TRUE(ast.ok());
  Result<Program> p = env.Plan(*ast);
  ASSERT_TRUE(p.ok());
  Activation act;
  // With x = 2 the left side is 2 + 1 == 3, which is true and decides the ||, so the unknown
  // function on the right does no harm. With x = 1 the left side is false and the error on the
  // right becomes the result.
  act.Bind("x", Value::Int(2));
  EXPECT_EQ(p->Eval(act).DebugString(), "true");
  act.Bind("x", Value::Int(1));
  EXPECT_EQ(p->Eval(act).DebugString(), "error(unbound function: unknown_fn)");
  // Without a binding for x both sides fail, and the error of the left side is the one reported.
  EXPECT_EQ(p->Eval(Activation()).DebugString(), "error(undeclared reference to 'x')");
}

TEST(EnvTest, IterationBudgetStopsRunawayComprehensions) {
  Env env;
  EvalOptions options;
  // Five nested maps over ten elements each need 10 + 100 + 1000 + 10000 + 100000 = 111110 steps,
  // so this limit ends the evaluation early. The option has to be set before EvalIn, which plans
  // the program from the environment.
  options.max_iterations = 10000;
  env.set_eval_options(options);
  // 100^3 = 1e6 iterations: well past the budget.
  Value v = EvalIn(env, "[0,1,2,3,4,5,6,7,8,9].map(a, [0,1,2,3,4,5,6,7,8,9].map(b, [0,1,2,3,4,5,6,7,8,9]"
                     ".map(c, [0,1,2,3,4,5,6,7,8,9].map(d, [0,1,2,3,4,5,6,7,8,9].map(e, e)))))",
                {{"_", 0}});
  ASSERT_TRUE(v.IsError());
  EXPECT_NE(v.AsString().find("limit of comprehension iterations"), std::string::npos);
  // Steps used up by the evaluation above are not charged to this one, so a short comprehension
  // still finishes under the same limit.
  EXPECT_EQ(EvalIn(env, "[1, 2, 3].map(x, x * 2)", {{"_", 0}}).DebugString(), "[2, 4, 6]");
}

TEST(EnvTest, JsonInAndOut) {
  nlohmann::json in = {{"s", "x"}, {"n", 1}, {"f", 1.5}, {"b", true}, {"z", nullptr}, {"l", {1, "a"}},
                       {"m", {{"k", {{"deep", 2}}}}}};
  Value v = FromJson(in);
  ASSERT_EQ(v.kind(), ValueKind::kMap);
  EXPECT_EQ(v.AsMap().FindString("n")->kind(), ValueKind::kDouble);  // every JSON number is a double
  Result<nlohmann::json> out = ToJson(v);
  ASSERT_TRUE(out.ok());
  // The JSON library compares numbers by value across integer and floating types, so 1 still
  // equals its counterpart after the trip through a double.
  EXPECT_EQ(*out, in);

  Env env;
  struct Case {
    const char* expr;
    nlohmann::json want;
  };
  // These values have no direct JSON form: bytes become base64 ('hi' is aGk=), durations and
  // timestamps become their text, an int map key becomes a string, and a type becomes its name.
  const Case cases[] = {
      {"{'a': [1, 2u, 2.5, b'hi', null]}", {{"a", {1, 2, 2.5, "aGk=", nullptr}}}},
      {"duration('90s')", "90s"},
      {"timestamp('2009-02-13T23:31:30Z')", "2009-02-13T23:31:30Z"},
      {"{1: true}", {{"1", true}}},
      {"int", "int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<nlohmann::json> j = ToJson(EvalIn(env, c.expr, nlohmann::json::object()));
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ(*j, c.want);
  }
  // An error value does not turn into JSON; its message is handed on unchanged as the Result's
  // error.
  EXPECT_EQ(ToJson(EvalIn(env, "1 / 0", nlohmann::json::object())).error().Text(), "division by zero");
  // Dividing 0.0 by 0.0 gives NaN, which JSON cannot represent, so the conversion must fail.
  EXPECT_FALSE(ToJson(EvalIn(env, "0.0 / 0.0", nlohmann::json::object())).ok());
}

// A JSON integer reaches a rule as a double unless a double would change it;
// then it is an int (a uint above INT64_MAX), and reads back with the same
// digits. Written with a fraction or an exponent, a number is a double.
TEST(EnvTest, JsonIntegersADoubleCannotHoldKeepTheirValue) {
  // Only the field that matches kind is compared; the others keep their zero defaults.
  struct Case {
    const char* text;
    ValueKind kind;
    int64_t i = 0;   // for kInt
    uint64_t u = 0;  // for kUint
    double d = 0;    // for kDouble
  };
  // Above 2^53 neighbouring doubles are 2 apart, so 2^53 + 1 has to stay an int while 2^53 + 2
  // fits a double again. The same split shows at 2^60 and 2^60 + 1, and around 2^63.
  const Case cases[] = {
      {"0", ValueKind::kDouble, 0, 0, 0.0},
      {"-42", ValueKind::kDouble, 0, 0, -42.0},
      {"9007199254740991", ValueKind::kDouble, 0, 0, 9007199254740991.0},  // 2^53-1
      {"9007199254740992", ValueKind::kDouble, 0, 0, 9007199254740992.0},  // 2^53
      {"9007199254740993", ValueKind::kInt, 9007199254740993},             // 2^53+1
      {"9007199254740994", ValueKind::kDouble, 0, 0, 9007199254740994.0},
      {"-9007199254740993", ValueKind::kInt, -9007199254740993},
      {"-9007199254740992", ValueKind::kDouble, 0, 0, -9007199254740992.0},
      {"1152921504606846976", ValueKind::kDouble, 0, 0, 1152921504606846976.0},  // 2^60
      {"1152921504606846977", ValueKind::kInt, 1152921504606846977},
      {"9223372036854775807", ValueKind::kInt, INT64_MAX},
      {"-9223372036854775807", ValueKind::kInt, -INT64_MAX},
      {"-9223372036854775808", ValueKind::kDouble, 0, 0, -9223372036854775808.0},  // -2^63
      {"9223372036854775808", ValueKind::kDouble, 0, 0, 9223372036854775808.0},    // 2^63
      {"9223372036854775809", ValueKind::kUint, 0, 9223372036854775809u},
      {"18446744073709551615", ValueKind::kUint, 0, UINT64_MAX},
      // Past uint64 the JSON layer itself holds a double: everyone sees 2^64.
      {"18446744073709551617", ValueKind::kDouble, 0, 0, 18446744073709551616.0},
      {"1e20", ValueKind::kDouble, 0, 0, 1e20},
      {"9007199254740993.0", ValueKind::kDouble, 0, 0, 9007199254740992.0},
      {"9007199254740993e0", ValueKind::kDouble, 0, 0, 9007199254740992.0},
      {"1.5", ValueKind::kDouble, 0, 0, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The input is parsed from text because the spelling matters: 9007199254740993 and
    // 9007199254740993.0 must end up as different kinds.
    Result<nlohmann::json> parsed = ParseJson<nlohmann::json>(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    Value v = FromJson(*parsed);
    ASSERT_EQ(v.kind(), c.kind) << v.DebugString();
    switch (c.kind) {
      case ValueKind::kInt: EXPECT_EQ(v.AsInt(), c.i); break;
      case ValueKind::kUint: EXPECT_EQ(v.AsUint(), c.u); break;
      default: EXPECT_EQ(v.AsDouble(), c.d); break;
    }
    // Digits are compared only for int and uint, since a double may be printed differently from
    // the way it was written, as with 1e20.
    if (c.kind != ValueKind::kDouble) {
      Result<nlohmann::json> back = ToJson(v);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(back->dump(), c.text) << "read back with its digits";
    }
  }
  // INT64_MIN is -2^63, a power of two that a double holds exactly, so even this extreme is no
  // int.
  EXPECT_EQ(FromJsonInteger(INT64_MIN).kind(), ValueKind::kDouble);
  EXPECT_EQ(FromJsonUnsigned(0).kind(), ValueKind::kDouble);

  // What rules make of them: the exact value, compared across kinds.
  struct Rule {
    const char* expr;
    const char* arguments;
    bool want;
  };
  // Written with .0, 9007199254740993 is parsed as the double 2^53, so int() yields
  // 9007199254740992 and the third rule is false. The last rule works because 3 arrives as a
  // double; arithmetic does not mix int and double.
  const Rule rules[] = {
      {"int(request.account) == 9007199254740993", R"({"account": 9007199254740993})", true},
      {"int(request.account) == 9007199254740993", R"({"account": 9007199254740992})", false},
      {"int(request.account) == 9007199254740993", R"({"account": 9007199254740993.0})", false},
      {"request.account > 9007199254740992", R"({"account": 9007199254740993})", true},
      // A JSON 2^53 is a double: it equals 2^53 exactly and not its neighbour.
      {"request.account == 9007199254740993", R"({"account": 9007199254740992})", false},
      {"request.account == 9007199254740992", R"({"account": 9007199254740992})", true},
      {"request.account != 9223372036854775807", R"({"account": 9223372036854775808})", true},
      {"request.account <= 9007199254740992", R"({"account": 9007199254740993})", false},
      {"request.account == 9223372036854775807", R"({"account": 9223372036854775807})", true},
      {"request.account == 18446744073709551615u", R"({"account": 18446744073709551615})", true},
      {"request.account > 9223372036854775807", R"({"account": 18446744073709551615})", true},
      {"type(request.account) == double && request.account == 3", R"({"account": 3})", true},
      {"request.account + 1.5 == 4.5", R"({"account": 3})", true},
  };
  Env env;
  ASSERT_TRUE(env.AddVariable("request").ok());
  for (const Rule& r : rules) {
    SCOPED_TRACE(std::string(r.expr) + " with " + r.arguments);
    Result<nlohmann::json> args = ParseJson<nlohmann::json>(r.arguments);
    ASSERT_TRUE(args.ok());
    Value v = EvalIn(env, r.expr, {{"request", *args}});
    // Checking the kind first keeps AsBool away from an error value and prints that error instead.
    ASSERT_EQ(v.kind(), ValueKind::kBool) << v.DebugString();
    EXPECT_EQ(v.AsBool(), r.want);
  }
}

TEST(EnvTest, OneProgramEvaluatedFromManyThreads) {
  Env env = RuleEnv();
  // Comprehensions build lists in per-evaluation frames; the constant []
  // they start from is shared by every evaluation and must never be
  // extended in place.
  Result<Ast> ast = env.Compile(
      "request.items.map(x, x * 2.0).filter(y, y > 2.0).size() == request.want && "
      "request.name.matches('^n[0-9]+$')");
  ASSERT_TRUE(ast.ok()) << ast.error();
  Result<Program> program = env.Plan(*ast);
  ASSERT_TRUE(program.ok());
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after all
  // threads have been joined.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // List lengths run from 0 to 6 and differ between threads in the same round, so a list
        // leaking from one evaluation into another would show up as a wrong size.
        int n = (t + i) % 7;
        nlohmann::json items = nlohmann::json::array();
        for (int k = 0; k < n; ++k) items.push_back(k);
        // Doubling 0..n-1 and keeping what exceeds 2 drops the first two elements: n = 5 gives 0,
        // 2, 4, 6, 8 and leaves 4, 6, 8, which is n - 2 = 3. Up to n = 2 nothing is left.
        nlohmann::json req = {{"items", items}, {"want", n > 2 ? n - 2 : 0}, {"name", "n" + std::to_string(i)}};
        Activation act = *Activation::FromJsonObject({{"request", req}});
        Value v = program->Eval(act);
        if (v.kind() != ValueKind::kBool || !v.AsBool()) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

// The deepest JSON the product's parser accepts (512 levels) becomes a CEL
// value, is compared, read back and destroyed within the stack of a thread
// of the size glibc gives threads by default. A crash here is a stack
// overflow in a recursive conversion.
TEST(EnvTest, DeepestAcceptedJsonConvertsComparesAndReadsBack) {
  constexpr int kDepth = 512;
  std::string text;
  // Each round opens an object and an array, so 255 rounds make 510 levels; the leaf object and
  // its array bring the total to 512.
  for (int i = 0; i < kDepth / 2 - 1; ++i) text += R"({"k":[)";
  text += R"({"leaf":[1]})";
  for (int i = 0; i < kDepth / 2 - 1; ++i) text += "]}";
  const nlohmann::json deep = nlohmann::json::parse(text);
  // An identical dump shows that the text was parsed into exactly the intended nesting.
  ASSERT_EQ(deep.dump(), text);

  std::function<void()> body = [&] {
    Env env;
    ASSERT_TRUE(env.AddVariable("request").ok());
    // Taking deep["k"][0] removes an object and an array, leaving 510 levels, and the request key
    // makes 511.
    const nlohmann::json vars = {{"request", deep["k"][0]}};  // the activation adds one level back
    EXPECT_EQ(EvalIn(env, "request == request", vars).DebugString(), "true");
    // The two sides differ only in depth, by two levels, so the comparison has to descend almost
    // to the leaf before it finds a difference.
    EXPECT_EQ(EvalIn(env, "request.k[0] == request", vars).DebugString(), "false");
    EXPECT_EQ(EvalIn(env, "size(request.k)", vars).DebugString(), "1");
    // Here the full 512 levels are converted directly, without an activation around them.
    Value v = FromJson(deep);
    Result<nlohmann::json> back = ToJson(v);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, deep);
    EXPECT_TRUE(Equal(v, FromJson(*back)));
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Sets 8 MiB explicitly, which std::thread offers no way to do, so the result does not depend on
  // the limits of the machine running the test.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{8} << 20), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so this lambda captures nothing and gets the
  // real body through its argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // The join must come before the function returns, because the thread uses body and deep from
  // this stack frame.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace tarnwell::cel
