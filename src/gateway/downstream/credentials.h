// Credential pass-through: the records that carry the credentials an agent's
// HTTP request brought in, their place in the request context, and the
// formatting of an outgoing header value.
//
// The capture half (request_identity.h) reads the configured incoming headers
// of each request into a ServiceCredentials and stores it in the request's
// context under kServiceCredentialsKey. The sending half is the header
// function that ClientManager::createAuthHeaderFunc builds for a downstream
// server with pass-through enabled: the MCP client layer calls it for every
// HTTP request it sends to that server, with the context of the request being
// sent, so credentials travel only inside the context of the one request they
// came with.
//
// No log line written here holds a credential value: lines name only the
// server and the header names.
//
// Thread-safety: the records are plain values, built completely before they
// are published in a context and only read afterwards; reading one from many
// threads is safe. The free functions are pure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tarnwell::gateway {

// The key of the request's credentials in a request context. The value is a
// std::shared_ptr<const ServiceCredentials>.
inline constexpr ContextKey kServiceCredentialsKey{"service_credentials"};

// One downstream server's captured credentials: target header name (exactly
// as configured) to the raw incoming value, unformatted.
class ClientCredentials {
 public:
  std::optional<std::string> GetHeader(std::string_view name) const;
  void SetHeader(std::string name, std::string value);
  const std::map<std::string, std::string, std::less<>>& Headers() const { return headers_; }

 private:
  std::map<std::string, std::string, std::less<>> headers_;
};

// One incoming request's credentials, by downstream server name. A server has
// an entry only when pass-through is enabled for it and at least one of its
// source headers was present in the request.
class ServiceCredentials {
 public:
  std::optional<ClientCredentials> GetClient(std::string_view name) const;
  void SetClient(std::string name, ClientCredentials credentials);
  const std::map<std::string, ClientCredentials, std::less<>>& Clients() const { return clients_; }

 private:
  std::map<std::string, ClientCredentials, std::less<>> clients_;
};

// `ctx` with `credentials` stored under kServiceCredentialsKey.
Context WithServiceCredentials(const Context& ctx, std::shared_ptr<const ServiceCredentials> credentials);

// The server's credentials from the context, or nullopt when the context holds
// no ServiceCredentials (a stdio request, the start-up context) or none for
// this server.
std::optional<ClientCredentials> GetServiceCredentials(const Context& ctx, std::string_view server_name);

// The outgoing header value: `value` when `format` is empty, otherwise
// `format` with every "{value}" replaced by `value`, left to right (a format
// without the placeholder yields the format itself).
std::string formatCredentialValue(std::string_view format, std::string_view value);

}  // namespace tarnwell::gateway
