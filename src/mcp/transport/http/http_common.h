// Pieces shared by the MCP HTTP transports (HTTP+SSE and streamable HTTP),
// server and client side: the request-context hook, the header function,
// session ids and JSON-RPC error answers.
//
// Thread-safety: pure functions; NewSessionId is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/http_message.h"

namespace tarnwell::mcp {

// Called once for every POST that carries an MCP message, before the message
// is handled: given the message's context and the HTTP request (headers,
// remote address), returns the context the message is handled under. Not
// called for the requests that open event streams.
using HttpContextFunc = std::function<Context(const Context& ctx, const net::HttpRequest& request)>;

// Client side: given the context of the message about to be sent, returns
// headers to send with it. They are set after the static headers and replace
// static ones of the same name (names compared case-insensitively).
using HeaderFunc = std::function<std::map<std::string, std::string>(const Context& ctx)>;

// A fresh random UUID (version 4) from the system's secure random source;
// fails only when that source does.
Result<std::string> NewSessionId();

// An HTTP response whose body is a JSON-RPC error with a null id.
net::HttpResponse JsonRpcErrorResponse(int http_status, int code, std::string_view message);

// "/" + path without leading or trailing slashes ("mcp/" -> "/mcp").
std::string NormalizeEndpointPath(std::string_view path);

// Static headers, then the header function's for ctx, replacing by name.
net::HttpHeaders MergeHeaders(const net::HttpHeaders& static_headers, const HeaderFunc& func, const Context& ctx);

}  // namespace tarnwell::mcp
