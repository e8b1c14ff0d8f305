#include "cel/checker.h"

#include <optional>
#include <utility>

#include "cel/optional.h"

namespace tarnwell::cel {

const Type* TypeForName(std::string_view name) {
  static const auto* table = new std::map<std::string, Type, std::less<>>{
      {"bool", Type::Bool()},
      {"int", Type::Int()},
      {"uint", Type::Uint()},
      {"double", Type::Double()},
      {"string", Type::String()},
      {"bytes", Type::Bytes()},
      {"list", Type::List(Type::Dyn())},
      {"map", Type::Map(Type::Dyn(), Type::Dyn())},
      {"null_type", Type::Null()},
      {"type", Type::TypeType()},
      {"google.protobuf.Duration", Type::Duration()},
      {"google.protobuf.Timestamp", Type::Timestamp()},
  };
  auto it = table->find(name);
  return it == table->end() ? nullptr : &it->second;
}

namespace {

using Subst = std::map<std::string, Type, std::less<>>;

Type TypeOfConstant(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return Type::Null();
    case ValueKind::kBool: return Type::Bool();
    case ValueKind::kInt: return Type::Int();
    case ValueKind::kUint: return Type::Uint();
    case ValueKind::kDouble: return Type::Double();
    case ValueKind::kString: return Type::String();
    case ValueKind::kBytes: return Type::Bytes();
    default: return Type::Dyn();
  }
}

bool IsDynLike(const Type& t) { return t.kind() == TypeKind::kDyn || t.kind() == TypeKind::kError; }

// Whether two types can describe the same value: equal, or dyn somewhere
// where they differ.
bool Compatible(const Type& a, const Type& b) {
  if (IsDynLike(a) || IsDynLike(b)) return true;
  if (a.kind() != b.kind()) return false;
  if (a.kind() == TypeKind::kOpaque && a.name() != b.name()) return false;
  if ((a.kind() == TypeKind::kList || a.kind() == TypeKind::kMap || a.kind() == TypeKind::kOpaque) &&
      a.params().size() == b.params().size()) {
    for (size_t i = 0; i < a.params().size(); ++i) {
      if (!Compatible(a.params()[i], b.params()[i])) return false;
    }
  }
  return true;
}

// Whether an argument of type `arg` can be passed where `param` is expected.
// A type parameter binds to the first argument's type; a later argument
// must agree with it (dyn agrees with everything), so `1 == 'a'` is
// rejected while `dyn(1) == 'a'` is left to run time.
bool Assignable(const Type& param, const Type& arg, Subst* subst) {
  if (IsDynLike(arg)) return true;
  switch (param.kind()) {
    case TypeKind::kDyn:
    case TypeKind::kError:
      return true;
    case TypeKind::kParam: {
      auto it = subst->find(param.name());
      if (it == subst->end()) {
        subst->emplace(param.name(), arg);
        return true;
      }
      if (it->second == arg) return true;
      if (!Compatible(it->second, arg)) return false;
      it->second = Type::Dyn();
      return true;
    }
    case TypeKind::kList:
      return arg.kind() == TypeKind::kList && Assignable(param.params()[0], arg.params()[0], subst);
    case TypeKind::kMap:
      return arg.kind() == TypeKind::kMap && Assignable(param.params()[0], arg.params()[0], subst) &&
             Assignable(param.params()[1], arg.params()[1], subst);
    case TypeKind::kType:
      return arg.kind() == TypeKind::kType;
    case TypeKind::kOpaque:
      if (arg.kind() != TypeKind::kOpaque || arg.name() != param.name()) return false;
      // optional_type(V) binds V to what the argument holds.
      return param.params().empty() || arg.params().empty() || Assignable(param.params()[0], arg.params()[0], subst);
    default:
      return param.kind() == arg.kind();
  }
}

Type Substitute(const Type& t, const Subst& subst) {
  switch (t.kind()) {
    case TypeKind::kParam: {
      auto it = subst.find(t.name());
      return it == subst.end() ? Type::Dyn() : it->second;
    }
    case TypeKind::kList: return Type::List(Substitute(t.params()[0], subst));
    case TypeKind::kMap: return Type::Map(Substitute(t.params()[0], subst), Substitute(t.params()[1], subst));
    case TypeKind::kType:
      return t.params().empty() ? t : Type::TypeOf(Substitute(t.params()[0], subst));
    case TypeKind::kOpaque:
      return t.IsOptional() ? Type::Optional(Substitute(t.params()[0], subst)) : t;
    default: return t;
  }
}

// The common type of several (list elements, map keys): the type when all
// agree, else dyn.
Type Join(const std::vector<Type>& types) {
  if (types.empty()) return Type::Dyn();
  for (const Type& t : types) {
    if (!(t == types[0])) return Type::Dyn();
  }
  return types[0];
}

class Checker {
 public:
  Checker(std::string_view source, const Declarations& decls) : source_(source), decls_(decls) {}

  Type Visit(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kConstant: return TypeOfConstant(e.constant);
      case ExprKind::kIdent: return VisitIdent(e);
      case ExprKind::kSelect: return VisitSelect(e);
      case ExprKind::kCall: return VisitCall(e);
      case ExprKind::kList: {
        std::vector<Type> elems;
        size_t next_optional = 0;
        for (size_t i = 0; i < e.args.size(); ++i) {
          Type t = Visit(*e.args[i]);
          if (next_optional < e.optional_indices.size() && e.optional_indices[next_optional] == static_cast<int32_t>(i)) {
            ++next_optional;
            t = Unwrap(*e.args[i], t);
          }
          elems.push_back(std::move(t));
        }
        return Type::List(Join(elems));
      }
      case ExprKind::kMap: {
        std::vector<Type> keys, values;
        for (const auto& en : e.entries) {
          keys.push_back(Visit(*en.key));
          Type v = Visit(*en.value);
          values.push_back(en.optional ? Unwrap(*en.value, v) : v);
        }
        return Type::Map(Join(keys), Join(values));
      }
      case ExprKind::kStruct:
        for (const auto& en : e.entries) Visit(*en.value);
        Report(e.offset, "undeclared reference to '" + e.name + "' (in container '')");
        return Type::Error();
      case ExprKind::kComprehension: return VisitComprehension(e);
    }
    return Type::Dyn();
  }

  std::vector<Issue> issues;

 private:
  void Report(int32_t offset, std::string message) {
    Issue issue{offset, 1, 1, std::move(message)};
    Locate(source_, &issue);
    issues.push_back(std::move(issue));
  }

  // The type an optional entry (`?e` in a list or map literal) contributes:
  // what its optional holds. Anything but an optional is reported.
  Type Unwrap(const Expr& e, const Type& t) {
    if (t.IsOptional()) return t.params()[0];
    if (IsDynLike(t)) return t;
    Report(e.offset, "expected type 'optional_type(" + t.ToString() + ")' but found '" + t.ToString() + "'");
    return Type::Error();
  }

  // The type of selecting `field` (or, test_only, of testing it) on a value
  // of type `operand`; an optional operand gives an optional.
  Type SelectType(const Expr& e, const Type& operand, bool test_only, bool optional) {
    if (operand.IsOptional() && decls_.optional_types) {
      return SelectType(e, operand.params()[0], test_only, true);
    }
    Type field;
    switch (operand.kind()) {
      case TypeKind::kDyn:
      case TypeKind::kError:
        field = Type::Dyn();
        break;
      case TypeKind::kMap:
        field = operand.params()[1];
        break;
      default:
        Report(e.offset, "type '" + operand.ToString() + "' does not support field selection");
        return Type::Error();
    }
    if (test_only) return Type::Bool();
    return optional ? Type::Optional(field) : field;
  }

  const Type* Local(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  // The type of a name that is not local: a variable, or a type name.
  std::optional<Type> Global(std::string_view name) const {
    if (!name.empty() && name[0] == '.') name.remove_prefix(1);
    auto it = decls_.variables.find(name);
    if (it != decls_.variables.end()) return it->second;
    if (const Type* t = TypeForName(name)) return Type::TypeOf(*t);
    if (decls_.optional_types && name == kOptionalTypeName) return Type::TypeOf(Type::Optional(Type::Dyn()));
    return std::nullopt;
  }

  // "a.b.c" for an identifier with selections on it; empty otherwise.
  static std::string QualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return e.name;
    if (e.kind == ExprKind::kSelect && !e.test_only) {
      std::string prefix = QualifiedName(*e.operand);
      if (!prefix.empty()) return prefix + "." + e.name;
    }
    return "";
  }

  static const Expr* RootIdent(const Expr& e) {
    const Expr* p = &e;
    while (p->kind == ExprKind::kSelect) p = p->operand.get();
    return p->kind == ExprKind::kIdent ? p : nullptr;
  }

  Type VisitIdent(const Expr& e) {
    if (const Type* t = Local(e.name)) return *t;
    if (std::optional<Type> t = Global(e.name)) return *t;
    Report(e.offset, "undeclared reference to '" + e.name + "' (in container '')");
    return Type::Error();
  }

  Type VisitSelect(const Expr& e) {
    // A dotted name may be a variable or type of that name rather than a
    // selection, unless its first part is a local or a variable itself.
    if (!e.test_only) {
      const Expr* root = RootIdent(e);
      if (root != nullptr && Local(root->name) == nullptr) {
        std::string q = QualifiedName(e);
        if (std::optional<Type> t = Global(q)) {
          if (!Global(root->name)) return *t;
        }
      }
    }
    Type operand = Visit(*e.operand);
    return SelectType(e, operand, e.test_only, false);
  }

  Type VisitCall(const Expr& e) {
    std::string name = e.name;
    const Expr* receiver = e.operand.get();
    // A receiver that names a namespace makes a qualified global call:
    // `math.greatest(x)` calls "math.greatest".
    if (receiver != nullptr) {
      const Expr* root = RootIdent(*receiver);
      std::string q = QualifiedName(*receiver);
      if (root != nullptr && !q.empty() && Local(root->name) == nullptr && !Global(root->name) &&
          decls_.functions->Has(q + "." + name)) {
        name = q + "." + name;
        receiver = nullptr;
      }
    }
    // `a.?f`: a selection whose result is always an optional.
    if (receiver == nullptr && name == "_?._" && e.args.size() == 2 && decls_.optional_types &&
        e.args[1]->kind == ExprKind::kConstant && e.args[1]->constant.kind() == ValueKind::kString) {
      Type operand = Visit(*e.args[0]);
      return SelectType(e, operand, false, true);
    }
    std::vector<Type> args;
    if (receiver != nullptr) args.push_back(Visit(*receiver));
    for (const auto& a : e.args) args.push_back(Visit(*a));

    const std::vector<Overload>* overloads = decls_.functions->Find(name);
    if (overloads == nullptr) {
      Report(e.offset, "undeclared reference to '" + name + "' (in container '')");
      return Type::Error();
    }
    std::vector<Type> results;
    for (const Overload& o : *overloads) {
      if (o.decl.member != (receiver != nullptr) || o.decl.params.size() != args.size()) continue;
      Subst subst;
      bool ok = true;
      for (size_t i = 0; i < args.size() && ok; ++i) ok = Assignable(o.decl.params[i], args[i], &subst);
      if (ok) results.push_back(Substitute(o.decl.result, subst));
    }
    if (results.empty()) {
      std::string list;
      for (size_t i = receiver != nullptr ? 1 : 0; i < args.size(); ++i) {
        if (!list.empty()) list += ", ";
        list += args[i].ToString();
      }
      std::string applied = receiver != nullptr ? args[0].ToString() + ".(" + list + ")" : "(" + list + ")";
      Report(e.offset, "found no matching overload for '" + name + "' applied to '" + applied + "'");
      return Type::Error();
    }
    return Join(results);
  }

  Type VisitComprehension(const Expr& e) {
    const Comprehension& c = *e.comprehension;
    Type range = Visit(*c.iter_range);
    Type var1 = Type::Dyn(), var2 = Type::Dyn();
    switch (range.kind()) {
      case TypeKind::kList:
        if (c.iter_var2.empty()) {
          var1 = range.params()[0];
        } else {
          var1 = Type::Int();
          var2 = range.params()[0];
        }
        break;
      case TypeKind::kMap:
        var1 = range.params()[0];
        var2 = range.params()[1];
        break;
      case TypeKind::kDyn:
      case TypeKind::kError:
        break;
      default:
        Report(c.iter_range->offset,
               "expression of type '" + range.ToString() + "' cannot be range of a comprehension");
    }
    Type accu = Visit(*c.accu_init);
    // The accumulator's type may widen as the loop runs ([] grows into a
    // list of the mapped type); dyn keeps the loop step's checks lenient.
    if (accu.kind() == TypeKind::kList) accu = Type::List(Type::Dyn());
    scopes_.emplace_back(c.accu_var, accu);
    scopes_.emplace_back(c.iter_var, var1);
    if (!c.iter_var2.empty()) scopes_.emplace_back(c.iter_var2, var2);
    Visit(*c.loop_condition);
    Type step = Visit(*c.loop_step);
    if (!c.iter_var2.empty()) scopes_.pop_back();
    scopes_.pop_back();
    // The result sees the accumulator but not the iteration variables.
    scopes_.back().second = step.kind() == TypeKind::kError ? accu : step;
    Type result = Visit(*c.result);
    scopes_.pop_back();
    return result;
  }

  std::string_view source_;
  const Declarations& decls_;
  std::vector<std::pair<std::string, Type>> scopes_;
};

}  // namespace

CheckResult Check(const Expr& root, std::string_view source, const Declarations& decls) {
  Checker checker(source, decls);
  CheckResult result;
  result.type = checker.Visit(root);
  result.issues = std::move(checker.issues);
  return result;
}

}  // namespace tarnwell::cel
