/*
 * Turns proxy settings into a decision for each URL: a proxy, a direct connection or an error.
 * Settings come in as plain strings through a lookup function, and ProxyChooser parses the two
 * proxy URLs once, keeping a failed parse as a stored error. For a URL, the chooser picks the
 * setting by scheme, lets the no_proxy list overrule it, and only then reports a stored error. The
 * no_proxy matching treats a host either as an IP address compared by bits or as a name compared
 * by suffix, never both.
 */
#include "net/proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarnwell::net {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a terminating NUL,
// hence the extra byte. For 10 input bytes the buffer is 4 * 4 + 1 = 17 and n is 16, so the resize
// drops the NUL.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string_view TrimDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// An IP address in network order: 4 bytes or 16.
struct Ip {
  unsigned char bytes[16] = {};
  // 4 or 16 after a successful parse; it also serves as the address family when two addresses are
  // compared.
  int size = 0;
};

std::optional<Ip> ParseIp(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

// Compares the first `bits` bits, a byte at a time. For 12 bits the masks are 0xff and then 0xf0;
// for 0 bits the loop does not run and any two addresses match. Callers must pass addresses of one
// size and at most size * 8 bits, or the loop leaves the address bytes.
bool PrefixEquals(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool EntryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& host_ip) {
  if (entry == "*") return true;
  if (!entry.empty() && entry.front() == '[') {
    // "[v6]" or "[v6]:port"
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entry = entry.substr(1, close - 1);
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos && entry.find(':', colon + 1) ==
                                                                                    std::string_view::npos) {
    // One colon: "name:port" (an IPv6 address has at least two).
    entry = entry.substr(0, colon);
  }
  if (host_ip) {
    std::string_view addr = entry;
    // Without a "/", the whole address must match: 32 bits for IPv4, 128 for IPv6.
    int bits = host_ip->size * 8;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::string_view b = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (ec != std::errc() || end != b.data() + b.size() || bits < 0) return false;
    }
    auto ip = ParseIp(addr);
    // The upper limit on bits is checked here because PrefixEquals relies on it.
    if (!ip || ip->size != host_ip->size || bits > ip->size * 8) return false;
    return PrefixEquals(*ip, *host_ip, bits);
  }
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  entry = TrimDots(entry);
  // An empty entry would be a suffix of every host, so "." must stop here.
  if (entry.empty()) return false;
  host = TrimDots(host);
  if (host.size() < entry.size()) return false;
  std::string_view tail = host.substr(host.size() - entry.size());
  if (!EqualsIgnoreCase(tail, entry)) return false;
  // A suffix counts only at a label boundary. With entry "example.com" (11 characters),
  // "api.example.com" has a dot at index 15 - 11 - 1 = 3 and matches; "notexample.com" has "t" at
  // index 2 and does not.
  return host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ProxySettings ProxySettings::FromLookup(const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto first = [&](const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
      auto v = lookup(name);
      if (v && !v->empty()) return *v;
    }
    return std::string();
  };
  ProxySettings s;
  s.http_proxy = first("http_proxy", "HTTP_PROXY");
  s.https_proxy = first("https_proxy", "HTTPS_PROXY");
  s.no_proxy = first("no_proxy", "NO_PROXY");
  return s;
}

ProxySettings ProxySettings::FromEnvironment() {
  return FromLookup([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::string ProxyServer::HostPort() const {
  // Only an IPv6 host contains a colon, and without brackets its end would blur into the port.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string ProxyServer::Describe() const { return "proxy " + HostPort(); }

Result<ProxyServer> ParseProxyUrl(std::string_view text) {
  std::string_view rest = text;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme;
    for (char c : rest.substr(0, sep)) scheme.push_back(Lower(c));
    if (scheme != "http") return Error("unsupported proxy scheme \"" + scheme + "\" (only http proxies are supported)");
    rest = rest.substr(sep + 3);
  }
  // The path is cut before the search for "@", so an "@" in a path is not taken for the end of
  // credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyServer out;
  // The last "@" ends the credentials, so in "u:p@ss@proxy:3128" the password is "p@ss".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    // The split at the colon comes before decoding, so an encoded "%3A" does not act as the
    // separator. Without a colon the whole text is the user name and the password is empty.
    std::string user = PercentDecode(userinfo.substr(0, colon), false);
    std::string password =
        colon == std::string_view::npos ? std::string() : PercentDecode(userinfo.substr(colon + 1), false);
    out.authorization = "Basic " + Base64(user + ":" + password);
  }
  // Parse host and port as a URL authority; the credentials are gone by now,
  // so no error below can show them.
  auto url = ParseUrl("http://" + std::string(rest) + "/");
  // The text is not repeated: a password with a stray delimiter would
  // otherwise show up in the message.
  if (!url) return Error("invalid proxy address: expected [http://][user:password@]host[:port]");
  out.host = url->host;
  // The port from the URL parse is used only if the text itself has one: "proxy:3128" gives 3128,
  // "proxy" gives 1080. Colons inside brackets do not count, so "[::1]" also gives 1080.
  bool explicit_port = false;
  if (!rest.empty() && rest.front() == '[') {
    explicit_port = rest.find("]:") != std::string_view::npos;
  } else {
    explicit_port = rest.find(':') != std::string_view::npos;
  }
  out.port = explicit_port ? url->port : 1080;
  return out;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  auto host_ip = ParseIp(host);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(", \t");
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Two separators in a row, as in "a, b", give an empty entry, which is skipped.
    if (!entry.empty() && EntryMatches(entry, host, host_ip)) return true;
  }
  return false;
}

ProxyChooser::ProxyChooser(const ProxySettings& settings) : no_proxy_(settings.no_proxy) {
  if (!settings.http_proxy.empty()) http_ = ParseProxyUrl(settings.http_proxy);
  if (!settings.https_proxy.empty()) https_ = ParseProxyUrl(settings.https_proxy);
}

// `chosen` has two layers: an empty optional means no setting, and a Result inside it holds a
// proxy or the parse error. no_proxy is consulted before that error, so hosts listed there stay
// reachable when the proxy setting is malformed.
Result<std::optional<ProxyServer>> ProxyChooser::For(const Url& url) const {
  const auto& chosen = url.scheme == "https" ? https_ : http_;
  if (!chosen) return std::optional<ProxyServer>();
  if (NoProxyMatches(no_proxy_, url.host)) return std::optional<ProxyServer>();
  if (!*chosen) {
    return Error::Wrap(chosen->error(), url.scheme == "https" ? "https_proxy setting" : "http_proxy setting");
  }
  return std::optional<ProxyServer>(chosen->value());
}

}  // namespace tarnwell::net
