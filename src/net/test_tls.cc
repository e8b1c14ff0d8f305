/*
 * Makes a key and a self-signed certificate in memory with OpenSSL, then writes both as PEM files
 * into a new directory. The steps depend on their order: the names, key and extensions must be in
 * place before the certificate is signed. The paths go into the result only after both files are
 * written, so a reported failure leaves them empty.
 */
#include "net/test_tls.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnwell::net::testing {

namespace {

// The certificate is given as both issuer and subject, as it signs itself. X509_add_ext stores a
// copy, so the extension is freed here whether or not adding it worked.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

TestCertificate MakeSelfSignedCertificate(const std::string& subject_alt_names, KeyType key_type) {
  TestCertificate out;
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // directory's name.
  char tmpl[] = "/tmp/tarnwell-tls-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) {
    ADD_FAILURE() << "OpenSSL key or certificate allocation failed";
    return out;
  }
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting 60 seconds in the past keeps the certificate valid for a clock that runs slightly
  // behind; it expires after 24 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the extensions. X509_sign returns the
  // signature's size, hence the test for more than zero.
  bool ok = AddExtension(cert.get(), NID_subject_alt_name, subject_alt_names.c_str()) &&
            AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "building the certificate failed";
    return out;
  }
  std::string dir = tmpl;
  std::string cert_file = dir + "/cert.pem";
  std::string key_file = dir + "/key.pem";
  FILE* f = std::fopen(cert_file.c_str(), "w");
  ok = f != nullptr && PEM_write_X509(f, cert.get()) == 1;
  if (f != nullptr) std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  // An earlier failure skips the write, but the file is still closed below. The null cipher leaves
  // the key unencrypted, so it loads without a passphrase.
  ok = ok && f != nullptr && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) std::fclose(f);
  if (!ok) {
    ADD_FAILURE() << "writing the PEM files failed";
    return out;
  }
  out.dir = dir;
  out.cert_file = cert_file;
  out.key_file = key_file;
  return out;
}

}  // namespace tarnwell::net::testing
