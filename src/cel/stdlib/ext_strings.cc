// cel-go's strings and encoders extensions: charAt, indexOf, lastIndexOf,
// lowerAscii, upperAscii, replace, split, substring, trim, join, reverse,
// strings.quote, base64.encode and base64.decode. Indexes count code
// points, as size() does; the error texts are cel-go's ("index out of
// range: 30"). Every function charges the text it scans or builds.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cel/budget.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

// Byte offsets of each code point's start, with the total size appended.
std::vector<size_t> CodePointStarts(std::string_view s) {
  std::vector<size_t> starts;
  starts.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(s.size());
  return starts;
}

Value OutOfRange(int64_t i) { return Value::Error("index out of range: " + std::to_string(i)); }

Value Built(std::string s) {
  Value error;
  if (const Value* e = internal::ChargeBuild(s.size(), &error)) return *e;
  return Value::String(std::move(s));
}

// Decodes one code point at s[i] (advancing i); invalid bytes come back as
// themselves, one at a time.
uint32_t NextCodePoint(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (*i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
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
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Code-point index of the byte offset `at` (a code point start).
int64_t IndexOfOffset(const std::vector<size_t>& starts, size_t at) {
  return static_cast<int64_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
}

Value IndexOf(std::string_view s, std::string_view sub, int64_t offset, bool last, bool has_offset) {
  if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
  std::vector<size_t> starts = CodePointStarts(s);
  const int64_t n = static_cast<int64_t>(starts.size()) - 1;
  if (!has_offset) offset = last ? n : 0;
  if (offset < 0 || offset > n) return OutOfRange(offset);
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

std::string Replace(std::string_view s, std::string_view from, std::string_view to, int64_t n) {
  std::string out;
  if (n == 0) return std::string(s);
  if (from.empty()) {
    // Go inserts `to` before every code point and at the end.
    size_t i = 0;
    int64_t done = 0;
    while (i <= s.size() && (n < 0 || done < n)) {
      out += to;
      ++done;
      if (i == s.size()) {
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
    i = at + from.size();
    ++done;
  }
  out += s.substr(i);
  return out;
}

Value Split(std::string_view s, std::string_view sep, int64_t n) {
  if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
  std::vector<Value> parts;
  if (n == 0) return Value::List({});
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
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
    while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
      size_t at = s.find(sep, i);
      if (at == std::string_view::npos) break;
      parts.push_back(Value::String(std::string(s.substr(i, at - i))));
      i = at + sep.size();
    }
    parts.push_back(Value::String(std::string(s.substr(i))));
  }
  Value error;
  if (const Value* e = internal::ChargeElements(parts.size(), internal::kElementBytes, &error)) return *e;
  return Value::List(std::move(parts));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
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
    NextCodePoint(s, &i);
    out += s.substr(start, i - start);
  }
  return out + "\"";
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kBase64[(v >> k) & 63]);
  }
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

int Base64Digit(char c) {
  const char* p = std::char_traits<char>::find(kBase64, 64, c);
  return p == nullptr ? -1 : static_cast<int>(p - kBase64);
}

// Go's base64 decoding of the standard alphabet; padded when `padded`.
// Line breaks are skipped, as Go does. nullopt with the offset of the
// first bad byte.
std::optional<std::string> Base64Decode(std::string_view in, bool padded, size_t* bad) {
  std::string out;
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
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (quantum == 1) {
    *bad = i == 0 ? 0 : i - 1;
    return std::nullopt;
  }
  if (i < in.size()) {  // at '='
    if (!padded || quantum == 0) {
      *bad = i;
      return std::nullopt;
    }
    size_t need = quantum == 2 ? 2 : 1;
    size_t got = 0;
    for (; i < in.size(); ++i) {
      if (in[i] == '\r' || in[i] == '\n') continue;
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

}  // namespace

void RegisterExtStrings(FunctionRegistry& r) {
  using S = Args;
  const Type str = Type::String();
  const Type i64 = Type::Int();

  Member(r, "charAt", "string_char_at_int", {str, i64}, str, [](S a) {
    const std::string& s = a[0].AsString();
    if (!internal::ChargeScan(s.size())) return internal::CostExceededError();
    std::vector<size_t> starts = CodePointStarts(s);
    int64_t i = a[1].AsInt(), n = static_cast<int64_t>(starts.size()) - 1;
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
    if (!from.empty()) {
      for (size_t at = s.find(from); at != std::string::npos && (n < 0 || static_cast<int64_t>(count) < n);
           at = s.find(from, at + from.size())) {
        ++count;
      }
    } else {
      count = static_cast<size_t>(CodePointCount(s)) + 1;
    }
    size_t size = s.size() + count * to.size();
    if (!from.empty()) size -= count * from.size();
    Value error;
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
    if (start < 0 || start > n) return OutOfRange(start);
    if (end < 0 || end > n) return OutOfRange(end);
    if (start > end) {
      return Value::Error("invalid substring range. start: " + std::to_string(start) + ", end: " + std::to_string(end));
    }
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
      if (!IsSpace(NextCodePoint(s, &j))) break;
      begin = j;
    }
    size_t end = s.size();
    while (end > begin) {
      size_t k = end - 1;
      while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      size_t j = k;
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
      if (v.kind() != ValueKind::kString) return Value::Error("join: list contains non-string value");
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
    for (size_t i = starts.size() - 1; i > 0; --i) out.append(s, starts[i - 1], starts[i] - starts[i - 1]);
    return Built(std::move(out));
  });
  Global(r, "strings.quote", "strings_quote", {str}, str, [](S a) { return Built(Quote(a[0].AsString())); });

  // Encoders.
  Global(r, "base64.encode", "base64_encode_bytes", {Type::Bytes()}, str, [](S a) {
    const std::string& in = a[0].AsString();
    Value error;
    if (const Value* e = internal::ChargeBuild((in.size() + 2) / 3 * 4, &error)) return *e;
    return Value::String(Base64Encode(in));
  });
  Global(r, "base64.decode", "base64_decode_string", {str}, Type::Bytes(), [](S a) {
    const std::string& in = a[0].AsString();
    if (!internal::ChargeBytes(in.size())) return internal::CostExceededError();
    // Padded first, then without padding, as cel-go does.
    size_t bad = 0;
    std::optional<std::string> out = Base64Decode(in, true, &bad);
    if (!out) out = Base64Decode(in, false, &bad);
    if (!out) return Value::Error("illegal base64 data at input byte " + std::to_string(bad));
    return Value::Bytes(std::move(*out));
  });
}

}  // namespace tarnwell::cel::stdlib
