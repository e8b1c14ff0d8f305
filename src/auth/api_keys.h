// API keys: opaque secrets an agent presents as a bearer token, configured
// only by their SHA-256 digest so that the configuration never holds a key.
//
// Match hashes the presented key and compares the digest with every entry in
// constant time, so neither the position of a match nor the number of
// matching bytes shows in the time taken.
//
// Thread-safety: immutable after construction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwell::auth {

struct ApiKey {
  std::string name;
  std::string digest;  // 32 raw bytes
  std::vector<std::string> scopes;
  std::map<std::string, std::string> attributes;
};

// "sha256:<64 hex digits>" -> 32 raw bytes; the error says what is wrong.
Result<std::string> ParseKeyDigest(std::string_view text);

// A new random key (256 bits, base64url with a "tw_" prefix) and its digest line.
struct NewKey {
  std::string key;
  std::string digest_line;  // "sha256:<hex>"
};
Result<NewKey> GenerateApiKey();

class ApiKeyTable {
 public:
  ApiKeyTable() = default;
  explicit ApiKeyTable(std::vector<ApiKey> keys) : keys_(std::move(keys)) {}

  // The entry whose digest is that of `presented`, or null.
  const ApiKey* Match(std::string_view presented) const;
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<ApiKey> keys_;
};

}  // namespace tarnwell::auth
