#include "cel/functions.h"

namespace tarnwell::cel {

bool Overload::Accepts(std::span<const Value> args) const {
  if (args.size() != decl.params.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!decl.params[i].AcceptsKind(args[i].kind())) return false;
  }
  return true;
}

void FunctionRegistry::Add(const std::string& name, OverloadDecl decl, FunctionImpl impl) {
  functions_[name].push_back(Overload{std::move(decl), std::move(impl)});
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
