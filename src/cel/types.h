// Type: the static types the checker reasons with.
//
// dyn stands for "any value, known only at run time" and is compatible with
// every type; type parameters (A, K, V) let one overload serve several
// argument types, as in size(list(A)) or _[_](map(K, V), K).
//
// Plain values; thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cel/value.h"

namespace tarnwell::cel {

enum class TypeKind : uint8_t {
  kDyn,
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kDuration,
  kTimestamp,
  kList,   // params[0]: element type
  kMap,    // params[0]: key type, params[1]: value type
  kType,   // params[0], when known: the type denoted
  kParam,  // a type parameter named `name`
  kOpaque, // a library type named `name` ("net.IP"); params[0]: what an
           // "optional_type" holds
  kError,  // an expression already reported; compatible with everything
};

class Type {
 public:
  Type() = default;
  static Type Dyn() { return Type(TypeKind::kDyn); }
  static Type Null() { return Type(TypeKind::kNull); }
  static Type Bool() { return Type(TypeKind::kBool); }
  static Type Int() { return Type(TypeKind::kInt); }
  static Type Uint() { return Type(TypeKind::kUint); }
  static Type Double() { return Type(TypeKind::kDouble); }
  static Type String() { return Type(TypeKind::kString); }
  static Type Bytes() { return Type(TypeKind::kBytes); }
  static Type Duration() { return Type(TypeKind::kDuration); }
  static Type Timestamp() { return Type(TypeKind::kTimestamp); }
  static Type Error() { return Type(TypeKind::kError); }
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  static Type TypeOf(Type t);
  static Type TypeType() { return Type(TypeKind::kType); }
  static Type Param(std::string name);
  static Type Opaque(std::string name);
  // optional_type(elem): a value of elem, or none (see optional.h).
  static Type Optional(Type elem);
  bool IsOptional() const { return kind_ == TypeKind::kOpaque && name_ == "optional_type"; }

  TypeKind kind() const { return kind_; }
  const std::vector<Type>& params() const { return params_; }
  const std::string& name() const { return name_; }

  // "int", "list(string)", "map(string, dyn)", "A".
  std::string ToString() const;

  // Whether a value of this kind can be an argument where this type is
  // expected. Dyn and parameters accept anything; list and map only check
  // the container kind, since element types are not tracked at run time.
  bool AcceptsKind(ValueKind kind) const;

  friend bool operator==(const Type&, const Type&) = default;

 private:
  explicit Type(TypeKind kind) : kind_(kind) {}
  TypeKind kind_ = TypeKind::kDyn;
  std::vector<Type> params_;
  std::string name_;
};

}  // namespace tarnwell::cel
