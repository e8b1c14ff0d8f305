// Equality, ordering and logic. Equality never fails: values of different
// kinds are unequal, and int, uint and double compare by numeric value.
// Ordering works across the numeric kinds and within strings, bytes, bools,
// durations and timestamps; anything else is "no such overload".
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

template <class Pred>
CallImpl Ordered(Pred pred) {
  return [pred](Args a) {
    std::optional<int> c = Compare(a[0], a[1]);
    if (!c) return NoSuchOverload();
    if (*c == kUnordered) return Value::Bool(false);
    return Value::Bool(pred(*c));
  };
}

}  // namespace

void RegisterComparison(FunctionRegistry& r) {
  using S = Args;
  Global(r, "_==_", "equals", {A(), A()}, Type::Bool(), [](S a) { return Value::Bool(Equal(a[0], a[1])); });
  Global(r, "_!=_", "not_equals", {A(), A()}, Type::Bool(),
         [](S a) { return Value::Bool(!Equal(a[0], a[1])); });

  struct Op {
    const char* fn;
    const char* id;
    CallImpl impl;
  };
  const Op ops[] = {
      {"_<_", "less", Ordered([](int c) { return c < 0; })},
      {"_<=_", "less_equals", Ordered([](int c) { return c <= 0; })},
      {"_>_", "greater", Ordered([](int c) { return c > 0; })},
      {"_>=_", "greater_equals", Ordered([](int c) { return c >= 0; })},
  };
  struct Pair {
    const char* suffix;
    Type a, b;
  };
  const Pair pairs[] = {
      {"bool", Type::Bool(), Type::Bool()},
      {"int64", Type::Int(), Type::Int()},
      {"uint64", Type::Uint(), Type::Uint()},
      {"double", Type::Double(), Type::Double()},
      {"string", Type::String(), Type::String()},
      {"bytes", Type::Bytes(), Type::Bytes()},
      {"timestamp", Type::Timestamp(), Type::Timestamp()},
      {"duration", Type::Duration(), Type::Duration()},
      {"int64_uint64", Type::Int(), Type::Uint()},
      {"int64_double", Type::Int(), Type::Double()},
      {"uint64_int64", Type::Uint(), Type::Int()},
      {"uint64_double", Type::Uint(), Type::Double()},
      {"double_int64", Type::Double(), Type::Int()},
      {"double_uint64", Type::Double(), Type::Uint()},
  };
  for (const Op& op : ops) {
    for (const Pair& p : pairs) {
      Global(r, op.fn, std::string(op.id) + "_" + p.suffix, {p.a, p.b}, Type::Bool(), op.impl);
    }
  }

  Global(r, "!_", "logical_not", {Type::Bool()}, Type::Bool(), [](S a) { return Value::Bool(!a[0].AsBool()); });
  // The interpreter evaluates these itself (they are not strict); the
  // declarations are for the checker.
  Global(r, "_&&_", "logical_and", {Type::Bool(), Type::Bool()}, Type::Bool(), nullptr);
  Global(r, "_||_", "logical_or", {Type::Bool(), Type::Bool()}, Type::Bool(), nullptr);
  Global(r, "_?_:_", "conditional", {Type::Bool(), A(), A()}, A(), nullptr);
  Global(r, "@not_strictly_false", "not_strictly_false", {Type::Bool()}, Type::Bool(), nullptr);
}

}  // namespace tarnwell::cel::stdlib
