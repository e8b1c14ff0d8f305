// Parsing: literals, positions of syntax errors, and the bounds that keep
// hostile input from exhausting the stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cel/env.h"
#include "cel/parser.h"

namespace tarnwell::cel {
namespace {

// A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Parses, plans and evaluates with no variables bound. A failure at an early stage becomes an
// error value prefixed with that stage, so a broken row shows up as a readable mismatch in the
// comparison.
Value EvalUnchecked(const std::string& expr) {
  Env env;
  Result<Ast> ast = env.Parse(expr);
  if (!ast) return Value::Error("parse: " + ast.error().Text());
  Result<Program> p = env.Plan(*ast);
  if (!p) return Value::Error("plan: " + p.error().Text());
  return p->Eval(Activation());
}

// Runs each literal through evaluation and compares the printed value, which covers the lexer's
// decoding and the parser's grouping together.
TEST(ParserTest, Literals) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // The first row needs the minus folded into the literal, since the digits alone exceed the int
  // range. In the arithmetic row 2 * 3 is 6 and 4 / 2 % 3 is 2, so the result is 1 + 6 - 2 = 5.
  const Case cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"},
      {"18446744073709551615u", "18446744073709551615u"},
      {"0xFFu", "255u"},
      {".5e1", "5"},
      {"1e-3", "0.001"},
      {"'\\101\\x41\\u0041\\U00000041'", "\"AAAA\""},
      {"b'\\377\\xff'", "b\"\\xff\\xff\""},
      {"'\\a\\b\\f\\v\\?\\`'", "\"\\x07\\x08\\x0c\\x0b?`\""},
      {"\"\"\"x\"y\"\"\"", "\"x\\\"y\""},
      {"R'\\d+'", "\"\\\\d+\""},
      {"bR'\\x'", "b\"\\\\x\""},
      {"[1, 2, ]", "[1, 2]"},
      {"{'a': 1}.a", "1"},
      {"1 + 2 * 3 - 4 / 2 % 3", "5"},
      {"false ? 1 : false ? 2 : 3", "3"},  // the else branch nests; the then branch cannot
      {"!!true", "true"},
      {"--1", "1"},
      {"1 < 2 == true", "true"},
      {"{'a': 1}.`a`", "1"},
      {"// comment\n1 // another\n + 1", "2"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the assertions are shared by the whole table.
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(EvalUnchecked(c.expr).DebugString(), c.want);
  }
}

// Each row gives a bad source, the position expected for its issue and a fragment of the message.
TEST(ParserTest, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string expr;
    int line, column;
    const char* message;
  };
  // In the first row `1 + 2` is already complete, so the error is the 3 on the next line and not
  // the dangling plus. In the row with 'é' the `$` is at byte offset 7, which would be column 8,
  // but the two-byte letter counts once and the column is 7. An unclosed map is reported one past
  // its last character.
  const Case cases[] = {
      {"1 + 2\n3 +", 2, 1, "Syntax error: unexpected '3', expecting end of input"},
      {"'abc", 1, 1, "unterminated string literal"},
      {"'ab\ncd'", 1, 1, "unterminated string literal"},
      {"a | b", 1, 3, "token recognition error at: '|'"},
      {"'é' + $", 1, 7, "token recognition error at: '$'"},  // columns count code points
      {"é", 1, 1, "token recognition error at: 'é'"},
      {"true ? false ? 1 : 2 : 3", 1, 14, "expecting ':'"},
      {"9223372036854775808", 1, 1, "invalid int literal"},
      {"18446744073709551616u", 1, 1, "invalid uint literal"},
      {"1e999", 1, 1, "invalid double literal"},
      {"'\\ud800'", 1, 1, "invalid unicode code point"},
      {"'\\q'", 1, 1, "token recognition error"},
      {"self.true", 1, 6, "expecting IDENTIFIER"},
      {"var", 1, 1, "reserved identifier: var"},
      {"has(m)", 1, 5, "invalid argument to has() macro"},
      {"m.all(x.y, true)", 1, 8, "argument must be a simple name"},
      {"m.all(i, i, true)", 1, 10, "duplicate variable name: i"},
      {"m.map(__result__, 1)", 1, 7, "iteration variable overwrites accumulator variable"},
      {"a.?b", 1, 2, "unsupported syntax '.?'"},
      {"{'a': 1", 1, 8, "Syntax error: unexpected end of input"},
      {"'ok' + \"\xff\"", 1, 9, "invalid UTF-8 in expression"},
      {"'\xc3\x28'", 1, 2, "invalid UTF-8 in expression"},
      {"'\xed\xa0\x80'", 1, 2, "invalid UTF-8 in expression"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ParseResult r = Parse(c.expr);
    // Exactly one, because parsing stops at the first error. ASSERT keeps the lines below from
    // indexing an empty vector.
    ASSERT_EQ(r.issues.size(), 1u);
    EXPECT_EQ(r.issues[0].line, c.line);
    EXPECT_EQ(r.issues[0].column, c.column);
    // A substring match, so the rows can leave out the variable part of a message.
    EXPECT_NE(r.issues[0].message.find(c.message), std::string::npos) << r.issues[0].message;
    EXPECT_EQ(r.expr, nullptr);
  }
}

TEST(ParserTest, HostileInputIsRejectedWithoutCrashing) {
  // Each of these nests far beyond the limit in a different grammar rule; a
  // recursive parser or evaluator without bounds would overflow its stack.
  const std::string cases[] = {
      Repeat("(", 50000) + "1" + Repeat(")", 50000),
      Repeat("[", 50000) + Repeat("]", 50000),
      Repeat("{1:", 20000) + "1" + Repeat("}", 20000),
      Repeat("!", 90000) + "true",
      Repeat("-", 90000) + "x",
      "1" + Repeat(" + 1", 20000),
      "a" + Repeat(".b", 40000),
      "a" + Repeat("[0]", 30000),
      Repeat("f(", 30000) + Repeat(")", 30000),
      Repeat("x ? 1 : ", 10000) + "1",
      Repeat("a.map(x, ", 10000) + "x" + Repeat(")", 10000),
  };
  // The longest of these sources is 100001 bytes, below the default limit of 102400. That matters
  // when adding or enlarging a case: above it the size check would answer first, with a different
  // message, and the grammar rule would not be exercised.
  for (const std::string& expr : cases) {
    // Shortened, since a full source would flood the log.
    SCOPED_TRACE(expr.substr(0, 20));
    ParseResult r = Parse(expr);
    ASSERT_EQ(r.issues.size(), 1u);
    // Matches the nesting and the height message alike. The long `+` chain is flat and so runs
    // into the height limit; the parentheses run into the nesting limit.
    EXPECT_NE(r.issues[0].message.find("exceeds the limit"), std::string::npos) << r.issues[0].message;
  }
}

TEST(ParserTest, DepthLimitIsExact) {
  ParseOptions options;
  options.max_depth = 20;
  // A list nested n deep around a constant is a tree of height n + 1.
  auto nested = [](int n) { return Repeat("[", n) + "1" + Repeat("]", n); };
  // The whole expression is one level and each bracket adds one: 19 brackets make 20, exactly the
  // limit, and 20 make 21.
  EXPECT_TRUE(Parse(nested(19), options).issues.empty());
  EXPECT_FALSE(Parse(nested(20), options).issues.empty());
  // Operators within operators nest too: -(-(-1)) and so on.
  EXPECT_TRUE(Parse(Repeat("-(", 19) + "1" + Repeat(")", 19), options).issues.empty());
  // Each minus stands before a parenthesis and not before the number, so none is folded into the
  // literal and all of them remain as nodes.
  EXPECT_FALSE(Parse(Repeat("-(", 20) + "1" + Repeat(")", 20), options).issues.empty());
}

// A flat chain of one operator is not nesting: allow-lists of hundreds of
// alternatives compile at the default limits, while the tree's height,
// which the later stages recurse over, stays bounded.
TEST(ParserTest, FlatChainsAreNotNesting) {
  // Builds n comparisons joined by op, for example `x == 'v0' || x == 'v1'` for n = 2.
  auto alternatives = [](int n, const char* op) {
    std::string s = "x == 'v0'";
    for (int i = 1; i < n; ++i) s += std::string(" ") + op + " x == 'v" + std::to_string(i) + "'";
    return s;
  };
  struct Case {
    std::string expr;
    int max_height_at_most;  // -1: expect a height issue
  };
  // A comparison is 2 high. Balancing 800 of them takes 10 more levels, as 2^10 = 1024 is the
  // first power of two to cover them, which gives 12; 100 of them take 7 and give 9. A chain of n
  // `+` is n + 1 high, so 500 fit easily while 1000 reach 1001, one above the default limit.
  const Case cases[] = {
      {alternatives(100, "||"), 10},
      {alternatives(800, "||"), 13},
      {alternatives(800, "&&"), 13},
      {"1" + Repeat(" + 1", 500), 502},
      {"'a'" + Repeat(" + 'a'", 900), 902},
      {"a" + Repeat(" < a", 300), 302},
      {"1" + Repeat(" + 1", 1000), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 40));
    ParseResult r = Parse(c.expr);
    if (c.max_height_at_most < 0) {
      ASSERT_EQ(r.issues.size(), 1u);
      // Compared in full to prove that the height limit stopped the chain and not the nesting
      // limit.
      EXPECT_EQ(r.issues[0].message, "expression height exceeds the limit of 1000");
      continue;
    }
    // The streamed message is evaluated only if the assertion fails, so indexing issues is valid
    // there.
    ASSERT_TRUE(r.issues.empty()) << r.issues[0].message;
    EXPECT_LE(r.expr->height, c.max_height_at_most);
    EXPECT_LE(r.expr->depth, 13);  // well inside the default nesting limit
  }
  // Nesting inside a chain still counts: each parenthesised level is one.
  ParseOptions options;
  options.max_depth = 20;
  std::string nested = "1";
  // Wraps the text 25 times, which with the outermost expression makes 26 levels against a limit
  // of 20. The flat `1 + 1 +` in front adds none.
  for (int i = 0; i < 25; ++i) nested = "1 + 1 + (" + nested + ")";
  EXPECT_FALSE(Parse(nested, options).issues.empty());
}

// Balancing may regroup the terms but must not reorder them, so the leaves are collected from left
// to right and compared with the source.
TEST(ParserTest, BalancedChainKeepsTheTermsInOrder) {
  ParseResult r = Parse("a || b || c || d || e");
  ASSERT_TRUE(r.issues.empty());
  std::vector<std::string> leaves;
  // A std::function, because the lambda has to call itself by name. The ASSERT inside returns from
  // the current call of walk, not from the test.
  std::function<void(const Expr&)> walk = [&](const Expr& e) {
    if (e.kind == ExprKind::kIdent) {
      leaves.push_back(e.name);
      return;
    }
    ASSERT_EQ(e.name, "_||_");
    for (const auto& a : e.args) walk(*a);
  };
  walk(*r.expr);
  EXPECT_EQ(leaves, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Five terms split into three and two: `a || b` is 2 high, joining c makes 3 and the root 4. A
  // plain left-grouped chain would be 5 high.
  EXPECT_EQ(r.expr->height, 4);
}

TEST(ParserTest, SourceSizeIsBounded) {
  ParseOptions options;
  options.max_source_bytes = 64;
  // The two quotes count: 62 letters make exactly 64 bytes, which is accepted, and 63 make 65.
  EXPECT_TRUE(Parse("'" + std::string(62, 'a') + "'", options).issues.empty());
  ParseResult r = Parse("'" + std::string(63, 'a') + "'", options);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].message, "expression exceeds the size limit of 64 bytes");
}

TEST(ParserTest, FormatIssuesPointsAtTheColumn) {
  std::string src = "a &&\n  b ++ c";
  ParseResult r = Parse(src);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(FormatIssues(src, r.issues),
            "ERROR: <input>:2:6: Syntax error: unexpected '+'\n |   b ++ c\n | .....^");
}

}  // namespace
}  // namespace tarnwell::cel
