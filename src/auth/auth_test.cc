// Tests of the auth layer against tokens and key sets minted by the npm
// `jose` package (testdata/jose_tokens.json, see
// tests/interop/mint_jwt_fixtures.mjs), and of the JWKS URL against a local
// https server.
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/api_keys.h"
#include "auth/authenticator.h"
#include "auth/crypto.h"
#include "auth/jwk.h"
#include "auth/jwt.h"
#include "auth/token_cache.h"
#include "base/await_test_util.h"
#include "net/http_server.h"
#include "net/test_tls.h"

namespace tarnwell::auth {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Parsed once, on first use, and shared by the tests. If the file is missing the text is empty and
// json::parse throws, so no test runs on an empty fixture. The document is const, so operator[]
// cannot add a key: each name looked up must exist in it.
const json& JoseFixture() {
  static const json fixture = [] {
    std::ifstream in(std::string(TARNWELL_AUTH_TESTDATA) + "/jose_tokens.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }();
  return fixture;
}

// The time recorded in the fixture, in seconds since the epoch. Verifying against it instead of
// the real clock keeps the minted tokens from expiring as the fixture ages.
std::chrono::system_clock::time_point FixtureNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(JoseFixture()["now"].get<int64_t>()));
}

JwtPolicy FixturePolicy() {
  JwtPolicy p;
  p.issuer = JoseFixture()["issuer"];
  p.audiences = {JoseFixture()["audience"].get<std::string>()};
  return p;
}

TEST(JwtTest, TokensMintedByJose) {
  auto keys = ParseJwks(JoseFixture()["jwks"].dump());
  ASSERT_TRUE(keys.ok()) << keys.error();
  for (const auto& c : JoseFixture()["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string token = c["token"];
    auto r = VerifyJwt(token, **keys, FixturePolicy(), FixtureNow());
    if (c["accept"].get<bool>()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->subject, "agent-1");
      EXPECT_EQ(r->issuer, "https://issuer.test");
      EXPECT_EQ(r->scopes, (std::vector<std::string>{"tools:read", "tools:call"}));
      EXPECT_EQ(r->claims["sub"], "agent-1");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c["error"].get<std::string>()));
      // A case without "unknown_kid" counts as false, so it must not fail with kUnknownKeyId; the
      // next check then leaves kInvalidToken as the only choice.
      EXPECT_EQ(r.error().Is(kUnknownKeyId), c.value("unknown_kid", false));
      EXPECT_TRUE(r.error().Is(kInvalidToken) || r.error().Is(kUnknownKeyId));
      // No part of the token reaches the error text.
      for (size_t start = 0; start + 12 <= token.size(); start += 6) {
        // Windows of 12 characters start at every sixth one, so a leaked run of 17 or more holds a
        // whole window wherever it begins. For a run starting at 1, the window at 6 ends at 17,
        // the run's last character.
        ASSERT_THAT(r.error().Text(), Not(HasSubstr(token.substr(start, 12))));
      }
    }
  }
}

TEST(JwtTest, PolicyChecks) {
  auto keys = ParseJwks(JoseFixture()["jwks"].dump());
  ASSERT_TRUE(keys.ok()) << keys.error();
  std::string rs256, es256;
  for (const auto& c : JoseFixture()["cases"]) {
    if (c["name"] == "RS256") rs256 = c["token"];
    if (c["name"] == "ES256") es256 = c["token"];
  }
  struct Case {
    std::string name;
    std::function<void(JwtPolicy&)> adjust;
    std::string token;
    std::chrono::seconds clock_shift;
    std::string error;  // empty: accepted
  };
  // The expiry cases fix the bounds. With no leeway the token has expired at exactly 3600 s past
  // the fixture's time, so the expiry second itself is too late. With the default leeway it still
  // passes at 3659 s and fails at 3661 s.
  const std::vector<Case> cases = {
      {"algorithm outside the allowed list", [](JwtPolicy& p) { p.algorithms = {"ES256"}; }, rs256, 0s,
       "algorithm RS256 not accepted"},
      {"algorithm inside the allowed list", [](JwtPolicy& p) { p.algorithms = {"ES256"}; }, es256, 0s, ""},
      {"required claim present", [](JwtPolicy& p) { p.required_claims = {"scope", "iat"}; }, rs256, 0s, ""},
      {"required claim missing", [](JwtPolicy& p) { p.required_claims = {"tenant"}; }, rs256, 0s,
       "required claim \"tenant\" is missing"},
      {"expired past the leeway", [](JwtPolicy&) {}, rs256, 3600s + 61s, "expired"},
      {"expired inside the leeway", [](JwtPolicy&) {}, rs256, 3600s + 59s, ""},
      {"no leeway", [](JwtPolicy& p) { p.leeway = 0s; }, rs256, 3600s, "expired"},
      {"any issuer and audience", [](JwtPolicy& p) { p.issuer.clear(); p.audiences.clear(); }, rs256, 0s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JwtPolicy policy = FixturePolicy();
    c.adjust(policy);
    auto r = VerifyJwt(c.token, **keys, policy, FixtureNow() + c.clock_shift);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(JwtTest, MalformedTokens) {
  auto keys = ParseJwks(JoseFixture()["jwks"].dump());
  ASSERT_TRUE(keys.ok());
  std::string good;
  for (const auto& c : JoseFixture()["cases"]) {
    if (c["name"] == "ES256") good = c["token"];
  }
  const std::string header = good.substr(0, good.find('.'));
  struct Case {
    std::string token, error;
  };
  // The expected texts also pin the order of the checks. The "none" token has an empty signature
  // too, yet must fail on its algorithm, so that is judged first. The last token has no dots, yet
  // must fail on its length, so the limit applies before the token is split.
  const std::vector<Case> cases = {
      {"", "not a JWS compact token"},
      {"a.b", "not a JWS compact token"},
      {"a.b.c.d", "not a JWS compact token"},
      {"!!.e30.AA", "malformed header"},
      {Base64UrlEncode("[1]") + ".e30.AA", "malformed header"},
      {Base64UrlEncode("{\"alg\":\"ES256\",\"crit\":[\"x\"]}") + ".e30.AA", "crit"},
      {Base64UrlEncode("{\"alg\":\"none\"}") + ".e30.", "algorithm not accepted"},
      {Base64UrlEncode("{\"alg\":\"ES256\",\"kid\":7}") + ".e30.AA", "\"kid\" is not a string"},
      {header + ".e30=.AA", "malformed payload"},
      {header + ".e30.", "malformed signature"},
      {header + ".e30.AAAA", "signature does not verify"},
      {std::string(kMaxTokenBytes + 1, 'a'), "longer than"},
  };
  for (const auto& c : cases) {
    // Cut short because one of the tokens is longer than kMaxTokenBytes.
    SCOPED_TRACE(c.token.substr(0, 60));
    auto r = VerifyJwt(c.token, **keys, FixturePolicy(), FixtureNow());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
  }
  EXPECT_TRUE(LooksLikeJwt(good));
  EXPECT_FALSE(LooksLikeJwt("tw_abcdef"));
  EXPECT_FALSE(LooksLikeJwt("a.b.c"));
}

TEST(JwksTest, RefusesWhatCannotBeTrusted) {
  const json rsa = JoseFixture()["jwks"]["keys"][0];
  // Keys are picked by position: index 0 must stay an RSA key and index 2 an EC key if the fixture
  // is minted again.
  json ec = JoseFixture()["jwks"]["keys"][2];
  json off_curve = ec;
  // A copy of x has the right length for y, so the key gets past the length check and must fail as
  // a point.
  off_curve["y"] = off_curve["x"];
  json short_rsa = rsa;
  // 128 bytes with the top bit set make a modulus of exactly 1024 bits, half the minimum.
  short_rsa["n"] = Base64UrlEncode(std::string(128, '\xC1'));
  json with_private = ec;
  with_private["d"] = "AAAA";
  json enc_only = ec;
  enc_only["use"] = "enc";
  json wrong_len = ec;
  wrong_len["x"] = Base64UrlEncode("short");
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: accepted
    size_t keys = 0;
  };
  // Keys that cannot be used here are told apart from keys that are wrong. An unknown curve or
  // "use":"enc" is skipped, leaving one key of the two, while a private member, a short modulus or
  // a bad coordinate is an error. A set with no key left to use is an error as well.
  const std::vector<Case> cases = {
      {"the fixture set", JoseFixture()["jwks"].dump(), "", 5},
      {"not JSON", "{", "not valid JSON"},
      {"no keys member", "{}", "no \"keys\" array"},
      {"empty", R"({"keys":[]})", "no usable signing key"},
      {"only unknown types", R"({"keys":[{"kty":"oct","k":"AAAA"}]})", "private key material"},
      {"unknown curve skipped", json{{"keys", {json{{"kty", "EC"}, {"crv", "P-521"}}, ec}}}.dump(), "", 1},
      {"encryption key skipped", json{{"keys", {enc_only, rsa}}}.dump(), "", 1},
      {"point off the curve", json{{"keys", {off_curve}}}.dump(), "not"},
      {"RSA under 2048 bits", json{{"keys", {short_rsa}}}.dump(), "shorter than 2048 bits"},
      {"private member", json{{"keys", {with_private}}}.dump(), "private key material (member \"d\")"},
      {"wrong coordinate length", json{{"keys", {wrong_len}}}.dump(), "wrong length"},
      {"too many keys", json{{"keys", json::array_t(kMaxJwksKeys + 1, ec)}}.dump(), "over the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJwks(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)->keys.size(), c.keys);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(CryptoTest, Base64UrlIsStrict) {
  // Lengths 0 to 4 cover each remainder by three, and so each shape of the last group. The bytes
  // ff fe encode to "__4", which uses a character that plain base64 writes as "/".
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe"}) {
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(s)), s);
  }
  EXPECT_FALSE(Base64UrlDecode("Zg=="));  // padding
  EXPECT_FALSE(Base64UrlDecode("Zh"));    // stray low bits: a second spelling of "f"
  EXPECT_FALSE(Base64UrlDecode("Z"));
  // Plain base64 has these two characters where base64url has "-" and "_".
  EXPECT_FALSE(Base64UrlDecode("a+b/"));
}

TEST(ApiKeyTest, DigestsAndMatching) {
  auto fresh = GenerateApiKey();
  ASSERT_TRUE(fresh.ok());
  auto other = GenerateApiKey();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(fresh->key, other->key);
  auto digest = ParseKeyDigest(fresh->digest_line);
  ASSERT_TRUE(digest.ok()) << digest.error();
  ApiKeyTable table({ApiKey{"ci", *ParseKeyDigest(other->digest_line), {}, {}},
                     ApiKey{"laptop", *digest, {"tools:call"}, {{"team", "red"}}}});
  const ApiKey* m = table.Match(fresh->key);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "laptop");
  EXPECT_EQ(table.Match(other->key)->name, "ci");
  EXPECT_EQ(table.Match(fresh->key + "x"), nullptr);
  EXPECT_EQ(table.Match(""), nullptr);
  // In order: no text, no digits, another algorithm, one digit short, 64 characters that are not
  // hex, and a correct digest without its prefix.
  for (const std::string& bad : std::vector<std::string>{"", "sha256:", "sha1:" + std::string(64, 'a'), "sha256:" + std::string(63, 'a'),
                          "sha256:" + std::string(64, 'g'), HexEncode(Sha256("x"))}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseKeyDigest(bad).ok());
  }
}

TEST(TokenCacheTest, ExpiresAndStaysBounded) {
  using Clock = std::chrono::system_clock;
  const auto t0 = Clock::time_point(std::chrono::seconds(1'000'000));
  TokenCache<int> cache(16);
  cache.Insert("a", std::make_shared<int>(1), t0 + 10s, t0);
  EXPECT_EQ(*cache.Find("a", t0 + 9s), 1);
  EXPECT_EQ(cache.Find("a", t0 + 10s), nullptr);
  cache.Insert("gone", std::make_shared<int>(2), t0, t0);  // already expired: not kept
  // Zero means that "a" is gone as well. The Find at its expiry must have removed it, since at t0,
  // the time given to the second Insert, it was still valid.
  EXPECT_EQ(cache.size(), 0u);
  for (int i = 0; i < 1000; ++i) cache.Insert(std::to_string(i), std::make_shared<int>(i), t0 + 1h, t0);
  EXPECT_LE(cache.size(), 16u);
  EXPECT_EQ(*cache.Find("999", t0), 999);  // the newest survive
}

// A local https server that serves whichever JWKS the test sets.
class JwksServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = net::testing::MakeSelfSignedCertificate();
    net::HttpServerOptions options;
    // Port 0 lets the system choose a free port, so parallel runs do not clash; MakeAuthenticator
    // reads the choice from server_->port().
    options.listen_addr = "127.0.0.1:0";
    options.tls_enabled = true;
    options.tls_cert_file = cert_.cert_file;
    options.tls_key_file = cert_.key_file;
    server_ = std::make_unique<net::HttpServer>(
        ioc_, options, [this](const Context&, const net::HttpRequest&) -> asio::awaitable<net::HttpResponse> {
          ++requests_;
          // The test's own thread may be changing jwks_ through SetJwks. No co_await follows, so
          // the coroutine cannot suspend with the mutex held.
          std::lock_guard<std::mutex> lock(mu_);
          co_return net::HttpResponse::Text(200, jwks_, "application/json");
        });
    ASSERT_TRUE(server_->Start().ok());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The authenticator and the server stop while the two threads still run ioc_, since work they
  // have pending can only finish there. Then the work guard is released: without that reset run()
  // would go on waiting and join() would hang. auth_ is null when a test ends before making one.
  void TearDown() override {
    if (auth_) auth_->Stop();
    auth_.reset();
    (void)server_->Shutdown(Context::Clock::now() + 5s);
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  void SetJwks(const json& doc) {
    std::lock_guard<std::mutex> lock(mu_);
    jwks_ = doc.dump();
  }
  Authenticator& MakeAuthenticator() {
    AuthenticatorOptions o;
    o.jwt_enabled = true;
    o.jwt_policy = FixturePolicy();
    o.jwks_url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/jwks.json";
    // The server's certificate is self-signed, so it has to be given as its own CA for the https
    // fetch to verify.
    o.jwks_ca_file = cert_.cert_file;
    // Wall time, which decides whether a token has expired, stands still, while the steady clock
    // follows minutes_passed_. A test can thus step over the fetch interval without making a token
    // expire: 1000 minutes read as 60,000 s, and one more as 60,060 s.
    o.now = [] { return FixtureNow(); };
    o.steady_now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(minutes_passed_ * 60)); };
    auth_ = std::make_unique<Authenticator>(ioc_, o);
    return *auth_;
  }
  template <class T>
  T Await(asio::awaitable<T> op) {
    return test_util::AwaitOn(ioc_, std::move(op));
  }
  Result<std::shared_ptr<const Identity>> Authenticate(const std::string& token) {
    return Await(auth_->Authenticate(Context::Background(), token));
  }
  static std::string Token(const std::string& name) {
    for (const auto& c : JoseFixture()["cases"]) {
      if (c["name"] == name) return c["token"];
    }
    // A name the fixture lacks gives an empty string, not a failed test, so callers must spell
    // names as the fixture does.
    return "";
  }

  net::testing::TestCertificate cert_;
  asio::io_context ioc_;
  // Keeps run() from returning while ioc_ has nothing to do. It takes its executor from ioc_,
  // which must therefore be declared first.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<Authenticator> auth_;
  std::mutex mu_;
  std::string jwks_;
  std::atomic<int> requests_{0};
  std::atomic<int> minutes_passed_{1000};
};

// Follows one authenticator through a key rotation and counts the requests that reach the server.
// The check of a repeated token compares shared pointers, not what they point to, so it passes
// only if the very same Identity comes back.
TEST_F(JwksServerTest, FetchesCachesAndRefreshesOnUnknownKidAtMostOnce) {
  SetJwks(JoseFixture()["jwks"]);
  auto& auth = MakeAuthenticator();
  // First use fetches the set.
  auto r = Authenticate(Token("ES256"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->method, Identity::Method::kJwt);
  EXPECT_EQ((*r)->subject, "agent-1");
  EXPECT_EQ(requests_.load(), 1);
  // A token seen before comes from the cache; another from the cached set.
  EXPECT_EQ(*Authenticate(Token("ES256")), *r);
  ASSERT_TRUE(Authenticate(Token("EdDSA")).ok());
  EXPECT_EQ(requests_.load(), 1);

  // Within the minute after a fetch, an unknown kid is refused without one.
  SetJwks(JoseFixture()["jwks_rotated"]);
  // The server already offers the new keys, but the authenticator still holds the old set and its
  // steady clock has not moved since the fetch.
  ASSERT_FALSE(Authenticate(JoseFixture()["rotated_token"]).ok());
  EXPECT_EQ(requests_.load(), 1);
  // A minute later the issuer's rotation is picked up by one fetch.
  minutes_passed_ += 1;
  auto rotated = Authenticate(JoseFixture()["rotated_token"]);
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(requests_.load(), 2);
  // The withdrawn EC key no longer verifies, even for a token cached before.
  auto withdrawn = Authenticate(Token("ES256"));
  // This token was accepted and cached above, so its refusal shows that a cached result does not
  // outlive the key set it was verified with.
  ASSERT_FALSE(withdrawn.ok());
  // Within the minute, another unknown kid is refused without a fetch.
  auto unknown = Authenticate(Token("EdDSA"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(kUnknownKeyId));
  EXPECT_EQ(requests_.load(), 2);
  // The authenticator's own count agrees with the server's: the first fetch and the one for the
  // rotation.
  EXPECT_EQ(auth.jwks_fetches(), 2u);
}

TEST_F(JwksServerTest, ExplicitRefreshIgnoresTheMinimumInterval) {
  SetJwks(JoseFixture()["jwks_rotated"]);
  auto& auth = MakeAuthenticator();
  ASSERT_TRUE(Authenticate(Token("RS256")).ok());
  ASSERT_EQ(requests_.load(), 1);
  // This changes only what the server sends next. The authenticator keeps the rotated set, which
  // has the RS256 key but not the ES384 one.
  SetJwks(JoseFixture()["jwks"]);
  // The first fetch was just now: an unknown kid is refused without a fetch...
  EXPECT_FALSE(Authenticate(Token("ES384")).ok());
  EXPECT_EQ(requests_.load(), 1);
  // ...and a forced refresh brings the key.
  ASSERT_TRUE(Await(auth.RefreshKeys(Context::Background())).ok());
  EXPECT_TRUE(Authenticate(Token("ES384")).ok());
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(JwksServerTest, ApiKeysNeedNoKeySet) {
  auto key = GenerateApiKey();
  ASSERT_TRUE(key.ok());
  AuthenticatorOptions o;
  o.api_keys = ApiKeyTable({ApiKey{"ci", *ParseKeyDigest(key->digest_line), {"deploy"}, {{"team", "ops"}}}});
  auth_ = std::make_unique<Authenticator>(ioc_, o);
  auto r = Authenticate(key->key);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->method, Identity::Method::kApiKey);
  EXPECT_EQ((*r)->name, "ci");
  // An API key has no claims to take a subject from, so its configured name serves as both.
  EXPECT_EQ((*r)->subject, "ci");
  EXPECT_TRUE((*r)->HasScope("deploy"));
  EXPECT_EQ((*r)->attributes.at("team"), "ops");
  // Without JWT support a JWT is just an unknown key.
  auto jwt = Authenticate(Token("ES256"));
  ASSERT_FALSE(jwt.ok());
  EXPECT_THAT(jwt.error().Text(), HasSubstr("not a known API key"));
  // The fixture's server is running here too, so zero shows that neither the key nor the JWT led
  // to a fetch.
  EXPECT_EQ(requests_.load(), 0);
}

TEST(IdentityTest, PrincipalsTellCallersApart) {
  // Each variant keeps something in common with a: b has the same subject under another issuer, c
  // the same subject as an API key, and d nearly the same issuer with no subject. A principal
  // built from the subject alone would confuse the first three.
  Identity a{Identity::Method::kJwt, "https://a", "x", "", {}, json::object(), {}, ""};
  Identity b = a;
  b.issuer = "https://b";
  Identity c = a;
  c.method = Identity::Method::kApiKey;
  c.issuer.clear();
  Identity d = a;
  d.issuer = "https://a:";
  d.subject = "";
  EXPECT_NE(a.Principal(), b.Principal());
  EXPECT_NE(a.Principal(), c.Principal());
  EXPECT_NE(a.Principal(), d.Principal());
  EXPECT_EQ(a.Principal(), Identity(a).Principal());
}

}  // namespace
}  // namespace tarnwell::auth
