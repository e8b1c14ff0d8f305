/*
 * Builds Field values, naming the variant alternative explicitly each time so that no implicit
 * conversion chooses the type the encoder later dispatches on.
 */
#include "log/field.h"

#include <utility>

namespace tarnwell::log {

Field Str(std::string key, std::string value) {
  return Field{std::move(key), Field::Value(std::in_place_type<std::string>, std::move(value))};
}

Field Int(std::string key, int64_t value) {
  return Field{std::move(key), Field::Value(std::in_place_type<int64_t>, value)};
}

Field Float(std::string key, double value) {
  return Field{std::move(key), Field::Value(std::in_place_type<double>, value)};
}

Field Bool(std::string key, bool value) {
  return Field{std::move(key), Field::Value(std::in_place_type<bool>, value)};
}

Field Err(const Error& e) { return Err("error", e); }

// The text is stored as a string of the field's own, so the error need not outlive it.
Field Err(std::string key, const Error& e) { return Str(std::move(key), e.Text()); }

Field Json(std::string key, nlohmann::ordered_json value) {
  return Field{std::move(key),
               Field::Value(std::in_place_type<nlohmann::ordered_json>, std::move(value))};
}

Field JsonRef(std::string key, const nlohmann::ordered_json& value) {
  // Stores only the address. A temporary also binds to this parameter, and then the field is
  // usable only until the end of that full expression.
  return Field{std::move(key), Field::Value(std::in_place_type<const nlohmann::ordered_json*>, &value)};
}

}  // namespace tarnwell::log
