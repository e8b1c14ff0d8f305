// Optional values: CEL's `optional_type`, a value that may be absent.
//
// An optional is an opaque value (ValueKind::kOpaque, type name
// "optional_type") that either holds a value or is none. They come only
// from the optional library (optional.of, optional.none,
// optional.ofNonZeroValue, `a.?f`, `m[?k]`, list.first()/last()), which
// Env::AddExtensionLibraries adds; an environment without it never makes
// one, so rules that do not use optionals evaluate as before.
//
// Selection and indexing carry through an optional: on none they give none,
// on a value they select or index into it and give an optional again, so
// that `m.?a.b.c` is none as soon as any step is missing.
//
// Immutable; safe to share across threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cel/value.h"

namespace tarnwell::cel {

inline constexpr std::string_view kOptionalTypeName = "optional_type";

class OptionalValue final : public OpaqueValue {
 public:
  OptionalValue() = default;  // none
  explicit OptionalValue(Value v) : value_(std::move(v)) {}

  std::string_view TypeName() const override { return kOptionalTypeName; }
  // Two optionals are equal when both are none, or both hold equal values.
  bool Equals(const OpaqueValue& other) const override;
  // "optional.of(<value>)" or "optional.none()".
  std::string Text() const override;

  bool has_value() const { return value_.has_value(); }
  // The held value; only when has_value().
  const Value& value() const { return *value_; }

 private:
  std::optional<Value> value_;
};

// optional.of(v). An error stays the error: it is never wrapped.
Value OptionalOf(Value v);
// optional.none(), one shared value.
const Value& OptionalNone();
// The optional a value holds, or nullptr when it is not an optional.
const OptionalValue* AsOptional(const Value& v);

// Whether a value is the zero value of its type (null, false, 0, 0u, 0.0,
// "", b"", [], {}, a zero duration, the timestamp of the Unix epoch), as
// optional.ofNonZeroValue tests it. Types, library values and optionals are
// never zero.
bool IsZeroValue(const Value& v);

// `operand.?field` and `operand.field` on an optional operand: none when the
// operand is none or the map lacks the key, else optional.of(the entry).
// With test_only (has()), whether the field is present. An operand that is
// neither an optional nor a map (or an optional holding neither) fails as a
// selection on it fails.
Value OptionalSelect(const Value& operand, std::string_view field, bool test_only);

// `container[?index]`, and `container[index]` on an optional container:
// none when the container is none, the index is out of range or the key
// absent, else optional.of(the element). An index of a kind the container
// cannot be indexed by is "no such overload", as for `[]`.
Value OptionalIndex(const Value& container, const Value& index);

}  // namespace tarnwell::cel
