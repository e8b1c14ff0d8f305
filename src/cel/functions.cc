/*
 * Keeps overloads by name in the order they were added, and converts host callables to the
 * by-reference form the interpreter calls.
 */
#include "cel/functions.h"

#include <array>

namespace tarnwell::cel {

CallImpl AdaptSpanImpl(FunctionImpl impl) {
  return [f = std::move(impl)](Args a) {
    constexpr size_t kInline = 4;
    // Up to four arguments are copied into a stack array, so a call with three allocates no vector
    // and one with five does.
    if (a.size() <= kInline) {
      std::array<Value, kInline> copies;
      for (size_t i = 0; i < a.size(); ++i) copies[i] = a[i];
      return f(std::span<const Value>(copies.data(), a.size()));
    }
    std::vector<Value> copies;
    copies.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) copies.push_back(a[i]);
    return f(std::span<const Value>(copies));
  };
}

bool Overload::Accepts(Args args) const {
  if (args.size() != decl.params.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!decl.params[i].AcceptsKind(args[i].kind())) return false;
  }
  return true;
}

void FunctionRegistry::Add(const std::string& name, OverloadDecl decl, FunctionImpl impl) {
  // An empty impl must stay empty: once wrapped it would test as callable, and the planner would
  // take it as a candidate.
  Add(name, std::move(decl), impl ? AdaptSpanImpl(std::move(impl)) : CallImpl());
}

void FunctionRegistry::Add(const std::string& name, OverloadDecl decl, CallImpl impl, bool builtin) {
  // Appending may move the overloads already stored under this name, which would leave the
  // pointers held by planned calls dangling.
  functions_[name].push_back(Overload{std::move(decl), std::move(impl), builtin});
}

const std::vector<Overload>* FunctionRegistry::Find(const std::string& name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

Value NoSuchOverload() {
  static const Value kError = Value::Error("no such overload");
  return kError;
}

}  // namespace tarnwell::cel
