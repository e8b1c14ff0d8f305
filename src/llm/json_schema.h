// JSON Schema generation and strict decoding for plain record types.
//
// C++ has no reflection, so a record describes its JSON shape once, as a
// static function returning its fields in declared order:
//
//   struct Verdict {
//     bool allowed = false;
//     std::string message;
//     std::vector<std::string> tags;
//     static constexpr std::string_view kJsonName = "Verdict";
//     static auto JsonFields() {
//       return std::make_tuple(llm::Field("allowed", &Verdict::allowed),
//                              llm::Field("message", &Verdict::message),
//                              llm::Field("tags", &Verdict::tags, llm::kOmitEmpty));
//     }
//   };
//
// Member types map to JSON types: bool -> boolean, std::string -> string,
// other integers -> integer, floating point -> number, std::vector<T> ->
// array of T, and any type with its own JsonFields() -> a nested object,
// written inline (never as a reference to a definition).
//
// GenerateSchema<T>() writes a JSON Schema (2020-12) document: `$schema`,
// `$id` (a URN naming the record), `type` "object", `properties` in declared
// order, `additionalProperties` false, and `required` listing every field not
// marked kOmitEmpty. That is the shape chat models accept for strict
// structured output.
//
// DecodeRecord<T>(text) reads a model's answer into the record leniently where
// that is harmless and strictly where it is not: the text must be exactly one
// JSON object (whitespace around it allowed, anything else is an error), keys
// match field names without regard to ASCII case (a field whose name matches
// exactly is preferred; when several keys land on one field the last in the
// object wins), keys
// that name no field are ignored, a missing key or a null value leaves the
// field as the record's default, and a value of the wrong JSON type is an
// error.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwell::llm {

using Json = nlohmann::ordered_json;

// The meta-schema every generated document names.
inline constexpr std::string_view kJsonSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

enum FieldOption : unsigned {
  kRequiredField = 0,
  // Optional in the schema (not listed under `required`).
  kOmitEmpty = 1,
};

template <class Record, class Member>
struct FieldDecl {
  std::string_view name;
  Member Record::*member;
  FieldOption option;
};

template <class Record, class Member>
constexpr FieldDecl<Record, Member> Field(std::string_view name, Member Record::*member,
                                          FieldOption option = kRequiredField) {
  return {name, member, option};
}

namespace schema_detail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::JsonFields())>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
std::string_view RecordName() {
  if constexpr (requires { T::kJsonName; }) {
    return T::kJsonName;
  } else {
    return "record";
  }
}

template <class T>
Json TypeSchema();

template <class T>
Json ObjectSchema() {
  Json properties = Json::object();
  Json required = Json::array();
  std::apply(
      [&](const auto&... field) {
        (([&] {
           using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
           properties[std::string(field.name)] = TypeSchema<Member>();
           if (field.option != kOmitEmpty) required.push_back(std::string(field.name));
         }()),
         ...);
      },
      T::JsonFields());
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["additionalProperties"] = false;
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

template <class T>
Json TypeSchema() {
  if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_integral_v<T>) {
    return Json{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json{{"type", "number"}};
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::object();
    out["type"] = "array";
    out["items"] = TypeSchema<typename T::value_type>();
    return out;
  } else {
    static_assert(IsRecord<T>::value, "field type has no JSON Schema mapping");
    return ObjectSchema<T>();
  }
}

// The JSON kind of a value, for error texts ("number", "string", ...).
std::string_view KindName(const Json& value);
bool EqualFold(std::string_view a, std::string_view b);

template <class T>
Result<void> DecodeValue(const Json& value, T& out, std::string_view path);

template <class T>
Result<void> DecodeObject(const Json& value, T& out, std::string_view path) {
  if (!value.is_object()) {
    return Error("cannot decode " + std::string(KindName(value)) + " into field " + std::string(path) +
                 " of type object");
  }
  std::optional<Error> failure;
  // Go through the answer's keys in their order, so that when two keys fold
  // to the same field the later one wins, as a streaming decoder would do.
  for (auto it = value.begin(); it != value.end() && !failure; ++it) {
    const std::string& key = it.key();
    bool exact_found = false;
    std::apply(
        [&](const auto&... field) { ((exact_found = exact_found || field.name == key), ...); },
        T::JsonFields());
    bool matched = false;
    std::apply(
        [&](const auto&... field) {
          (([&] {
             if (matched || failure) return;
             if (exact_found ? field.name != key : !EqualFold(field.name, key)) return;
             matched = true;
             std::string sub = path.empty() ? std::string(field.name)
                                            : std::string(path) + "." + std::string(field.name);
             auto r = DecodeValue(it.value(), out.*(field.member), sub);
             if (!r) failure = r.error();
           }()),
           ...);
        },
        T::JsonFields());
  }
  if (failure) return *failure;
  return Ok();
}

template <class T>
Result<void> DecodeValue(const Json& value, T& out, std::string_view path) {
  if (value.is_null()) return Ok();  // null leaves the default
  auto mismatch = [&](std::string_view want) {
    return Error("cannot decode " + std::string(KindName(value)) + " into field " + std::string(path) +
                 " of type " + std::string(want));
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return mismatch("boolean");
    out = value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return mismatch("string");
    out = value.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!value.is_number_integer()) return mismatch("integer");
    if (value.is_number_unsigned()) {
      auto v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return mismatch("integer (out of range)");
      out = static_cast<T>(v);
    } else {
      auto v = value.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return mismatch("integer (out of range)");
      }
      out = static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return mismatch("number");
    out = value.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return mismatch("array");
    T items;
    items.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      typename T::value_type item{};
      auto r = DecodeValue(value[i], item, std::string(path) + "[" + std::to_string(i) + "]");
      if (!r) return r.error();
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else {
    static_assert(IsRecord<T>::value, "field type has no JSON mapping");
    return DecodeObject(value, out, path);
  }
  return Ok();
}

// Parses text as exactly one JSON value; the parser's message without its
// library prefix on failure.
Result<Json> ParseStrict(std::string_view text);

}  // namespace schema_detail

// The JSON Schema document of record type T (see above).
template <class T>
Json GenerateSchema() {
  static_assert(schema_detail::IsRecord<T>::value, "GenerateSchema needs a record with JsonFields()");
  Json body = schema_detail::ObjectSchema<T>();
  Json out = Json::object();
  out["$schema"] = kJsonSchemaDialect;
  out["$id"] = "urn:tarnwell:schema:" + std::string(schema_detail::RecordName<T>());
  for (auto& [key, value] : body.items()) out[key] = value;
  return out;
}

// Decodes a JSON text into a record of type T (see above for the rules).
template <class T>
Result<T> DecodeRecord(std::string_view text) {
  static_assert(schema_detail::IsRecord<T>::value, "DecodeRecord needs a record with JsonFields()");
  auto parsed = schema_detail::ParseStrict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    return Error("cannot decode " + std::string(schema_detail::KindName(*parsed)) + " into " +
                 std::string(schema_detail::RecordName<T>()) + ": want one JSON object");
  }
  T out{};
  auto r = schema_detail::DecodeObject(*parsed, out, "");
  if (!r) return r.error();
  return out;
}

}  // namespace tarnwell::llm
