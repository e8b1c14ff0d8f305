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
// Internally an implementation receives its arguments by reference (Args),
// so a call copies no argument; the host-facing span form is adapted.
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

// The arguments of a call as the interpreter passes them: references to
// values it already holds, not copies gathered into an array.
class Args {
 public:
  Args(const Value* const* args, size_t n) : args_(args), n_(n) {}
  size_t size() const { return n_; }
  const Value& operator[](size_t i) const { return *args_[i]; }

 private:
  const Value* const* args_;
  size_t n_;
};

// The form the interpreter calls.
using CallImpl = std::function<Value(Args args)>;

// A FunctionImpl in the interpreter's form. The span needs the arguments side
// by side, so they are copied (reference counts only) for each call.
CallImpl AdaptSpanImpl(FunctionImpl impl);

struct OverloadDecl {
  std::string id;
  std::vector<Type> params;  // for a member overload, params[0] is the receiver
  Type result = Type::Dyn();
  bool member = false;
};

struct Overload {
  OverloadDecl decl;
  CallImpl impl;  // empty for operators the interpreter evaluates itself
  // Part of the standard library: a pure function of its arguments, which
  // the planner may evaluate ahead of time when every argument is constant.
  // Host functions are never assumed pure.
  bool builtin = false;

  // Whether the argument kinds fit the parameters.
  bool Accepts(Args args) const;
};

class FunctionRegistry {
 public:
  void Add(const std::string& name, OverloadDecl decl, FunctionImpl impl);
  void Add(const std::string& name, OverloadDecl decl, CallImpl impl, bool builtin = false);
  // All overloads of a function, or nullptr.
  const std::vector<Overload>* Find(const std::string& name) const;
  bool Has(const std::string& name) const { return Find(name) != nullptr; }

 private:
  std::map<std::string, std::vector<Overload>, std::less<>> functions_;
};

// Helpers for implementations.
Value NoSuchOverload();
}  // namespace tarnwell::cel
