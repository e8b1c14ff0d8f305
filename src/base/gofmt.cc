#include "base/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace tarnwell::gofmt {
namespace {

// Shortest round-trip digits of |v| and the decimal exponent: v = 0.d1d2... * 10^point.
struct Digits {
  std::string digits;  // no leading or trailing zeros (at least one digit)
  int point = 0;       // position of the decimal point relative to digits
};

Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // s looks like "d.ddde+XX" or "de-XX".
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  Digits d;
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string Fixed(const Digits& d) {
  std::string out;
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out = d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Printable: a letter, mark, number, punctuation or symbol by the Unicode
// tables, or the ASCII space. Everything else (controls, format characters
// such as the tag characters that can hide text, other spaces, private use,
// noncharacters, unassigned code points) is escaped by Quote.
struct PrintRange {
  uint32_t lo;
  uint32_t hi;
};
#include "base/unicode_print_table.inc"

bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const PrintRange* end = kPrintRanges + std::size(kPrintRanges);
  const PrintRange* it =
      std::upper_bound(kPrintRanges, end, r, [](uint32_t v, const PrintRange& p) { return v < p.lo; });
  return it != kPrintRanges && r <= (it - 1)->hi;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v);
  int exp = d.point - 1;
  std::string out = std::signbit(v) ? "-" : "";
  if (exp < -4 || exp >= 6) {  // exponent form from 1e+06 and below 1e-04
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += buf;
    return out;
  }
  return out + Fixed(d);
}

std::string FormatFloatPlain(double v) {
  if (std::isnan(v) || std::isinf(v)) return FormatFloat(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v);
  std::string out = Fixed(d);
  if (std::signbit(v)) out.insert(out.begin(), '-');
  return out;
}

std::string FormatValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    // A JSON number is a double wherever the product reads one, so an
    // integer prints as that double would: 1e+06, and beyond 2^53 only the
    // digits a double keeps.
    case nlohmann::json::value_t::number_integer:
      return FormatFloat(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return FormatFloat(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json objects are std::map: keys are already sorted.
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        out += FormatValue(it.value());
      }
      return out + "]";
    }
    case nlohmann::json::value_t::binary:
      return "[binary]";
  }
  return "<nil>";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    char buf[16];
    if (r < 0x80) {
      std::snprintf(buf, sizeof(buf), "\\x%02x", r);
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof(buf), "\\u%04x", r);
    } else {
      std::snprintf(buf, sizeof(buf), "\\U%08x", r);
    }
    out += buf;
  }
  return out + "\"";
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  return out + "]";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String: "0s"; below one second a single unit with a
  // fraction (1.5µs, 100ms); from one second on h, m and fractional s.
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";

  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Appends v / 10^prec with trailing zeros of the fraction removed.
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) <= prec) s.insert(0, static_cast<size_t>(prec) - s.size() + 1, '0');
    std::string ip = s.substr(0, s.size() - static_cast<size_t>(prec));
    std::string fp = s.substr(s.size() - static_cast<size_t>(prec));
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    digits = fp.empty() ? ip : ip + "." + fp;
  };

  std::string out;
  if (u < 1000000000ULL) {
    std::string num;
    const char* unit;
    if (u < 1000ULL) {
      num = std::to_string(u);
      unit = "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, num);
      unit = "\xC2\xB5s";
    } else {
      frac(u, 6, num);
      unit = "ms";
    }
    out = num + unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t sub = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec;
    frac(s * 1000000000ULL + sub, 9, sec);
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec + "s";
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec + "s";
    } else {
      out = sec + "s";
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

std::string FormatRecord(const RecordFields& fields, bool with_names) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    if (with_names) out += fields[i].first + ":";
    out += fields[i].second;
  }
  return out + "}";
}

}  // namespace tarnwell::gofmt
