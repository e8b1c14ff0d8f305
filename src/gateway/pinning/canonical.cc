/*
 * Reduces a server's item to one fixed text and hashes it, so that equal definitions get equal
 * digests however their object members were ordered. PinnedDefinition picks the members that
 * count, CanonicalJson writes them through the recursive appendCanonical, and DefinitionDigest
 * hashes that text. The append helpers are templates because the same rules must hold for both
 * JSON flavours. Changing one of these rules can change digests, and pins stored earlier would
 * then no longer match.
 */
#include "gateway/pinning/canonical.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "auth/crypto.h"

namespace tarnwell::pinning {

namespace {

// Members that make up a pinned definition (see PinnedDefinition).
constexpr const char* kDefinitionKeys[] = {"name",        "title",    "description", "inputSchema", "outputSchema",
                                           "annotations", "arguments", "uriTemplate", "mimeType"};

template <class J>
void appendString(std::string& out, const std::string& s) {
  // The library's own escaping, with invalid UTF-8 replaced rather than
  // thrown on: a digest must exist for whatever a server sent.
  out += J(s).dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
void appendNumber(std::string& out, const J& value) {
  // Integers keep their own digits, as a trip through double would turn 9007199254740993 into
  // 9007199254740992. Floats with a whole value are handled below: 1.0 becomes 1, while 1.5 stays
  // 1.5.
  if (value.is_number_integer()) {
    out += value.dump();
    return;
  }
  const double d = value.template get<double>();
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kExact) {
    // -0.0 and 0.0 are the same number to every schema reader.
    out += std::to_string(static_cast<int64_t>(d));
    return;
  }
  out += value.dump();
}

template <class J>
void appendCanonical(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      // ordered_json keeps the sender's order, so keys are sorted by bytes here: {"b":1.0,"a":2}
      // becomes {"a":2,"b":1}. Array elements keep their order, which carries meaning.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ',';
        first = false;
        appendString<J>(out, *key);
        out += ':';
        appendCanonical(out, value.at(*key));
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        appendCanonical(out, element);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      appendString<J>(out, value.template get_ref<const std::string&>());
      return;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      appendNumber(out, value);
      return;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    default:
      // null, and the binary and discarded values JSON text never yields.
      out += "null";
      return;
  }
}

}  // namespace

std::string CanonicalJson(const nlohmann::json& value) {
  std::string out;
  appendCanonical(out, value);
  return out;
}

std::string CanonicalJson(const nlohmann::ordered_json& value) {
  std::string out;
  appendCanonical(out, value);
  return out;
}

nlohmann::json PinnedDefinition(const nlohmann::ordered_json& item) {
  nlohmann::json out = nlohmann::json::object();
  if (!item.is_object()) return out;
  for (const char* key : kDefinitionKeys) {
    auto it = item.find(key);
    // An absent member is left out rather than written as null, so adding "title": null changes
    // the digest.
    if (it == item.end()) continue;
    // Through text: the two JSON flavours do not convert into each other.
    out[key] = nlohmann::json::parse(it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return out;
}

std::string DefinitionDigest(const nlohmann::json& definition) {
  return "sha256:" + auth::HexEncode(auth::Sha256(CanonicalJson(definition)));
}

bool WellFormedDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The prefix has 7 characters and SHA-256 gives 64 hex digits, so the total must be 71. The
  // length is tested first, which keeps the prefix and digit ranges within the view; uppercase
  // digits are refused.
  if (digest.size() != kPrefix.size() + 64 || digest.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(digest.begin() + kPrefix.size(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tarnwell::pinning
