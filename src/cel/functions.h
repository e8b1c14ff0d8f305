// Function declarations and implementations, looked up by name.
//
// A function has one or more overloads, each with an id (for example
// "add_int64"), parameter types, a result type and an implementation. A
// member overload is called as a method: its receiver is the first
// parameter. The checker chooses among overloads by static types; at run
// time the first overload whose parameters accept the argument kinds runs,
// and when none does the call yields the error "no such overload".
//
// Implementations receive the evaluated arguments and never see an error
// value: a call with an error argument yields that error without running.
//
// A FunctionRegistry is filled before any program is planned and only read
// afterwards; reading it is thread-safe, and implementations must be
// thread-safe too (they may run from many evaluations at once).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "cel/types.h"
#include "cel/value.h"

namespace tarnwell::cel {

// The variadic form: receives every argument. Fixed-arity callables are
// adapted into this form by the Env helpers.
using FunctionImpl = std::function<Value(std::span<const Value> args)>;

struct OverloadDecl {
  std::string id;
  std::vector<Type> params;  // for a member overload, params[0] is the receiver
  Type result = Type::Dyn();
  bool member = false;
};

struct Overload {
  OverloadDecl decl;
  FunctionImpl impl;  // empty for operators the interpreter evaluates itself

  // Whether the argument kinds fit the parameters.
  bool Accepts(std::span<const Value> args) const;
};

class FunctionRegistry {
 public:
  void Add(const std::string& name, OverloadDecl decl, FunctionImpl impl);
  // All overloads of a function, or nullptr.
  const std::vector<Overload>* Find(const std::string& name) const;
  bool Has(const std::string& name) const { return Find(name) != nullptr; }

 private:
  std::map<std::string, std::vector<Overload>, std::less<>> functions_;
};

// Helpers for implementations.
Value NoSuchOverload();
}  // namespace tarnwell::cel
