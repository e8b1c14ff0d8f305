#include "cel/stdlib/netaddr.h"

#include <algorithm>
#include <cstdio>

namespace tarnwell::cel::netaddr {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// --- IP addresses -----------------------------------------------------------

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Dotted decimal into four bytes; the reason on failure.
std::optional<std::string> ParseV4Into(std::string_view s, uint8_t* out) {
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return "IPv4 field has octet with leading zero";
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return "IPv4 field has value >255";
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return "IPv4 field must have at least one digit";
      if (pos == 3) return "IPv4 address too long";
      out[pos++] = static_cast<uint8_t>(val);
      val = digits = 0;
    } else {
      return "unexpected character";
    }
  }
  if (pos < 3) return "IPv4 address too short";
  out[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text (with "::" and an optional dotted tail) into 16 bytes; the
// zone, if any, goes to *zone.
std::optional<std::string> ParseV6Into(std::string_view s, uint8_t* ip, std::string* zone) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    *zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone->empty()) return "zone must be a non-empty string";
  }
  std::fill(ip, ip + 16, uint8_t{0});
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = HexDigit(s[off]);
      if (d < 0) break;
      if (off > 3) return "each colon-separated field must have at most four hex digits";
      acc = (acc << 4) + static_cast<uint32_t>(d);
    }
    if (off == 0) return "each colon-separated field must have at least one digit";
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return "embedded IPv4 address must replace the final 2 fields of the address";
      if (i + 4 > 16) return "too many hex fields to fit an embedded IPv4 at the end of the address";
      if (auto err = ParseV4Into(s, ip + i)) return *err;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character, want colon";
    if (s.size() == 1) return "colon must be followed by more characters";
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return "trailing garbage after address";
  if (i < 16) {
    if (ellipsis < 0) return "address string too short";
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip + ellipsis, ip + ellipsis + n, uint8_t{0});
  } else if (ellipsis >= 0) {
    return "the :: must expand to at least one field of zeros";
  }
  return std::nullopt;
}

bool Is4In6(const IpAddr& a) {
  if (a.v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// The address as netip reads it, before the rule-level refusals.
std::optional<IpAddr> ParseAddr(std::string_view s, std::string* reason, std::string* zone) {
  IpAddr a;
  for (char c : s) {
    if (c == '.') {
      a.v4 = true;
      if (auto err = ParseV4Into(s, a.bytes.data() + 12)) {
        *reason = *err;
        return std::nullopt;
      }
      return a;
    }
    if (c == ':') {
      if (auto err = ParseV6Into(s, a.bytes.data(), zone)) {
        *reason = *err;
        return std::nullopt;
      }
      return a;
    }
    if (c == '%') {
      *reason = "missing IPv6 address";
      return std::nullopt;
    }
  }
  *reason = "unable to parse IP";
  return std::nullopt;
}

}  // namespace

bool IpAddr::IsUnspecified() const {
  return std::all_of(bytes.begin() + (v4 ? 12 : 0), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool IpAddr::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (v4) return bytes[12] == 169 && bytes[13] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddr::IsLinkLocalMulticast() const {
  if (v4) return bytes[12] == 224 && bytes[13] == 0 && bytes[14] == 0;
  return bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

bool IpAddr::IsMulticast() const {
  if (v4) return (bytes[12] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool IpAddr::IsGlobalUnicast() const {
  if (v4 && bytes[12] == 255 && bytes[13] == 255 && bytes[14] == 255 && bytes[15] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

bool IpAddr::IsPrivate() const {
  if (v4) {
    return bytes[12] == 10 || (bytes[12] == 172 && (bytes[13] & 0xf0) == 16) ||
           (bytes[12] == 192 && bytes[13] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

std::string IpAddr::Text() const {
  if (v4) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
           std::to_string(bytes[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equals) is "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<IpAddr> ParseIp(std::string_view text, std::string* error) {
  std::string reason, zone;
  std::optional<IpAddr> a = ParseAddr(text, &reason, &zone);
  if (!a) {
    *error = "IP Address " + Quote(text) + " parse error during conversion from string: ParseAddr(" + Quote(text) +
             "): " + reason;
    return std::nullopt;
  }
  // A zone names an interface of the host that reads the rule, not the
  // address; a mapped address would let 127.0.0.1 hide as ::ffff:127.0.0.1.
  if (!zone.empty()) {
    *error = "IP address " + Quote(text) + " with zone value is not allowed";
    return std::nullopt;
  }
  if (Is4In6(*a)) {
    *error = "IPv4-mapped IPv6 address " + Quote(text) + " is not allowed";
    return std::nullopt;
  }
  return a;
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  if (ip.v4 != addr.v4) return false;
  int start = addr.v4 ? 12 : 0;
  int left = bits;
  for (int i = start; i < 16 && left > 0; ++i, left -= 8) {
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((ip.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

bool IpPrefix::ContainsPrefix(const IpPrefix& other) const {
  return other.addr.v4 == addr.v4 && other.bits >= bits && Contains(other.addr);
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix m = *this;
  int start = addr.v4 ? 12 : 0;
  int left = bits;
  for (int i = start; i < 16; ++i, left -= 8) {
    uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
    m.addr.bytes[i] &= mask;
  }
  return m;
}

std::string IpPrefix::Text() const { return addr.Text() + "/" + std::to_string(bits); }

std::optional<IpPrefix> ParsePrefix(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& reason) {
    *error = "network address parse error during conversion from string: netip.ParsePrefix(" + Quote(text) +
             "): " + reason;
    return std::nullopt;
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string reason, zone;
  std::optional<IpAddr> a = ParseAddr(text.substr(0, slash), &reason, &zone);
  if (!a) return fail("ParseAddr(" + Quote(text.substr(0, slash)) + "): " + reason);
  if (!zone.empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = text.substr(slash + 1);
  bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                !(bits_text.size() > 1 && bits_text[0] == '0');
  if (!digits) return fail("bad bits after slash: " + Quote(bits_text));
  int bits = std::stoi(std::string(bits_text));
  if (bits > (a->v4 ? 32 : 128)) return fail("prefix length out of range");
  if (Is4In6(*a)) {
    *error = "IPv4-mapped IPv6 address " + Quote(text) + " is not allowed";
    return std::nullopt;
  }
  return IpPrefix{*a, bits};
}

// --- URLs -------------------------------------------------------------------

namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape: whether c must be percent-encoded in that part.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::optional<std::string> Unescape(std::string_view s, Mode mode, std::string* error) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        *error = "invalid URL escape " + Quote(s.substr(i, 3));
        return std::nullopt;
      }
      if (mode == Mode::kHost && HexDigit(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        *error = "invalid URL escape " + Quote(s.substr(i, 3));
        return std::nullopt;
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          *error = "invalid URL escape " + Quote(s.substr(i, 3));
          return std::nullopt;
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        *error = "invalid character " + Quote(s.substr(i, 1)) + " in host name";
        return std::nullopt;
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default: return false;
    }
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host, std::string* error) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *error = "missing ']' in host";
      return std::nullopt;
    }
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      *error = "invalid port " + Quote(colon_port) + " after host";
      return std::nullopt;
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost, error);
      if (!h1) return std::nullopt;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone, error);
      if (!h2) return std::nullopt;
      auto h3 = Unescape(host.substr(close), Mode::kHost, error);
      if (!h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      *error = "invalid port " + Quote(colon_port) + " after host";
      return std::nullopt;
    }
  }
  return Unescape(host, Mode::kHost, error);
}

// Go's url.parse; via_request as url.ParseRequestURI (no fragment is split
// off, and the text must be absolute).
std::optional<Url> ParseUrlPart(std::string_view raw, bool via_request, std::string* error) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      *error = "net/url: invalid control character in URL";
      return std::nullopt;
    }
  }
  if (raw.empty() && via_request) {
    *error = "empty url";
    return std::nullopt;
  }
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *error = "missing protocol scheme";
        return std::nullopt;
      }
      u.scheme = std::string(raw.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) {
      *error = "invalid URI for request";
      return std::nullopt;
    }
    // A colon in the first segment of a relative path would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      *error = "first path segment in URL cannot contain colon";
      return std::nullopt;
    }
  }
  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), error);
    if (!host) return std::nullopt;
    u.host = *host;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) {
        *error = "net/url: invalid userinfo";
        return std::nullopt;
      }
      size_t colon = userinfo.find(':');
      if (!Unescape(userinfo.substr(0, colon), Mode::kUserPassword, error)) return std::nullopt;
      if (colon != std::string_view::npos && !Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, error)) {
        return std::nullopt;
      }
      u.has_userinfo = true;
    }
  }
  auto path = Unescape(rest, Mode::kPath, error);
  if (!path) return std::nullopt;
  u.path = *path;
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text, std::string* error) {
  std::string reason;
  auto fail = [&] {
    *error = "URL parse error during conversion from string: parse " + Quote(text) + ": " + reason;
    return std::nullopt;
  };
  // Checked as a request URI first (absolute only), then read with the
  // fragment split off, as Kubernetes' url() does.
  if (!ParseUrlPart(text, true, &reason)) return fail();
  size_t hash = text.find('#');
  std::optional<Url> u = ParseUrlPart(text.substr(0, hash), false, &reason);
  if (!u) return fail();
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment, &reason);
    if (!frag) return fail();
    u->fragment = *frag;
  }
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return "";
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    std::string ignored;
    auto p = Unescape(raw_path, Mode::kPath, &ignored);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::map<std::string, std::vector<std::string>> Url::Query() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string ignored;
    auto key = Unescape(pair.substr(0, eq), Mode::kQueryComponent, &ignored);
    if (!key) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          Mode::kQueryComponent, &ignored);
    if (!value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

std::string Url::Text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty() || has_userinfo) out += "//" + std::string(has_userinfo ? "***@" : "") + host;
    out += EscapedPath();
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

}  // namespace tarnwell::cel::netaddr
