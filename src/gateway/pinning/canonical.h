// Canonical JSON and definition digests: the fingerprint of a tool, prompt or
// resource template as an agent reads it, stable under everything that does
// not change its meaning (key order, whitespace, 1 versus 1.0).
//
// Canonical form: objects with their keys sorted bytewise, no whitespace
// outside strings, strings escaped as JSON requires (other characters as
// UTF-8), integers in decimal, and a floating-point number that holds an
// integer exactly within ±2^53 written as that integer; any other number in
// its shortest round-trip form.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwell::pinning {

// The canonical text of `value` (either JSON flavour: key order is ignored).
std::string CanonicalJson(const nlohmann::json& value);
std::string CanonicalJson(const nlohmann::ordered_json& value);

// The parts of an item's record that steer an agent: name, title,
// description, input and output schema, annotations, and (prompts) the
// arguments or (resource templates) the URI template and MIME type. Other
// members (_meta, icons) are left out so that their churn is not a change.
// A record that is not an object gives an empty object.
nlohmann::json PinnedDefinition(const nlohmann::ordered_json& item);

// "sha256:" and the lower-case hex SHA-256 of CanonicalJson(definition).
std::string DefinitionDigest(const nlohmann::json& definition);

// Whether `digest` has the form DefinitionDigest gives.
bool WellFormedDigest(std::string_view digest);

}  // namespace tarnwell::pinning
