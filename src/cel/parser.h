// Parser: CEL source text to an Ast, macros expanded.
//
// Recursive descent over the CEL grammar with CEL's precedence (lowest
// first): ?: , ||, &&, relations (== != < <= > >= in), + -, * / %, unary ! -,
// member access, primary. Bad input never crashes: the source size, the
// nesting depth and the tree's height are bounded (ParseOptions) and
// exceeding them is a parse issue, so neither the parser nor the later
// stages can run out of stack.
//
// Parse is a pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cel/ast.h"
#include "cel/issues.h"

namespace tarnwell::cel {

struct ParseOptions {
  // Largest accepted source, in bytes.
  size_t max_source_bytes = 100 * 1024;
  // Deepest accepted nesting: of parentheses, brackets, braces, calls and
  // operators within operators. A flat chain of one operator is not nesting:
  // `a + b + c` counts as one level, and chains of `||` or `&&` are parsed
  // into balanced trees, so an allow-list of hundreds of alternatives fits.
  int max_depth = 100;
  // Tallest accepted syntax tree, which bounds the recursion of every later
  // stage (a chain of n `+` is n levels tall).
  int max_height = 1000;
  // Accept backquoted field names (m.`content-type`).
  bool enable_quoted_identifiers = true;
  // Accept the optional syntax (`a.?f`, `a[?i]`, `[?e]`, `{?k: v}`) and
  // expand the optMap and optFlatMap macros; without it they are syntax
  // errors ("unsupported syntax '.?'") and ordinary calls.
  bool enable_optional_syntax = false;
};

struct ParseResult {
  ExprPtr expr;                // null when issues is not empty
  std::vector<Issue> issues;   // located (line and column filled in)
};

ParseResult Parse(std::string_view source, const ParseOptions& options = {});

}  // namespace tarnwell::cel
