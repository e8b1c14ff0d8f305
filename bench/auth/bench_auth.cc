// Cost of authenticating one HTTP request, on tokens minted by the npm
// `jose` package (src/auth/testdata/jose_tokens.json):
//
//   BM_VerifyFirstSeen/RS256   a token never seen before: parse, RSA-2048
//   BM_VerifyFirstSeen/ES256   signature check (or P-256), claims
//   BM_AuthenticateCached      a token seen before, through the
//                              Authenticator as a request does: SHA-256 of
//                              the token and a cache lookup, on an
//                              io_context run by this thread
//   BM_AuthenticateApiKey      an API key among 10 configured ones
//
// Run: build-*/bench/auth/bench_auth
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "auth/api_keys.h"
#include "auth/authenticator.h"
#include "auth/jwk.h"
#include "auth/jwt.h"

namespace {

namespace asio = boost::asio;
namespace auth = tarnwell::auth;
using nlohmann::json;

const json& Fixture() {
  static const json f = [] {
    std::ifstream in(std::string(TARNWELL_AUTH_TESTDATA) + "/jose_tokens.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }();
  return f;
}

std::string Token(const std::string& name) {
  for (const auto& c : Fixture()["cases"]) {
    if (c["name"] == name) return c["token"];
  }
  return "";
}

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(Fixture()["now"].get<int64_t>()));
}

auth::JwtPolicy Policy() {
  auth::JwtPolicy p;
  p.issuer = Fixture()["issuer"];
  p.audiences = {Fixture()["audience"].get<std::string>()};
  return p;
}

void BM_VerifyFirstSeen(benchmark::State& state, const char* alg) {
  auto keys = auth::ParseJwks(Fixture()["jwks"].dump());
  const std::string token = Token(alg);
  const auth::JwtPolicy policy = Policy();
  for (auto _ : state) {
    auto r = auth::VerifyJwt(token, **keys, policy, Now());
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_VerifyFirstSeen, RS256, "RS256");
BENCHMARK_CAPTURE(BM_VerifyFirstSeen, ES256, "ES256");

// The loop runs inside one coroutine on an io_context run by this thread, as
// the front end's handler awaits the authenticator: what is measured is the
// awaited call, not the cost of starting a coroutine from outside.
void RunAuthenticate(benchmark::State& state, auth::AuthenticatorOptions options, const std::string& token) {
  asio::io_context ioc;
  options.now = [] { return Now(); };
  auth::Authenticator authenticator(ioc, options);
  bool ok = true;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto first = co_await authenticator.Authenticate(tarnwell::Context::Background(), token);
        ok = first.ok();  // the first sight verifies and fills the cache
        for (auto _ : state) {
          auto r = co_await authenticator.Authenticate(tarnwell::Context::Background(), token);
          ok = ok && r.ok();
        }
      },
      asio::detached);
  ioc.run();
  if (!ok) state.SkipWithError("refused");
}

void BM_AuthenticateCached(benchmark::State& state) {
  auth::AuthenticatorOptions o;
  o.jwt_enabled = true;
  o.jwt_policy = Policy();
  o.jwks = *auth::ParseJwks(Fixture()["jwks"].dump());
  RunAuthenticate(state, o, Token("RS256"));
}
BENCHMARK(BM_AuthenticateCached);

void BM_AuthenticateApiKey(benchmark::State& state) {
  std::vector<auth::ApiKey> keys;
  std::string last;
  for (int i = 0; i < 10; ++i) {
    auto k = auth::GenerateApiKey();
    keys.push_back({"key" + std::to_string(i), *auth::ParseKeyDigest(k->digest_line), {}, {}});
    last = k->key;
  }
  auth::AuthenticatorOptions o;
  o.api_keys = auth::ApiKeyTable(std::move(keys));
  RunAuthenticate(state, o, last);
}
BENCHMARK(BM_AuthenticateApiKey);

}  // namespace

BENCHMARK_MAIN();
