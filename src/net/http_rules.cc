#include "net/http_rules.h"

#include <string>
#include <vector>

namespace tarnwell::net {

namespace {

std::string Quoted(std::string_view s) {
  // Enough of the offending text to find it, with controls shown as escapes
  // so that the error line itself cannot be split.
  std::string out = "\"";
  for (char c : s.substr(0, 64)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || u >= 0x80 || c == '"' || c == '\\') {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  if (s.size() > 64) out += "...";
  return out + "\"";
}

const char* Describe(unsigned char u) {
  switch (u) {
    case '\r':
      return "a carriage return";
    case '\n':
      return "a line feed";
    case 0:
      return "a NUL byte";
    case 0x7f:
      return "a DEL byte";
    default:
      return "a control character";
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

Result<void> ValidateHeaderName(std::string_view name) {
  if (name.empty()) return Error("invalid header name \"\": empty");
  if (!IsToken(name)) return Error("invalid header name " + Quoted(name) + ": not a token");
  return Ok();
}

Result<void> ValidateHeaderValue(std::string_view name, std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return Error("invalid value for header " + Quoted(name) + ": contains " + Describe(u));
    }
  }
  return Ok();
}

Result<void> ValidateHeaderFields(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (auto r = ValidateHeaderName(name); !r) return r;
    if (EqualsIgnoreCase(name, "Host") || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      return Error("header " + Quoted(name) + " cannot be set by the caller");
    }
    if (auto r = ValidateHeaderValue(name, value); !r) return r;
  }
  return Ok();
}

Result<void> ValidateMethod(std::string_view method) {
  if (!IsToken(method)) return Error("invalid method " + Quoted(method) + ": not a token");
  return Ok();
}

Result<void> ValidateRequestTarget(std::string_view target) {
  if (target.empty()) return Error("invalid request target \"\": empty");
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      return Error("invalid request target " + Quoted(target) +
                   ": controls, spaces and bytes outside ASCII must be percent-encoded");
    }
  }
  return Ok();
}

Result<void> ValidateUrlHost(std::string_view host) {
  if (host.empty()) return Error("invalid host \"\": empty");
  for (char c : host) {
    // unreserved, sub-delims, "%" (IPv6 zones) and ":" (IPv6).
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case ':':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return Error("invalid host " + Quoted(host));
  }
  return Ok();
}

TransferCoding ClassifyTransferEncoding(const HttpHeaders& headers) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      // Parameters (";q=...") do not change which coding it is.
      item = Trim(item.substr(0, item.find(';')));
      // Empty list elements are allowed and mean nothing.
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return TransferCoding::kNone;
  if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked")) return TransferCoding::kBadFraming;
  bool other = false;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (!IsToken(codings[i]) || EqualsIgnoreCase(codings[i], "chunked")) return TransferCoding::kBadFraming;
    other = true;
  }
  return other ? TransferCoding::kUnsupported : TransferCoding::kChunked;
}

}  // namespace tarnwell::net
