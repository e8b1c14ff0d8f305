#include "net/origin.h"

#include <string>

namespace tarnwell::net {

namespace {

bool IsWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

bool OriginAllowed(std::string_view origin, std::string_view listen_host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and garbage
  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme://host[:port] with nothing after; tolerate a slash.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  if (EqualsIgnoreCase(host, "localhost") || host == "127.0.0.1" || host == "::1") return true;
  return !IsWildcard(listen_host) && EqualsIgnoreCase(host, listen_host);
}

std::optional<HttpResponse> CheckOrigin(const HttpRequest& request, std::string_view listen_host) {
  auto origin = request.headers.Get("Origin");
  if (!origin || OriginAllowed(*origin, listen_host)) return std::nullopt;
  return HttpResponse::Text(403, "Forbidden: origin " + std::string(*origin) + " is not allowed\n");
}

}  // namespace tarnwell::net
