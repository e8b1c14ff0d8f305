// Type conversions: int, uint, double, string, bytes, bool, dyn, type.
// A conversion that cannot represent its input (out of range, NaN, text that
// is not a number, bytes that are not UTF-8) is an error.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "cel/lexer.h"
#include "cel/stdlib/stdlib.h"
#include "cel/time_util.h"

namespace tarnwell::cel::stdlib {

namespace {

Value RangeError() {
  static const Value kError = Value::Error("range error");
  return kError;
}

bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

bool ParseUint(const std::string& s, uint64_t* out) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

// Doubles strictly between -2^63 and 2^63 convert to int: -2^63 itself is
// refused too, as the conversion rounds through the range's edge.
bool DoubleFitsInt(double d) { return d > -9223372036854775808.0 && d < 9223372036854775808.0; }
bool DoubleFitsUint(double d) { return d >= 0 && d < 18446744073709551616.0; }

}  // namespace

void RegisterConversions(FunctionRegistry& r) {
  using S = Args;
  auto identity = [](S a) { return a[0]; };

  // int
  Global(r, "int", "int64_to_int64", {Type::Int()}, Type::Int(), identity);
  Global(r, "int", "uint64_to_int64", {Type::Uint()}, Type::Int(), [](S a) {
    if (a[0].AsUint() > static_cast<uint64_t>(INT64_MAX)) return RangeError();
    return Value::Int(static_cast<int64_t>(a[0].AsUint()));
  });
  Global(r, "int", "double_to_int64", {Type::Double()}, Type::Int(), [](S a) {
    double d = a[0].AsDouble();
    if (!std::isfinite(d) || !DoubleFitsInt(d)) return RangeError();
    return Value::Int(static_cast<int64_t>(d));
  });
  Global(r, "int", "string_to_int64", {Type::String()}, Type::Int(), [](S a) {
    int64_t v;
    if (!ParseInt(a[0].AsString(), &v)) return Value::Error("cannot convert '" + a[0].AsString() + "' to int");
    return Value::Int(v);
  });
  Global(r, "int", "timestamp_to_int64", {Type::Timestamp()}, Type::Int(),
         [](S a) { return Value::Int(a[0].AsTime().seconds); });

  // uint
  Global(r, "uint", "uint64_to_uint64", {Type::Uint()}, Type::Uint(), identity);
  Global(r, "uint", "int64_to_uint64", {Type::Int()}, Type::Uint(), [](S a) {
    if (a[0].AsInt() < 0) return RangeError();
    return Value::Uint(static_cast<uint64_t>(a[0].AsInt()));
  });
  Global(r, "uint", "double_to_uint64", {Type::Double()}, Type::Uint(), [](S a) {
    double d = a[0].AsDouble();
    if (!std::isfinite(d) || !DoubleFitsUint(d)) return RangeError();
    return Value::Uint(static_cast<uint64_t>(d));
  });
  Global(r, "uint", "string_to_uint64", {Type::String()}, Type::Uint(), [](S a) {
    uint64_t v;
    if (!ParseUint(a[0].AsString(), &v)) return Value::Error("cannot convert '" + a[0].AsString() + "' to uint");
    return Value::Uint(v);
  });

  // double
  Global(r, "double", "double_to_double", {Type::Double()}, Type::Double(), identity);
  Global(r, "double", "int64_to_double", {Type::Int()}, Type::Double(),
         [](S a) { return Value::Double(static_cast<double>(a[0].AsInt())); });
  Global(r, "double", "uint64_to_double", {Type::Uint()}, Type::Double(),
         [](S a) { return Value::Double(static_cast<double>(a[0].AsUint())); });
  Global(r, "double", "string_to_double", {Type::String()}, Type::Double(), [](S a) {
    const std::string& s = a[0].AsString();
    errno = 0;
    char* end = nullptr;
    double d = s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ? 0 : std::strtod(s.c_str(), &end);
    bool hex = s.find_first_of("xX") != std::string::npos;
    if (s.empty() || end != s.c_str() + s.size() || hex || (errno == ERANGE && std::isinf(d))) {
      return Value::Error("cannot convert '" + s + "' to double");
    }
    return Value::Double(d);
  });

  // string
  Global(r, "string", "string_to_string", {Type::String()}, Type::String(), identity);
  Global(r, "string", "int64_to_string", {Type::Int()}, Type::String(),
         [](S a) { return Value::String(std::to_string(a[0].AsInt())); });
  Global(r, "string", "uint64_to_string", {Type::Uint()}, Type::String(),
         [](S a) { return Value::String(std::to_string(a[0].AsUint())); });
  Global(r, "string", "double_to_string", {Type::Double()}, Type::String(),
         [](S a) { return Value::String(gofmt::FormatFloat(a[0].AsDouble())); });
  Global(r, "string", "bool_to_string", {Type::Bool()}, Type::String(),
         [](S a) { return Value::String(a[0].AsBool() ? "true" : "false"); });
  Global(r, "string", "bytes_to_string", {Type::Bytes()}, Type::String(), [](S a) {
    if (!IsValidUtf8(a[0].AsString())) return Value::Error("invalid UTF-8 in bytes, cannot convert to string");
    return Value::String(a[0].AsString());
  });
  Global(r, "string", "timestamp_to_string", {Type::Timestamp()}, Type::String(),
         [](S a) { return Value::String(FormatTimestamp(a[0].AsTime())); });
  Global(r, "string", "duration_to_string", {Type::Duration()}, Type::String(),
         [](S a) { return Value::String(FormatDuration(a[0].AsTime())); });

  // bytes
  Global(r, "bytes", "bytes_to_bytes", {Type::Bytes()}, Type::Bytes(), identity);
  Global(r, "bytes", "string_to_bytes", {Type::String()}, Type::Bytes(),
         [](S a) { return Value::Bytes(a[0].AsString()); });

  // bool
  Global(r, "bool", "bool_to_bool", {Type::Bool()}, Type::Bool(), identity);
  Global(r, "bool", "string_to_bool", {Type::String()}, Type::Bool(), [](S a) {
    const std::string& s = a[0].AsString();
    if (s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True") return Value::Bool(true);
    if (s == "0" || s == "f" || s == "false" || s == "FALSE" || s == "False") return Value::Bool(false);
    return Value::Error("cannot convert '" + s + "' to bool");
  });

  // dyn and type
  Global(r, "dyn", "to_dyn", {A()}, Type::Dyn(), identity);
  Global(r, "type", "type", {A()}, Type::TypeOf(A()), [](S a) { return a[0].TypeOf(); });
}

}  // namespace tarnwell::cel::stdlib
