// Fuzzes the HTTP client's response parsing and the URL, proxy and origin
// parsers it relies on.
//
// The first byte picks the mode:
// - response: the rest of the input is what a server on 127.0.0.1 sends back
//   to a GET, then the server shuts its write side. It is read once with Do()
//   and once with Stream() and Next(). Properties: both fail or succeed
//   alike, with the same status and body; a final status is never an interim
//   one (1xx but 101) nor below 100; and neither call waits past the end
//   of the input (libFuzzer reports that as a hang).
// - URL: ParseUrl; a parsed URL with a host the client accepts, put back
//   together, parses to the same parts; ResolveUrl of the input against a fixed base gives a URL that does
//   the same.
// - proxy: a proxy URL built from fuzzed user, password and address parts;
//   the password never shows in an error or in Describe(), and a no_proxy
//   list never throws or matches inconsistently for the same host.
// - origin and host: on a loopback listener the DNS-rebinding checks never
//   let a fuzzed Host or Origin through unless it names a loopback host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.h"
#include "fuzz_util.h"
#include "net/http_client.h"
#include "net/http_rules.h"
#include "net/origin.h"
#include "net/proxy.h"

namespace {

namespace asio = boost::asio;
namespace net = tarnwell::net;
using tarnwell::Context;
using tarnwell::Result;
using tarnwell::fuzz::Check;

// ---- response parsing ----

struct Peer {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<net::HttpClient> client;
  std::thread thread;
  int listener = -1;
  uint16_t port = 0;

  Peer() {
    net::HttpClientOptions options;
    options.max_idle_per_host = 0;  // every exchange on a connection of its own
    options.proxy = net::ProxySettings{};
    options.max_response_header_bytes = 2048;
    options.max_response_body_bytes = 4096;
    client = std::make_unique<net::HttpClient>(ioc, options);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    Check(::listen(listener, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { ioc.run(); });
  }
};

Peer& ThePeer() {
  static Peer* p = new Peer();  // lives as long as the process
  return *p;
}

// Accepts the client's connection, reads its request head, sends `answer`,
// shuts the write side, and drains the socket until the client closes.
void Serve(int listener, std::string_view answer) {
  int fd;
  do {
    fd = ::accept(listener, nullptr, nullptr);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
  Check(fd >= 0, "accept");
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the client gave up and closed
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

struct Got {
  bool ok = false;
  int status = 0;
  std::string body;
  std::string error;
};

Got ViaDo(Peer& peer, std::string_view answer) {
  std::promise<Got> done;
  auto fut = done.get_future();
  net::HttpClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/events";
  asio::co_spawn(
      peer.ioc,
      [&peer, req, &done]() mutable -> asio::awaitable<void> {
        auto ctx = Context::Background();
        auto r = co_await peer.client->Do(ctx, req);
        Got g;
        if (r) {
          g.ok = true;
          g.status = r->status;
          g.body = std::move(r->body);
        } else {
          g.error = r.error().Text();
        }
        done.set_value(std::move(g));
      },
      asio::detached);
  Serve(peer.listener, answer);
  return fut.get();
}

Got ViaStream(Peer& peer, std::string_view answer) {
  std::promise<Got> done;
  auto fut = done.get_future();
  net::HttpClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/events";
  asio::co_spawn(
      peer.ioc,
      [&peer, req, &done]() mutable -> asio::awaitable<void> {
        auto ctx = Context::Background();
        Got g;
        auto r = co_await peer.client->Stream(ctx, req);
        if (!r) {
          g.error = r.error().Text();
          done.set_value(std::move(g));
          co_return;
        }
        auto reader = std::move(*r);
        g.status = reader->status();
        for (;;) {
          auto piece = co_await reader->Next(ctx);
          if (!piece) {
            g.error = piece.error().Text();
            break;
          }
          if (!*piece) {
            g.ok = true;
            break;
          }
          Check(!(*piece)->empty(), "Next returned an empty piece");
          g.body += **piece;
        }
        done.set_value(std::move(g));
      },
      asio::detached);
  Serve(peer.listener, answer);
  return fut.get();
}

void FuzzResponse(std::string_view answer) {
  Peer& peer = ThePeer();
  Got a = ViaDo(peer, answer);
  Got b = ViaStream(peer, answer);
  // 101 ends the exchange as a final answer would (this client never asks
  // to switch protocols); other 1xx answers are interim.
  auto final_status = [](int s) { return (s >= 200 && s <= 999) || s == 101; };
  if (a.ok) {
    Check(final_status(a.status), "Do returned an interim or impossible status");
    Check(a.body.size() <= 4096, "Do returned a body over the limit");
  }
  if (b.ok) Check(final_status(b.status), "Stream returned an interim or impossible status");
  Check(a.ok == b.ok, "Do and Stream disagree on success");
  if (a.ok) {
    Check(a.status == b.status, "Do and Stream disagree on the status");
    Check(a.body == b.body, "Do and Stream disagree on the body");
  }
}

// ---- URLs ----

std::string Assemble(const net::Url& u) { return u.scheme + "://" + u.HostPort() + u.target; }

void CheckUrl(const net::Url& u, const char* what) {
  Check(u.scheme == "http" || u.scheme == "https", what);
  Check(!u.host.empty(), what);
  Check(!u.target.empty() && u.target.front() == '/', what);
  Check(u.target.find('#') == std::string::npos, what);
  // A host the client would refuse before connecting ("[x" from "[[x]")
  // need not survive the trip.
  if (!net::ValidateUrlHost(u.host).ok()) return;
  auto again = net::ParseUrl(Assemble(u));
  Check(again.ok(), what);
  Check(again->scheme == u.scheme && again->host == u.host && again->port == u.port && again->target == u.target,
        what);
}

void FuzzUrl(std::string_view text) {
  if (auto u = net::ParseUrl(text)) CheckUrl(*u, "parsed URL does not re-assemble to itself");
  static const net::Url base = *net::ParseUrl("http://127.0.0.1:8080/api/sse?x=1");
  if (auto r = net::ResolveUrl(base, text)) CheckUrl(*r, "resolved URL does not re-assemble to itself");
  if (auto l = net::ParseListenAddress(text)) (void)l->port;
}

// ---- proxies ----

void FuzzProxy(std::string_view rest) {
  // user \0 password \0 address \0 no_proxy
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    size_t z = rest.find('\0');
    parts[i] = rest.substr(0, z);
    rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
  }
  parts[3] = rest;
  std::string url = "http://" + std::string(parts[0]) + ":" + std::string(parts[1]) + "@" + std::string(parts[2]);
  // A password that a URL can carry unencoded, long enough not to occur in
  // a host or port by chance.
  constexpr std::string_view kDelimiters = ":/?#@[]% \t\r\n";
  std::string_view pw = parts[1];
  bool plain = pw.size() >= 6 && pw.find_first_of(kDelimiters) == std::string_view::npos &&
               parts[0].find(pw) == std::string_view::npos && parts[2].find(pw) == std::string_view::npos;
  // Nor one that the messages say of the same address without credentials
  // ("passwo" is in "[user:password@]"): there it is the message's own words.
  if (plain) {
    auto bare = net::ParseProxyUrl("http://" + std::string(parts[2]));
    if (!bare && bare.error().Text().find(pw) != std::string::npos) plain = false;
  }
  auto p = net::ParseProxyUrl(url);
  if (p) {
    if (plain) Check(p->Describe().find(pw) == std::string::npos, "Describe shows the proxy password");
    if (plain && parts[0].find_first_of(kDelimiters) == std::string_view::npos &&
        parts[2].find('@') == std::string_view::npos) {
      Check(!p->authorization.empty(), "credentials lost");
    }
  } else if (plain) {
    Check(p.error().Text().find(pw) == std::string::npos, "proxy error shows the password");
  }
  net::ProxySettings settings;
  settings.http_proxy = url;
  settings.https_proxy = std::string(parts[2]);
  settings.no_proxy = std::string(parts[3]);
  net::ProxyChooser chooser(settings);
  for (const char* u : {"http://example.com/", "https://[::1]:8443/", "http://10.1.2.3/"}) {
    auto chosen = chooser.For(*net::ParseUrl(u));
    if (!chosen && plain) Check(chosen.error().Text().find(pw) == std::string::npos, "chooser error shows the password");
  }
  bool m1 = net::NoProxyMatches(parts[3], parts[2]);
  bool m2 = net::NoProxyMatches(parts[3], parts[2]);
  Check(m1 == m2, "NoProxyMatches is not stable");
}

// ---- Origin and Host ----

// The length of the loopback name `rest` begins with when the end or one of
// `after` follows it, else 0 (an independent reading of what the checks must
// accept).
size_t LoopbackNameLength(std::string_view rest, std::string_view after) {
  std::string lower;
  for (char c : rest) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (lower.rfind(name, 0) != 0) continue;
    if (lower.size() == name.size() || after.find(lower[name.size()]) != std::string_view::npos) return name.size();
  }
  return 0;
}

void FuzzOrigin(std::string_view text) {
  // A loopback listener takes only loopback names, in Host and in Origin.
  net::HttpRequest req;
  req.version = 11;
  req.headers.Add("Host", text);
  if (!net::CheckHost(req, "127.0.0.1")) {
    size_t n = LoopbackNameLength(text, ":");
    Check(n > 0, "a foreign Host passed a loopback listener");
    for (char c : text.substr(std::min(n + 1, text.size()))) Check(c >= '0' && c <= '9', "a Host with a bad port passed");
  }
  if (net::OriginAllowed(text, "127.0.0.1")) {
    size_t sep = text.find("://");
    Check(sep != std::string_view::npos, "an Origin without a scheme passed");
    // Browsers send well-formed origins only, so what follows a bracketed
    // host is not judged; the name itself must be a loopback one.
    std::string_view authority = text.substr(sep + 3);
    Check(authority.starts_with("[::1]") || LoopbackNameLength(authority, ":/?#") > 0,
          "a foreign Origin passed a loopback listener");
  }
  for (std::string_view listen : {"", "0.0.0.0", "::1", "gateway.internal"}) {
    (void)net::OriginAllowed(text, listen);
    (void)net::IsLoopbackListenHost(text);
    (void)net::LocalNameAllowed(text, listen);
    net::HttpRequest r;
    r.version = 10;
    r.headers.Add("Host", text);
    r.headers.Add("Origin", text);
    (void)net::CheckHost(r, listen);
    (void)net::CheckOrigin(r, listen);
  }
}

}  // namespace

// The client's thread allocates while an input runs, so
// libFuzzer's per-input leak check would scan the heap after every input
// (a fifth of the speed). Leaks are still reported when the run ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tarnwell::fuzz::AddDefaultFlag(argc, argv, "-detect_leaks=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzResponse(rest);
      break;
    case 1:
      FuzzUrl(rest);
      break;
    case 2:
      FuzzProxy(rest);
      break;
    case 3:
      FuzzOrigin(rest);
      break;
  }
  return 0;
}
