// Fuzzes the JWK Set parser with arbitrary documents.
//
// Properties checked: a parsed set holds between one and the limit of keys,
// each with a public key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/jwk.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = tarnwell::auth;
  using tarnwell::fuzz::Check;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto r = auth::ParseJwks(doc);
  if (r.ok()) {
    Check(!(*r)->keys.empty() && (*r)->keys.size() <= auth::kMaxJwksKeys, "key count within bounds");
    for (const auto& k : (*r)->keys) Check(k.key != nullptr, "every key has a public key");
  }
  return 0;
}
