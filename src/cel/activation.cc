/*
 * Keeps the variables that an evaluation looks up by name, and converts between JSON and CEL
 * values. Incoming JSON passes through FromJson, which recurses into arrays and objects and leaves
 * integers to helpers that choose double, int or uint. ToJson recurses the same way in the other
 * direction, but it can fail, and the first error ends the whole conversion. A round trip need not
 * preserve a value's kind: bytes, for instance, come back as base64 text.
 */
#include "cel/activation.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "cel/time_util.h"

namespace tarnwell::cel {

void Activation::Bind(std::string name, Value value) {
  // The linear search keeps names unique, so Find can stop at its first match; appending without
  // it would leave a rebound variable showing its old value.
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into vars_, so a later Bind may overwrite the value behind it or, when the
// vector grows, leave it dangling.
const Value* Activation::Find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (SameBytes(n, name)) return &v;
  }
  return nullptr;
}

Result<Activation> Activation::FromJsonObject(const nlohmann::json& object) {
  if (!object.is_object()) return Error("activation must be a JSON object");
  Activation a;
  for (const auto& [k, v] : object.items()) a.Bind(k, FromJson(v));
  return a;
}

namespace {

// Whether a double holds the integer of this magnitude exactly: its set bits
// fit in the 53 bits of a double's significand.
bool DoubleHoldsExactly(uint64_t magnitude) {
  if (magnitude == 0) return true;
  // The span from the highest to the lowest set bit is what the significand must hold. 2^53 + 1
  // spans 54 bits and fails, while 2^60 has a bit width of 61 and 60 trailing zeros, spans 1 and
  // passes.
  return static_cast<int>(std::bit_width(magnitude)) - std::countr_zero(magnitude) <= 53;
}

}  // namespace

Value FromJsonInteger(int64_t v) {
  // Negated in unsigned arithmetic, where INT64_MIN has a magnitude too.
  const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The magnitude serves only the test; the conversion starts from v, which keeps the sign.
  // INT64_MIN has magnitude 2^63, a single set bit, and so becomes a double.
  return DoubleHoldsExactly(magnitude) ? Value::Double(static_cast<double>(v)) : Value::Int(v);
}

Value FromJsonUnsigned(uint64_t v) {
  if (DoubleHoldsExactly(v)) return Value::Double(static_cast<double>(v));
  // Int is tried before uint, so INT64_MAX (63 set bits) becomes an int, and only inexact values
  // above it, such as 2^64 - 1, become uints.
  if (v <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(v));
  return Value::Uint(v);
}

Value FromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null: return Value::Null();
    case nlohmann::json::value_t::boolean: return Value::Bool(json.get<bool>());
    // The parser stores negative integers under this type and non-negative ones as
    // number_unsigned, so both cases are needed for ordinary input.
    case nlohmann::json::value_t::number_integer: return FromJsonInteger(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return FromJsonUnsigned(json.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value::Double(json.get<double>());
    case nlohmann::json::value_t::string: return Value::String(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> elems;
      elems.reserve(json.size());
      for (const auto& e : json) elems.push_back(FromJson(e));
      return Value::List(std::move(elems));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(json.size());
      for (const auto& [k, v] : json.items()) entries.emplace_back(Value::String(k), FromJson(v));
      // JSON object keys are distinct strings, so building cannot fail.
      return Value::Map(std::move(entries));
    }
    default:
      // Binary and discarded values have no JSON text form; treat as null.
      return Value::Null();
  }
}

namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit digits; a shorter tail is filled
// with zero bits and marked with '='. Empty input gives an empty string.
std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i, rather than subtracting from the unsigned size, keeps inputs shorter than two
  // bytes from wrapping around.
  while (i + 2 < in.size()) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
    i += 3;
  }
  // One byte left over fills two digits: "M" becomes "TQ==".
  if (i + 1 == in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over fill three digits: "Ma" becomes "TWE=".
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ToJson(const Value& value) {
  switch (value.kind()) {
    case ValueKind::kNull: return nlohmann::json(nullptr);
    case ValueKind::kBool: return nlohmann::json(value.AsBool());
    case ValueKind::kInt: return nlohmann::json(value.AsInt());
    case ValueKind::kUint: return nlohmann::json(value.AsUint());
    case ValueKind::kDouble:
      // JSON has no notation for NaN or infinity, and the library would write them as null when
      // dumping, so they are refused here.
      if (!std::isfinite(value.AsDouble())) return Error("cannot convert " + value.DebugString() + " to JSON");
      return nlohmann::json(value.AsDouble());
    case ValueKind::kString: return nlohmann::json(value.AsString());
    case ValueKind::kBytes: return nlohmann::json(Base64(value.AsString()));
    case ValueKind::kDuration: return nlohmann::json(FormatDuration(value.AsTime()));
    case ValueKind::kTimestamp: return nlohmann::json(FormatTimestamp(value.AsTime()));
    case ValueKind::kType: return nlohmann::json(value.AsString());
    case ValueKind::kOpaque: return nlohmann::json(value.AsOpaque().Text());
    case ValueKind::kError: return Error(value.AsString());
    case ValueKind::kList: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& e : value.AsList()) {
        Result<nlohmann::json> j = ToJson(e);
        if (!j) return j.error();
        out.push_back(std::move(*j));
      }
      return out;
    }
    case ValueKind::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.AsMap().entries()) {
        std::string key;
        // JSON keys must be text, so a key of any kind not listed, a double included, fails the
        // whole map.
        switch (k.kind()) {
          case ValueKind::kString: key = k.AsString(); break;
          case ValueKind::kBool: key = k.AsBool() ? "true" : "false"; break;
          case ValueKind::kInt: key = std::to_string(k.AsInt()); break;
          case ValueKind::kUint: key = std::to_string(k.AsUint()); break;
          default: return Error("cannot convert map key " + k.DebugString() + " to JSON");
        }
        Result<nlohmann::json> j = ToJson(v);
        if (!j) return j.error();
        // Assignment by key means that if two keys render to the same text, the later entry
        // replaces the earlier one.
        out[key] = std::move(*j);
      }
      return out;
    }
  }
  return Error("cannot convert value to JSON");
}

}  // namespace tarnwell::cel
