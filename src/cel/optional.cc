/*
 * Builds optionals, compares them and looks things up through them. Optionals travel as opaque
 * Values, and AsOptional recovers the OptionalValue inside. OptionalSelect and OptionalIndex
 * unwrap an optional operand, do the lookup on what it holds and wrap the outcome again through
 * OptionalOf, so a chain of accesses stays optional from step to step.
 */
#include "cel/optional.h"

#include <cmath>
#include <memory>

#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel {

// The cast is unchecked, so other must be an OptionalValue. None differs from optional.of(null),
// because presence is compared before the values.
bool OptionalValue::Equals(const OpaqueValue& other) const {
  const auto& o = static_cast<const OptionalValue&>(other);
  if (has_value() != o.has_value()) return false;
  return !has_value() || Equal(value(), o.value());
}

std::string OptionalValue::Text() const {
  if (!has_value()) return "optional.none()";
  return "optional.of(" + value().DebugString() + ")";
}

Value OptionalOf(Value v) {
  if (v.IsError()) return v;
  return Value::Opaque(std::make_shared<const OptionalValue>(std::move(v)));
}

const Value& OptionalNone() {
  static const Value kNone = Value::Opaque(std::make_shared<const OptionalValue>());
  return kNone;
}

// The type name is compared before the cast because other opaque types share the kind. The pointer
// refers to the object v holds, so it must not outlive it.
const OptionalValue* AsOptional(const Value& v) {
  if (v.kind() != ValueKind::kOpaque || v.AsOpaque().TypeName() != kOptionalTypeName) return nullptr;
  return static_cast<const OptionalValue*>(&v.AsOpaque());
}

bool IsZeroValue(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return !v.AsBool();
    case ValueKind::kInt: return v.AsInt() == 0;
    case ValueKind::kUint: return v.AsUint() == 0;
    // True for -0.0 as well, and false for NaN.
    case ValueKind::kDouble: return v.AsDouble() == 0;
    case ValueKind::kString:
    case ValueKind::kBytes: return v.AsString().empty();
    case ValueKind::kList: return v.AsList().size() == 0;
    case ValueKind::kMap: return v.AsMap().size() == 0;
    case ValueKind::kDuration:
    case ValueKind::kTimestamp: return v.AsTime() == TimeParts{};
    default: return false;
  }
}

Value OptionalSelect(const Value& operand, std::string_view field, bool test_only) {
  const Value* v = &operand;
  if (const OptionalValue* o = AsOptional(operand)) {
    if (!o->has_value()) return test_only ? Value::Bool(false) : OptionalNone();
    // Only one level is unwrapped, so an optional holding another optional ends in the error
    // below.
    v = &o->value();
  }
  if (v->kind() == ValueKind::kMap) {
    const Value* found = v->AsMap().FindString(field);
    if (test_only) return Value::Bool(found != nullptr);
    return found != nullptr ? OptionalOf(*found) : OptionalNone();
  }
  if (v->IsError()) return *v;
  return Value::Error("type '" + std::string(KindName(v->kind())) + "' does not support field selection");
}

namespace {

// Whether indexing failed only because the element or key is not there
// (rather than because the index has a kind the container cannot take).
bool Absent(const Value& container, const Value& index) {
  switch (index.kind()) {
    case ValueKind::kInt:
    case ValueKind::kUint:
      return true;
    case ValueKind::kDouble: {
      if (container.kind() == ValueKind::kMap) return true;
      double d = index.AsDouble();
      // For a list, a whole number such as 2.0 counts as a missing position, while 0.5 is an
      // unusable index. The bounds stay just inside the int64 range and also exclude infinities.
      return d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18;
    }
    case ValueKind::kBool:
    case ValueKind::kString:
      return container.kind() == ValueKind::kMap;
    default:
      return false;
  }
}

}  // namespace

Value OptionalIndex(const Value& container, const Value& index) {
  const Value* c = &container;
  if (const OptionalValue* o = AsOptional(container)) {
    if (!o->has_value()) return OptionalNone();
    c = &o->value();
  }
  Value error;
  if (const Value* found = stdlib::IndexRef(*c, index, &error)) return OptionalOf(*found);
  // The lookup error becomes none only when the container can be indexed and the index kind suits
  // it. [1][?1] gives none, while a string index on a list keeps its error.
  if ((c->kind() == ValueKind::kList || c->kind() == ValueKind::kMap) && Absent(*c, index)) return OptionalNone();
  return error;
}

}  // namespace tarnwell::cel
