// Request identity and credential capture for requests that reach the gateway
// over HTTP (SSE or streamable HTTP front end).
//
// extractAuthFromRequest is the request-context function of both HTTP server
// transports: it runs once for each POST that carries an MCP message, before
// the message is handled, and the context it returns is the one the handlers
// receive and pass on to their downstream calls. It adds
//   - the request id under kRequestIDKey ("request_id"): the incoming
//     "X-Request-ID" header when present and non-empty (taken unchanged),
//     otherwise a fresh 32-digit lower-case hexadecimal id from the system's
//     secure random source, or "unknown" when that source fails;
//   - the request's ServiceCredentials under kServiceCredentialsKey
//     ("service_credentials"): for every downstream server with pass-through
//     enabled, the raw values of its configured source headers that are
//     present and non-empty, under their target header names. The entry is
//     added even when it holds no server.
// When a metrics collector is attached it is told of the request id.
//
// The request id stays inside the gateway: it reaches a downstream server
// only when a pass-through mapping names "X-Request-ID" as a source header.
// No log line written here holds a credential value.
//
// Thread-safety: both functions are safe from any thread; the records they
// build are complete before they are published in the returned context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/downstream/credentials.h"
#include "log/session_logger.h"
#include "net/http_message.h"

namespace tarnwell::metrics {
class Collector;
}  // namespace tarnwell::metrics

namespace tarnwell::gateway {

// The key of the request id in a request context (the value is a
// std::string); the same key the session logger reads.
inline constexpr ContextKey kRequestIDKey = log::kRequestIDKey;

// Fills the buffer with random bytes or fails with the source's reason.
using RandomSource = std::function<Result<void>(std::span<uint8_t> out)>;

// 16 bytes from `random` (empty: the system's secure random source) as 32
// lower-case hexadecimal digits, high nibble first; the source's error when
// it fails.
Result<std::string> GenerateRequestID(const RandomSource& random = {});

// See above. `downstream_servers` is the configuration's server map; only
// entries with auth.pass_through.enabled are read. `collector` may be null.
// `random` replaces the system's random source (tests).
Context extractAuthFromRequest(const Context& ctx, const net::HttpRequest& request,
                               const std::map<std::string, config::ClientConfig>& downstream_servers,
                               const log::SessionLogger& logger, metrics::Collector* collector = nullptr,
                               const RandomSource& random = {});

}  // namespace tarnwell::gateway
