// HTTP message records shared by the server and the client: headers with
// case-insensitive names, requests and responses, listen addresses and URLs.
//
// These are plain values with no I/O; like any value type they are not safe to
// modify from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwell::net {

class ResponseStream;

// ASCII case-insensitive comparison, as HTTP header names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// An ordered list of header fields. Names keep their spelling; lookups ignore
// case. A name may occur more than once (Add), or be replaced (Set).
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the named field, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value or "" when absent.
  std::string_view GetOr(std::string_view name, std::string_view fallback = {}) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of this name with one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping others of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A request as the server hands it to its handler.
struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target as sent: path and query
  std::string path;    // target up to "?", percent-decoded
  std::string query;   // raw text after "?", without it
  HttpHeaders headers;
  std::string body;
  unsigned version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote_endpoint;  // "ip:port" of the peer ("[ip6]:port")
  bool tls = false;             // arrived over TLS

  // The percent-decoded value of the first query parameter of this name.
  std::optional<std::string> QueryParam(std::string_view name) const;
};

// A response from a handler. When `stream` is set the server sends the status
// and headers, then the stream's chunks as they are written, until the
// stream ends; `body` is then ignored.
struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::shared_ptr<ResponseStream> stream;

  // A complete response with a body and its content type.
  static HttpResponse Text(int status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
};

// "%XX" and (when plus_is_space) "+" decoded; malformed escapes stay as they are.
std::string PercentDecode(std::string_view s, bool plus_is_space);

// A listen address "host:port", "[ipv6]:port" or ":port" (every interface).
struct ListenAddress {
  std::string host;  // without brackets; empty means every interface
  uint16_t port = 0;
};
// Fails with "missing port in address" and similar texts when the address
// has no port or the port is not a number from 0 to 65535.
Result<ListenAddress> ParseListenAddress(std::string_view address);

// An absolute http or https URL, split for the client.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets
  uint16_t port = 0;   // explicit, or the scheme's default
  std::string target;  // path and query, at least "/"

  // "host:port", with brackets around an IPv6 host; the Host header value.
  std::string HostPort() const;
};
Result<Url> ParseUrl(std::string_view url);

// Resolves a reference (an absolute URL, an absolute path, or a relative path)
// against a base URL, as a client follows an "endpoint" event.
Result<Url> ResolveUrl(const Url& base, std::string_view reference);

}  // namespace tarnwell::net
