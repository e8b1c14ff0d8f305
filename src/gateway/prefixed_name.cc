/*
 * Joining and splitting share one separator, and a split returns the joined parts only if no
 * earlier "__" forms: "a_" and "b" join to "a___b", which splits into "a" and "_b".
 */
#include "gateway/prefixed_name.h"

namespace tarnwell::gateway {

std::string PrefixedName(std::string_view server, std::string_view name) {
  std::string out;
  out.reserve(server.size() + kPrefixSeparator.size() + name.size());
  out.append(server).append(kPrefixSeparator).append(name);
  return out;
}

Result<SplitName> ParsePrefixedName(std::string_view prefixed) {
  const size_t at = prefixed.find(kPrefixSeparator);
  if (at == std::string_view::npos) {
    return Error("invalid prefixed name format: " + std::string(prefixed));
  }
  return SplitName{std::string(prefixed.substr(0, at)), std::string(prefixed.substr(at + kPrefixSeparator.size()))};
}

}  // namespace tarnwell::gateway
