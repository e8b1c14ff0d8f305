/*
 * Builds the compound types, prints types as text and tests run-time kinds against them. Component
 * types sit in params_ in a fixed order that the factories set and ToString reads back;
 * AcceptsKind looks at the kind alone, so a list(int) parameter admits a list of strings.
 */
#include "cel/types.h"

#include "cel/optional.h"

namespace tarnwell::cel {

Type Type::List(Type elem) {
  Type t(TypeKind::kList);
  t.params_.push_back(std::move(elem));
  return t;
}

Type Type::Map(Type key, Type value) {
  Type t(TypeKind::kMap);
  // Key before value: ToString prints params_[0] as the key type.
  t.params_.push_back(std::move(key));
  t.params_.push_back(std::move(value));
  return t;
}

Type Type::TypeOf(Type of) {
  Type t(TypeKind::kType);
  t.params_.push_back(std::move(of));
  return t;
}

Type Type::Opaque(std::string name) {
  Type t(TypeKind::kOpaque);
  t.name_ = std::move(name);
  return t;
}

// An optional is an opaque type told apart by its name. IsOptional compares that name with a
// literal, so kOptionalTypeName has to keep the same text.
Type Type::Optional(Type elem) {
  Type t(TypeKind::kOpaque);
  t.name_ = kOptionalTypeName;
  t.params_.push_back(std::move(elem));
  return t;
}

Type Type::Param(std::string name) {
  Type t(TypeKind::kParam);
  t.name_ = std::move(name);
  return t;
}

std::string Type::ToString() const {
  switch (kind_) {
    case TypeKind::kDyn: return "dyn";
    case TypeKind::kNull: return "null_type";
    case TypeKind::kBool: return "bool";
    case TypeKind::kInt: return "int";
    case TypeKind::kUint: return "uint";
    case TypeKind::kDouble: return "double";
    case TypeKind::kString: return "string";
    case TypeKind::kBytes: return "bytes";
    case TypeKind::kDuration: return "google.protobuf.Duration";
    case TypeKind::kTimestamp: return "google.protobuf.Timestamp";
    case TypeKind::kList: return "list(" + params_[0].ToString() + ")";
    case TypeKind::kMap: return "map(" + params_[0].ToString() + ", " + params_[1].ToString() + ")";
    // TypeType leaves params_ empty and prints plain "type", while TypeOf(Int()) prints
    // "type(int)".
    case TypeKind::kType: return params_.empty() ? "type" : "type(" + params_[0].ToString() + ")";
    case TypeKind::kParam: return name_;
    case TypeKind::kOpaque: return params_.empty() ? name_ : name_ + "(" + params_[0].ToString() + ")";
    case TypeKind::kError: return "*error*";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "?";
}

bool Type::AcceptsKind(ValueKind kind) const {
  switch (kind_) {
    case TypeKind::kDyn:
    case TypeKind::kParam:
    case TypeKind::kError:
      return true;
    // From here on the kind has to match exactly, with no numeric conversion: an int type refuses
    // a uint value.
    case TypeKind::kNull: return kind == ValueKind::kNull;
    case TypeKind::kBool: return kind == ValueKind::kBool;
    case TypeKind::kInt: return kind == ValueKind::kInt;
    case TypeKind::kUint: return kind == ValueKind::kUint;
    case TypeKind::kDouble: return kind == ValueKind::kDouble;
    case TypeKind::kString: return kind == ValueKind::kString;
    case TypeKind::kBytes: return kind == ValueKind::kBytes;
    case TypeKind::kDuration: return kind == ValueKind::kDuration;
    case TypeKind::kTimestamp: return kind == ValueKind::kTimestamp;
    case TypeKind::kList: return kind == ValueKind::kList;
    case TypeKind::kMap: return kind == ValueKind::kMap;
    case TypeKind::kType: return kind == ValueKind::kType;
    // The implementation checks which library type it was given.
    case TypeKind::kOpaque: return kind == ValueKind::kOpaque;
  }
  return false;
}

}  // namespace tarnwell::cel
