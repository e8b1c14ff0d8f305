// Env: the CEL environment — declarations, the function library, limits —
// and the entry point to compile and plan expressions.
//
//   Env env;                                    // standard library included
//   env.AddVariable("request");                 // dyn
//   env.AddFunction("has", {"has_map_string", {Type::Map(Type::String(), Type::Dyn()), Type::String()},
//                           Type::Bool()}, impl);
//   Result<Ast> ast = env.Compile("request.params.name == 'x'");
//   Result<Program> program = env.Plan(*ast);
//   Value v = program->Eval(activation);        // possibly an error value
//
// Three tiers of failure: a Result error when the call itself cannot
// proceed (a bad declaration; compile issues, whose text lists each with its
// line and column and whose CompileIssues payload holds them as data), and
// CEL runtime errors as error Values from Program::Eval.
//
// Thread-safety: configure an Env (Add*, set_*) from one thread before use;
// afterwards Compile and Plan are const and may run concurrently. Programs
// keep what they need from the Env alive; the Env may be destroyed first.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cel/ast.h"
#include "cel/functions.h"
#include "cel/issues.h"
#include "cel/parser.h"
#include "cel/program.h"
#include "cel/types.h"

namespace tarnwell::cel {

class Env {
 public:
  Env();

  // Declares a variable. Names may be dotted ("a.b") to declare a
  // qualified name.
  Result<void> AddVariable(const std::string& name, Type type = Type::Dyn());

  // Declares an overload with its implementation. The variadic form gets
  // every argument; the fixed forms are adapted to it. Before an
  // implementation runs, the interpreter checks that the argument kinds fit
  // the declared parameters (a map parameter takes any map, dyn anything)
  // and otherwise yields "no such overload". Fails on a repeated overload id
  // or a declaration a macro would hide (a global one-argument `has`).
  Result<void> AddFunction(const std::string& name, OverloadDecl decl, FunctionImpl impl);
  Result<void> AddFunction(const std::string& name, OverloadDecl decl,
                           std::function<Value(const Value&)> impl);
  Result<void> AddFunction(const std::string& name, OverloadDecl decl,
                           std::function<Value(const Value&, const Value&)> impl);

  // Adds the libraries beyond the standard one that rule writers know from
  // cel-go and Kubernetes: path.clean, url(), ip() and cidr() with their
  // accessors; cel-go's strings, encoders, math, sets, lists and optional
  // libraries, the last with its syntax (`a.?f`, `m[?k]`, `[?e]`, `{?k: v}`)
  // and the optMap/optFlatMap macros. Names declared afterwards with
  // AddFunction may not reuse their overload ids.
  void AddExtensionLibraries();

  void set_parse_options(const ParseOptions& options) { parse_options_ = options; }
  const ParseOptions& parse_options() const { return parse_options_; }
  void set_eval_options(const EvalOptions& options) { eval_options_ = options; }

  // Parses and checks. On issues the error's text is the formatted issues
  // and its CompileIssues payload holds them.
  Result<Ast> Compile(std::string_view source) const;
  // Parses only: names and calls are resolved at run time instead (an
  // unknown one yields an error value when evaluated).
  Result<Ast> Parse(std::string_view source) const;
  // The static type of a checked expression (dyn when only known at run time).
  Result<Type> ResultType(std::string_view source) const;

  Result<Program> Plan(const Ast& ast) const;

 private:
  Result<Ast> ParseAst(std::string_view source, Type* type, bool check) const;
  FunctionRegistry& MutableFunctions();
  Result<void> AddOverload(const std::string& name, OverloadDecl decl, CallImpl impl);

  std::shared_ptr<FunctionRegistry> functions_;
  std::map<std::string, Type, std::less<>> variables_;
  std::set<std::string, std::less<>> variable_names_;
  std::set<std::string> overload_ids_;
  ParseOptions parse_options_;
  EvalOptions eval_options_;
  bool optional_types_ = false;
};

}  // namespace tarnwell::cel
