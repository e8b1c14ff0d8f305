// Parsers behind the rule helpers for paths, URLs and addresses: path.clean,
// url(), ip() and cidr(). Their input comes from tool-call arguments, that
// is from the agent, so each one accepts exactly one well-defined form,
// rejects the rest with a message that names the problem, and never reads
// past its input. They follow Go's path.Clean, net/url and net/netip, which
// is what rule writers who know Kubernetes' CEL libraries expect:
//
//   CleanPath("/a/./b/../../etc//passwd")  -> "/etc/passwd"
//   ParseIp("10.0.0.1"), ParseIp("fe80::1") (zones are refused, as are
//   IPv4-mapped IPv6 addresses and octets with leading zeros)
//   ParsePrefix("10.0.0.0/8")
//   ParseUrl("https://user@[::1]:8443/a%20b?q=1")
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::cel::netaddr {

// Go's path.Clean: the shortest lexically equivalent path. Repeated slashes
// become one, "." elements go, ".." removes the element before it, and ".."
// at the start of a rooted path goes ("/../a" is "/a"). Empty gives ".".
std::string CleanPath(std::string_view path);

// An IPv4 or IPv6 address. IPv4 addresses are held in the last four bytes.
struct IpAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};

  int Family() const { return v4 ? 4 : 6; }
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  // Not unspecified, loopback, multicast, link-local or the IPv4 broadcast
  // address (private ranges are global unicast, as in Go).
  bool IsGlobalUnicast() const;
  // RFC 1918 (10/8, 172.16/12, 192.168/16) and RFC 4193 (fc00::/7).
  bool IsPrivate() const;
  // Dotted decimal, or RFC 5952 text for IPv6 ("2001:db8::1").
  std::string Text() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An address and a prefix length. The address keeps the bits past the
// prefix as written ("10.1.2.3/8"); Masked() clears them.
struct IpPrefix {
  IpAddr addr;
  int bits = 0;

  bool Contains(const IpAddr& ip) const;
  // Whether every address of `other` is in this prefix.
  bool ContainsPrefix(const IpPrefix& other) const;
  IpPrefix Masked() const;
  std::string Text() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// Each returns nullopt with *error set to the reason ("IPv4 field has octet
// with leading zero", "IPv4-mapped IPv6 addresses are not allowed", ...).
std::optional<IpAddr> ParseIp(std::string_view text, std::string* error);
std::optional<IpPrefix> ParsePrefix(std::string_view text, std::string* error);

// A URL as Go's net/url reads it. Accepted are absolute URLs
// ("scheme:..."; a scheme without "//" is opaque, as in "mailto:a@b") and
// absolute paths ("/a/b"), as Go's url.ParseRequestURI accepts.
struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;
  bool has_userinfo = false;
  std::string host;  // as written, with the port and IPv6 brackets; zone unescaped
  std::string path;  // unescaped
  std::string raw_path;  // as written, when it is a valid escaping of path
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets ("::1" for "[::1]:80").
  std::string Hostname() const;
  // The port digits, or "".
  std::string Port() const;
  // The path as escaped text: as written when that is a valid escaping.
  std::string EscapedPath() const;
  // The query's parameters, each with its values in order. Pairs that
  // cannot be unescaped are skipped, as Go's url.Query does.
  std::map<std::string, std::vector<std::string>> Query() const;
  // The URL as text again.
  std::string Text() const;
};

std::optional<Url> ParseUrl(std::string_view text, std::string* error);

}  // namespace tarnwell::cel::netaddr
