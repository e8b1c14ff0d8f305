// Throwaway TLS material for tests: a self-signed certificate for
// "localhost" and 127.0.0.1 with its key, written as PEM files into a fresh
// temporary directory. Not thread-safe; each test makes its own.
#pragma once

#include <string>

namespace tarnwell::net::testing {

struct TestCertificate {
  std::string dir;
  std::string cert_file;
  std::string key_file;
};

enum class KeyType { kEcP256, kRsa2048 };

// subject_alt_names in OpenSSL's form ("DNS:localhost,IP:127.0.0.1").
// Reports a test failure (ADD_FAILURE) and returns empty paths when OpenSSL fails.
TestCertificate MakeSelfSignedCertificate(const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1",
                                          KeyType key_type = KeyType::kEcP256);

}  // namespace tarnwell::net::testing
