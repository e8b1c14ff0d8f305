/*
 * Holds the non-template helpers that the record templates call to parse an answer, match its keys
 * to fields and name JSON kinds in errors.
 */
#include "llm/json_schema.h"

#include "base/json.h"

namespace tarnwell::llm::schema_detail {

std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    // All numeric kinds share one name, so 1.5 for an integer field reads "cannot decode number
    // into field n of type integer".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Json> ParseStrict(std::string_view text) {
  // One value followed only by whitespace, at most kMaxJsonDepth deep.
  auto parsed = ParseJson<Json>(text);
  if (!parsed) return Error::Wrap(parsed.error(), "invalid JSON");
  return parsed;
}

}  // namespace tarnwell::llm::schema_detail
