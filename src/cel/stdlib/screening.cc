// Helpers for screening text an agent reads but a person reviewing it may
// not see: invisibleChars(string) lists the code points of a string that
// render as nothing or reorder what is shown ("U+200B", ...; each once, in
// order of first appearance). Screening rules use it on tool descriptions,
// where such characters hide instructions from a reviewer ("ASCII
// smuggling" with tag characters, bidi overrides, zero-width text).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cel/budget.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

// Code points that show as nothing, steer bidirectional display, or are
// control characters other than tab and line ends.
bool Invisible(uint32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  if (c >= 0x7F && c <= 0x9F) return true;            // DEL, C1 controls
  if (c == 0x00AD || c == 0x034F || c == 0x061C) return true;  // soft hyphen, grapheme joiner, Arabic letter mark
  if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0) return true;  // Hangul fillers
  if (c == 0x180E) return true;                        // Mongolian vowel separator
  if (c >= 0x200B && c <= 0x200F) return true;         // zero-width space/joiners, LRM, RLM
  if (c >= 0x202A && c <= 0x202E) return true;         // bidi embeddings and overrides
  if (c >= 0x2060 && c <= 0x2064) return true;         // word joiner, invisible operators
  if (c >= 0x2066 && c <= 0x206F) return true;         // bidi isolates, deprecated format characters
  if (c >= 0xFE00 && c <= 0xFE0F) return true;         // variation selectors
  if (c == 0xFEFF) return true;                        // zero-width no-break space
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;         // interlinear annotation
  if (c >= 0xE0000 && c <= 0xE007F) return true;       // tag characters
  if (c >= 0xE0100 && c <= 0xE01EF) return true;       // variation selectors supplement
  return false;
}

// The next code point of valid UTF-8 at s[i]; advances i. Bytes that do not
// decode count as one U+FFFD each.
uint32_t NextCodePoint(const std::string& s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return c;
}

std::string CodePointName(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

void RegisterScreening(FunctionRegistry& r) {
  const Type str = Type::String();
  Global(r, "invisibleChars", "invisible_chars_string", {str}, Type::List(str), [](Args a) {
    const std::string& s = a[0].AsString();
    if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
    std::vector<uint32_t> found;
    for (size_t i = 0; i < s.size();) {
      const uint32_t c = NextCodePoint(s, i);
      if (!Invisible(c)) continue;
      bool known = false;
      for (uint32_t f : found) known = known || f == c;
      // A description made of thousands of distinct ones is flagged by its
      // first few just as well.
      if (!known && found.size() < 64) found.push_back(c);
    }
    std::vector<Value> out;
    out.reserve(found.size());
    for (uint32_t c : found) out.push_back(Value::String(CodePointName(c)));
    return Value::List(std::move(out));
  });
}

}  // namespace tarnwell::cel::stdlib
