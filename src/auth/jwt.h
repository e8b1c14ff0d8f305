// Verification of signed JSON Web Tokens in JWS compact form.
//
// VerifyJwt checks, in this order: the form (three base64url parts, a JSON
// object header and payload, at most kMaxTokenBytes), the algorithm (one of
// the policy's, never "none" and never an HMAC algorithm: a verifier holding
// public keys must not accept a MAC keyed with one), no "crit" header, the
// signature against the key the header's "kid" names (or, without a kid, each
// key of a fitting type), then the claims: "exp" (required), "nbf", "iss",
// "aud", "sub" (required: the subject is who the caller is) and the
// policy's required claims. Times allow the policy's leeway.
//
// Errors never contain the token or any part of it; their text says which
// check failed. An error of kind kUnknownKeyId means no key of the set
// carries the token's kid: a caller holding keys from a URL may refresh them
// and try once more.
//
// Thread-safety: pure functions over immutable inputs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/jwk.h"
#include "base/result.h"

namespace tarnwell::auth {

// The kind of a failure caused by a kid that no key of the set carries.
extern const ErrorKind kUnknownKeyId;
// The kind of every other refusal of a token.
extern const ErrorKind kInvalidToken;

// Tokens longer than this are refused unread.
inline constexpr size_t kMaxTokenBytes = 16 * 1024;

// The algorithms this layer verifies.
const std::vector<std::string>& SupportedAlgorithms();

struct JwtPolicy {
  // Required value of "iss"; empty accepts any issuer.
  std::string issuer;
  // "aud" must name at least one of these; empty accepts any audience.
  std::vector<std::string> audiences;
  // Allowed "alg" values, a subset of SupportedAlgorithms(); empty allows all of them.
  std::vector<std::string> algorithms;
  std::chrono::seconds leeway{60};
  // Claim names that must be present.
  std::vector<std::string> required_claims;
};

struct VerifiedJwt {
  nlohmann::json claims;  // the payload, an object
  std::string issuer;
  std::string subject;
  std::vector<std::string> scopes;  // from "scope" (space-separated) or "scp"
  std::chrono::system_clock::time_point expires;
};

Result<VerifiedJwt> VerifyJwt(std::string_view token, const JwkSet& keys, const JwtPolicy& policy,
                              std::chrono::system_clock::time_point now);

// Whether text has the form of a JWS compact token (three dot-separated
// base64url parts, the first decoding to a JSON object): tells a JWT from an
// opaque API key without verifying anything.
bool LooksLikeJwt(std::string_view text);

}  // namespace tarnwell::auth
