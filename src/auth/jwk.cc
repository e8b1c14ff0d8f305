/*
 * Turns a JWK Set document into OpenSSL public keys. ParseJwks walks the array, picks a builder by
 * key type and curve, and stops at the first bad key, so a caller gets either a finished set or an
 * error. The builders decode fields with Member and check their sizes; RSA and EC then go through
 * FromData, which makes the key from named parameters. A `where` text travels along so that errors
 * can locate the key, and unique pointers free the OpenSSL temporaries on early returns.
 */
#include "auth/jwk.h"

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "auth/crypto.h"
#include "base/json.h"

namespace tarnwell::auth {

namespace {

using nlohmann::json;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Takes over the caller's reference; EVP_PKEY_free drops it when the last shared copy goes.
std::shared_ptr<EVP_PKEY> WrapKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// A base64url member of a key, decoded.
Result<std::string> Member(const json& key, const char* name, const std::string& where) {
  auto it = key.find(name);
  if (it == key.end() || !it->is_string()) return Error(where + ": member \"" + name + "\" is missing or not a string");
  auto bytes = Base64UrlDecode(it->get_ref<const std::string&>());
  // An empty string decodes without error, so it is refused separately; as an RSA modulus it would
  // become zero.
  if (!bytes || bytes->empty()) return Error(where + ": member \"" + name + "\" is not base64url");
  return *bytes;
}

Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld, const std::string& where) {
  // The builder holds pointers to the pushed numbers and strings and copies them only here, so
  // callers must keep those values alive until this call.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || key == nullptr) {
    return Error(where + ": not a valid public key");
  }
  return WrapKey(key);
}

Result<std::shared_ptr<EVP_PKEY>> RsaKey(const json& key, const std::string& where) {
  auto n = Member(key, "n", where);
  if (!n) return n.error();
  auto e = Member(key, "e", where);
  if (!e) return e.error();
  // The bytes are big-endian, and leading zeros do not count towards the size check below: 257
  // bytes that begin 00 80 make a 2048-bit modulus.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                                                 static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                                                 static_cast<int>(e->size()), nullptr));
  if (!bn_n || !bn_e) return Error(where + ": not a valid public key");
  // Shorter moduli are factorable with public effort; such a key proves nothing.
  if (BN_num_bits(bn_n.get()) < 2048) return Error(where + ": RSA modulus shorter than 2048 bits");
  // The common "AQAB" decodes to 01 00 01, which is 65537: 17 bits and odd, so it passes. With an
  // exponent of 1 a signature would equal the padded message, which anyone can compute.
  if (BN_num_bits(bn_e.get()) > 64 || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) {
    return Error(where + ": RSA exponent is not valid");
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Error(where + ": not a valid public key");
  }
  return FromData("RSA", bld.get(), where);
}

Result<std::shared_ptr<EVP_PKEY>> EcKey(const json& key, const char* group, size_t coord, const std::string& where) {
  auto x = Member(key, "x", where);
  if (!x) return x.error();
  auto y = Member(key, "y", where);
  if (!y) return y.error();
  // Each is checked on its own, since 31 + 33 bytes also add up to 64 and would shift the boundary
  // between x and y. Leading zero bytes must therefore be present.
  if (x->size() != coord || y->size() != coord) return Error(where + ": coordinates have the wrong length");
  // The 0x04 byte marks an uncompressed point: 1 + 32 + 32 = 65 bytes for P-256 and 97 for P-384.
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return Error(where + ": not a valid public key");
  }
  auto made = FromData("EC", bld.get(), where);
  if (!made) return made;
  // fromdata does not promise an on-curve check everywhere; ask for it, since
  // an invalid point is the way into invalid-curve attacks.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, made->get(), nullptr));
  // The check may also return a negative value on failure, so anything but 1 is a refusal.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Error(where + ": point is not on the curve");
  return made;
}

Result<std::shared_ptr<EVP_PKEY>> Ed25519Key(const json& key, const std::string& where) {
  auto x = Member(key, "x", where);
  if (!x) return x.error();
  if (x->size() != 32) return Error(where + ": Ed25519 key is not 32 bytes");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (pkey == nullptr) return Error(where + ": not a valid public key");
  return WrapKey(pkey);
}

// Absent and non-string members both read as empty, so a numeric "kid" counts as none and a
// numeric "kty" gets the key skipped.
std::string StringMember(const json& key, const char* name) {
  auto it = key.find(name);
  return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::shared_ptr<const JwkSet>> ParseJwks(std::string_view text) {
  if (text.size() > kMaxJwksBytes) return Error("JWKS is larger than " + std::to_string(kMaxJwksBytes) + " bytes");
  auto doc = ParseJson<json>(text, 16);
  if (!doc) return Error::Wrap(doc.error(), "JWKS is not valid JSON");
  if (!doc->is_object()) return Error("JWKS is not a JSON object");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return Error("JWKS has no \"keys\" array");
  if (keys->size() > kMaxJwksKeys) {
    return Error("JWKS has " + std::to_string(keys->size()) + " keys, over the limit of " +
                 std::to_string(kMaxJwksKeys));
  }
  auto set = std::make_shared<JwkSet>();
  size_t index = 0;
  for (const auto& key : *keys) {
    std::string where = "JWKS key " + std::to_string(index++);
    if (!key.is_object()) return Error(where + ": not a JSON object");
    std::string kid = StringMember(key, "kid");
    if (!kid.empty()) where += " (kid \"" + kid + "\")";
    // Runs before the skips below, so a private member in an encryption key or in an unsupported
    // type still fails the whole set.
    for (const char* priv : {"d", "p", "q", "dp", "dq", "qi", "k"}) {
      if (key.contains(priv)) return Error(where + ": holds private key material (member \"" + priv + "\")");
    }
    if (StringMember(key, "use") == "enc") continue;
    std::string kty = StringMember(key, "kty");
    std::string crv = StringMember(key, "crv");
    Jwk jwk;
    jwk.kid = kid;
    jwk.alg = StringMember(key, "alg");
    Result<std::shared_ptr<EVP_PKEY>> made = Error("");
    if (kty == "RSA") {
      jwk.type = KeyType::kRsa;
      made = RsaKey(key, where);
    } else if (kty == "EC" && crv == "P-256") {
      jwk.type = KeyType::kEcP256;
      made = EcKey(key, "P-256", 32, where);
    } else if (kty == "EC" && crv == "P-384") {
      jwk.type = KeyType::kEcP384;
      made = EcKey(key, "P-384", 48, where);
    } else if (kty == "OKP" && crv == "Ed25519") {
      jwk.type = KeyType::kEd25519;
      made = Ed25519Key(key, where);
    } else {
      continue;  // a type or curve for another consumer
    }
    // One malformed key of a supported type fails the whole document; when it came from a fetch,
    // the authenticator keeps the set it had.
    if (!made) return made.error();
    jwk.key = std::move(*made);
    // Keys that share a kid are all kept, in document order.
    set->keys.push_back(std::move(jwk));
  }
  // Covers an empty array as well as one whose keys were all skipped.
  if (set->keys.empty()) return Error("JWKS holds no usable signing key (RSA, EC P-256/P-384 or Ed25519)");
  return std::shared_ptr<const JwkSet>(std::move(set));
}

}  // namespace tarnwell::auth
