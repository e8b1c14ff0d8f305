/*
 * Turns one log record into a line of JSON text by appending to a string the caller owns, so a
 * single buffer can serve many records. EncodeRecord drives the work: it writes the opening keys
 * itself and passes every further key and value to AppendField, which picks a writer by the type
 * the field holds. Strings go through AppendEscaped and JSON values through the nlohmann
 * serializer, and both replace invalid UTF-8, so bad bytes in a message cannot make the line
 * unparsable.
 */
#include "log/encoder.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "base/gofmt.h"

namespace tarnwell::log::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do
// not form one (overlong forms, surrogates and values above U+10FFFF included).
size_t ValidRuneLength(std::string_view s, size_t i) {
  // The cast to unsigned matters: where char is signed, a byte of 0x80 or more would compare as
  // negative.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n = 0;
  // Bounds for the second byte, which the lead byte may narrow. E0 needs at least A0 and F0 at
  // least 90, else the form is overlong; ED stops at 9F, before the surrogates, and F4 at 8F, the
  // end of Unicode.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, since the view may end in the middle of a sequence.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

void AppendFloat(double v, std::string& out) {
  // JSON has no literal for NaN or the infinities, so they are written as strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    out += gofmt::FormatFloatPlain(v);
  }
}

// Serializes straight into `out`, where dump() would build the whole text in
// a string of its own first.
void AppendJson(const nlohmann::ordered_json& v, std::string& out) {
  // The replace handler writes U+FFFD for invalid UTF-8 in the value, where the default handler
  // would throw.
  nlohmann::detail::serializer<nlohmann::ordered_json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                                          nlohmann::ordered_json::error_handler_t::replace);
  s.dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

void AppendField(const Field& f, std::string& out) {
  // The leading comma relies on a member already being in the object; EncodeRecord writes "msg"
  // before any field.
  out += ',';
  AppendJsonString(f.key, out);
  out += ':';
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(v, out);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(v, out);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, const nlohmann::ordered_json*>) {
          AppendJson(*v, out);
        } else {
          // Only the JSON value held in the field itself is left for this branch; a new
          // alternative in Field::Value would land here too.
          AppendJson(v, out);
        }
      },
      f.value);
}

}  // namespace

void AppendEscaped(std::string_view s, std::string& out) {
  // Bytes that need no escape are copied in runs, not one at a time.
  size_t run = 0;
  // Invariant: s[run, i) has been checked but not yet copied. For "a\nb", the newline at 1 flushes
  // "a", writes the escape and sets run to 2; "b" is copied after the loop.
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    size_t n = b >= 0x80 ? ValidRuneLength(s, i) : 0;
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += "\\ufffd";  // not valid UTF-8
        }
    }
    // An invalid byte advances by one only, so a truncated E2 82 gives two replacement characters.
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendJsonString(std::string_view s, std::string& out) {
  out += '"';
  AppendEscaped(s, out);
  out += '"';
}

std::string_view ShortCallerPath(std::string_view file) {
  size_t last = file.rfind('/');
  // With last at 0, last - 1 would wrap round and search the whole path again, cutting
  // "/loader.cc" to "loader.cc".
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.rfind('/', last - 1);
  if (prev == std::string_view::npos) return file;
  return file.substr(prev + 1);
}

void EncodeRecord(const Record& r, std::string& out) {
  out += "{\"level\":\"";
  out += LevelName(r.level);
  out += "\",\"ts\":";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch()).count();
  // A double near 1.7e9 resolves about 238 ns, so the last digits of the nanoseconds are lost.
  AppendFloat(static_cast<double>(ns) / 1e9, out);
  out += ",\"caller\":\"";
  // Escaped without quotes because the path and the line number share one JSON string.
  AppendEscaped(ShortCallerPath(r.file), out);
  out += ':';
  out += std::to_string(r.line);
  out += '"';
  out += ",\"msg\":";
  AppendJsonString(r.msg, out);
  if (r.fixed != nullptr) {
    for (const Field& f : *r.fixed) AppendField(f, out);
  }
  if (r.first != nullptr) AppendField(*r.first, out);
  if (r.fields != nullptr) {
    for (const Field& f : *r.fields) AppendField(f, out);
  }
  if (r.stacktrace != nullptr) {
    out += ",\"stacktrace\":";
    AppendJsonString(*r.stacktrace, out);
  }
  out += "}\n";
}

}  // namespace tarnwell::log::internal
