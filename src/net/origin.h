// Protection against DNS rebinding for local HTTP servers.
//
// A web page the user visits can make the browser send requests to a server
// on the user's machine (through a host name that resolves to 127.0.0.1).
// Two fields give such a request away, and both are checked against one
// rule: the name must be a loopback name (localhost, 127.0.0.1, [::1]) or the
// host the server listens on.
// - Origin: a request passes when it has none (every non-browser client) or
//   when its host follows the rule; anything else, the opaque origin "null"
//   included, gets 403. The MCP server transports check it per route.
// - Host: browsers always send it, with the name the page used, so a server
//   listening on a loopback address refuses (403) a request whose Host breaks
//   the rule even when no Origin came with it. HttpServer checks it for every
//   route; servers on other addresses are reached under names they cannot
//   know and skip this part. A missing Host on HTTP/1.1, two Host fields, or
//   one that is not a host[:port] get 400 on every server.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "net/http_message.h"

namespace tarnwell::net {

// Whether a host name (no brackets, no port) is one a local server may be
// addressed by: a loopback name, or listen_host unless that is a wildcard.
bool LocalNameAllowed(std::string_view host, std::string_view listen_host);

// Whether listen_host (as in ParseListenAddress) is a loopback address or
// "localhost"; such listeners check Host.
bool IsLoopbackListenHost(std::string_view listen_host);

// Whether an Origin header value may reach a server listening on listen_host
// (a host as in ParseListenAddress: no brackets, empty for every interface).
bool OriginAllowed(std::string_view origin, std::string_view listen_host);

// The 403 response for a request whose Origin is refused, or nullopt.
std::optional<HttpResponse> CheckOrigin(const HttpRequest& request, std::string_view listen_host);

// The 400 response for a request whose Host is missing (HTTP/1.1), repeated or
// malformed, the 403 response for a foreign Host on a loopback listener, or
// nullopt.
std::optional<HttpResponse> CheckHost(const HttpRequest& request, std::string_view listen_host);

}  // namespace tarnwell::net
