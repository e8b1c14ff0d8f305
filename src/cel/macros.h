// Macros: calls the parser rewrites before anything else sees them.
//
//   has(a.f)              presence test of field (map key) f
//   r.all(x, p)           p holds for every element (errors absorbed by a false)
//   r.exists(x, p)        p holds for some element (errors absorbed by a true)
//   r.exists_one(x, p)    p holds for exactly one element
//   r.map(x, t)           [t for each element]
//   r.map(x, p, t)        [t for each element where p]
//   r.filter(x, p)        [x for each element where p]
//
// and the two-variable forms, where (i, v) is (index, element) over a list
// and (key, value) over a map:
//   r.all(i, v, p)  r.exists(i, v, p)  r.existsOne(i, v, p)
//   r.transformList(i, v, [p,] t)      [t for each entry where p]
//   r.transformMap(i, v, [p,] t)       {i: t for each entry where p}
//   r.transformMapEntry(i, v, [p,] m)  the entries of every map m, merged
// (existsOne is also spelled exists_one), and cel.bind(name, init, expr),
// expr with name bound to the value of init, and r.sortBy(x, key), the
// elements ordered by key (with the lists extension library). With the
// optional syntax:
//   o.optMap(x, t)        optional.of(t) with x bound to o's value, or none
//   o.optFlatMap(x, t)    t (an optional) with x bound to o's value, or none
//
// The loops expand into Comprehension nodes. A call that has a macro's name
// but not its shape (another arity, or a global call where the macro is a
// method) stays an ordinary call, so a two-argument global function `has`
// can live beside the one-argument macro.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cel/ast.h"

namespace tarnwell::cel {

struct MacroError {
  int32_t offset;
  std::string message;
};

// When (name, receiver, arity) names a macro: the expansion, or the error
// for a malformed use. Otherwise nullopt, and target and args are untouched.
std::optional<ExprPtr> ExpandMacro(int32_t offset, const std::string& name, ExprPtr* target,
                                   std::vector<ExprPtr>* args, std::optional<MacroError>* error,
                                   bool optional_macros = false);

}  // namespace tarnwell::cel
