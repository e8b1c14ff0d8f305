// The W3C trace context an MCP request carries in `params._meta`
// (`traceparent`, `tracestate`: the convention OpenTelemetry uses over MCP),
// checked before anything records or forwards it.
//
// traceparent: version "-" trace-id "-" parent-id "-" flags in lower-case hex
// (2, 32, 16 and 2 digits); version ff is invalid, version 00 is exactly 55
// characters, a later version may add "-" and further hex fields (at most
// 512 characters in all); neither id may be all zeros.
// tracestate: at most 512 characters; a comma-separated list of at most 32
// members key=value (blank members and spaces or tabs around members are
// allowed), keys unique, each a simple key (lower-case letter, then up to
// 255 of a-z 0-9 _ - * /) or tenant@system (up to 241 and 14 characters),
// each value 1 to 256 printable ASCII characters other than ',' and '=',
// not ending in a space. A tracestate counts only with a valid traceparent.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/types.h"

namespace tarnwell::mcp {

bool ValidTraceparent(std::string_view value);
bool ValidTracestate(std::string_view value);

struct TraceContext {
  std::string traceparent;  // empty: none, or an invalid one was dropped
  std::string tracestate;   // empty: none, or an invalid one was dropped
  // Why what was dropped was dropped ("invalid traceparent", ...); the
  // values themselves are left out, being the sender's text.
  std::vector<std::string> dropped;
};

// Reads `traceparent` and `tracestate` from `params._meta` and removes those
// that are not valid (a tracestate also when the traceparent is missing or
// invalid) from it, so that what is left can be recorded and sent on as it
// came. The rest of `_meta` is left as it is; nothing is added.
TraceContext TakeTraceContext(Json& params);

}  // namespace tarnwell::mcp
