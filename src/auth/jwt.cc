/*
 * Turns a compact token and a key set into checked claims. VerifyJwt splits the text at its two
 * dots, looks the header's algorithm up in kAlgorithms, and offers the signature to the fitting
 * keys through VerifySignature until one accepts it. The table row drives that step: it fixes the
 * key type, the digest, the RSA padding and the width of an ECDSA signature. The payload is
 * decoded before the signature check, but its claims are not consulted until a key has verified
 * it.
 */
#include "auth/jwt.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "auth/crypto.h"
#include "base/json.h"

namespace tarnwell::auth {

const ErrorKind kUnknownKeyId{"unknown key id"};
const ErrorKind kInvalidToken{"invalid token"};

namespace {

using nlohmann::json;

Error Invalid(std::string why) { return Error("invalid token: " + why, kInvalidToken); }

struct Algorithm {
  std::string_view name;
  KeyType type;
  const EVP_MD* (*md)();  // null for EdDSA
  bool pss;
  size_t ec_coord;  // 0 unless ECDSA
};

const EVP_MD* NoMd() { return nullptr; }

// The allow-list: a row here makes an algorithm both accepted by VerifyJwt and listed by
// SupportedAlgorithms. Each ECDSA row ties one curve to one digest and coordinate width.
constexpr Algorithm kAlgorithms[] = {
    {"RS256", KeyType::kRsa, EVP_sha256, false, 0},   {"RS384", KeyType::kRsa, EVP_sha384, false, 0},
    {"RS512", KeyType::kRsa, EVP_sha512, false, 0},   {"PS256", KeyType::kRsa, EVP_sha256, true, 0},
    {"ES256", KeyType::kEcP256, EVP_sha256, false, 32}, {"ES384", KeyType::kEcP384, EVP_sha384, false, 48},
    {"EdDSA", KeyType::kEd25519, NoMd, false, 0},
};

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the whole program.
const Algorithm* FindAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// JOSE carries ECDSA signatures as r||s of fixed width; OpenSSL wants DER.
std::optional<std::string> EcRawToDer(std::string_view raw, size_t coord) {
  // For ES256 the input must be exactly 64 bytes, r in the first 32 and s in the last 32.
  if (raw.size() != 2 * coord) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return std::nullopt;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + coord), static_cast<int>(coord), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure all three are
  // freed here; afterwards freeing sig frees the numbers too.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // With a null pointer passed in, i2d_ECDSA_SIG allocates the buffer itself, so it must be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool VerifySignature(const Algorithm& alg, EVP_PKEY* key, std::string_view signing_input, std::string_view sig) {
  // Declared at function scope because sig is repointed at this buffer and is read by the final
  // verify call.
  std::string der;
  if (alg.ec_coord != 0) {
    auto converted = EcRawToDer(sig, alg.ec_coord);
    if (!converted) return false;
    der = std::move(*converted);
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Owned by the digest context once initialised, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  if (alg.pss) {
    // The salt must be as long as the digest, 32 bytes for PS256, and MGF1 uses the same digest as
    // the message.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, alg.md()) != 1) {
      return false;
    }
  } else if (alg.type == KeyType::kRsa) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // Ed25519 works only through this one-shot call, not through update and final. The result can
  // also be negative on error, so only 1 counts as verified.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

std::optional<json> DecodeObject(std::string_view part) {
  auto bytes = Base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  auto doc = ParseJson<json>(*bytes, 32);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A NumericDate claim: nullopt when absent, an error when not a number.
Result<std::optional<double>> TimeClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->is_number() || !std::isfinite(it->get<double>())) return Invalid(std::string("\"") + name + "\" is not a number");
  return std::optional<double>(it->get<double>());
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

const std::vector<std::string>& SupportedAlgorithms() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& a : kAlgorithms) v.emplace_back(a.name);
    return v;
  }();
  return names;
}

// Only the first part is decoded; the size bound comes before that work.
bool LooksLikeJwt(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') != 2 || text.size() > kMaxTokenBytes) return false;
  return DecodeObject(text.substr(0, text.find('.'))).has_value();
}

Result<VerifiedJwt> VerifyJwt(std::string_view token, const JwkSet& keys, const JwtPolicy& policy,
                              std::chrono::system_clock::time_point now) {
  if (token.size() > kMaxTokenBytes) return Invalid("longer than " + std::to_string(kMaxTokenBytes) + " bytes");
  size_t dot1 = token.find('.');
  // A missing first dot is passed on as npos, since npos + 1 wraps to 0 and would restart the
  // search at the beginning.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Invalid("not a JWS compact token");
  }
  auto header = DecodeObject(token.substr(0, dot1));
  if (!header) return Invalid("malformed header");
  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string()) return Invalid("header has no \"alg\"");
  const std::string alg_name = alg_it->get<std::string>();
  const Algorithm* alg = FindAlgorithm(alg_name);
  // The name is echoed only when it is one of ours: anything else is attacker text.
  if (alg == nullptr) return Invalid("algorithm not accepted");
  if (!policy.algorithms.empty() &&
      std::find(policy.algorithms.begin(), policy.algorithms.end(), alg_name) == policy.algorithms.end()) {
    return Invalid("algorithm " + alg_name + " not accepted");
  }
  if (header->contains("crit")) return Invalid("header has \"crit\" extensions");
  std::string kid;
  if (auto it = header->find("kid"); it != header->end()) {
    if (!it->is_string()) return Invalid("\"kid\" is not a string");
    kid = it->get<std::string>();
  }
  auto payload = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return Invalid("malformed payload");
  auto sig = Base64UrlDecode(token.substr(dot2 + 1));
  if (!sig || sig->empty()) return Invalid("malformed signature");

  // The signature covers the encoded header and payload exactly as received, including the dot
  // between them, so the bytes come from the token and not from the parsed JSON.
  const std::string_view signing_input = token.substr(0, dot2);
  bool any_key = false, verified = false;
  for (const auto& key : keys.keys) {
    // An empty kid counts as none. Several keys may share a kid; a failed one does not end the
    // loop.
    if (!kid.empty() && key.kid != kid) continue;
    // A key without its own alg serves every algorithm of its type, while an RSA key marked RS256
    // is skipped for a PS256 token.
    if (key.type != alg->type || (!key.alg.empty() && key.alg != alg_name)) continue;
    any_key = true;
    if (VerifySignature(*alg, key.key.get(), signing_input, *sig)) {
      verified = true;
      break;
    }
  }
  if (!any_key) {
    if (!kid.empty()) {
      // A kid that is present but belongs to a key of the wrong type or algorithm stays an
      // ordinary refusal, because only an unknown kid has its own error kind.
      bool known = std::any_of(keys.keys.begin(), keys.keys.end(), [&](const Jwk& k) { return k.kid == kid; });
      if (!known) return Error("invalid token: no key with the token's kid", kUnknownKeyId);
    }
    return Invalid("no key fits algorithm " + alg_name);
  }
  if (!verified) return Invalid("signature does not verify");

  const json& claims = *payload;
  const double t = Seconds(now);
  const double leeway = static_cast<double>(policy.leeway.count());
  auto exp = TimeClaim(claims, "exp");
  if (!exp) return exp.error();
  if (!*exp) return Invalid("no \"exp\" claim");
  // With exp 1000 and a leeway of 60, time 1059 passes and 1060 is refused.
  if (t >= **exp + leeway) return Invalid("expired");
  auto nbf = TimeClaim(claims, "nbf");
  if (!nbf) return nbf.error();
  // With nbf 1000 and the same leeway, time 940 passes and 939 is refused.
  if (*nbf && t + leeway < **nbf) return Invalid("not yet valid");

  VerifiedJwt out;
  // An issuer that is not a string is left empty, so it fails whenever the policy names one.
  if (auto it = claims.find("iss"); it != claims.end() && it->is_string()) out.issuer = it->get<std::string>();
  if (!policy.issuer.empty() && out.issuer != policy.issuer) return Invalid("wrong issuer");
  if (!policy.audiences.empty()) {
    auto it = claims.find("aud");
    bool match = false;
    auto accepts = [&](const json& v) {
      return v.is_string() && std::find(policy.audiences.begin(), policy.audiences.end(),
                                        v.get_ref<const std::string&>()) != policy.audiences.end();
    };
    if (it != claims.end()) {
      if (it->is_array()) {
        match = std::any_of(it->begin(), it->end(), accepts);
      } else {
        match = accepts(*it);
      }
    }
    if (!match) return Invalid("wrong audience");
  }
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) {
    return Invalid("no \"sub\" claim");
  }
  out.subject = sub->get<std::string>();
  for (const auto& name : policy.required_claims) {
    if (!claims.contains(name)) return Invalid("required claim \"" + name + "\" is missing");
  }
  if (auto it = claims.find("scope"); it != claims.end() && it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(' ', pos);
      if (end == std::string::npos) end = s.size();
      // Runs of spaces yield no empty scopes: "read  write" pushes "read", skips the empty piece
      // at position 5, then pushes "write".
      if (end > pos) out.scopes.push_back(s.substr(pos, end - pos));
      pos = end + 1;
    }
  } else if (auto scp = claims.find("scp"); scp != claims.end()) {
    if (scp->is_array()) {
      for (const auto& v : *scp) {
        if (v.is_string()) out.scopes.push_back(v.get<std::string>());
      }
    } else if (scp->is_string()) {
      // Unlike "scope", a string here is kept whole as one scope, even if it contains spaces.
      out.scopes.push_back(scp->get<std::string>());
    }
  }
  // Leeway is not added, so a token accepted within it is returned with an expiry already reached.
  double exp_s = std::min(**exp, 4.0e9);  // well inside the clock's range
  out.expires = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(exp_s)));
  // Moving the payload empties what claims and the iterators refer to, so it comes after their
  // last use.
  out.claims = std::move(*payload);
  return out;
}

}  // namespace tarnwell::auth
