// cel-go's extension libraries as Env::AddExtensionLibraries adds them:
// strings, encoders, math, sets, lists and cel.bind. The conformance data
// covers the common cases; these are the edges a rule over agent input
// meets (code points, empty separators, bad base64, sizes the budget must
// stop).
#include <gtest/gtest.h>

#include <string>

#include "cel/env.h"
#include "cel/ext_eval_test_util.h"

namespace tarnwell::cel {
namespace {

struct ExtCase {
  const char* expr;
  const char* want;  // DebugString of the result, or "error:" + the message
};

Value EvalExt(const std::string& expr, int64_t max_cost = 0, const std::string& s_value = "") {
  return test_util::EvalWithExtensions(expr, "s", s_value, max_cost);
}

TEST(ExtensionLibrariesTest, EdgeCases) {
  const ExtCase cases[] = {
      // Strings count code points.
      {"'héllo'.charAt(1)", "\"é\""},
      {"'héllo'.indexOf('l')", "2"},
      {"'héllo'.lastIndexOf('l')", "3"},
      {"'héllo'.substring(1, 3)", "\"él\""},
      {"'héllo'.reverse()", "\"olléh\""},
      {"'abc'.charAt(-1)", "error:index out of range: -1"},
      {"'abc'.substring(2, 1)", "error:invalid substring range. start: 2, end: 1"},
      {"'a,b,,c'.split(',')", "[\"a\", \"b\", \"\", \"c\"]"},
      {"'a,b,c'.split(',', 2)", "[\"a\", \"b,c\"]"},
      {"'abc'.split('')", "[\"a\", \"b\", \"c\"]"},
      {"'ab'.replace('', '-')", "\"-a-b-\""},
      {"'aaa'.replace('a', 'b', 2)", "\"bba\""},
      {"'ÉCOLE Straße'.lowerAscii()", "\"École straße\""},
      {"['a', 'b'].join(', ')", "\"a, b\""},
      {"dyn(['a', 1]).join()", "error:join: list contains non-string value"},
      {"'\\u00a0 x \\u3000'.trim()", "\"x\""},
      {"'%s=%d %.2f %x %b'.format(['k', -7, 2.345, 'hi', true])", "\"k=-7 2.35 6869 1\""},
      {"'%s'.format([{'b': [1.5, null], 'a': b'x'}])", "\"{a: x, b: [1.5, null]}\""},
      {"'%d'.format([1.5])", "error:error during formatting: decimal clause can only be used on integers, was given double"},
      {"'%s %s'.format(['a'])", "error:index 1 out of range"},
      {"'%q'.format([1])", "error:could not parse formatting clause: unrecognized formatting clause \"q\""},
      {"strings.quote('a\"b\\n')", "\"\\\"a\\\\\\\"b\\\\n\\\"\""},
      // Encoders: padded or not, line breaks skipped, bad input named.
      {"base64.decode('aGk=')", "b\"hi\""},
      {"base64.decode('aGk')", "b\"hi\""},
      {"base64.decode('aG\\nk=')", "b\"hi\""},
      {"base64.decode('a')", "error:illegal base64 data at input byte 0"},
      {"base64.decode('aGk*')", "error:illegal base64 data at input byte 3"},
      // Padded reading fails at byte 4; cel-go then reads it unpadded and
      // reports that reading's failure.
      {"base64.decode('aGk==')", "error:illegal base64 data at input byte 3"},
      {"base64.encode(b'\\xff\\x00')", "\"/wA=\""},
      {"string(base64.decode(base64.encode(b'rm -rf /')))", "\"rm -rf /\""},
      // Math keeps each argument's own kind and compares exactly.
      {"math.greatest(1, 2u, 1.5)", "2u"},
      {"math.least([3, -0.5, 2u])", "-0.5"},
      {"math.greatest(9007199254740993, 9007199254740992.0)", "9007199254740993"},
      {"math.greatest([])", "error:math.greatest(list) argument must not be empty"},
      {"math.greatest('a', 1)", "error:no such overload"},
      {"math.round(2.5)", "3"},
      {"math.round(-2.5)", "-3"},
      {"math.abs(-9223372036854775808)", "error:overflow"},
      {"math.bitShiftLeft(1, -1)", "error:math.bitShiftLeft() negative offset: -1"},
      {"math.bitShiftRight(-1, 60)", "15"},
      // Sets and lists use CEL equality across numeric kinds.
      {"sets.contains([1, 2, 3], [3u, 1.0])", "true"},
      {"sets.equivalent([1, 1, 2], [2, 1])", "true"},
      {"sets.intersects([1], [2])", "false"},
      {"[1, 2, 3, 4].slice(1, 3)", "[2, 3]"},
      {"[1, 2].slice(1, 3)", "error:cannot slice(1, 3), list is length 2"},
      {"[1, [2, [3]]].flatten()", "[1, 2, [3]]"},
      {"[1, [2, [3]]].flatten(2)", "[1, 2, 3]"},
      {"[1, 1u, 1.0, 2].distinct()", "[1, 2]"},
      {"[3, 1, 2].sort()", "[1, 2, 3]"},
      {"dyn([1, 'a']).sort()", "error:list elements must have the same type"},
      {"lists.range(3)", "[0, 1, 2]"},
      {"['bb', 'a', 'ccc', 'dd'].sortBy(s, s.size())", "[\"a\", \"bb\", \"dd\", \"ccc\"]"},
      {"[3, 1, 2].sortBy(x, -x)", "[3, 2, 1]"},
      {"[1, 2].sortBy(x, x == 1 ? 'a' : dyn(2))", "error:list elements must have the same type"},
      {"[].sortBy(x, x)", "[]"},
      {"[1, 2].reverse()", "[2, 1]"},
      // cel.bind evaluates its value once and scopes the name.
      {"cel.bind(x, 'ab', x + x)", "\"abab\""},
      {"cel.bind(x, 1, cel.bind(y, x + 1, [x, y]))", "[1, 2]"},
      {"cel.bind(a.b, 1, 2)", "error:compile: ERROR: <input>:1:11: cel.bind() variable names must be simple identifiers"},
  };
  for (const ExtCase& c : cases) {
    SCOPED_TRACE(c.expr);
    Value v = EvalExt(c.expr);
    test_util::ExpectResult(v, c.want);
  }
}

// Functions that build or scan text in proportion to their input are
// charged for it: a loop over a large argument runs out of budget.
TEST(ExtensionLibrariesTest, LargeInputsAreCharged) {
  const std::string big(200000, 'a');
  for (const char* call : {"s.replace('a', 'bb')", "s.split('')", "s.upperAscii()", "s.indexOf('b')",
                           "base64.decode(s)", "s.reverse()", "s.trim()", "strings.quote(s)"}) {
    SCOPED_TRACE(call);
    std::string expr = std::string("lists.range(20).map(i, ") + call + ").size() == 20";
    Value v = EvalExt(expr, 100000, big);
    ASSERT_TRUE(v.IsError()) << v.DebugString();
    EXPECT_TRUE(v.AsString() == "cost limit exceeded" || v.AsString().starts_with("illegal base64"))
        << v.AsString();
  }
  // One split into more parts than the value cap allows is refused before
  // the parts are built.
  Value v = EvalExt("s.split('').size()", 0, std::string(2000000, 'a'));
  ASSERT_TRUE(v.IsError()) << v.DebugString();
  EXPECT_EQ(v.AsString(), "value exceeds the size limit of 16777216 bytes");
}

}  // namespace
}  // namespace tarnwell::cel
