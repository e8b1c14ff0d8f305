// Optional values and their syntax, as Env::AddExtensionLibraries adds them
// (cel-go's optional library and lists first()/last()). The conformance
// data covers the common cases; these are the edges: errors that must stay
// errors, short-circuiting, optionals met inside attribute walks and
// comprehensions, the syntax staying off without the libraries, and the
// parser's limits holding for the new syntax.
#include <gtest/gtest.h>

#include <string>

#include "cel/env.h"
#include "cel/ext_eval_test_util.h"

namespace tarnwell::cel {
namespace {

struct OptionalCase {
  const char* expr;
  const char* want;  // DebugString of the result, or "error:" + the start of the message
};

void ExpectOptionalCases(const OptionalCase* begin, const OptionalCase* end, const std::string& s_value = "") {
  for (const OptionalCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->expr);
    Value v = test_util::EvalWithExtensions(c->expr, "s", s_value);
    test_util::ExpectResult(v, c->want);
  }
}

TEST(OptionalValuesTest, Semantics) {
  const OptionalCase cases[] = {
      {"optional.of(1)", "optional.of(1)"},
      {"optional.of(1).value()", "1"},
      {"optional.none().value()", "error:optional.none() dereference"},
      {"optional.none().hasValue()", "false"},
      {"optional.of(null).hasValue()", "true"},
      {"type(optional.of(1))", "optional_type"},
      {"type(optional.none()) == optional_type", "true"},
      // Zero values of each kind are none; anything else is kept.
      {"[0, 0u, 0.0, -0.0, '', b'', false, null, [], {}, duration('0s'), timestamp(0)]"
       ".all(z, !optional.ofNonZeroValue(z).hasValue())",
       "true"},
      {"[1, 1u, 0.5, ' ', b'\\x00', true, [0], {'': 0}, duration('1ns'), timestamp(1), int, optional.none()]"
       ".all(z, optional.ofNonZeroValue(z).hasValue())",
       "true"},
      // Equality looks inside, across numeric kinds.
      {"optional.of(1) == optional.of(dyn(1.0))", "true"},
      {"optional.none() == optional.of(null)", "false"},
      {"optional.of([1, 2]) != optional.of([1, 3])", "true"},
      // Selection: none once a step is missing, an error when a step is on
      // something that has no fields.
      {"{'a': {'b': 1}}.?a.b", "optional.of(1)"},
      {"dyn({'a': 1}).?b.c.d", "optional.none()"},
      {"dyn({'a': 1}).?a.b", "error:type 'int' does not support field selection"},
      {"dyn(1).?a", "error:type 'int' does not support field selection"},
      {"optional.of({'c': {}}).c.missing.orValue('d')", "\"d\""},
      {"has({'a': optional.none()}.a.b)", "false"},
      {"has(optional.of({'a': 1}).a)", "true"},
      // An optional met inside a walk over a variable or a loop variable.
      {"cel.bind(o, {'a': optional.of({'b': 2})}, o.a.b)", "optional.of(2)"},
      {"cel.bind(o, {'a': optional.none()}, o.a.b.c)", "optional.none()"},
      {"[optional.of({'a': {'b': 1}}), optional.none()].map(o, o.a.b)", "[optional.of(1), optional.none()]"},
      // Indexing: none for a missing element or key, an error for an index
      // the container cannot take.
      {"[1][?0]", "optional.of(1)"},
      {"[1][?1]", "optional.none()"},
      {"[1][?-1]", "optional.none()"},
      {"dyn([1])[?dyn(18446744073709551615u)]", "optional.none()"},
      {"dyn([1])[?'a']", "error:no such overload"},
      {"dyn([1])[?dyn(0.5)]", "error:unsupported index value"},
      {"dyn({1: 'a'})[?1u]", "optional.of(\"a\")"},
      {"dyn({1: 'a'})[?2.0]", "optional.none()"},
      {"dyn({1: 'a'})[?[1]]", "error:no such overload"},
      {"dyn(optional.of([1, 2]))[1]", "optional.of(2)"},
      {"optional.none()[0]", "optional.none()"},
      {"optional.of({'k': 'v'})['k']", "optional.of(\"v\")"},
      {"dyn(ip('10.0.0.1'))[?0]", "error:no such overload"},
      // or and orValue evaluate their argument only when needed.
      {"optional.of(1).orValue(s.size() / 0)", "1"},
      {"optional.none().orValue(s.size() / 0)", "error:division by zero"},
      {"optional.of(1).or(optional.of(s.size() / 0))", "optional.of(1)"},
      {"optional.none().or(optional.none()).or(optional.of(3))", "optional.of(3)"},
      {"dyn(1).orValue(2)", "error:no such overload"},
      {"optional.none().or(dyn(2))", "error:no such overload"},
      // Optional entries of list and map literals.
      {"[?optional.none(), ?optional.of(1), 2]", "[1, 2]"},
      {"{?'a': optional.none(), ?'b': optional.of(s), 'c': 3}", "{\"b\": \"\", \"c\": 3}"},
      {"[?dyn(1)]", "error:cannot initialize optional list element from non-optional value of type int"},
      {"{?'a': dyn(s)}", "error:cannot initialize optional entry '\"a\"' from non-optional value of type string"},
      {"[?[1][?5], ?[s][?0]]", "[\"\"]"},
      // optMap and optFlatMap bind the value and keep none.
      {"optional.of(1).optMap(x, x + 1)", "optional.of(2)"},
      {"optional.none().optMap(x, x + 1)", "optional.none()"},
      {"optional.of(2).optFlatMap(x, x > 1 ? optional.of(x) : optional.none())", "optional.of(2)"},
      {"optional.of(0).optFlatMap(x, optional.ofNonZeroValue(x))", "optional.none()"},
      {"optional.of(1).optMap(x, optional.of(x + 1).optMap(x, x * 10))", "optional.of(optional.of(20))"},
      {"cel.bind(x, 5, optional.of(1).optMap(y, x + y))", "optional.of(6)"},
      // first() and last().
      {"[1, 2, 3].first()", "optional.of(1)"},
      {"[1, 2, 3].last().value()", "3"},
      {"[].first()", "optional.none()"},
      {"[].last().orValue('empty')", "\"empty\""},
      // Library values refuse an optional that reaches them through dyn.
      {"string(dyn(optional.of(1)))", "error:no such overload"},
      {"dyn(ip('10.0.0.1')).hasValue()", "error:no such overload"},
      {"dyn(optional.of('a')).size()", "error:no such overload"},
  };
  ExpectOptionalCases(std::begin(cases), std::end(cases));
}

// Misuse the checker reports, with the message a rule author sees.
TEST(OptionalValuesTest, CheckerRejectsMisuse) {
  const OptionalCase cases[] = {
      {"[?1]", "error:compile: ERROR: <input>:1:3: expected type 'optional_type(int)' but found 'int'"},
      {"{?'a': 'b'}", "error:compile: ERROR: <input>:1:8: expected type 'optional_type(string)' but found 'string'"},
      {"[1][?'a']", "error:compile: ERROR: <input>:1:4: found no matching overload for '_[?_]'"},
      {"optional.of(1).or(2)", "error:compile: ERROR: <input>:1:18: found no matching overload for 'or'"},
      {"1.?a", "error:compile: ERROR: <input>:1:2: type 'int' does not support field selection"},
      {"optional.of(1).optMap(x.y, 1)",
       "error:compile: ERROR: <input>:1:24: optMap() variable name must be a simple identifier"},
      {"optional.of({'a': 1}).?a(1)", "error:compile: ERROR: <input>:1:25: Syntax error: unexpected '('"},
      {"optional.of(1).value() + 'a'", "error:compile: ERROR: <input>:1:24: found no matching overload for '_+_'"},
  };
  ExpectOptionalCases(std::begin(cases), std::end(cases));
}

// The comprehension cases of the conformance data that use optionals: each
// must hold (the runner also passes a case that fails to compile, so here
// they must evaluate to true).
TEST(OptionalValuesTest, ComprehensionsWithOptionals) {
  const char* cases[] = {
      "cel.bind(listA, [1, 2, 3, 4], cel.bind(listB, [1, 2, 3, 4, 5],"
      " listA.all(i, v, listB[?i].hasValue() && listB[i] == v)))",
      "cel.bind(listA, [1, 2, 3, 4, 5, 6], cel.bind(listB, [1, 2, 3, 4, 5],"
      " listA.all(i, v, listB[?i].hasValue() && listB[i] == v))) == false",
      "cel.bind(l, ['hello', 'world', 'hello!', 'worlds'], l.exists(i, v,"
      " v.startsWith('hello') && l[?(i+1)].optMap(next, next.endsWith('world')).orValue(false)))",
      "cel.bind(l, ['hello', 'goodbye', 'hello!', 'goodbye'], l.exists_one(i, v,"
      " v.startsWith('hello') && l[?(i+1)].optMap(next, next == 'goodbye').orValue(false))) == false",
      "'key1:value1:extra key2:value2 key3'.split(' ').transformMapEntry(i, v,"
      " cel.bind(entry, v.split(':'), {?entry[0]: entry[?1]})) == {'key1': 'value1', 'key2': 'value2'}",
  };
  for (const char* expr : cases) {
    SCOPED_TRACE(expr);
    EXPECT_EQ(test_util::EvalWithExtensions(expr, "s", "").DebugString(), "true");
  }
}

// Without the extension libraries the syntax and the names stay what they
// were: syntax errors and undeclared references.
TEST(OptionalValuesTest, OffWithoutTheLibraries) {
  struct Case {
    const char* expr;
    const char* error;
  };
  const Case cases[] = {
      {"{'a': 1}.?a", "unsupported syntax '.?'"},
      {"[1][?0]", "unsupported syntax '[?'"},
      {"[?1]", "unsupported syntax '?'"},
      {"{?'a': 1}", "unsupported syntax '?'"},
      {"[1].optMap(x, x)", "undeclared reference to 'optMap'"},
      {"optional.of(1)", "undeclared reference to 'optional'"},
      {"optional_type", "undeclared reference to 'optional_type'"},
      {"[1].first()", "undeclared reference to 'first'"},
  };
  Env env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<Ast> ast = env.Compile(c.expr);
    ASSERT_FALSE(ast.ok());
    EXPECT_NE(ast.error().Text().find(c.error), std::string::npos) << ast.error().Text();
  }
}

// The new syntax nests only through the parser's bounded paths, and the
// macros do not copy their target: a chain of optMap grows the tree
// linearly (a copy per call would double it at each link).
TEST(OptionalValuesTest, ParserLimitsHold) {
  Env env;
  env.AddExtensionLibraries();
  auto compile_error = [&](const std::string& expr) -> std::string {
    Result<Ast> ast = env.Compile(expr);
    return ast.ok() ? "" : ast.error().Text();
  };
  std::string nested_lists;
  for (int i = 0; i < 500; ++i) nested_lists += "[?";
  EXPECT_NE(compile_error(nested_lists + "x").find("nesting exceeds the limit"), std::string::npos);
  std::string nested_maps;
  for (int i = 0; i < 500; ++i) nested_maps += "{?";
  EXPECT_NE(compile_error(nested_maps + "x").find("nesting exceeds the limit"), std::string::npos);
  std::string nested_index = "m";
  for (int i = 0; i < 500; ++i) nested_index = "m[?" + nested_index + "]";
  EXPECT_NE(compile_error(nested_index).find("nesting exceeds the limit"), std::string::npos);
  std::string long_chain = "{}";
  for (int i = 0; i < 2000; ++i) long_chain += ".?a";
  EXPECT_NE(compile_error(long_chain).find("exceeds the limit"), std::string::npos);

  std::string chain = "optional.of(1)";
  for (int i = 0; i < 60; ++i) chain += ".optMap(x, x + 1)";
  Value v = test_util::EvalWithExtensions(chain + ".value()", "s", "");
  EXPECT_EQ(v.DebugString(), "61");
  std::string too_long = "optional.of(1)";
  for (int i = 0; i < 200; ++i) too_long += ".optMap(x, x)";
  EXPECT_NE(compile_error(too_long).find("exceeds the limit"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::cel
