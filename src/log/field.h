// Field: one key and value of a log record, written after the message in the
// order the caller gives.
//
// Values are strings, 64-bit integers, doubles, booleans, error texts (written
// as strings) or arbitrary JSON (written as the JSON value, object keys in
// their stored order). Build fields with Str, Int, Float, Bool, Err and Json.
//
// Thread-safety: a Field is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::log {

struct Field {
  // The last alternative is a JSON value the caller keeps (JsonRef).
  using Value = std::variant<std::string, int64_t, double, bool, nlohmann::ordered_json, const nlohmann::ordered_json*>;

  std::string key;
  Value value;
};

Field Str(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Float(std::string key, double value);
Field Bool(std::string key, bool value);
// The error's full text under the key "error".
Field Err(const Error& e);
// The error's full text under the given key.
Field Err(std::string key, const Error& e);
Field Json(std::string key, nlohmann::ordered_json value);
// The same record text as Json(key, value), without copying the value: the
// field refers to it, so `value` must outlive every use of the field (the
// logging call it is passed to, for a field built for that call).
Field JsonRef(std::string key, const nlohmann::ordered_json& value);

}  // namespace tarnwell::log
