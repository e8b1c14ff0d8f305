// Which HTTP proxy, if any, an outgoing request goes through, chosen the way
// command-line HTTP clients choose it from their environment:
// - http_proxy / HTTP_PROXY for http URLs, https_proxy / HTTPS_PROXY for
//   https URLs; the lower-case name wins when both are set, an empty value
//   counts as unset. A proxy URL is "[http://][user[:password]@]host[:port]"
//   (port 1080 when absent; a path is ignored); other schemes are refused.
// - no_proxy / NO_PROXY: a list of hosts separated by commas (or spaces)
//   that are reached directly. "*" matches every host. A name matches
//   itself and every name below it ("example.com" and ".example.com" both
//   match example.com and api.example.com, not notexample.com); case and a
//   trailing dot do not matter, and a ":port" on an entry is ignored, so
//   an entry matches its host on every port. IP addresses match exactly or
//   by prefix ("10.0.0.0/8", "fd00::/8"); IPv6 entries go without brackets.
//   Loopback hosts are not special: list them to reach them directly.
// Requests to https URLs go through a CONNECT tunnel; requests to http URLs
// are sent to the proxy in absolute form. Credentials in a proxy URL become
// a Basic Proxy-Authorization field and are never part of a text this
// module produces (errors name the proxy by host and port only).
//
// Thread-safety: ProxyChooser is immutable after construction; For() is
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_message.h"

namespace tarnwell::net {

// The three settings as found in the environment (or given by a caller).
struct ProxySettings {
  std::string http_proxy;   // for http URLs; "" for none
  std::string https_proxy;  // for https URLs; "" for none
  std::string no_proxy;

  // Reads the variables through getenv (lower-case names first).
  static ProxySettings FromEnvironment();
  // The same through a lookup function, so tests need not touch the
  // process environment; lookup returns nullopt for an unset variable.
  static ProxySettings FromLookup(const std::function<std::optional<std::string>(const char*)>& lookup);
};

// One proxy to connect through.
struct ProxyServer {
  std::string host;  // without brackets
  uint16_t port = 0;
  // "Basic ..." when the proxy URL carried credentials, else empty.
  std::string authorization;

  // "proxy host:port": what errors show. Never the credentials.
  std::string Describe() const;
  // "host:port", with brackets around an IPv6 host.
  std::string HostPort() const;
};

// Parses a proxy URL as described above.
Result<ProxyServer> ParseProxyUrl(std::string_view text);

// Whether a host (no brackets, no port) is listed in a no_proxy value.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

class ProxyChooser {
 public:
  ProxyChooser() = default;
  explicit ProxyChooser(const ProxySettings& settings);

  // The proxy for a URL, nullopt for a direct connection, or the error of a
  // proxy setting that cannot be used (the request must then fail rather
  // than go around the proxy the user configured).
  Result<std::optional<ProxyServer>> For(const Url& url) const;

 private:
  std::optional<Result<ProxyServer>> http_;
  std::optional<Result<ProxyServer>> https_;
  std::string no_proxy_;
};

}  // namespace tarnwell::net
