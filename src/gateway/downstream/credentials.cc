/*
 * Looks up a server's credentials in a request context and turns them into the headers for one
 * outgoing request. Two nested maps hold the data, server name to record and target header to raw
 * value, and a missing key at either level comes back as nullopt. Formatting waits until send
 * time, when the function built by createAuthHeaderFunc reads the context it is called with and
 * applies each mapping in turn.
 */
#include "gateway/downstream/credentials.h"

#include <utility>

#include "gateway/downstream/client_manager.h"
#include "log/field.h"

namespace tarnwell::gateway {

std::optional<std::string> ClientCredentials::GetHeader(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void ClientCredentials::SetHeader(std::string name, std::string value) {
  headers_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<ClientCredentials> ServiceCredentials::GetClient(std::string_view name) const {
  auto it = clients_.find(name);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

void ServiceCredentials::SetClient(std::string name, ClientCredentials credentials) {
  // Replaces the server's whole record; headers from an earlier call for the same name are not
  // merged in.
  clients_.insert_or_assign(std::move(name), std::move(credentials));
}

Context WithServiceCredentials(const Context& ctx, std::shared_ptr<const ServiceCredentials> credentials) {
  return ctx.WithValue(kServiceCredentialsKey, std::move(credentials));
}

std::optional<ClientCredentials> GetServiceCredentials(const Context& ctx, std::string_view server_name) {
  const auto* held = ctx.ValueAs<std::shared_ptr<const ServiceCredentials>>(kServiceCredentialsKey);
  // The first test covers a context with no usable value under the key, the second a stored
  // pointer that is itself null.
  if (held == nullptr || *held == nullptr) return std::nullopt;
  return (*held)->GetClient(server_name);
}

std::string formatCredentialValue(std::string_view format, std::string_view value) {
  if (format.empty()) return std::string(value);
  static constexpr std::string_view kPlaceholder = "{value}";
  std::string out;
  out.reserve(format.size() + value.size());
  size_t pos = 0;
  // Resumes after each placeholder in the format, so inserted text is not scanned again. With
  // "{val}{value}}" and "x", found is 5, pos becomes 12, and the tail "}" gives "{val}x}".
  for (size_t found; (found = format.find(kPlaceholder, pos)) != std::string_view::npos;
       pos = found + kPlaceholder.size()) {
    out.append(format.substr(pos, found - pos));
    out.append(value);
  }
  out.append(format.substr(pos));
  return out;
}

mcp::HeaderFunc ClientManager::createAuthHeaderFunc(std::string name, config::ClientConfig config) const {
  // A format without the placeholder sends the same literal text for every
  // agent, never the agent's credential: almost always a typo ("{token}").
  for (const auto& mapping : config.auth.pass_through.headers) {
    // An empty format is left out because it sends the raw value. This loop must come before the
    // moves into the lambda below, which empty name and the mappings.
    if (!mapping.format.empty() && mapping.format.find("{value}") == std::string::npos) {
      logger_.Warn(Context::Background(),
                   "Pass-through header format has no {value} placeholder; the agent's credential is not sent",
                   {log::Str("client", name), log::Str("target_header", mapping.target_header)});
    }
  }
  // The function outlives any one request; it keeps only the server's name,
  // its mappings and the logger, and reads everything it sends from the
  // context of the request being sent.
  return [name = std::move(name), mappings = std::move(config.auth.pass_through.headers),
          logger = logger_](const Context& ctx) {
    std::map<std::string, std::string> headers;
    auto credentials = GetServiceCredentials(ctx, name);
    if (!credentials) {
      logger.Debug(ctx, "No credentials found for client in context", {log::Str("client", name)});
      return headers;
    }
    for (const auto& mapping : mappings) {
      // Looks up by target header because captured values are stored under that name, not the
      // incoming one.
      auto value = credentials->GetHeader(mapping.target_header);
      if (!value) {
        logger.Debug(ctx, "Missing credential for header mapping",
                     {log::Str("client", name), log::Str("target_header", mapping.target_header)});
        // Only an absent value skips the header; a captured empty string is still formatted and
        // sent.
        continue;
      }
      // If two mappings share a target, the later one's format wins.
      headers[mapping.target_header] = formatCredentialValue(mapping.format, *value);
      logger.Debug(ctx, "Injected auth header for downstream",
                   {log::Str("client", name), log::Str("target_header", mapping.target_header)});
    }
    return headers;
  };
}

}  // namespace tarnwell::gateway
