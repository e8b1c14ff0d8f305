/*
 * Guards the gateway's HTTP endpoint and supplies the caller identity for stdio.
 * InboundAuth::Create turns configuration into an authenticator, and BuildHttpGate wraps that in
 * callbacks over one shared GateState. Intercept answers metadata and CORS preflight requests
 * itself, Admit checks a credential and its scopes, and Decorate adds CORS headers to a response.
 * The resource URI ties these together: it is advertised in the metadata, named in each challenge
 * and, with no audience configured, compared with a JWT's audience. It is worked out on first use,
 * so code that reads it must run after MakeResource.
 */
#include "gateway/inbound_auth.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/api_keys.h"
#include "auth/jwk.h"
#include "config/files.h"
#include "gateway/validation/caller.h"
#include "log/field.h"
#include "net/http_message.h"

namespace tarnwell::gateway {

namespace asio = boost::asio;

namespace {

// Used both to build the advertised metadata URL and to match incoming paths, so the two stay in
// agreement.
constexpr std::string_view kWellKnown = "/.well-known/oauth-protected-resource";

// Falls back to text such as "uid:1000" when the effective user has no passwd entry, as can happen
// in a container run under an arbitrary uid.
std::string OsUser() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "uid:" + std::to_string(::geteuid());
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The path of an absolute URL ("" for none or "/").
std::string UrlPath(const std::string& url) {
  // Searching starts past "://" so the slashes of the scheme are not taken for the path. A URL
  // without a scheme gives "".
  size_t scheme = url.find("://");
  size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (slash == std::string::npos) return "";
  std::string path = url.substr(slash);
  // Drops the query and fragment: "/mcp?x=1" becomes "/mcp".
  if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  return path == "/" ? "" : path;
}

// The value of an auth-param: quoted-string, with '"' and '\' escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Everything the gate needs, fixed at start and shared by every request.
struct GateState {
  // Shared ownership: the gate's callbacks hold this state, so the authenticator lives at least as
  // long as they do.
  std::shared_ptr<InboundAuth> inbound;  // null: CORS only
  log::SessionLogger logger;
  std::vector<std::string> allowed_origins;
  // When true, a request without any credential goes on as the anonymous identity instead of being
  // refused.
  bool optional_mode = false;
  // The resource and its metadata, made at the first request: the port of a
  // listener on port 0 is known only once it listens.
  config::Config config;
  std::string endpoint_path;
  // A function rather than a number because the port may not exist yet when the gate is built.
  // Empty counts as port 0.
  std::function<uint16_t()> bound_port;
  // The methods are const and run for concurrent requests. The once flag lets one of them fill the
  // mutable strings below, and the others see them complete; they are not written again.
  mutable std::once_flag resource_once;
  mutable std::string resource;
  mutable std::string metadata_url;
  mutable std::vector<std::string> metadata_paths;
  mutable std::string metadata_body;

  void MakeResource() const {
    std::call_once(resource_once, [this] {
      const config::InboundAuthConfig& c = config.inbound_auth;
      resource = ResourceUri(config, endpoint_path, bound_port ? bound_port() : 0);
      metadata_url = ResourceMetadataUrl(resource);
      // The metadata is served under the bare prefix, the prefix plus the local endpoint path, and
      // the prefix plus the public resource's path. With endpoint "/mcp" and a resource path of
      // "/team/mcp" behind a proxy, both suffixed forms work. A duplicate entry does no harm,
      // since the list is just searched.
      metadata_paths = {std::string(kWellKnown), std::string(kWellKnown) + endpoint_path};
      if (std::string p = UrlPath(resource); !p.empty()) metadata_paths.push_back(std::string(kWellKnown) + p);
      mcp::Json doc = mcp::Json::object();
      doc["resource"] = resource;
      if (!c.resource_metadata.authorization_servers.empty()) {
        doc["authorization_servers"] = c.resource_metadata.authorization_servers;
      }
      // Without an explicit list, the scopes a caller must hold are advertised. If both lists are
      // empty the field is left out.
      const auto& scopes = c.resource_metadata.scopes_supported.empty() ? c.required_scopes
                                                                       : c.resource_metadata.scopes_supported;
      if (!scopes.empty()) doc["scopes_supported"] = scopes;
      doc["bearer_methods_supported"] = std::vector<std::string>{"header"};
      doc["resource_name"] = "Tarnwell MCP gateway";
      metadata_body = doc.dump();
    });
  }

  // Without a configured audience, a token must name this gateway's resource.
  bool AudienceMatches(const auth::Identity& id) const {
    // API keys and other non-JWT identities carry no audience to compare. With configured
    // audiences the check belongs to the authenticator, which received them in its policy.
    if (id.method != auth::Identity::Method::kJwt || !inbound->audience_is_listener()) return true;
    auto aud = id.claims.find("aud");
    if (aud == id.claims.end()) return false;
    if (aud->is_string()) return aud->get_ref<const std::string&>() == resource;
    if (aud->is_array()) {
      // A JWT audience may be one string or an array. One exact match is enough, and non-string
      // elements are passed over. The comparison is on the whole text, so a trailing slash makes a
      // difference.
      return std::any_of(aud->begin(), aud->end(), [&](const nlohmann::json& v) { return v.is_string() && v == resource; });
    }
    return false;
  }
  std::vector<std::string> required_scopes;
  std::string api_key_header;

  // Compares the whole origin, scheme and port included; an entry is not treated as a pattern.
  bool OriginAllowed(std::string_view origin) const {
    return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
  }

  // Builds a refusal whose WWW-Authenticate header points the client at the metadata. Requires
  // MakeResource to have run, or the URL would be empty. An empty `error` leaves that parameter
  // out, the form used when the request brought no credential.
  net::HttpResponse Challenge(int status, std::string_view error, std::string_view description = {}) const {
    std::string value = "Bearer resource_metadata=" + Quote(metadata_url);
    if (!error.empty()) value += ", error=" + Quote(error);
    // Lists every required scope, not just the missing one, so the client can ask for all of them
    // in one new token.
    if (error == "insufficient_scope") value += ", scope=" + Quote(Join(required_scopes, " "));
    if (!description.empty()) value += ", error_description=" + Quote(description);
    const char* text = status == 403 ? "Forbidden" : status == 400 ? "Bad Request" : "Unauthorized";
    auto r = mcp::JsonRpcErrorResponse(status, mcp::kInvalidRequest, text);
    r.headers.Set("WWW-Authenticate", value);
    r.headers.Set("Cache-Control", "no-store");
    return r;
  }

  // Returns a finished response, or nullopt to let the request carry on. Metadata is served
  // without a credential because a client reads it to learn where to get one.
  std::optional<net::HttpResponse> Intercept(const net::HttpRequest& req) const {
    if (inbound) MakeResource();
    if (inbound && std::find(metadata_paths.begin(), metadata_paths.end(), req.path) != metadata_paths.end()) {
      if (req.method == "GET" || req.method == "HEAD") {
        auto r = net::HttpResponse::Text(200, req.method == "HEAD" ? std::string() : metadata_body, "application/json");
        r.headers.Set("Cache-Control", "max-age=300");
        return r;
      }
      // OPTIONS on a metadata path falls through to the preflight handling below, so browser
      // clients can read the metadata too.
      if (req.method != "OPTIONS") {
        auto r = net::HttpResponse::Text(405, "Method not allowed\n");
        r.headers.Set("Allow", "GET, HEAD, OPTIONS");
        return r;
      }
    }
    // Browsers send preflights without credentials, so these are answered here rather than put
    // through Admit. A missing, repeated or unlisted Origin gets no preflight answer from this
    // code.
    if (req.method == "OPTIONS" && !allowed_origins.empty()) {
      auto origin = req.headers.Get("Origin");
      if (origin && mcp::CountHeader(req.headers, "Origin") == 1 && OriginAllowed(*origin)) {
        net::HttpResponse r;
        r.status = 204;
        r.headers.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        std::string headers = "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID";
        // A browser blocks a custom request header that the preflight answer doesn't name, so the
        // configured API key header has to be added.
        if (!api_key_header.empty()) headers += ", " + api_key_header;
        r.headers.Set("Access-Control-Allow-Headers", headers);
        r.headers.Set("Access-Control-Max-Age", "600");
        return r;  // Decorate adds the origin
      }
    }
    return std::nullopt;
  }

  // Leaves the response untouched unless there is exactly one Origin header and it is on the list;
  // the browser then withholds the response from the calling script.
  void Decorate(const net::HttpRequest& req, net::HttpResponse& resp) const {
    if (allowed_origins.empty()) return;
    auto origin = req.headers.Get("Origin");
    if (!origin || mcp::CountHeader(req.headers, "Origin") != 1 || !OriginAllowed(*origin)) return;
    resp.headers.Set("Access-Control-Allow-Origin", *origin);
    // Scripts cannot read these headers across origins unless they are exposed, and a client needs
    // the session id for its next requests and the challenge to find the metadata.
    resp.headers.Set("Access-Control-Expose-Headers", "Mcp-Session-Id, WWW-Authenticate, MCP-Protocol-Version");
    // The allowed origin is echoed per request, so a cache must not reuse this response for
    // another origin.
    resp.headers.Set("Vary", "Origin");
  }

  // Decides one request: sets `refusal`, or fills in the principal and the function that binds the
  // caller to a context. The order is query token, repeated header, credential, audience, then
  // scopes.
  asio::awaitable<mcp::HttpAdmission> Admit(const Context& ctx, const net::HttpRequest& req) const {
    mcp::HttpAdmission out;
    if (!inbound) co_return out;
    // Challenge and AudienceMatches read the strings made here. After the first request this costs
    // little more than a flag check.
    MakeResource();
    // A token in a URL ends up in access logs and browser history.
    if (req.QueryParam("access_token")) {
      logger.Warn(ctx, "Agent request refused: token in the query string", {log::Str("remote", req.remote_endpoint)});
      out.refusal = Challenge(400, "invalid_request", "tokens are accepted in the Authorization header only");
      co_return out;
    }
    std::optional<std::string> credential;
    // With two Authorization headers it is unclear which one counts, so the request is refused
    // instead of picking one.
    const size_t authorizations = mcp::CountHeader(req.headers, "Authorization");
    if (authorizations > 1) {
      out.refusal = Challenge(400, "invalid_request");
      co_return out;
    }
    bool malformed = false;
    if (auto header = req.headers.Get("Authorization")) {
      std::string_view v = *header;
      // The prefix "bearer " is 7 characters, so the value must be longer to hold a token. The
      // scheme matches in any case and padding is trimmed: "Bearer   abc " yields "abc", while one
      // made up of spaces alone yields no credential.
      if (v.size() > 7 && net::EqualsIgnoreCase(v.substr(0, 7), "bearer ")) {
        v.remove_prefix(7);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        if (!v.empty()) credential = std::string(v);
      }
      // Noted rather than refused at once, because the API key header may still provide a usable
      // credential.
      if (!credential) malformed = true;
    }
    // Consulted just when no bearer value was found, so a bearer credential wins when both are
    // sent. Either kind goes through the same Authenticate call.
    if (!credential && !api_key_header.empty()) {
      if (auto key = req.headers.Get(api_key_header); key && !key->empty()) credential = std::string(*key);
    }
    std::shared_ptr<const auth::Identity> identity;
    if (credential) {
      auto result = co_await inbound->authenticator().Authenticate(ctx, *credential);
      if (!result) {
        // The error text names the failed check, never the credential.
        logger.Info(ctx, "Agent authentication failed",
                    {log::Str("reason", result.error().Text()), log::Str("remote", req.remote_endpoint)});
        // The client is told just "invalid_token"; the specific reason goes to the log.
        out.refusal = Challenge(401, "invalid_token");
        co_return out;
      }
      identity = std::move(*result);
      if (!AudienceMatches(*identity)) {
        logger.Info(ctx, "Agent authentication failed",
                    {log::Str("reason", "invalid token: wrong audience"), log::Str("remote", req.remote_endpoint)});
        out.refusal = Challenge(401, "invalid_token");
        co_return out;
      }
    } else if (malformed) {
      // This branch comes before the optional-mode one, so a caller who sent an unusable
      // Authorization header is refused even there, not quietly treated as anonymous.
      logger.Info(ctx, "Agent authentication failed",
                  {log::Str("reason", "Authorization is not a bearer credential"), log::Str("remote", req.remote_endpoint)});
      out.refusal = Challenge(401, "invalid_token");
      co_return out;
    } else if (optional_mode) {
      // Built once, on first use, and shared by all anonymous requests; the identity is const, so
      // sharing it needs no lock.
      static const auto anonymous = [] {
        auto id = std::make_shared<auth::Identity>();
        id->method = auth::Identity::Method::kAnonymous;
        id->subject = "anonymous";
        id->cache_key = "anonymous";
        return std::shared_ptr<const auth::Identity>(std::move(id));
      }();
      identity = anonymous;
    } else {
      out.refusal = Challenge(401, "");
      co_return out;
    }
    // Stops at the first missing scope. An anonymous caller gets 401, since signing in may help;
    // an identified one gets 403, since its credential was valid but lacks the scope.
    for (const auto& scope : required_scopes) {
      if (identity->HasScope(scope)) continue;
      if (identity->method == auth::Identity::Method::kAnonymous) {
        out.refusal = Challenge(401, "");
      } else {
        logger.Info(ctx, "Agent lacks a required scope",
                    {log::Str("subject", identity->subject), log::Str("scope", scope)});
        out.refusal = Challenge(403, "insufficient_scope");
      }
      co_return out;
    }
    out.principal = identity->Principal();
    // Captures the shared pointer by value, so the identity outlives this coroutine for as long as
    // the bind function is kept.
    out.bind = [identity](const Context& c) { return WithCaller(c, identity); };
    co_return out;
  }
};

}  // namespace

InboundAuth::~InboundAuth() { Stop(); }

// Checks the key digests and any local JWKS up front, so a bad setting fails here and not at the
// first request. Errors are prefixed with the setting at fault, such as
// "inbound_auth.api_keys[0].sha256".
Result<std::shared_ptr<InboundAuth>> InboundAuth::Create(asio::io_context& io, const config::Config& config,
                                                         log::SessionLogger logger) {
  const config::InboundAuthConfig& c = config.inbound_auth;
  std::shared_ptr<InboundAuth> out(new InboundAuth());
  out->config_ = c;
  out->logger_ = logger;
  auth::AuthenticatorOptions options;
  std::vector<auth::ApiKey> keys;
  for (size_t i = 0; i < c.api_keys.size(); ++i) {
    auto digest = auth::ParseKeyDigest(c.api_keys[i].sha256);
    if (!digest) return Error::Wrap(digest.error(), "inbound_auth.api_keys[" + std::to_string(i) + "].sha256");
    keys.push_back({c.api_keys[i].name, *digest, c.api_keys[i].scopes, c.api_keys[i].attributes});
  }
  options.api_keys = auth::ApiKeyTable(std::move(keys));
  const config::InboundJwtConfig& j = c.jwt;
  if (j.Configured()) {
    options.jwt_enabled = true;
    options.jwt_policy.issuer = j.issuer;
    options.jwt_policy.audiences = j.audiences;
    // The audience comes from the configured list, else from the configured resource, else from
    // the listener's own address.
    if (options.jwt_policy.audiences.empty() && !c.resource_metadata.resource.empty()) {
      options.jwt_policy.audiences = {c.resource_metadata.resource};
    }
    // Must follow the fallback above. True means the policy has no audience to check, and
    // GateState::AudienceMatches compares the token with the resource once the port is known.
    out->audience_is_listener_ = options.jwt_policy.audiences.empty();
    options.jwt_policy.algorithms = j.algorithms;
    options.jwt_policy.leeway = std::chrono::seconds(j.leeway_seconds);
    options.jwt_policy.required_claims = j.required_claims;
    // Inline keys take precedence over a file, and a file over a URL. The first two are parsed
    // now; for a URL only the address and a callback are handed over.
    if (!j.jwks.empty()) {
      auto set = auth::ParseJwks(j.jwks);
      if (!set) return Error::Wrap(set.error(), "inbound_auth.jwt.jwks");
      options.jwks = *set;
    } else if (!j.jwks_file.empty()) {
      auto text = config::files::ReadFile(j.jwks_file);
      if (!text) return Error::Wrap(text.error(), "inbound_auth.jwt.jwks_file");
      auto set = auth::ParseJwks(*text);
      if (!set) return Error::Wrap(set.error(), "inbound_auth.jwt.jwks_file " + j.jwks_file);
      options.jwks = *set;
    } else {
      options.jwks_url = j.jwks_url;
      // Captures the logger and URL by value because the callback is used after Create has
      // returned.
      options.on_jwks_fetch = [logger, url = j.jwks_url](const Result<void>& r, size_t count) {
        if (r.ok()) {
          logger.Info(Context::Background(), "Fetched JWKS",
                      {log::Str("url", url), log::Int("keys", static_cast<int64_t>(count))});
        } else {
          logger.Warn(Context::Background(), "Failed to fetch JWKS; keeping the keys held", {log::Err(r.error())});
        }
      };
    }
  }
  out->authenticator_ = std::make_unique<auth::Authenticator>(io, std::move(options));
  return out;
}

void InboundAuth::Start() { authenticator_->Start(); }
// The destructor calls this too, including for an object dropped when Create fails before the
// authenticator exists, hence the null check.
void InboundAuth::Stop() {
  if (authenticator_) authenticator_->Stop();
}

std::shared_ptr<const auth::Identity> InboundAuth::StdioIdentity() const {
  auto id = std::make_shared<auth::Identity>();
  id->method = auth::Identity::Method::kStdio;
  id->subject = config_.stdio_identity.empty() ? OsUser() : config_.stdio_identity;
  id->name = id->subject;
  // The "stdio:" prefix keeps this key apart from the anonymous one, even if the configured
  // subject is "anonymous".
  id->cache_key = "stdio:" + id->subject;
  return id;
}

// A configured resource is returned unchanged. Otherwise the URI is assembled from the listen
// address: port 0 with a bound port of 40123 and endpoint "/mcp" gives localhost:40123/mcp over
// http. If the address does not parse, the result is localhost without a port.
std::string ResourceUri(const config::Config& config, const std::string& endpoint_path, uint16_t bound_port) {
  if (!config.inbound_auth.resource_metadata.resource.empty()) return config.inbound_auth.resource_metadata.resource;
  const bool tls = config.server.type == config::kServerTypeSSE && config.server.sse.tls.enabled;
  std::string host = "localhost";
  std::string port;
  if (auto addr = net::ParseListenAddress(config.server.listen_addr); addr.ok()) {
    // A wildcard address is for listening, not for clients to connect to, so "localhost" stands
    // in. An IPv6 host needs brackets to keep its colons apart from the port's.
    if (!addr->host.empty() && addr->host != "0.0.0.0" && addr->host != "::") {
      host = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]" : addr->host;
    }
    port = ":" + std::to_string(addr->port == 0 ? bound_port : addr->port);
  }
  return std::string(tls ? "https" : "http") + "://" + host + port + endpoint_path;
}

// Puts the well-known prefix between origin and path: a resource at "/mcp" has its metadata at
// "/.well-known/oauth-protected-resource/mcp". The query and fragment are dropped.
std::string ResourceMetadataUrl(const std::string& resource) {
  size_t scheme = resource.find("://");
  size_t slash = scheme == std::string::npos ? std::string::npos : resource.find_first_of("/?#", scheme + 3);
  std::string origin = slash == std::string::npos ? resource : resource.substr(0, slash);
  return origin + std::string(kWellKnown) + UrlPath(resource);
}

// Returns null when there is neither authentication nor a CORS list, as the gate would have
// nothing to do. The callbacks share one state object and keep it alive.
std::shared_ptr<const mcp::HttpGate> BuildHttpGate(const config::Config& config, std::shared_ptr<InboundAuth> inbound,
                                                   const std::string& endpoint_path, log::SessionLogger logger,
                                                   std::function<uint16_t()> bound_port) {
  if (!inbound && config.server.cors.allowed_origins.empty()) return nullptr;
  auto state = std::make_shared<GateState>();
  state->inbound = inbound;
  state->logger = logger;
  state->allowed_origins = config.server.cors.allowed_origins;
  // Copied because the resource is derived from it at a later request, when the caller's reference
  // may be gone.
  state->config = config;
  state->endpoint_path = endpoint_path;
  state->bound_port = std::move(bound_port);
  if (inbound) {
    const config::InboundAuthConfig& c = config.inbound_auth;
    state->optional_mode = c.mode == config::kInboundAuthOptional;
    state->required_scopes = c.required_scopes;
    state->api_key_header = c.api_key_header;
    if (c.resource_metadata.resource.empty()) {
      logger.Info(Context::Background(), "inbound_auth.resource_metadata.resource is not set; advertising the listen "
                                         "address (set it when the gateway sits behind a proxy)",
                  {log::Str("listen_addr", config.server.listen_addr), log::Str("path", endpoint_path)});
    }
  }
  auto gate = std::make_shared<mcp::HttpGate>();
  gate->intercept = [state](const net::HttpRequest& req) { return state->Intercept(req); };
  gate->origin_allowed = [state](std::string_view origin) { return state->OriginAllowed(origin); };
  // With CORS alone, `admit` stays unset, so this gate makes no credential check.
  if (inbound) {
    gate->admit = [state](const Context& ctx, const net::HttpRequest& req) { return state->Admit(ctx, req); };
  }
  gate->decorate = [state](const net::HttpRequest& req, net::HttpResponse& resp) { state->Decorate(req, resp); };
  return gate;
}

}  // namespace tarnwell::gateway
