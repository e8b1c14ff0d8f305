// cel-go's strings and encoders extensions: charAt, indexOf, lastIndexOf,
// lowerAscii, upperAscii, replace, split, substring, trim, join, reverse,
// format, strings.quote, base64.encode and base64.decode. Indexes count code
// points, as size() does; the error texts are cel-go's ("index out of
// range: 30"). Every function charges the text it scans or builds.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "cel/budget.h"
#include "cel/stdlib/stdlib.h"
#include "cel/time_util.h"

namespace tarnwell::cel::stdlib {

namespace {

// Byte offsets of each code point's start, with the total size appended.
std::vector<size_t> CodePointStarts(std::string_view s) {
  std::vector<size_t> starts;
  starts.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so any other byte starts one. "héllo"
    // gives 0, 1, 3, 4, 5 and then the total, 6.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // The extra entry lets callers take starts[i + 1] for the last code point and starts[n] as the
  // end of the text. The code point count is therefore size() - 1, and the vector is not empty
  // even for "".
  starts.push_back(s.size());
  return starts;
}

Value OutOfRange(int64_t i) { return Value::Error("index out of range: " + std::to_string(i)); }

// Charges for a string that has already been made and returns it, or the budget's error in its
// place. Used where the result is about as long as the input; the functions that can grow text a
// lot charge before building.
Value Built(std::string s) {
  Value error;
  if (const Value* e = internal::ChargeBuild(s.size(), &error)) return *e;
  return Value::String(std::move(s));
}

// Decodes one code point at s[i] (advancing i); invalid bytes come back as
// themselves, one at a time.
uint32_t NextCodePoint(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // Any other byte counts as a single one, so the caller's index moves forward on each call.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
  // inside `s`.
  if (*i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits. For C3 A9, C3 & 0x1F is 3, and 3 << 6 | 0x29 is 0xE9,
  // which is é.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return cp;
}

// Unicode White_Space, as Go's unicode.IsSpace.
bool IsSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A holds the various fixed-width spaces; the zero-width space
      // U+200B is just outside it and is not trimmed.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Code-point index of the byte offset `at` (a code point start).
int64_t IndexOfOffset(const std::vector<size_t>& starts, size_t at) {
  // `starts` is ascending, so a binary search finds the entry. In "héllo" byte offset 3 is code
  // point 2.
  return static_cast<int64_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
}

// Serves all four indexOf and lastIndexOf overloads. `has_offset` is separate because 0 is a real
// offset: without one, the forward search starts at 0 and the backward search at the end. The
// search itself runs on bytes, with offsets converted on the way in and out.
Value IndexOf(std::string_view s, std::string_view sub, int64_t offset, bool last, bool has_offset) {
  if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
  std::vector<size_t> starts = CodePointStarts(s);
  const int64_t n = static_cast<int64_t>(starts.size()) - 1;
  if (!has_offset) offset = last ? n : 0;
  // An offset equal to the length is allowed: "abc".indexOf("c", 3) is -1, while 4 is an error.
  // The check must precede starts[offset], which has n + 1 entries.
  if (offset < 0 || offset > n) return OutOfRange(offset);
  // Empty text matches right at the offset, so "abc".indexOf("") is 0 and "abc".lastIndexOf("") is
  // 3.
  if (sub.empty()) return Value::Int(offset);
  size_t at;
  if (!last) {
    at = s.find(sub, starts[offset]);
  } else {
    // A match may start at the offset and run past it.
    at = s.rfind(sub, starts[offset]);
  }
  if (at == std::string_view::npos) return Value::Int(-1);
  return Value::Int(IndexOfOffset(starts, at));
}

// Replaces the first n matches from left to right, or all of them when n is negative. It charges
// nothing itself; the replace handler charges for the result before calling it.
std::string Replace(std::string_view s, std::string_view from, std::string_view to, int64_t n) {
  std::string out;
  if (n == 0) return std::string(s);
  if (from.empty()) {
    // Go inserts `to` before every code point and at the end.
    size_t i = 0;
    int64_t done = 0;
    // For "ab" and "-" with no limit this gives "-a-b-"; with n = 1 it stops after "-a" and the
    // tail below adds "b". The <= lets the loop run once more at the end of the text for the final
    // insertion.
    while (i <= s.size() && (n < 0 || done < n)) {
      out += to;
      ++done;
      if (i == s.size()) {
        // Moves `i` past the end to show that nothing is left to copy. The test after the loop
        // then skips substr, which would throw for a start beyond size().
        i = s.size() + 1;
        break;
      }
      size_t j = i;
      NextCodePoint(s, &j);
      out += s.substr(i, j - i);
      i = j;
    }
    if (i <= s.size()) out += s.substr(i);
    return out;
  }
  size_t i = 0;
  int64_t done = 0;
  while (n < 0 || done < n) {
    size_t at = s.find(from, i);
    if (at == std::string_view::npos) break;
    out += s.substr(i, at - i);
    out += to;
    // Continues after the match in the source text, so inserted text is not searched again and
    // matches do not overlap: replacing "aa" in "aaa" changes the first two letters only.
    i = at + from.size();
    ++done;
  }
  out += s.substr(i);
  return out;
}

// Splits into at most n parts, with the last one keeping the unsplit rest: "a,b,c" with n = 2
// gives ["a", "b,c"]. A negative n sets no limit and 0 gives an empty list. An empty separator
// splits into code points.
Value Split(std::string_view s, std::string_view sep, int64_t n) {
  if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
  std::vector<Value> parts;
  if (n == 0) return Value::List({});
  // Count the parts first, so that a list too large for the budget or the
  // value cap is refused before it is built.
  size_t count = 1;
  // An empty separator needs its own path here and below, because find would match it at the same
  // position for ever.
  if (sep.empty()) {
    count = static_cast<size_t>(CodePointCount(std::string(s)));
  } else {
    // One more part than there are separators, so "a,,b" counts 3 and an empty text counts 1,
    // matching the loop that builds them.
    for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, at + sep.size())) ++count;
  }
  if (n > 0) count = std::min(count, static_cast<size_t>(n));
  {
    Value error;
    if (const Value* e = internal::ChargeElements(count, internal::kElementBytes, &error)) return *e;
  }
  parts.reserve(count);
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      // One slot is left, so the whole remainder goes into it instead of a single code point.
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) {
        parts.push_back(Value::String(std::string(s.substr(i))));
        i = s.size();
        break;
      }
      size_t j = i;
      NextCodePoint(s, &j);
      parts.push_back(Value::String(std::string(s.substr(i, j - i))));
      i = j;
    }
  } else {
    size_t i = 0;
    // Stops at n - 1 parts because the push after the loop supplies the last one. With n = 1 the
    // loop does not run and the whole text is the only part.
    while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
      size_t at = s.find(sep, i);
      if (at == std::string_view::npos) break;
      parts.push_back(Value::String(std::string(s.substr(i, at - i))));
      i = at + sep.size();
    }
    // Runs even when nothing remains, so a trailing separator gives an empty last part: "a,"
    // becomes ["a", ""].
    parts.push_back(Value::String(std::string(s.substr(i))));
  }
  return Value::List(std::move(parts));
}

// Wraps the text in double quotes and writes quotes, backslashes and the seven control characters
// listed below as backslash escapes, so a newline becomes the two characters \n. Other control
// characters are copied unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // In each of these cases `continue` goes on with the enclosing for loop, not the switch, so
      // the copy below is skipped and the case has to advance `i` itself.
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      default: break;
    }
    // Advances `i` over a whole code point, so the bytes of a multi-byte character are copied
    // together.
    NextCodePoint(s, &i);
    out += s.substr(start, i - start);
  }
  return out + "\"";
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Each started group of three bytes gives four characters, padding included. The base64.encode
  // handler uses the same formula for its charge, so change them together.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char matter: a byte above 0x7F in a signed char would extend its sign
    // into the higher bits. Three bytes form 24 bits, read as four 6-bit digits from the top, so
    // "Man" becomes "TWFu".
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kBase64[(v >> k) & 63]);
  }
  // One or two bytes are left. One byte fills two digits and takes two '=', as in "M" to "TQ==";
  // two bytes fill three digits and take one.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Returns the 6-bit value of a character, or -1 if it is not in the alphabet. The length 64 leaves
// out the array's closing NUL, so a zero byte in the input is not taken for a digit.
int Base64Digit(char c) {
  const char* p = std::char_traits<char>::find(kBase64, 64, c);
  return p == nullptr ? -1 : static_cast<int>(p - kBase64);
}

// Go's base64 decoding of the standard alphabet; padded when `padded`.
// Line breaks are skipped, as Go does. nullopt with the offset of the
// first bad byte.
std::optional<std::string> Base64Decode(std::string_view in, bool padded, size_t* bad) {
  std::string out;
  // `acc` collects digits and `bits` counts those not yet written out. Older bits shift off the
  // top of `acc`, which is harmless because at most 12 are pending at a time.
  uint32_t acc = 0;
  int bits = 0, quantum = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int d = Base64Digit(c);
    if (d < 0) {
      *bad = i;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    // Position within the group of four digits, where line breaks do not count. What is left at
    // the end decides how much padding is due.
    quantum = (quantum + 1) % 4;
    // Digits bring 6 bits and bytes take 8, so the pending count runs 6, 12 to 4, 10 to 2, 8 to 0:
    // four digits yield three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single digit left over has 6 bits, too few for a byte, so it is an error with or without
  // padding.
  if (quantum == 1) {
    *bad = i == 0 ? 0 : i - 1;
    return std::nullopt;
  }
  if (i < in.size()) {  // at '='
    // Without `padded` any '=' is an error. With it, '=' directly after a complete group is one
    // too, since there is nothing to fill up.
    if (!padded || quantum == 0) {
      *bad = i;
      return std::nullopt;
    }
    // Two digits in the last group need "==" and three need "=". A remainder of 1 has been
    // rejected above and 0 just now, so no other case is left.
    size_t need = quantum == 2 ? 2 : 1;
    size_t got = 0;
    for (; i < in.size(); ++i) {
      if (in[i] == '\r' || in[i] == '\n') continue;
      // After the first '=' just padding and line breaks may follow, so this refuses both further
      // digits and one '=' too many.
      if (in[i] != '=' || got == need) {
        *bad = i;
        return std::nullopt;
      }
      ++got;
    }
    if (got != need) {
      *bad = in.size();
      return std::nullopt;
    }
  } else if (padded && quantum != 0) {
    *bad = in.size();
    return std::nullopt;
  }
  return out;
}

// --- string.format -----------------------------------------------------

std::string TypeNameOf(const Value& v) { return v.TypeOf().AsString(); }

// Returns the name for NaN and the infinities, and nullopt for ordinary numbers. It has to be
// asked before the numeric formatting, whose library calls spell these values differently.
std::optional<std::string> NonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return std::nullopt;
}

// The shortest text that reads back as d, without an exponent (Go's
// FormatFloat(d, 'f', -1, 64)).
std::string ShortestFixed(double d) {
  if (auto t = NonFinite(d)) return *t;
  // Large enough for any finite double in fixed form: the largest has 309 digits, and the
  // smallest, about 5e-324, takes 326 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // to_chars writes no closing NUL, so the length has to come from res.ptr.
  return std::string(buf, res.ptr);
}

// Writes sign and magnitude, not two's complement: -10 in base 2 is "-1010". The magnitude is
// unsigned so that 2^63, the size of the smallest int, fits.
std::string IntegerIn(uint64_t magnitude, bool negative, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The do loop runs at least once, so 0 gives "0". Digits come out lowest first and the sign
  // last; the reversed copy puts them in reading order.
  do {
    out.push_back(digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  if (negative) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

// The %s text of a value; nullopt (with *bad set) for a kind %s cannot show.
std::optional<std::string> FormatString(const Value& v, std::string* bad) {
  switch (v.kind()) {
    case ValueKind::kString:
    case ValueKind::kBytes:
    case ValueKind::kType:
      return v.AsString();
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return v.AsBool() ? "true" : "false";
    case ValueKind::kInt: return std::to_string(v.AsInt());
    case ValueKind::kUint: return std::to_string(v.AsUint());
    case ValueKind::kDouble: return ShortestFixed(v.AsDouble());
    case ValueKind::kDuration: return FormatDuration(v.AsTime());
    case ValueKind::kTimestamp: return FormatTimestamp(v.AsTime());
    case ValueKind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        // Calls itself for elements, so one unsupported value at any depth fails the whole list,
        // and `bad` names the type of that inner value.
        auto e = FormatString(v.AsList()[i], bad);
        if (!e) return std::nullopt;
        if (i > 0) out += ", ";
        out += *e;
      }
      return out + "]";
    }
    case ValueKind::kMap: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& [k, x] : v.AsMap().entries()) {
        auto ks = FormatString(k, bad);
        if (!ks) return std::nullopt;
        auto xs = FormatString(x, bad);
        if (!xs) return std::nullopt;
        entries.emplace_back(*ks, *xs);
      }
      // Sorts by the formatted key, which makes the output independent of the map's own order. The
      // order is that of text, so the key 10 comes before 9.
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += entries[i].first + ": " + entries[i].second;
      }
      return out + "}";
    }
    default:
      *bad = TypeNameOf(v);
      return std::nullopt;
  }
}

Value FormatError(const std::string& what) { return Value::Error("error during formatting: " + what); }

// One clause (%s, %d, %f, %e, %b, %o, %x, %X) applied to one argument.
Value FormatClause(char verb, int precision, const Value& v, std::string* out) {
  const std::string type = TypeNameOf(v);
  switch (verb) {
    case 's': {
      std::string bad;
      auto t = FormatString(v, &bad);
      if (!t) {
        return FormatError("string clause can only be used on strings, bools, bytes, ints, doubles, maps, lists, "
                           "types, durations, and timestamps, was given " + bad);
      }
      *out += *t;
      return Value();
    }
    case 'd':
      // Doubles are refused except NaN and the infinities, which %d prints by name.
      if (v.kind() == ValueKind::kInt) *out += std::to_string(v.AsInt());
      else if (v.kind() == ValueKind::kUint) *out += std::to_string(v.AsUint());
      else if (v.kind() == ValueKind::kDouble && NonFinite(v.AsDouble())) *out += *NonFinite(v.AsDouble());
      else return FormatError("decimal clause can only be used on integers, was given " + type);
      return Value();
    case 'f':
    case 'e': {
      if (v.kind() != ValueKind::kDouble) {
        return FormatError(std::string(verb == 'f' ? "fixed-point" : "scientific") +
                           " clause can only be used on doubles, was given " + type);
      }
      if (auto t = NonFinite(v.AsDouble())) {
        *out += *t;
        return Value();
      }
      // Builds "%.*f" or "%.*e", where the * takes the precision from the argument list. The zero
      // byte closes the string for snprintf.
      char fmt[8] = {'%', '.', '*', verb, 0};
      // The first call just measures, since a large value or precision can need a long text. The
      // buffer has one byte more for the NUL that snprintf writes, and the resize removes it.
      int n = std::snprintf(nullptr, 0, fmt, precision, v.AsDouble());
      std::string buf(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(buf.data(), buf.size(), fmt, precision, v.AsDouble());
      buf.resize(static_cast<size_t>(n));
      *out += buf;
      return Value();
    }
    case 'b':
    case 'o': {
      int base = verb == 'b' ? 2 : 8;
      if (v.kind() == ValueKind::kInt) {
        // Subtracting from 0 as unsigned gives the magnitude of any negative int. Plain -i would
        // overflow for INT64_MIN, where this yields 2^63.
        int64_t i = v.AsInt();
        *out += IntegerIn(i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), i < 0, base, false);
      } else if (v.kind() == ValueKind::kUint) {
        *out += IntegerIn(v.AsUint(), false, base, false);
      } else if (verb == 'b' && v.kind() == ValueKind::kBool) {
        *out += v.AsBool() ? "1" : "0";
      } else if (verb == 'b') {
        return FormatError("only integers and bools can be formatted as binary, was given " + type);
      } else {
        return FormatError("octal clause can only be used on integers, was given " + type);
      }
      return Value();
    }
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (v.kind() == ValueKind::kInt) {
        int64_t i = v.AsInt();
        *out += IntegerIn(i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), i < 0, 16, upper);
      } else if (v.kind() == ValueKind::kUint) {
        *out += IntegerIn(v.AsUint(), false, 16, upper);
      } else if (v.kind() == ValueKind::kString || v.kind() == ValueKind::kBytes) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // Text and bytes become two digits per byte, so "Hi" gives "4869". The loop variable is
        // unsigned so that bytes above 0x7F give a valid table index.
        for (unsigned char c : v.AsString()) {
          out->push_back(digits[c >> 4]);
          out->push_back(digits[c & 15]);
        }
      } else {
        return FormatError("only integers, byte buffers, and strings can be formatted as hex, was given " + type);
      }
      return Value();
    }
    // Format checks the letter before it calls, so this answers a verb added to Format's list but
    // not to this switch.
    default:
      return Value::Error(std::string("could not parse formatting clause: unrecognized formatting clause \"") + verb +
                          "\"");
  }
}

// Walks the pattern once, copying plain text and giving each clause the next argument in order.
// Too few arguments is an error; surplus ones are ignored.
Value Format(const std::string& pattern, const ListValue& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= pattern.size()) return Value::Error("could not parse formatting clause: unexpected end of string");
    // "%%" prints a percent sign and uses up no argument.
    if (pattern[i] == '%') {
      out.push_back('%');
      continue;
    }
    int precision = 6;
    if (pattern[i] == '.') {
      precision = 0;
      size_t start = ++i;
      // Reads at most four digits, which limits the precision to 9999. A fifth digit is then taken
      // as the verb and refused below. "%.f" has no digits and means precision 0.
      while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && i - start < 4) {
        precision = precision * 10 + (pattern[i] - '0');
        ++i;
      }
      // The digits may have run to the end of the pattern, as in "%.2", so the bound is tested
      // again before the verb is read.
      if (i >= pattern.size()) return Value::Error("could not parse formatting clause: unexpected end of string");
    }
    char verb = pattern[i];
    if (std::string_view("sdfeboxX").find(verb) == std::string_view::npos) {
      return Value::Error(std::string("could not parse formatting clause: unrecognized formatting clause \"") + verb +
                          "\"");
    }
    if (next >= args.size()) return Value::Error("index " + std::to_string(next) + " out of range");
    Value err = FormatClause(verb, precision, args[next++], &out);
    if (err.IsError()) return err;
    Value error;
    // Charged after each clause with the length of the text so far, so a result that grows too
    // large stops at that clause instead of at the end.
    if (const Value* e = internal::ChargeBuild(out.size(), &error)) return *e;
  }
  return Value::String(std::move(out));
}

}  // namespace

// Adds the string and base64 functions to `r`. Overloads with an optional last argument share one
// lambda that looks at a.size(), so the order of the parameters must be the same in both
// registrations.
void RegisterExtStrings(FunctionRegistry& r) {
  using S = Args;
  const Type str = Type::String();
  const Type i64 = Type::Int();

  Member(r, "charAt", "string_char_at_int", {str, i64}, str, [](S a) {
    const std::string& s = a[0].AsString();
    if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
    std::vector<size_t> starts = CodePointStarts(s);
    int64_t i = a[1].AsInt(), n = static_cast<int64_t>(starts.size()) - 1;
    // The position just past the end is allowed and gives "", which is handled separately because
    // starts[i + 1] would not exist for it.
    if (i < 0 || i > n) return OutOfRange(i);
    if (i == n) return Value::String("");
    return Value::String(s.substr(starts[i], starts[i + 1] - starts[i]));
  });
  Member(r, "indexOf", "string_index_of_string", {str, str}, i64,
         [](S a) { return IndexOf(a[0].AsString(), a[1].AsString(), 0, false, false); });
  Member(r, "indexOf", "string_index_of_string_int", {str, str, i64}, i64,
         [](S a) { return IndexOf(a[0].AsString(), a[1].AsString(), a[2].AsInt(), false, true); });
  Member(r, "lastIndexOf", "string_last_index_of_string", {str, str}, i64,
         [](S a) { return IndexOf(a[0].AsString(), a[1].AsString(), 0, true, false); });
  Member(r, "lastIndexOf", "string_last_index_of_string_int", {str, str, i64}, i64,
         [](S a) { return IndexOf(a[0].AsString(), a[1].AsString(), a[2].AsInt(), true, true); });
  Member(r, "lowerAscii", "string_lower_ascii", {str}, str, [](S a) {
    std::string s = a[0].AsString();
    // Works byte by byte, which is fine for UTF-8: the bytes of multi-byte characters lie outside
    // the ASCII letter range and stay as they are.
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Built(std::move(s));
  });
  Member(r, "upperAscii", "string_upper_ascii", {str}, str, [](S a) {
    std::string s = a[0].AsString();
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return Built(std::move(s));
  });
  auto replace = [](S a) {
    const std::string& s = a[0].AsString();
    const std::string& from = a[1].AsString();
    const std::string& to = a[2].AsString();
    int64_t n = a.size() > 3 ? a[3].AsInt() : -1;
    // The result's size is known before it is built: refuse one too large
    // without building it.
    size_t count = 0;
    // Counts matches in the same left-to-right, non-overlapping way as Replace, up to n. The two
    // must agree, or the size charged would not be that of the result.
    if (!from.empty()) {
      for (size_t at = s.find(from); at != std::string::npos && (n < 0 || static_cast<int64_t>(count) < n);
           at = s.find(from, at + from.size())) {
        ++count;
      }
    } else {
      // An empty `from` inserts before each code point and once at the end, so "ab" has 3 places.
      count = static_cast<size_t>(CodePointCount(s)) + 1;
    }
    size_t size = s.size() + count * to.size();
    // Cannot go below zero, because the counted matches do not overlap and so together are no
    // longer than `s`.
    if (!from.empty()) size -= count * from.size();
    Value error;
    // Charges for the result and for reading the source text as well.
    if (const Value* e = internal::ChargeBuild(size + s.size(), &error)) return *e;
    return Value::String(Replace(s, from, to, n));
  };
  Member(r, "replace", "string_replace_string_string", {str, str, str}, str, replace);
  Member(r, "replace", "string_replace_string_string_int", {str, str, str, i64}, str, replace);
  Member(r, "split", "string_split_string", {str, str}, Type::List(str),
         [](S a) { return Split(a[0].AsString(), a[1].AsString(), -1); });
  Member(r, "split", "string_split_string_int", {str, str, i64}, Type::List(str),
         [](S a) { return Split(a[0].AsString(), a[1].AsString(), a[2].AsInt()); });
  auto substring = [](S a) {
    const std::string& s = a[0].AsString();
    if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
    std::vector<size_t> starts = CodePointStarts(s);
    int64_t n = static_cast<int64_t>(starts.size()) - 1;
    int64_t start = a[1].AsInt();
    int64_t end = a.size() > 2 ? a[2].AsInt() : n;
    // Each bound is checked against the length before `starts` is indexed, and a start after the
    // end is refused before the subtraction below could wrap round.
    if (start < 0 || start > n) return OutOfRange(start);
    if (end < 0 || end > n) return OutOfRange(end);
    if (start > end) {
      return Value::Error("invalid substring range. start: " + std::to_string(start) + ", end: " + std::to_string(end));
    }
    // Thanks to the extra entry in `starts`, end == n needs no special case. "héllo".substring(1,
    // 3) takes bytes 1 to 4, which is "él".
    return Value::String(s.substr(starts[start], starts[end] - starts[start]));
  };
  Member(r, "substring", "string_substring_int", {str, i64}, str, substring);
  Member(r, "substring", "string_substring_int_int", {str, i64, i64}, str, substring);
  Member(r, "trim", "string_trim", {str}, str, [](S a) {
    std::string_view s = a[0].AsString();
    if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
    size_t begin = 0;
    while (begin < s.size()) {
      size_t j = begin;
      // `begin` moves forward only after the code point proves to be a space, so it stops on the
      // first character to keep. Text made up of spaces ends with begin == size() and gives "".
      if (!IsSpace(NextCodePoint(s, &j))) break;
      begin = j;
    }
    size_t end = s.size();
    while (end > begin) {
      // Steps back over continuation bytes to the start of the last code point, since UTF-8 can be
      // decoded only forwards.
      size_t k = end - 1;
      while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      size_t j = k;
      // The j != end test makes sure the decoded code point reaches exactly to `end`; otherwise
      // the bytes there are kept.
      if (!IsSpace(NextCodePoint(s, &j)) || j != end) break;
      end = k;
    }
    return Value::String(std::string(s.substr(begin, end - begin)));
  });
  auto join = [](S a) {
    const ListValue& list = a[0].AsList();
    std::string sep = a.size() > 1 ? a[1].AsString() : "";
    size_t size = 0;
    for (const Value& v : list) {
      // Checked at run time because the elements of a list may be of any kind. It runs before the
      // charge and the build, so the AsString calls below see only strings.
      if (v.kind() != ValueKind::kString) return Value::Error("join: list contains non-string value");
      // Counts a separator for each element, one more than is written: ["a", "b"] with "--" counts
      // 6 for a result of 4 bytes.
      size += v.AsString().size() + sep.size();
    }
    Value error;
    if (const Value* e = internal::ChargeBuild(size, &error)) return *e;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += sep;
      out += list[i].AsString();
    }
    return Value::String(std::move(out));
  };
  Member(r, "join", "list_join", {Type::List(str)}, str, join);
  Member(r, "join", "list_join_string", {Type::List(str), str}, str, join);
  Member(r, "reverse", "string_reverse", {str}, str, [](S a) {
    const std::string& s = a[0].AsString();
    std::vector<size_t> starts = CodePointStarts(s);
    std::string out;
    out.reserve(s.size());
    // Copies whole code points from last to first, so multi-byte characters stay intact: "né"
    // becomes "én". A combining mark is a code point of its own and ends up before its base
    // letter.
    for (size_t i = starts.size() - 1; i > 0; --i) out.append(s, starts[i - 1], starts[i] - starts[i - 1]);
    return Built(std::move(out));
  });
  Global(r, "strings.quote", "strings_quote", {str}, str, [](S a) { return Built(Quote(a[0].AsString())); });
  Member(r, "format", "string_format", {str, Type::List(Type::Dyn())}, str,
         [](S a) { return Format(a[0].AsString(), a[1].AsList()); });

  // Encoders.
  Global(r, "base64.encode", "base64_encode_bytes", {Type::Bytes()}, str, [](S a) {
    const std::string& in = a[0].AsString();
    Value error;
    // The encoded length follows from the input length, so the charge is exact and comes before
    // any encoding.
    if (const Value* e = internal::ChargeBuild((in.size() + 2) / 3 * 4, &error)) return *e;
    return Value::String(Base64Encode(in));
  });
  Global(r, "base64.decode", "base64_decode_string", {str}, Type::Bytes(), [](S a) {
    const std::string& in = a[0].AsString();
    if (!internal::ChargeBytes(in.size())) return internal::CostExceededError();
    // Padded first, then without padding, as cel-go does.
    size_t bad = 0;
    std::optional<std::string> out = Base64Decode(in, true, &bad);
    // The second attempt accepts input such as "TQ", which the first refuses for its missing "==".
    // It also overwrites `bad`, so the position in the error message comes from this attempt.
    if (!out) out = Base64Decode(in, false, &bad);
    if (!out) return Value::Error("illegal base64 data at input byte " + std::to_string(bad));
    return Value::Bytes(std::move(*out));
  });
}

}  // namespace tarnwell::cel::stdlib
