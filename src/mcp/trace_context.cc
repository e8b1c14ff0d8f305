/*
 * Validates W3C Trace Context values found under `_meta` in a request's params and copies the good
 * ones into a TraceContext. TakeTraceContext drives the two validators, and tracestate is
 * considered only once traceparent has passed. A rejected entry is erased from the caller's JSON
 * and noted in `dropped`; an accepted one stays in place as well as being copied.
 */
#include "mcp/trace_context.h"

#include <set>

namespace tarnwell::mcp {
namespace {

constexpr size_t kMaxTraceHeader = 512;
constexpr size_t kMaxTracestateMembers = 32;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }
bool IsOws(char c) { return c == ' ' || c == '\t'; }

// A field of `len` hex digits at `pos`, and whether it is all zeros.
bool HexField(std::string_view s, size_t pos, size_t len, bool* all_zero) {
  bool zero = true;
  // Does no bounds check: the caller must ensure that pos + len fits in `s`.
  for (size_t i = pos; i < pos + len; ++i) {
    if (!IsHex(s[i])) return false;
    zero = zero && s[i] == '0';
  }
  if (all_zero != nullptr) *all_zero = zero;
  return true;
}

// `first` then up to `max_rest` key characters.
bool KeyPart(std::string_view s, bool (*first)(char), size_t max_rest) {
  // The limit excludes the first character, so max_rest 255 admits 256 characters.
  if (s.empty() || s.size() > max_rest + 1 || !first(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

bool ValidKey(std::string_view key) {
  // Splits at the first '@'. A second one lands in the right-hand part and fails there, since
  // IsKeyChar refuses '@'.
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return KeyPart(key, IsLcAlpha, 255);
  return KeyPart(key.substr(0, at), [](char c) { return IsLcAlpha(c) || IsDigit(c); }, 240) &&
         KeyPart(key.substr(at + 1), IsLcAlpha, 13);
}

bool ValidValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    // Bytes above 0x7f fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7e).
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

bool ValidTraceparent(std::string_view s) {
  // 55 is 2 + 32 + 16 + 2 hex digits plus three dashes. This test must come first, because the
  // fixed offsets below rely on it.
  if (s.size() < 55 || s.size() > kMaxTraceHeader) return false;
  if (s[2] != '-' || s[35] != '-' || s[52] != '-') return false;
  bool trace_zero = false, parent_zero = false;
  if (!HexField(s, 0, 2, nullptr) || !HexField(s, 3, 32, &trace_zero) || !HexField(s, 36, 16, &parent_zero) ||
      !HexField(s, 53, 2, nullptr)) {
    return false;
  }
  if (trace_zero || parent_zero || s.substr(0, 2) == "ff") return false;
  if (s.size() == 55) return true;
  // Only a later version may be longer, and only by further fields.
  if (s.substr(0, 2) == "00" || s[55] != '-') return false;
  for (char c : s.substr(56)) {
    if (!IsHex(c) && c != '-') return false;
  }
  return true;
}

bool ValidTracestate(std::string_view s) {
  if (s.size() > kMaxTraceHeader) return false;
  // The views point into `s`, which outlives the set.
  std::set<std::string_view> keys;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    std::string_view member = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!member.empty() && IsOws(member.front())) member.remove_prefix(1);
    while (!member.empty() && IsOws(member.back())) member.remove_suffix(1);
    // Empty members are skipped, so "a=1,,b=2" passes, but "," alone fails at the end because no
    // key was collected.
    if (!member.empty()) {
      const size_t eq = member.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view key = member.substr(0, eq);
      if (!ValidKey(key) || !ValidValue(member.substr(eq + 1))) return false;
      // A repeated key or a 33rd distinct one rejects the whole header, not just that member.
      if (!keys.insert(key).second || keys.size() > kMaxTracestateMembers) return false;
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals s.size(), which substr accepts, giving one last empty
    // member.
    start = comma + 1;
  }
  return !keys.empty();
}

TraceContext TakeTraceContext(Json& params) {
  TraceContext out;
  if (!params.is_object()) return out;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return out;
  auto parent = meta->find("traceparent");
  bool parent_ok = false;
  if (parent != meta->end()) {
    if (parent->is_string() && ValidTraceparent(parent->get_ref<const std::string&>())) {
      out.traceparent = parent->get<std::string>();
      parent_ok = true;
    } else {
      meta->erase(parent);
      out.dropped.push_back("invalid traceparent");
    }
  }
  auto state = meta->find("tracestate");
  if (state != meta->end()) {
    // Also taken when traceparent is absent, so a lone tracestate is removed without being parsed.
    if (!parent_ok) {
      meta->erase(state);
      out.dropped.push_back("tracestate without a valid traceparent");
    } else if (state->is_string() && ValidTracestate(state->get_ref<const std::string&>())) {
      out.tracestate = state->get<std::string>();
    } else {
      meta->erase(state);
      out.dropped.push_back("invalid tracestate");
    }
  }
  return out;
}

}  // namespace tarnwell::mcp
