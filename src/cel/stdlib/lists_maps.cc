// Lists and maps: size, indexing and membership (`in`).
#include <cmath>

#include "cel/budget.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

// An index into a list: an int, a uint, or a double with an integral value.
const Value* IndexList(const ListValue& list, const Value& index, Value* error) {
  int64_t i;
  switch (index.kind()) {
    case ValueKind::kInt: i = index.AsInt(); break;
    case ValueKind::kUint:
      if (index.AsUint() > static_cast<uint64_t>(INT64_MAX)) {
        *error = Value::Error("index out of bounds");
        return nullptr;
      }
      i = static_cast<int64_t>(index.AsUint());
      break;
    case ValueKind::kDouble: {
      double d = index.AsDouble();
      if (d != std::trunc(d) || !(d >= -9.2e18 && d <= 9.2e18)) {
        *error = Value::Error("unsupported index value");
        return nullptr;
      }
      i = static_cast<int64_t>(d);
      break;
    }
    default:
      *error = NoSuchOverload();
      return nullptr;
  }
  if (i < 0 || static_cast<uint64_t>(i) >= list.size()) {
    *error = Value::Error("index out of bounds: " + std::to_string(i));
    return nullptr;
  }
  return &list[static_cast<size_t>(i)];
}

}  // namespace

const Value* IndexRef(const Value& container, const Value& index, Value* error) {
  if (container.kind() == ValueKind::kList) return IndexList(container.AsList(), index, error);
  if (container.kind() == ValueKind::kMap) {
    switch (index.kind()) {
      case ValueKind::kBool:
      case ValueKind::kInt:
      case ValueKind::kUint:
      case ValueKind::kString:
      case ValueKind::kDouble:
        break;
      default:
        *error = NoSuchOverload();
        return nullptr;
    }
    const Value* v = container.AsMap().Find(index);
    if (v == nullptr) {
      std::string key = index.kind() == ValueKind::kString ? index.AsString() : index.DebugString();
      *error = Value::Error("no such key: " + key);
    }
    return v;
  }
  *error = NoSuchOverload();
  return nullptr;
}

Value IndexValue(const Value& container, const Value& index) {
  Value error;
  const Value* v = IndexRef(container, index, &error);
  return v != nullptr ? *v : error;
}

void RegisterListsMaps(FunctionRegistry& r) {
  using S = Args;
  auto list_size = [](S a) { return Value::Int(static_cast<int64_t>(a[0].AsList().size())); };
  auto map_size = [](S a) { return Value::Int(static_cast<int64_t>(a[0].AsMap().size())); };
  Global(r, "size", "size_list", {Type::List(A())}, Type::Int(), list_size);
  Member(r, "size", "list_size", {Type::List(A())}, Type::Int(), list_size);
  Global(r, "size", "size_map", {Type::Map(K(), V())}, Type::Int(), map_size);
  Member(r, "size", "map_size", {Type::Map(K(), V())}, Type::Int(), map_size);

  Global(r, "_[_]", "index_list", {Type::List(A()), Type::Int()}, A(), [](S a) { return IndexValue(a[0], a[1]); });
  // Lists are indexed by int. A uint, or a double with an integral value,
  // reaching an index at run time through dyn is still accepted (IndexRef),
  // but the checker refuses them where the type is known: `[1][1.5]`.
  Global(r, "_[_]", "index_map", {Type::Map(K(), V()), K()}, V(), [](S a) { return IndexValue(a[0], a[1]); });

  // Used by transformMap and transformMapEntry to grow their result.
  Global(r, "@map_insert", "map_insert_key_value", {Type::Map(K(), V()), K(), V()}, Type::Map(K(), V()), [](S a) {
    size_t n = a[0].AsMap().size() + 1;
    Value error;
    if (const Value* e = internal::ChargeElements(n, 2 * internal::kElementBytes, &error)) return *e;
    std::vector<std::pair<Value, Value>> entries = a[0].AsMap().entries();
    entries.emplace_back(a[1], a[2]);
    return Value::Map(std::move(entries));
  });
  Global(r, "@map_insert", "map_insert_map", {Type::Map(K(), V()), Type::Map(K(), V())}, Type::Map(K(), V()),
         [](S a) {
           size_t n = a[0].AsMap().size() + a[1].AsMap().size();
           Value error;
           if (const Value* e = internal::ChargeElements(n, 2 * internal::kElementBytes, &error)) return *e;
           std::vector<std::pair<Value, Value>> entries = a[0].AsMap().entries();
           for (const auto& e : a[1].AsMap().entries()) entries.push_back(e);
           return Value::Map(std::move(entries));
         });

  Global(r, "@in", "in_list", {A(), Type::List(A())}, Type::Bool(), [](S a) {
    if (!internal::Charge(static_cast<int64_t>(a[1].AsList().size()))) return internal::CostExceededError();
    for (const Value& e : a[1].AsList()) {
      if (Equal(e, a[0])) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
  Global(r, "@in", "in_map", {K(), Type::Map(K(), V())}, Type::Bool(),
         [](S a) { return Value::Bool(a[1].AsMap().Find(a[0]) != nullptr); });
}

}  // namespace tarnwell::cel::stdlib
