// Protection against DNS rebinding for local HTTP servers.
//
// A web page the user visits can make the browser send requests to a server
// on the user's machine (through a host name that resolves to 127.0.0.1);
// such requests carry the page's Origin. The server accepts a request only
// when it has no Origin (every non-browser client) or when the Origin's host
// is a loopback name (localhost, 127.0.0.1, [::1]) or the host the server
// listens on; anything else, including the opaque origin "null", is refused
// with 403.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "net/http_message.h"

namespace tarnwell::net {

// Whether an Origin header value may reach a server listening on listen_host
// (a host as in ParseListenAddress: no brackets, empty for every interface).
bool OriginAllowed(std::string_view origin, std::string_view listen_host);

// The 403 response for a request whose Origin is refused, or nullopt.
std::optional<HttpResponse> CheckOrigin(const HttpRequest& request, std::string_view listen_host);

}  // namespace tarnwell::net
