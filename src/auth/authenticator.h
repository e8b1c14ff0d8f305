// Authenticator: who is calling, from the bearer credential an HTTP request
// carries: an API key (compared by digest) or a signed JWT (verified against
// keys from a JWK Set given inline, read from a file, or fetched from an
// https URL).
//
// Keys from a URL are fetched at Start and then every `jwks_refresh_interval`;
// a token whose kid is not in the current set makes the authenticator fetch
// again, such fetches at most once per `jwks_min_refresh_interval` (the
// periodic ones do not count), and concurrent requests wait for the one
// fetch in flight rather than each starting one.
// A failed fetch keeps the keys already held. A token verified once is
// cached by its SHA-256 until its expiry (bounded; the cache is emptied when
// the key set changes, so a key withdrawn from the set stops working at the
// next fetch).
//
// Refusals are errors of kind kInvalidToken (or kUnknownKeyId); their text
// says which check failed and never contains the credential.
//
// Thread-safety: Authenticate is safe from any number of coroutines at once;
// Start and Stop from any thread. Stop before the io_context stops running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/api_keys.h"
#include "auth/jwk.h"
#include "auth/jwt.h"
#include "base/context.h"
#include "base/result.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::auth {

// Who the caller is, as far as the credential tells.
struct Identity {
  enum class Method {
    kJwt,        // a verified JWT: subject is "sub", claims the payload
    kApiKey,     // a configured API key: subject and name are the key's name
    kAnonymous,  // no credential, where the operator allows that
    kStdio,      // the single agent of a stdio front end
  };
  Method method = Method::kAnonymous;
  std::string issuer;   // JWT only
  std::string subject;
  std::string name;     // the API key's name; empty otherwise
  std::vector<std::string> scopes;
  nlohmann::json claims = nlohmann::json::object();
  std::map<std::string, std::string> attributes;
  // Equal for two identities only when everything above is: the token's
  // digest for a JWT, the key's name for an API key. For caches of decisions
  // taken over the identity; never a credential.
  std::string cache_key;

  // "jwt", "api_key", "anonymous", "stdio".
  static std::string_view MethodName(Method m);
  // A string that differs whenever two identities are different callers
  // (method, issuer and subject): what a session is bound to.
  std::string Principal() const;
  bool HasScope(std::string_view scope) const;
};

struct AuthenticatorOptions {
  ApiKeyTable api_keys;
  // JWTs are accepted only when some key source is set.
  bool jwt_enabled = false;
  JwtPolicy jwt_policy;
  std::shared_ptr<const JwkSet> jwks;  // inline or file
  std::string jwks_url;                // https URL; used when jwks is null
  std::chrono::milliseconds jwks_refresh_interval{std::chrono::minutes(10)};
  std::chrono::milliseconds jwks_min_refresh_interval{std::chrono::minutes(1)};
  std::chrono::milliseconds jwks_fetch_timeout{10'000};
  // PEM file of extra CAs trusted for the JWKS URL, besides the system store.
  std::string jwks_ca_file;
  size_t token_cache_capacity = 10'000;
  // Told the outcome of every JWKS fetch (for the application log); may be empty.
  std::function<void(const Result<void>&, size_t key_count)> on_jwks_fetch;
  // The clocks (token times; the interval between fetches); tests replace them.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

class Authenticator {
 public:
  Authenticator(boost::asio::io_context& ioc, AuthenticatorOptions options);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Starts the JWKS fetches (first one at once); nothing to do without a URL.
  void Start();
  void Stop();

  // The identity for a bearer credential (the text after "Bearer ").
  boost::asio::awaitable<Result<std::shared_ptr<const Identity>>> Authenticate(const Context& ctx,
                                                                                std::string bearer);

  // Fetches the JWKS now (waiting for one in flight), whatever the rate limit; for tests.
  boost::asio::awaitable<Result<void>> RefreshKeys(const Context& ctx);
  // Completed JWKS fetches, successful or not; for tests.
  size_t jwks_fetches() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::auth
