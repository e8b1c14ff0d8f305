/*
 * Mints API keys and finds the configured entry for a presented one by its SHA-256 digest. The
 * digest line from GenerateApiKey is what ParseKeyDigest turns back into the 32 raw bytes that
 * Match compares.
 */
#include "auth/api_keys.h"

#include <openssl/rand.h>

#include "auth/crypto.h"

namespace tarnwell::auth {

Result<std::string> ParseKeyDigest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return Error("must be \"sha256:<hex>\"");
  auto bytes = HexDecode(text.substr(kPrefix.size()));
  if (!bytes || bytes->size() != 32) return Error("must be \"sha256:\" followed by 64 hex digits");
  return *bytes;
}

Result<NewKey> GenerateApiKey() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("the system's random source failed");
  NewKey k;
  k.key = "tw_" + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // The digest covers the whole text, "tw_" included, because Match hashes the presented key
  // unchanged.
  k.digest_line = "sha256:" + HexEncode(Sha256(k.key));
  return k;
}

const ApiKey* ApiKeyTable::Match(std::string_view presented) const {
  const std::string digest = Sha256(presented);
  const ApiKey* found = nullptr;
  for (const auto& key : keys_) {
    // Every entry is compared, so the time does not tell which one matched.
    bool eq = ConstantTimeEquals(digest, key.digest);
    // Of entries with equal digests the first wins.
    if (eq && found == nullptr) found = &key;
  }
  return found;
}

}  // namespace tarnwell::auth
