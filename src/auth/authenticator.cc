/*
 * Turns a bearer credential into an Identity and keeps the JWKS verification keys fresh.
 * Authenticate tries the token cache, then the API key table, then JWT verification, which may ask
 * for a key fetch when keys are absent or the kid is unknown. Periodic, on-demand and forced
 * refreshes go through Fetch, which runs one at a time and shares its outcome with callers that
 * waited. The work lives in a shared Impl that running coroutines hold by pointer, so it can
 * outlive the Authenticator.
 */
#include "auth/authenticator.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/crypto.h"
#include "auth/token_cache.h"
#include "net/async_event.h"
#include "net/http_client.h"

namespace tarnwell::auth {

namespace asio = boost::asio;

std::string_view Identity::MethodName(Method m) {
  switch (m) {
    case Method::kJwt:
      return "jwt";
    case Method::kApiKey:
      return "api_key";
    case Method::kAnonymous:
      return "anonymous";
    case Method::kStdio:
      return "stdio";
  }
  return "anonymous";
}

// Issuer "a|b" with subject "c" gives "jwt:3:a|b:c", while issuer "a" with subject "b|c" gives
// "jwt:1:a:b|c". The subject needs no length because it comes last.
std::string Identity::Principal() const {
  std::string p(MethodName(method));
  // Lengths keep "a|b"+"c" apart from "a"+"b|c".
  p += ':' + std::to_string(issuer.size()) + ':' + issuer + ':' + subject;
  return p;
}

bool Identity::HasScope(std::string_view scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

struct Authenticator::Impl : std::enable_shared_from_this<Authenticator::Impl> {
  // Members are initialised in declaration order, so `options` must stay declared before `cache`,
  // which reads its capacity from there after `o` has been moved away.
  Impl(asio::io_context& io, AuthenticatorOptions o)
      : ioc(io), options(std::move(o)), cache(options.token_cache_capacity), timer(io) {
    if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
    if (!options.steady_now) options.steady_now = [] { return std::chrono::steady_clock::now(); };
    keys = options.jwks;
    if (!options.jwks_url.empty()) {
      net::HttpClientOptions http;
      http.timeout = options.jwks_fetch_timeout;
      http.max_response_body_bytes = kMaxJwksBytes;
      http.ca_file = options.jwks_ca_file;
      client = std::make_unique<net::HttpClient>(io, http);
    }
  }

  asio::io_context& ioc;
  AuthenticatorOptions options;
  TokenCache<Identity> cache;
  std::unique_ptr<net::HttpClient> client;
  asio::steady_timer timer;  // the periodic fetch; touched on the io_context only

  // Guards keys, inflight, last_on_demand and last_result. Release it before any co_await: a
  // coroutine suspended with the lock held would block the others and might resume on a different
  // thread.
  mutable std::mutex mu;
  // Replaced as a whole, not edited in place: a verification that copied the pointer finishes on
  // the set it started with.
  std::shared_ptr<const JwkSet> keys;
  std::shared_ptr<net::AsyncEvent> inflight;  // the fetch in progress
  // The last fetch a request asked for (unknown kid, no keys yet); the
  // periodic fetches do not count against the minimum interval.
  std::optional<std::chrono::steady_clock::time_point> last_on_demand;
  Result<void> last_result = Ok();
  std::atomic<size_t> fetches{0};
  std::atomic<bool> stopped{false};
  std::pair<Context, CancelFunc> life = Context::Background().WithCancel();

  std::shared_ptr<const JwkSet> Keys() const {
    std::lock_guard<std::mutex> lock(mu);
    return keys;
  }

  // Each failure returns before `keys` is touched, so the old set stays in use. Success empties
  // the token cache even if the new set is identical, as the two are not compared.
  asio::awaitable<Result<void>> FetchOnce(Context ctx) {
    net::HttpClientRequest req;
    req.url = options.jwks_url;
    req.headers.Set("Accept", "application/json, application/jwk-set+json");
    auto resp = co_await client->Do(ctx, std::move(req));
    if (!resp) co_return Error::Wrap(resp.error(), "fetch JWKS");
    if (resp->status != 200) {
      co_return Error("fetch JWKS " + options.jwks_url + ": HTTP status " + std::to_string(resp->status));
    }
    auto parsed = ParseJwks(resp->body);
    if (!parsed) co_return Error::Wrap(parsed.error(), "fetch JWKS " + options.jwks_url);
    {
      std::lock_guard<std::mutex> lock(mu);
      keys = std::move(*parsed);
    }
    // Tokens verified with a key that may now be gone are verified again.
    cache.Clear();
    co_return Ok();
  }

  // One fetch at a time: a caller that finds one in flight waits for it and
  // shares its outcome. A fetch a request asks for (`force` false) happens at
  // most once per minimum interval, so tokens with made-up kids cannot make
  // the gateway hammer the issuer.
  asio::awaitable<Result<void>> Fetch(Context ctx, bool force) {
    std::shared_ptr<net::AsyncEvent> wait_for;
    bool mine = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked before the interval, so a request that arrives during a fetch waits for it instead
      // of being refused.
      if (inflight) {
        wait_for = inflight;
      } else {
        if (!force) {
          auto now = options.steady_now();
          if (last_on_demand && now - *last_on_demand < options.jwks_min_refresh_interval) {
            co_return Error("JWKS was fetched on demand less than a minute ago");
          }
          // Recorded before the fetch runs, so a failed one uses up the interval too. With the
          // default of one minute, a fetch at 0 s bars another at 59 s and admits one at 60 s.
          last_on_demand = now;
        }
        inflight = wait_for = std::make_shared<net::AsyncEvent>();
        mine = true;
      }
    }
    if (!mine) {
      co_await wait_for->Wait();
      std::lock_guard<std::mutex> lock(mu);
      co_return last_result;
    }
    auto result = co_await FetchOnce(ctx);
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The result must be stored and `inflight` cleared before the Set below: a woken waiter
      // reads last_result, and a later caller must start its own fetch rather than join a finished
      // one.
      last_result = result;
      inflight.reset();
      if (keys) count = keys->keys.size();
    }
    ++fetches;
    wait_for->Set();
    if (options.on_jwks_fetch) options.on_jwks_fetch(result, count);
    co_return result;
  }

  asio::awaitable<void> PeriodicFetch() {
    auto self = shared_from_this();
    while (!stopped.load()) {
      Context ctx = life.first;
      auto r = co_await Fetch(ctx, true);
      // Until a first set arrives, try again sooner.
      auto wait = options.jwks_refresh_interval;
      // With the default ten minutes, a failure with no keys held waits 10 s; a configured 5 s
      // stays 5 s. Once a set is held, failures wait the full interval.
      if (!r.ok() && !Keys()) wait = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(10));
      timer.expires_after(wait);
      boost::system::error_code ec;
      // redirect_error puts a cancelled wait into `ec` instead of throwing; the loop condition
      // then decides whether to go on.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Result<std::shared_ptr<const Identity>> VerifyWith(const JwkSet& set, const std::string& token,
                                                     std::chrono::system_clock::time_point now,
                                                     const std::string& digest) {
    auto verified = VerifyJwt(token, set, options.jwt_policy, now);
    if (!verified) return verified.error();
    auto id = std::make_shared<Identity>();
    id->method = Identity::Method::kJwt;
    id->cache_key = "jwt:" + HexEncode(digest);
    id->issuer = std::move(verified->issuer);
    id->subject = std::move(verified->subject);
    id->scopes = std::move(verified->scopes);
    id->claims = std::move(verified->claims);
    return std::shared_ptr<const Identity>(std::move(id));
  }
};

Authenticator::Authenticator(asio::io_context& ioc, AuthenticatorOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(options))) {}

Authenticator::~Authenticator() { Stop(); }

void Authenticator::Start() {
  if (!impl_->client || !impl_->options.jwt_enabled || impl_->options.jwks) return;
  auto impl = impl_;
  asio::co_spawn(impl->ioc, impl->PeriodicFetch(), asio::detached);
}

void Authenticator::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->life.second();
  auto impl = impl_;
  // An asio timer must not be touched from two threads at once, and Stop may run on any thread, so
  // the cancel is posted. The captured pointer keeps Impl alive until it runs.
  asio::post(impl->ioc, [impl] { impl->timer.cancel(); });
}

size_t Authenticator::jwks_fetches() const { return impl_->fetches.load(); }

asio::awaitable<Result<void>> Authenticator::RefreshKeys(const Context& ctx) {
  if (!impl_->client) co_return Error("no JWKS URL configured");
  auto impl = impl_;
  auto r = co_await impl->Fetch(ctx, true);
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<const Identity>>> Authenticator::Authenticate(const Context& ctx,
                                                                                      std::string bearer) {
  auto impl = impl_;
  const auto now = impl->options.now();
  if (bearer.empty()) co_return Error("invalid token: empty credential", kInvalidToken);
  const std::string digest = Sha256(bearer);
  if (auto hit = impl->cache.Find(digest, now)) co_return hit;

  if (const ApiKey* key = impl->options.api_keys.Match(bearer)) {
    auto id = std::make_shared<Identity>();
    id->method = Identity::Method::kApiKey;
    id->cache_key = "api_key:" + key->name;
    id->subject = key->name;
    id->name = key->name;
    id->scopes = key->scopes;
    id->attributes = key->attributes;
    co_return std::shared_ptr<const Identity>(std::move(id));
  }
  // Refused before any key fetch, so credentials that do not look like a JWT cause no network
  // traffic.
  if (!impl->options.jwt_enabled || !LooksLikeJwt(bearer)) {
    co_return Error("invalid token: not a known API key", kInvalidToken);
  }

  auto keys = impl->Keys();
  if (!keys && impl->client) {
    auto fetched = co_await impl->Fetch(ctx, false);
    (void)fetched;  // the outcome is reported by on_jwks_fetch; no keys means a refusal below
    keys = impl->Keys();
  }
  if (!keys) co_return Error("invalid token: no JWKS keys available", kInvalidToken);
  auto result = impl->VerifyWith(*keys, bearer, now, digest);
  // One retry at most. If the fetch fails or the interval refuses it, the first result stands.
  // Right after the on-demand fetch above, the default interval refuses this one.
  if (!result && result.error().Is(kUnknownKeyId) && impl->client) {
    // The issuer may have rotated its keys since the last fetch.
    auto fetched = co_await impl->Fetch(ctx, false);
    if (fetched.ok()) {
      keys = impl->Keys();
      result = impl->VerifyWith(*keys, bearer, now, digest);
    }
  }
  if (!result) co_return result.error();
  // A token without a numeric "exp" is not cached and is verified on each request.
  auto exp = (*result)->claims.find("exp");
  if (exp != (*result)->claims.end() && exp->is_number()) {
    // The cap keeps the conversion in range: with a nanosecond clock, 4.0e9 s is 4e18 ticks and
    // fits in 64 bits, while an "exp" of 1e12 would need 1e21. It can only shorten the caching.
    double s = std::min(exp->get<double>(), 4.0e9);
    auto until = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
    impl->cache.Insert(digest, *result, until, now);
  }
  co_return result;
}

}  // namespace tarnwell::auth
