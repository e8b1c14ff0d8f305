// UTF-8 validation: the one check every layer uses to decide whether bytes
// are text (CEL string literals and bytes-to-string conversions, the fuzz
// targets' output properties).
//
// Well formed means what the Unicode standard calls well formed: no overlong
// forms (C0 80 for NUL), no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, and no sequence cut short by the end of the input.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwell {

// Length of the longest well-formed UTF-8 prefix of s; s.size() when all of
// s is well formed. The result is where the first bad sequence starts, so
// callers can point at it.
size_t Utf8ValidPrefix(std::string_view s);

inline bool IsValidUtf8(std::string_view s) { return Utf8ValidPrefix(s) == s.size(); }

}  // namespace tarnwell
