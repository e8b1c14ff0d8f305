// JSON Web Keys: the public keys that verify signed tokens.
//
// ParseJwks reads a JWK Set ({"keys": [...]}) and keeps the keys this layer
// can verify with: RSA (modulus of 2048 bits or more), EC on P-256 and
// P-384, and OKP Ed25519. Keys of another type or curve, and keys marked for
// encryption ("use": "enc"), are skipped, as a JWK Set may hold keys for
// other consumers; a set that leaves no usable key, a malformed usable key
// (a point off its curve, a missing member), or a key carrying private
// members ("d", "p", ...) is an error: a private key has no business in a
// verifier's configuration and is refused rather than quietly used.
//
// Thread-safety: a JwkSet is immutable once parsed and may be shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwell::auth {

// Largest JWK Set document read (a URL's response included).
inline constexpr size_t kMaxJwksBytes = 1024 * 1024;
// Keys kept from one set at most; a larger set is refused.
inline constexpr size_t kMaxJwksKeys = 100;

enum class KeyType {
  kRsa,      // "RSA": RS256/384/512, PS256
  kEcP256,   // "EC", "crv": "P-256": ES256
  kEcP384,   // "EC", "crv": "P-384": ES384
  kEd25519,  // "OKP", "crv": "Ed25519": EdDSA
};

struct Jwk {
  KeyType type = KeyType::kRsa;
  std::string kid;  // empty when the key has none
  std::string alg;  // empty when the key does not pin an algorithm
  std::shared_ptr<EVP_PKEY> key;
};

struct JwkSet {
  std::vector<Jwk> keys;
};

// Parses a JWK Set document. Errors name the key by position and kid and the
// member at fault, never key material.
Result<std::shared_ptr<const JwkSet>> ParseJwks(std::string_view json);

}  // namespace tarnwell::auth
