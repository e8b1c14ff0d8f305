/*
 * Collects variables, functions and options, then turns source text into a checked AST and an AST
 * into a runnable program. Compile, Parse and ResultType all go through ParseAst, which returns
 * the issues of the first stage that reports any. Plan then binds an AST to the registry, variable
 * names and options held at that moment, so declarations must come before the Compile or Plan that
 * needs them. The AddFunction forms check and wrap their callable, and AddOverload does the shared
 * checks and the registration.
 */
#include "cel/env.h"

#include "cel/checker.h"
#include "cel/interpreter.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel {

namespace {

Error IssuesError(std::string_view source, std::vector<Issue> issues) {
  // Format before the issues are moved into the payload; afterwards there would be nothing left to
  // print.
  std::string text = FormatIssues(source, issues);
  return Error(std::move(text)).WithPayload(CompileIssues{std::move(issues)});
}

}  // namespace

Env::Env() : functions_(std::make_shared<FunctionRegistry>()) { stdlib::RegisterStandardLibrary(*functions_); }

void Env::AddExtensionLibraries() {
  FunctionRegistry& r = MutableFunctions();
  stdlib::RegisterSecurityHelpers(r);
  stdlib::RegisterExtStrings(r);
  stdlib::RegisterExtMath(r);
  stdlib::RegisterExtOptional(r);
  stdlib::RegisterScreening(r);
  optional_types_ = true;
}

// Call this again for each change instead of keeping the reference: once a plan shares the
// registry, a write through an old reference would reach that plan too.
FunctionRegistry& Env::MutableFunctions() {
  // Programs share the registry; copy it before changing it under them.
  if (functions_.use_count() > 1) functions_ = std::make_shared<FunctionRegistry>(*functions_);
  return *functions_;
}

Result<void> Env::AddVariable(const std::string& name, Type type) {
  if (name.empty()) return Error("variable name must not be empty");
  // Declaring a name again replaces its type and leaves the name set as it was.
  variables_[name] = std::move(type);
  variable_names_.insert(name);
  return Ok();
}

Result<void> Env::AddFunction(const std::string& name, OverloadDecl decl, FunctionImpl impl) {
  if (!impl) return Error("overload " + decl.id + " has no implementation");
  return AddOverload(name, std::move(decl), AdaptSpanImpl(std::move(impl)));
}

Result<void> Env::AddFunction(const std::string& name, OverloadDecl decl,
                              std::function<Value(const Value&)> impl) {
  if (decl.params.size() != 1) return Error("overload " + decl.id + " must take one argument");
  // Test before wrapping: the lambda makes a non-empty callable even when the function it captures
  // is empty.
  if (!impl) return Error("overload " + decl.id + " has no implementation");
  return AddOverload(name, std::move(decl), CallImpl([f = std::move(impl)](Args a) { return f(a[0]); }));
}

Result<void> Env::AddFunction(const std::string& name, OverloadDecl decl,
                              std::function<Value(const Value&, const Value&)> impl) {
  if (decl.params.size() != 2) return Error("overload " + decl.id + " must take two arguments");
  if (!impl) return Error("overload " + decl.id + " has no implementation");
  return AddOverload(name, std::move(decl), CallImpl([f = std::move(impl)](Args a) { return f(a[0], a[1]); }));
}

Result<void> Env::AddOverload(const std::string& name, OverloadDecl decl, CallImpl impl) {
  if (name.empty() || decl.id.empty()) return Error("function and overload names must not be empty");
  if (decl.member && decl.params.empty()) return Error("member overload " + decl.id + " needs a receiver");
  // Only a global one-argument form clashes with the macro: a member `has`, or one with two
  // parameters, passes this check.
  if (!decl.member && name == "has" && decl.params.size() == 1) {
    return Error("overload " + decl.id + " would be hidden by the has() macro");
  }
  if (overload_ids_.count(decl.id) > 0) return Error("overload " + decl.id + " is already declared");
  // Library overloads go straight into the registry and never enter overload_ids_, so those under
  // this name are compared here.
  if (const std::vector<Overload>* existing = functions_->Find(name)) {
    for (const Overload& o : *existing) {
      if (o.decl.id == decl.id) return Error("overload " + decl.id + " is already declared");
    }
  }
  // Nothing is recorded until the checks have passed, so a refused overload leaves its id free and
  // the registry uncopied.
  overload_ids_.insert(decl.id);
  MutableFunctions().Add(name, std::move(decl), std::move(impl));
  return Ok();
}

Result<Ast> Env::ParseAst(std::string_view source, Type* type, bool check) const {
  ParseOptions options = parse_options_;
  options.enable_optional_syntax = options.enable_optional_syntax || optional_types_;
  ParseResult parsed = cel::Parse(source, options);
  if (!parsed.issues.empty()) return IssuesError(source, std::move(parsed.issues));
  Ast ast;
  ast.root = std::shared_ptr<const Expr>(std::move(parsed.expr));
  // The AST owns a copy of the text, since the caller's view may end first.
  ast.source = std::make_shared<const std::string>(source);
  if (check) {
    Declarations decls;
    decls.variables = variables_;
    decls.functions = functions_.get();
    decls.optional_types = optional_types_;
    CheckResult checked = cel::Check(*ast.root, source, decls);
    if (!checked.issues.empty()) return IssuesError(source, std::move(checked.issues));
    ast.checked = true;
    if (type != nullptr) *type = checked.type;
  }
  return ast;
}

Result<Ast> Env::Compile(std::string_view source) const { return ParseAst(source, nullptr, true); }

Result<Ast> Env::Parse(std::string_view source) const { return ParseAst(source, nullptr, false); }

Result<Type> Env::ResultType(std::string_view source) const {
  Type type;
  Result<Ast> ast = ParseAst(source, &type, true);
  if (!ast) return ast.error();
  return type;
}

Result<Program> Env::Plan(const Ast& ast) const {
  // An AST from Parse, which skipped the type check, is accepted here too.
  if (!ast.root) return Error("cannot plan an empty expression");
  internal::PlanInput input;
  input.root = ast.root.get();
  input.functions = functions_;
  input.variables = &variable_names_;
  input.options = eval_options_;
  input.optional_types = optional_types_;
  Result<std::shared_ptr<const internal::Plan>> plan = internal::BuildPlan(input);
  if (!plan) return plan.error();
  return Program(std::move(*plan));
}

}  // namespace tarnwell::cel
