// InboundAuth: authentication of agents on the gateway's front ends
// (`inbound_auth`), and the HTTP gate that applies it together with CORS
// (`server.cors`).
//
// On the HTTP front ends every request on an MCP route must carry a
// credential, "Authorization: Bearer <token>" (a JWT or an API key) or the
// key alone in `inbound_auth.api_key_header`, unless `mode` is "optional"
// (then an agent without one is "anonymous"). The outcomes:
//   - no credential: 401, WWW-Authenticate: Bearer resource_metadata="<url>";
//   - a credential that is not accepted: 401, the same plus
//     error="invalid_token"; the body says no more than "Unauthorized", the
//     reason goes to the application log (never the credential);
//   - accepted but without every `required_scopes`: 403,
//     error="insufficient_scope", scope="<required scopes>";
//   - a token in the query string (access_token): 400, error="invalid_request";
//   - accepted: the caller travels in the request's context (see
//     validation/caller.h) and binds the session it opens.
// The Protected Resource Metadata document (RFC 9728) is served, without
// authentication, at /.well-known/oauth-protected-resource, with the MCP
// endpoint's path appended, and with the resource URI's path appended.
//
// On the stdio front end the caller is `stdio_identity`, or the OS user.
//
// Thread-safety: built once at start; the gate's functions and the
// authenticator are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/authenticator.h"
#include "base/result.h"
#include "config/config.h"
#include "log/session_logger.h"
#include "mcp/transport/http/http_common.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::gateway {

class InboundAuth {
 public:
  // Reads an inline or file JWKS (errors name the key) and builds the
  // authenticator; nothing is fetched until Start.
  static Result<std::shared_ptr<InboundAuth>> Create(boost::asio::io_context& io, const config::Config& config,
                                                     log::SessionLogger logger);
  ~InboundAuth();

  void Start();
  void Stop();

  // The caller of the stdio front end.
  std::shared_ptr<const auth::Identity> StdioIdentity() const;

  auth::Authenticator& authenticator() { return *authenticator_; }
  // No audience is configured, not even a resource URI: the gate checks
  // `aud` against the resource URI derived from the listener instead.
  bool audience_is_listener() const { return audience_is_listener_; }
  const config::InboundAuthConfig& config() const { return config_; }

 private:
  InboundAuth() = default;
  config::InboundAuthConfig config_;
  log::SessionLogger logger_;
  std::unique_ptr<auth::Authenticator> authenticator_;
  bool audience_is_listener_ = false;
};

// The gate of an HTTP front end whose MCP endpoint path is `endpoint_path`
// ("/mcp", "/sse"); null when neither inbound_auth nor CORS is configured.
// `inbound` is null without inbound_auth. `bound_port` tells the port the
// listener got (for a listen address with port 0); it is first asked when
// the first request arrives.
std::shared_ptr<const mcp::HttpGate> BuildHttpGate(const config::Config& config, std::shared_ptr<InboundAuth> inbound,
                                                   const std::string& endpoint_path, log::SessionLogger logger,
                                                   std::function<uint16_t()> bound_port);

// The resource URI the gateway advertises for this front end: the
// configured one, or http(s)://<listen address><endpoint path> (with
// `bound_port` when the address says port 0).
std::string ResourceUri(const config::Config& config, const std::string& endpoint_path, uint16_t bound_port = 0);

// "<scheme>://<authority>/.well-known/oauth-protected-resource<path>" for a
// resource URI.
std::string ResourceMetadataUrl(const std::string& resource);

}  // namespace tarnwell::gateway
