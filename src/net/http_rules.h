// The rules every HTTP message this module writes or reads must follow, in
// one place: header field names are tokens; field values carry no control
// characters (CR, LF and NUL above all, which would end a line early and let
// a value add header lines or a whole second message); the method is a token
// and the request target has no controls, spaces or bytes outside ASCII.
// Messages that break a rule are refused, never repaired: a repaired value is
// still not what its author meant.
//
// Also here: the framing fields a caller may not set through a header map
// (the module computes them), and the reading of a request's
// Transfer-Encoding.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/result.h"
#include "net/http_message.h"

namespace tarnwell::net {

// tchar of a token: ALPHA, DIGIT and !#$%&'*+-.^_`|~
bool IsTokenChar(char c);
bool IsToken(std::string_view s);

// Fails with "invalid header name \"...\"" unless name is a non-empty token.
Result<void> ValidateHeaderName(std::string_view name);
// Fails unless every byte is visible ASCII, a space, a horizontal tab or
// above 0x7F (obs-text, which recipients treat as opaque). Refused: CR, LF,
// NUL, the other controls and DEL. The error names the field, not the value,
// which may be a credential.
Result<void> ValidateHeaderValue(std::string_view name, std::string_view value);
// Both checks for every field, plus: none of the framing fields Host,
// Content-Length and Transfer-Encoding, which only this module sets.
Result<void> ValidateHeaderFields(const HttpHeaders& headers);
// A method is a non-empty token.
Result<void> ValidateMethod(std::string_view method);
// A request target: non-empty, visible ASCII only (no controls, spaces or
// bytes above 0x7E).
Result<void> ValidateRequestTarget(std::string_view target);
// The host part of a URL: a name, an IPv4 address or (bracketless) an IPv6
// address; no controls, spaces, or delimiters that would change where a
// request goes or how its Host field reads.
Result<void> ValidateUrlHost(std::string_view host);

// How a request's Transfer-Encoding decides its framing.
enum class TransferCoding {
  kNone,         // no Transfer-Encoding field
  kChunked,      // exactly "chunked": the one coding this module reads
  kBadFraming,   // the last coding is not chunked, chunked twice, or garbage: the body's end is unknown (400)
  kUnsupported,  // chunked last, but another coding before it that is not decoded here (501)
};
// Reads every Transfer-Encoding field of a request (several fields form one
// list), case-insensitively, ignoring coding parameters.
TransferCoding ClassifyTransferEncoding(const HttpHeaders& headers);

}  // namespace tarnwell::net
