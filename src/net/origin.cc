#include "net/origin.h"

#include <arpa/inet.h>

#include <string>

#include "net/http_rules.h"

namespace tarnwell::net {

namespace {

bool IsWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Whether text is an IPv6 address as it may stand between brackets, with an
// optional zone ("fe80::1%eth0", or "%25eth0" as URLs write it).
bool IsBracketableV6(std::string_view text) {
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty() || !ValidateUrlHost(zone).ok()) return false;
  }
  const std::string address(text);
  unsigned char v6[16];
  return inet_pton(AF_INET6, address.c_str(), v6) == 1;
}

// Splits "host", "host:port" or "[v6]:port" into the host (brackets
// removed); false when the text is not exactly of that form. Brackets hold
// an IPv6 address and nothing else, and nothing but a port may follow them:
// a lax split read "[::1].evil.example", "[::1]junk" and "[localhost]" as
// loopback names.
bool HostOfAuthority(std::string_view authority, std::string_view& host) {
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (!IsBracketableV6(host)) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return host.empty() || ValidateUrlHost(host).ok();
}

}  // namespace

bool LocalNameAllowed(std::string_view host, std::string_view listen_host) {
  if (host.empty()) return false;
  if (EqualsIgnoreCase(host, "localhost") || host == "127.0.0.1" || host == "::1") return true;
  return !IsWildcard(listen_host) && EqualsIgnoreCase(host, listen_host);
}

bool IsLoopbackListenHost(std::string_view listen_host) {
  if (EqualsIgnoreCase(listen_host, "localhost")) return true;
  std::string text(listen_host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(v6, v6 + 16, kLoopback)) return true;
    return std::equal(v6, v6 + 12, kMappedPrefix) && v6[12] == 127;
  }
  return false;
}

bool OriginAllowed(std::string_view origin, std::string_view listen_host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and garbage
  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme://host[:port] with nothing after; tolerate a slash.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host;
  if (!HostOfAuthority(authority, host)) return false;
  return LocalNameAllowed(host, listen_host);
}

std::optional<HttpResponse> CheckOrigin(const HttpRequest& request, std::string_view listen_host) {
  auto origin = request.headers.Get("Origin");
  if (!origin || OriginAllowed(*origin, listen_host)) return std::nullopt;
  return HttpResponse::Text(403, "Forbidden: origin " + std::string(*origin) + " is not allowed\n");
}

std::optional<HttpResponse> CheckHost(const HttpRequest& request, std::string_view listen_host) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : request.headers.fields()) {
    if (!EqualsIgnoreCase(name, "Host")) continue;
    if (value) return HttpResponse::Text(400, "Bad Request: more than one Host header\n");
    value = v;
  }
  if (!value) {
    if (request.version >= 11) return HttpResponse::Text(400, "Bad Request: missing Host header\n");
    return std::nullopt;
  }
  std::string_view host;
  if (!HostOfAuthority(*value, host)) return HttpResponse::Text(400, "Bad Request: invalid Host header\n");
  if (!IsLoopbackListenHost(listen_host) || LocalNameAllowed(host, listen_host)) return std::nullopt;
  return HttpResponse::Text(403, "Forbidden: host " + std::string(*value) + " is not allowed\n");
}

}  // namespace tarnwell::net
