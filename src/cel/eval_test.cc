// Evaluation semantics: each case compiles (with checking), plans and
// evaluates one expression against a small JSON activation.
#include <gtest/gtest.h>

#include <string>

#include "cel/env.h"

namespace tarnwell::cel {
namespace {

const char* kRequest = R"({
  "request": {
    "method": "tools/call",
    "params": {
      "name": "fs__delete_file",
      "arguments": {"path": "/etc/passwd", "count": 3, "tags": ["a", "b"], "none": null},
      "meta": {}
    }
  }
})";

struct Case {
  const char* expr;
  const char* want;  // DebugString of the result, or "error:" + message prefix
};

class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.AddVariable("request").ok());
    auto act = Activation::FromJsonObject(nlohmann::json::parse(kRequest));
    ASSERT_TRUE(act.ok());
    activation_ = *act;
  }

  Value Eval(const std::string& expr) {
    Result<Ast> ast = env_.Compile(expr);
    if (!ast) return Value::Error("compile: " + ast.error().Text());
    Result<Program> program = env_.Plan(*ast);
    if (!program) return Value::Error("plan: " + program.error().Text());
    return program->Eval(activation_);
  }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expr);
      Value v = Eval(c.expr);
      std::string want = c.want;
      if (want.starts_with("error:")) {
        ASSERT_TRUE(v.IsError()) << v.DebugString();
        EXPECT_TRUE(v.AsString().starts_with(want.substr(6))) << v.AsString();
      } else {
        EXPECT_EQ(v.DebugString(), want);
      }
    }
  }

  Env env_;
  Activation activation_;
};

TEST_F(EvalTest, RuleShapedExpressions) {
  Run({
      {"request.params.name == 'fs__delete_file'", "true"},
      {"request.params.arguments.path.startsWith('/etc')", "true"},
      {"request.params.arguments.count == 3", "true"},  // JSON numbers are doubles; equality is numeric
      // No implicit numeric conversion in arithmetic: a JSON number is a double.
      {"request.params.arguments.count + 1", "error:no such overload"},
      {"request.params.arguments.count + 1.0 == 4.0", "true"},
      // ... and the sum is statically a double, which == does not mix with int.
      {"request.params.arguments.count + 1.0 == 4", "error:compile: ERROR: <input>:1:38: found no matching overload"},
      {"size(request.params.meta) == 0", "true"},
      {"has(request.params.arguments.path)", "true"},
      {"has(request.params.arguments.missing)", "false"},
      {"has(request.params.arguments.none)", "true"},
      {"request.params.arguments.none == null", "true"},
      {"request.params.arguments.missing", "error:no such key: missing"},
      {"request.params.arguments.tags.exists(t, t == 'b')", "true"},
      {"'b' in request.params.arguments.tags", "true"},
      {"'path' in request.params.arguments", "true"},
      {"request.method.matches('^tools/')", "true"},
      {"request.params.name.contains('delete') && request.params.name.endsWith('_file')", "true"},
  });
}

TEST_F(EvalTest, ErrorsAreAbsorbedOnlyWhenTheOtherSideDecides) {
  Run({
      {"request.params.missing || true", "true"},
      {"true || request.params.missing", "true"},
      {"request.params.missing && false", "false"},
      {"false && request.params.missing", "false"},
      {"request.params.missing || false", "error:no such key"},
      {"true && request.params.missing", "error:no such key"},
      {"dyn(1) || true", "true"},
      {"dyn(1) && true", "error:no such overload"},
      {"[1, 2].all(x, x / 0 > 0 || x == 1)", "error:division by zero"},
      {"[0, 1].exists(x, 1 / x == 1)", "true"},  // the error at x=0 is absorbed by the true
      {"[0, 1].all(x, 1 / x == 5)", "false"},
      {"[1, 2].exists_one(x, x / 0 == 1)", "error:division by zero"},
      {"dyn(true) ? 1 : 2", "1"},
      {"dyn('x') ? 1 : 2", "error:no such overload"},
  });
}

// Loops over values of the activation (nothing here can be folded at
// planning): results that are parts of values built during the loop, and
// which error wins when several elements fail.
TEST_F(EvalTest, LoopsOverRequestValues) {
  Run({
      {"request.params.arguments.tags.map(t, {'k': t}).map(m, m.k)", "[\"a\", \"b\"]"},
      {"request.params.arguments.tags.map(t, [t])[1][0]", "\"b\""},
      {"[request.params.arguments].map(a, a.path)", "[\"/etc/passwd\"]"},
      {"request.params.arguments.tags.filter(t, t != 'a')", "[\"b\"]"},
      {"request.params.arguments.tags.map(t, t == 'b', t + '!')", "[\"b!\"]"},
      {"request.params.arguments.tags.exists(t, request.params.arguments.tags.all(u, u == t))", "false"},
      {"request.params.arguments.tags.exists_one(t, t.startsWith('a'))", "true"},
      {"request.params.exists(k, v, k == 'name' && v.endsWith('_file'))", "true"},
      // all and exists: a deciding element wins over errors, otherwise the
      // first error; exists_one, map and filter end with the latest error.
      {"[dyn(1), false].all(x, x)", "false"},
      {"[true, dyn(1)].all(x, x)", "error:no such overload"},
      {"[dyn(0), dyn('a')].all(x, 1 / x > 0)", "error:division by zero"},
      {"[dyn(0), dyn('a')].exists(x, 1 / x > 0)", "error:division by zero"},
      {"[dyn(0), dyn('a')].exists_one(x, 1 / x > 0)", "error:no such overload"},
      {"[dyn(0), dyn('a')].map(x, 1 / x)", "error:no such overload"},
      {"[dyn('a'), dyn(0)].map(x, 1 / x)", "error:division by zero"},
      {"[dyn(0), dyn(1)].filter(x, 1 / x > 0)", "error:division by zero"},
      {"[dyn(1), dyn(2)].filter(x, x)", "error:no such overload"},
      {"{'a': 1, 'b': 2}.transformMapEntry(k, v, {v: k})", "{1: \"a\", 2: \"b\"}"},
  });
}

TEST_F(EvalTest, Arithmetic) {
  Run({
      {"9223372036854775807 + 1", "error:return error for overflow"},
      {"-9223372036854775808 - 1", "error:return error for overflow"},
      {"-9223372036854775808 / -1", "error:return error for overflow"},
      {"-(-9223372036854775808)", "error:return error for overflow"},
      {"18446744073709551615u + 1u", "error:return error for overflow"},
      {"0u - 1u", "error:return error for overflow"},
      {"4611686018427387904 * 2", "error:return error for overflow"},
      {"7 / 0", "error:division by zero"},
      {"7 % 0", "error:modulus by zero"},
      {"7u % 0u", "error:modulus by zero"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"1.0 / 0.0", "+Inf"},
      {"'ab' + 'c'", "\"abc\""},
      {"b'a' + b'\\xff'", "b\"a\\xff\""},
      {"[1] + [2, 3]", "[1, 2, 3]"},
      {"1 + 1u", "error:compile: ERROR: <input>:1:3: found no matching overload for '_+_' applied to '(int, uint)'"},
      {"dyn(1) + 1u", "error:no such overload"},
  });
}

TEST_F(EvalTest, HeterogeneousNumbers) {
  Run({
      {"dyn(1) == 1u", "true"},
      {"dyn(1) == 1.0", "true"},
      {"dyn(1u) < 2.5", "true"},
      {"dyn(-1) < 0u", "true"},
      {"dyn(18446744073709551615u) > 9223372036854775807", "true"},
      {"0.0 / 0.0 == 0.0 / 0.0", "false"},
      {"dyn(1) == 'a'", "false"},
      {"[1, 2.0] == [1u, 2]", "true"},
      {"{1: 'a'}[dyn(1u)]", "\"a\""},
      {"{1: 'a'}[dyn(1.0)]", "\"a\""},
      {"{1: 'a'}[dyn(1.5)]", "error:no such key"},
      {"dyn(2.0) in [1, 2]", "true"},
      {"{1: 'a'}[1u]", "error:compile: ERROR: <input>:1:9: found no matching overload for '_[_]'"},
      {"dyn([0]) < dyn([1])", "error:no such overload"},
  });
}

// int, uint and double compare as the mathematical values they hold, never
// through a rounded double: each row gives the true order of its operands,
// and every operator in both directions must agree with it.
TEST_F(EvalTest, NumbersCompareExactlyAcrossKinds) {
  enum Order { kLess, kSame, kMore, kNone };  // kNone: a NaN is involved
  struct Row {
    const char* a;
    const char* b;
    Order order;
  };
  const Row rows[] = {
      {"9007199254740993", "9007199254740992.0", kMore},  // 2^53 + 1 rounds to 2^53 as a double
      {"9007199254740992", "9007199254740992.0", kSame},
      {"-9007199254740993", "-9007199254740992.0", kLess},
      {"9007199254740993u", "9007199254740992.0", kMore},
      {"9223372036854775807", "9223372036854775808.0", kLess},  // int64 max below 2^63
      {"-9223372036854775808", "-9223372036854775808.0", kSame},
      {"-9223372036854775807", "-9223372036854775808.0", kMore},
      {"-9223372036854775808", "-9223372036854777856.0", kMore},  // the double just below -2^63
      {"18446744073709551615u", "18446744073709551616.0", kLess},  // uint64 max below 2^64
      {"9223372036854775808u", "9223372036854775808.0", kSame},
      {"9223372036854775807", "9223372036854775808u", kLess},
      {"0", "-0.0", kSame},
      {"0u", "-0.0", kSame},
      {"0u", "-0.5", kMore},
      {"0", "-0.5", kMore},
      {"-1", "-0.5", kLess},
      {"-2", "-2.5", kMore},
      {"2", "2.5", kLess},
      {"3u", "2.5", kMore},
      {"1", "1e300", kLess},
      {"18446744073709551615u", "1e300", kLess},
      {"-9223372036854775808", "-1e300", kMore},
      {"1", "double('inf')", kLess},
      {"1u", "double('-inf')", kMore},
      {"1", "double('NaN')", kNone},
      {"1u", "double('NaN')", kNone},
      {"1.0", "double('NaN')", kNone},
      {"1.0", "1.0", kSame},
  };
  struct Op {
    const char* text;
    bool less, same, more;  // its answer for each order; false for kNone
  };
  const Op ops[] = {
      {"==", false, true, false}, {"!=", true, false, true}, {"<", true, false, false},
      {"<=", true, true, false},  {">", false, false, true}, {">=", false, true, true},
  };
  auto answer = [](const Op& op, Order o) {
    switch (o) {
      case kLess: return op.less;
      case kSame: return op.same;
      case kMore: return op.more;
      case kNone: return std::string_view(op.text) == "!=";
    }
    return false;
  };
  auto flip = [](Order o) { return o == kLess ? kMore : o == kMore ? kLess : o; };
  for (const Row& r : rows) {
    for (const Op& op : ops) {
      for (bool swapped : {false, true}) {
        std::string a = swapped ? r.b : r.a, b = swapped ? r.a : r.b;
        // dyn() on one side, a literal constant on the other, and both dyn:
        // the planner's shortcuts for constants must agree with the general path.
        for (const std::string& expr : {"dyn(" + a + ") " + op.text + " " + b,
                                        "dyn(" + a + ") " + op.text + " dyn(" + b + ")"}) {
          SCOPED_TRACE(expr);
          Value v = Eval(expr);
          ASSERT_EQ(v.kind(), ValueKind::kBool) << v.DebugString();
          EXPECT_EQ(v.AsBool(), answer(op, swapped ? flip(r.order) : r.order));
        }
      }
    }
  }
  // The rule from the field: a JSON id of 2^53 is a double and must not
  // match the neighbouring integer.
  Run({
      {"dyn(9007199254740992.0) == 9007199254740993", "false"},
      {"[dyn(9007199254740992.0)].exists(x, x == 9007199254740993)", "false"},
      {"9007199254740993 in [dyn(9007199254740992.0)]", "false"},
  });
}

TEST_F(EvalTest, Maps) {
  Run({
      {"{'a': 1}['b']", "error:no such key: b"},
      // Keys alike in length and first bytes.
      {"{'abcd': 1, 'abce': 2}['abce'] == 2 && {'abcd': 1, 'abce': 2}.abcd == 1", "true"},
      {"{'a': 1, 'a': 2}", "error:Failed with repeated key"},
      {"{1: 'x', 1u: 'y'}", "error:Failed with repeated key"},
      {"{true: 1, 2: 2, 3u: 3, 'k': 4}.size()", "4"},
      {"{[1]: 2}", "error:unsupported key type"},
      {"{'a': 1, 'b': 2}.map(k, k)", "[\"a\", \"b\"]"},
      {"{'a': 1, 'b': 2}.all(k, v, v > 0)", "true"},
      {"[10, 20].transformMap(i, v, v + i)", "{0: 10, 1: 21}"},
      {"[[1, 2], [3]].map(l, l.size())", "[2, 1]"},
      {"[1, 2, 3, 4].filter(x, x % 2 == 0).map(x, x * 10)", "[20, 40]"},
      {"[1, 2, 3].map(x, x > 1, x)", "[2, 3]"},
  });
}

TEST_F(EvalTest, LongKeysThatDifferAtTheEnd) {
  std::string a(300, 'a');
  std::string expr = "{'" + a + "x': 1, '" + a + "y': 2}['" + a + "y']";
  EXPECT_EQ(Eval(expr).DebugString(), "2");
  EXPECT_TRUE(Eval("{'" + a + "x': 1}['" + a + "y']").IsError());
}

TEST_F(EvalTest, StringsAndRegex) {
  Run({
      {"size('héllo')", "5"},
      {"size(b'h\\xc3\\xa9')", "3"},
      {"'abc'.matches('^a.c$')", "true"},
      {"'abc'.matches('(')", "error:invalid regular expression"},
      {"matches('xyz', 'y')", "true"},
      {"'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!'.matches('^(a+)+$')", "false"},  // linear in RE2
      {"dyn(1).contains('a')", "error:no such overload"},
      {"'\\u00e9' == 'é'", "true"},
      {"r'\\n' == '\\\\n'", "true"},
      {"'''a\nb''' == 'a\\nb'", "true"},
  });
}

TEST_F(EvalTest, Conversions) {
  Run({
      {"int('42')", "42"},
      {"int(' 42')", "error:cannot convert"},
      {"int(9223372036854775807.0)", "error:range error"},
      {"int(-1.9)", "-1"},
      {"uint(-1)", "error:range error"},
      {"uint('18446744073709551615')", "18446744073709551615u"},
      {"double('1e3')", "1000"},
      {"string(1.5)", "\"1.5\""},
      {"string(b'\\xff')", "error:invalid UTF-8"},
      {"bytes('é')", "b\"\\xc3\\xa9\""},
      {"bool('True')", "true"},
      {"bool('yes')", "error:cannot convert"},
      {"type(1) == int", "true"},
      {"type(request) == map", "true"},
      {"type(type(1))", "type"},
      {"type(duration('1s'))", "google.protobuf.Duration"},
      {"dyn(1u)", "1u"},
  });
}

TEST_F(EvalTest, Time) {
  Run({
      {"duration('1h30m') == duration('90m')", "true"},
      {"string(duration('-1.5s'))", "\"-1.5s\""},
      {"duration('1h').getMinutes()", "60"},
      {"duration('x')", "error:invalid duration"},
      {"timestamp('2009-02-13T23:31:30Z') + duration('1s') == timestamp('2009-02-13T23:31:31Z')", "true"},
      {"string(timestamp('2009-02-13T23:31:30.120Z'))", "\"2009-02-13T23:31:30.12Z\""},
      {"timestamp('2009-02-13T23:31:30Z') - timestamp('2009-02-13T23:31:00Z')", "duration(30s+0ns)"},
      {"int(timestamp('2009-02-13T23:31:30Z'))", "1234567890"},
      {"timestamp('2009-02-13T23:31:30Z').getFullYear()", "2009"},
      {"timestamp('2009-02-13T23:31:30Z').getMonth()", "1"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfWeek()", "5"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('-08:00')", "15"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('America/Los_Angeles')", "15"},
      {"timestamp('2009-07-13T23:31:30Z').getHours('America/Los_Angeles')", "16"},  // summer time
      {"timestamp('2009-02-13T23:31:30Z').getHours('Mars/Olympus')", "error:unknown time zone"},
      {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error:timestamp out of range"},
      {"timestamp('2009-02-30T00:00:00Z')", "error:invalid timestamp"},
  });
}

// Faults found by comparing with other CEL implementations.
TEST_F(EvalTest, DurationGetters) {
  Run({
      // getMilliseconds is the part below one second; the others count the
      // whole duration in their unit.
      {"duration('1.5s').getMilliseconds()", "500"},
      {"duration('123.321456789s').getMilliseconds()", "321"},
      {"duration('-1.5s').getMilliseconds()", "-500"},
      {"duration('-0.001s').getMilliseconds()", "-1"},
      // Fractions are exact: 0.001s once came out as 999999ns.
      {"string(duration('0.001s'))", "\"0.001s\""},
      {"string(duration('1.1ms'))", "\"0.0011s\""},
      {"string(duration('0.3h'))", "\"1080s\""},
      {"duration('2h30m1.5s').getSeconds()", "9001"},
      {"duration('-1.5s').getSeconds()", "-1"},
      {"duration('-90m').getHours()", "-1"},
      {"duration('2h30m').getMinutes()", "150"},
  });
}

// Zone files list transitions up to some year and end with a rule for the
// rest; dates after the last listed transition follow that rule.
TEST_F(EvalTest, TimeZonesFollowTheClosingRule) {
  Run({
      {"timestamp('2040-07-01T12:00:00Z').getHours('America/New_York')", "8"},   // EDT
      {"timestamp('2040-01-01T12:00:00Z').getHours('America/New_York')", "7"},   // EST
      {"timestamp('2038-07-01T12:00:00Z').getHours('Europe/London')", "13"},     // BST
      {"timestamp('2040-01-15T12:00:00Z').getHours('Australia/Sydney')", "23"},  // AEDT
      {"timestamp('2040-07-15T12:00:00Z').getHours('Australia/Sydney')", "22"},  // AEST
      {"timestamp('2120-07-01T12:00:00Z').getHours('Europe/Berlin')", "14"},     // CEST
      {"timestamp('2026-03-08T06:59:59Z').getHours('America/New_York')", "1"},   // just before the switch
      {"timestamp('2026-03-08T07:00:00Z').getHours('America/New_York')", "3"},   // just after
      {"timestamp('1900-01-01T12:00:00Z').getHours('UTC')", "12"},
      {"timestamp('2040-07-01T12:00:00Z').getHours('05:30')", "17"},
      {"timestamp('2040-07-01T12:00:00Z').getMinutes('-09:30')", "30"},
      {"timestamp('2040-07-01T12:00:00Z').getDayOfWeek('Pacific/Kiritimati')", "1"},  // +14:00
      // 'Z' is no zone name, and names cannot reach outside the zone files
      // or pick the server's own zone.
      {"timestamp('2040-07-01T12:00:00Z').getHours('Z')", "error:unknown time zone 'Z'"},
      {"timestamp('2040-07-01T12:00:00Z').getHours('../../etc/passwd')", "error:unknown time zone"},
      {"timestamp('2040-07-01T12:00:00Z').getHours('/etc/localtime')", "error:unknown time zone"},
      {"timestamp('2040-07-01T12:00:00Z').getHours('localtime')", "error:unknown time zone"},
      {"timestamp('2040-07-01T12:00:00Z').getHours('Fixed/UTC+05:00:00')", "error:unknown time zone"},
      {"timestamp('2040-07-01T12:00:00Z').getHours('')", "error:unknown time zone"},
  });
}

// The language is stricter than the implementation once was.
TEST_F(EvalTest, StricterThanBefore) {
  Run({
      // Unary minus is defined for int and double only.
      {"-duration('1s')", "error:compile: ERROR: <input>:1:1: found no matching overload for '-_'"},
      {"duration('0s') - duration('1s') == duration('-1s')", "true"},
      {"-dyn(duration('1s'))", "error:no such overload"},
      // Code-point escapes belong to string literals.
      {"b'\\u00ff'", "error:compile: ERROR: <input>:1:3: invalid escape sequence in bytes literal"},
      {"b'\\U000000ff'", "error:compile: ERROR: <input>:1:3: invalid escape sequence in bytes literal"},
      {"b'\\xff' == b'\\377'", "true"},
      {"'\\u00ff' == '\\xff'", "true"},
      // Lists are indexed by int; through dyn an integral double still works.
      {"[1][1.5]", "error:compile: ERROR: <input>:1:4: found no matching overload for '_[_]'"},
      {"[1][0u]", "error:compile: ERROR: <input>:1:4: found no matching overload for '_[_]'"},
      {"[7][dyn(0u)]", "7"},
      {"[7][dyn(0.0)]", "7"},
      {"[7][dyn(0.5)]", "error:unsupported index value"},
  });
}

// Allow-lists are flat chains of alternatives; they compile at any sensible
// length and keep their meaning, errors included.
TEST_F(EvalTest, LongChainsOfAlternatives) {
  std::string allow = "request.params.name == 'v0'";
  for (int i = 1; i < 300; ++i) allow += " || request.params.name == 'v" + std::to_string(i) + "'";
  std::string sum = "0";
  for (int i = 1; i <= 400; ++i) sum += " + " + std::to_string(i);
  Run({
      {allow.c_str(), "false"},
      {(allow + " || request.params.name == 'fs__delete_file'").c_str(), "true"},
      {(allow + " || request.params.nope == 1").c_str(), "error:no such key: nope"},
      {("request.params.nope == 1 || " + allow + " || true").c_str(), "true"},
      {(sum + " == 80200").c_str(), "true"},
  });
}

}  // namespace
}  // namespace tarnwell::cel
