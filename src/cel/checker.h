// Checker: resolves names and checks calls of a parsed expression against
// the declared variables and functions.
//
// Reported as issues (data, with positions): a reference to an undeclared
// variable or function, and a call for which no overload can accept the
// argument types known at check time. Where a type is only known at run
// time (dyn), the checker accepts and leaves the decision to the
// interpreter, which fails with "no such overload" instead.
//
// Check is a pure function; thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cel/ast.h"
#include "cel/functions.h"
#include "cel/issues.h"
#include "cel/types.h"

namespace tarnwell::cel {

struct Declarations {
  std::map<std::string, Type, std::less<>> variables;
  const FunctionRegistry* functions = nullptr;
  // The optional library is present: `optional_type` names its type, and
  // selections on an optional are typed as optionals.
  bool optional_types = false;
};

struct CheckResult {
  Type type;                  // the expression's type (dyn when unknown)
  std::vector<Issue> issues;  // located
};

CheckResult Check(const Expr& root, std::string_view source, const Declarations& decls);

// Names that denote types when used as identifiers ("int", "list",
// "google.protobuf.Timestamp", ...): the type's value, or nullptr.
const Type* TypeForName(std::string_view name);

}  // namespace tarnwell::cel
