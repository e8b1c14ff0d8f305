// Arithmetic: + - * / % and unary minus on int, uint and double; + on
// strings, bytes and lists. Integer overflow and division or modulus by zero
// are errors, never wrapped or undefined results.
#include <cmath>

#include "cel/budget.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

Value Overflow() {
  static const Value kError = Value::Error("return error for overflow");
  return kError;
}

}  // namespace

void RegisterArithmetic(FunctionRegistry& r) {
  using S = Args;
  // int
  Global(r, "_+_", "add_int64", {Type::Int(), Type::Int()}, Type::Int(), [](S a) {
    int64_t out;
    if (__builtin_add_overflow(a[0].AsInt(), a[1].AsInt(), &out)) return Overflow();
    return Value::Int(out);
  });
  Global(r, "_-_", "subtract_int64", {Type::Int(), Type::Int()}, Type::Int(), [](S a) {
    int64_t out;
    if (__builtin_sub_overflow(a[0].AsInt(), a[1].AsInt(), &out)) return Overflow();
    return Value::Int(out);
  });
  Global(r, "_*_", "multiply_int64", {Type::Int(), Type::Int()}, Type::Int(), [](S a) {
    int64_t out;
    if (__builtin_mul_overflow(a[0].AsInt(), a[1].AsInt(), &out)) return Overflow();
    return Value::Int(out);
  });
  Global(r, "_/_", "divide_int64", {Type::Int(), Type::Int()}, Type::Int(), [](S a) {
    if (a[1].AsInt() == 0) return Value::Error("division by zero");
    if (a[0].AsInt() == INT64_MIN && a[1].AsInt() == -1) return Overflow();
    return Value::Int(a[0].AsInt() / a[1].AsInt());
  });
  Global(r, "_%_", "modulo_int64", {Type::Int(), Type::Int()}, Type::Int(), [](S a) {
    if (a[1].AsInt() == 0) return Value::Error("modulus by zero");
    if (a[0].AsInt() == INT64_MIN && a[1].AsInt() == -1) return Overflow();
    return Value::Int(a[0].AsInt() % a[1].AsInt());
  });
  Global(r, "-_", "negate_int64", {Type::Int()}, Type::Int(), [](S a) {
    if (a[0].AsInt() == INT64_MIN) return Overflow();
    return Value::Int(-a[0].AsInt());
  });
  // uint
  Global(r, "_+_", "add_uint64", {Type::Uint(), Type::Uint()}, Type::Uint(), [](S a) {
    uint64_t out;
    if (__builtin_add_overflow(a[0].AsUint(), a[1].AsUint(), &out)) return Overflow();
    return Value::Uint(out);
  });
  Global(r, "_-_", "subtract_uint64", {Type::Uint(), Type::Uint()}, Type::Uint(), [](S a) {
    uint64_t out;
    if (__builtin_sub_overflow(a[0].AsUint(), a[1].AsUint(), &out)) return Overflow();
    return Value::Uint(out);
  });
  Global(r, "_*_", "multiply_uint64", {Type::Uint(), Type::Uint()}, Type::Uint(), [](S a) {
    uint64_t out;
    if (__builtin_mul_overflow(a[0].AsUint(), a[1].AsUint(), &out)) return Overflow();
    return Value::Uint(out);
  });
  Global(r, "_/_", "divide_uint64", {Type::Uint(), Type::Uint()}, Type::Uint(), [](S a) {
    if (a[1].AsUint() == 0) return Value::Error("division by zero");
    return Value::Uint(a[0].AsUint() / a[1].AsUint());
  });
  Global(r, "_%_", "modulo_uint64", {Type::Uint(), Type::Uint()}, Type::Uint(), [](S a) {
    if (a[1].AsUint() == 0) return Value::Error("modulus by zero");
    return Value::Uint(a[0].AsUint() % a[1].AsUint());
  });
  // double: IEEE semantics, so division by zero gives an infinity or NaN.
  Global(r, "_+_", "add_double", {Type::Double(), Type::Double()}, Type::Double(),
         [](S a) { return Value::Double(a[0].AsDouble() + a[1].AsDouble()); });
  Global(r, "_-_", "subtract_double", {Type::Double(), Type::Double()}, Type::Double(),
         [](S a) { return Value::Double(a[0].AsDouble() - a[1].AsDouble()); });
  Global(r, "_*_", "multiply_double", {Type::Double(), Type::Double()}, Type::Double(),
         [](S a) { return Value::Double(a[0].AsDouble() * a[1].AsDouble()); });
  Global(r, "_/_", "divide_double", {Type::Double(), Type::Double()}, Type::Double(),
         [](S a) { return Value::Double(a[0].AsDouble() / a[1].AsDouble()); });
  Global(r, "-_", "negate_double", {Type::Double()}, Type::Double(),
         [](S a) { return Value::Double(-a[0].AsDouble()); });
  // Concatenation.
  // Concatenation builds a new value: checked against the size cap before
  // anything is allocated, and charged by its size.
  Global(r, "_+_", "add_string", {Type::String(), Type::String()}, Type::String(), [](S a) {
    Value error;
    if (const Value* e = internal::ChargeBuild(a[0].AsString().size() + a[1].AsString().size(), &error)) return *e;
    return Value::String(a[0].AsString() + a[1].AsString());
  });
  Global(r, "_+_", "add_bytes", {Type::Bytes(), Type::Bytes()}, Type::Bytes(), [](S a) {
    Value error;
    if (const Value* e = internal::ChargeBuild(a[0].AsString().size() + a[1].AsString().size(), &error)) return *e;
    return Value::Bytes(a[0].AsString() + a[1].AsString());
  });
  Global(r, "_+_", "add_list", {Type::List(A()), Type::List(A())}, Type::List(A()), [](S a) {
    const ListValue& x = a[0].AsList();
    const ListValue& y = a[1].AsList();
    if (y.size() == 0) return a[0];
    if (x.size() == 0) return a[1];
    Value error;
    if (const Value* e = internal::ChargeElements(x.size() + y.size(), internal::kElementBytes, &error)) return *e;
    std::vector<Value> out;
    out.reserve(x.size() + y.size());
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return Value::List(std::move(out));
  });
}

}  // namespace tarnwell::cel::stdlib
