// Bounded parsing of JSON text that comes from outside the process.
//
// Every JSON text a peer, a file or a chat model hands us goes through
// ParseJson instead of nlohmann's own parse, for two reasons:
//
//   Depth.  Arrays and objects may nest at most kMaxJsonDepth levels. The
//           limit is enforced while parsing, so nothing deeper is ever built:
//           the recursive operations on a value (copy, dump, %v formatting,
//           conversion to MCP records or CEL values) then stay well inside a
//           thread's stack. Beyond it the text is refused with
//           "JSON nesting exceeds 512 levels".
//   Lone surrogates.  JavaScript's JSON.stringify writes a string cut in the
//           middle of a surrogate pair as a lone "\ud800" escape. Such an
//           escape (a high surrogate not followed by a low-surrogate escape,
//           or a low surrogate on its own) decodes as U+FFFD; valid pairs
//           decode as usual. Raw bytes that are not UTF-8 stay an error.
//
// The whole text must be one JSON value, with only whitespace around it.
// Errors read like "parse error at line 1, column 7: syntax error while
// parsing value - invalid literal; last read: '[tru'".
//
// All functions are pure and thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwell {

// Arrays and objects nested deeper than this are refused. A scalar has depth
// 0, "[]" and "{}" depth 1. Real MCP messages stay below a few dozen levels.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text into J (nlohmann::json or nlohmann::ordered_json).
template <class J = nlohmann::ordered_json>
Result<J> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

extern template Result<nlohmann::json> ParseJson<nlohmann::json>(std::string_view, int);
extern template Result<nlohmann::ordered_json> ParseJson<nlohmann::ordered_json>(std::string_view, int);

}  // namespace tarnwell
