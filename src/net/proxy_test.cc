// HttpClient through an HTTP proxy: a small CONNECT and forwarding proxy on
// 127.0.0.1 records what reaches it, in front of real servers.
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/await_test_util.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/proxy.h"
#include "net/test_tls.h"

namespace tarnwell::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Makes each co_await return its error code as the first tuple element instead of throwing, so the
// coroutines below can end quietly when a peer closes.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The proxy. It serves CONNECT (a byte tunnel after "200") and absolute-form
// requests (forwarded in origin form over a fresh upstream connection, then
// relayed both ways). It only ever connects to 127.0.0.1 and refuses other
// targets with 403. With `required_auth` set, requests without exactly that
// Proxy-Authorization value get 407.
class TestProxy {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect at once. The thread starts in the body, after all
  // members are built, because its coroutines use mu_ and heads_, which are declared after
  // thread_.
  explicit TestProxy(std::string required_auth = "")
      : required_auth_(std::move(required_auth)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestProxy() {
    // stop() makes run() return even though Accept is still waiting. The join must come before the
    // members are destroyed, since the thread uses them.
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Each request head received, in order, as sent.
  std::vector<std::string> heads() {
    // Tests call this from their own thread while the proxy's thread may be adding a head, so the
    // copy is made under the lock.
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      // Each connection gets its own coroutine, so an open tunnel does not hold up the next
      // accept.
      asio::co_spawn(ioc_, Serve(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }

  // Copies one direction until a read or write fails; end of stream counts as a read error. It
  // then shuts down only the sending side of `to`, which passes the end of stream on while the
  // opposite direction can still deliver data. The shared pointers keep both sockets alive until
  // the slower of the two Pipe coroutines is done.
  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kAwait);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), kAwait);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> Reply(std::shared_ptr<tcp::socket> s, std::string status) {
    std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await asio::async_write(*s, asio::buffer(text), kAwait);
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    std::string data;
    // The read may take in more than the head. n counts the bytes up to and including the blank
    // line, and whatever follows, such as the start of a body, is kept in `rest` and must be sent
    // upstream later.
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(data), "\r\n\r\n", kAwait);
    if (ec) co_return;
    std::string head = data.substr(0, n);
    std::string rest = data.substr(n);
    {
      // The head is recorded before the credentials and the target are checked, so refused
      // requests count in heads() too. The block ends the lock before the next co_await.
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(head);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    // The target lies between the first and last space: "CONNECT localhost:443 HTTP/1.1" gives
    // "localhost:443".
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    // The leading and trailing CRLF make this a match of a whole line. The head ends with a blank
    // line, so the last field is followed by a CRLF as well.
    if (!required_auth_.empty() && head.find("\r\nProxy-Authorization: " + required_auth_ + "\r\n") ==
                                       std::string::npos) {
      co_await Reply(client, "407 Proxy Authentication Required");
      co_return;
    }
    std::string authority;
    std::string forward;  // what goes upstream first
    if (method == "CONNECT") {
      authority = target;
    } else if (target.starts_with("http://")) {
      size_t slash = target.find('/', 7);
      authority = target.substr(7, slash - 7);
      // Only the request line is rewritten. The part of the head after it begins with the line's
      // CRLF and goes on unchanged, Proxy-Authorization included, followed by any body bytes
      // already read.
      forward = method + " " + target.substr(slash) + line.substr(line.rfind(' ')) + head.substr(line.size()) + rest;
    } else {
      co_await Reply(client, "400 Bad Request");
      co_return;
    }
    size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") {
      co_await Reply(client, "403 Forbidden");
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(ioc_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                     static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
    auto [cec] = co_await upstream->async_connect(ep, kAwait);
    if (cec) {
      co_await Reply(client, "502 Bad Gateway");
      co_return;
    }
    if (method == "CONNECT") {
      // The client waits for this answer before it uses the tunnel, so it goes out before any
      // relaying starts. Bytes that arrived together with the CONNECT head belong to the tunnel
      // and become the first ones sent upstream.
      std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(ok), kAwait);
      if (wec) co_return;
      forward = rest;
    }
    if (!forward.empty()) {
      auto [wec, wn] = co_await asio::async_write(*upstream, asio::buffer(forward), kAwait);
      if (wec) co_return;
    }
    // The two directions run side by side: the client's bytes in a coroutine of their own, the
    // server's in this one.
    asio::co_spawn(ioc_, Pipe(client, upstream), asio::detached);
    co_await Pipe(upstream, client);
  }

  std::string required_auth_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Runs real HttpServers and the clients under test on one io_context with two threads. A TestProxy
// has its own context and thread and is a local of each test, so it is gone before TearDown runs.
class ProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The servers shut down while the threads still run the context. Only then is the work guard
    // dropped, which lets run() return once nothing is left to do, so that the joins can finish.
    for (auto& s : servers_) EXPECT_TRUE(s->Shutdown(Context::Clock::now() + 5s).ok());
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Starts a server on a free loopback port, replacing any listen address in the options. Its
  // handler echoes method, target, Host and body, so a test can see what reached the origin after
  // the proxy.
  HttpServer& Serve(HttpServerOptions options = {}) {
    options.listen_addr = "127.0.0.1:0";
    servers_.push_back(std::make_unique<HttpServer>(
        ioc_, options, [](const Context&, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
          auto r = HttpResponse::Text(200, req.method + " " + req.target + " host=" +
                                               std::string(req.headers.GetOr("Host")) + " body=" + req.body);
          r.headers.Set("X-Saw-Proxy-Auth", req.headers.Has("Proxy-Authorization") ? "yes" : "no");
          co_return r;
        }));
    auto started = servers_.back()->Start();
    EXPECT_TRUE(started.ok()) << started.error();
    return *servers_.back();
  }
  template <class T>
  T Await(asio::awaitable<T> op) {
    return test_util::AwaitOn(ioc_, std::move(op));
  }

  asio::io_context ioc_;
  // Keeps run() from returning while the context has no work, as when SetUp starts the threads
  // before any server exists. It is declared after ioc_ because it is built from its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
};

TEST_F(ProxyClientTest, HttpsGoesThroughATunnelAndVerifiesTheOrigin) {
  auto cert = testing::MakeSelfSignedCertificate();
  HttpServerOptions tls{.tls_enabled = true, .tls_cert_file = cert.cert_file, .tls_key_file = cert.key_file};
  HttpServer& server = Serve(tls);
  TestProxy proxy;
  // The self-signed certificate doubles as the client's CA file, so verification is real and can
  // succeed.
  HttpClient client(ioc_, {.ca_file = cert.cert_file, .proxy = ProxySettings{.https_proxy = proxy.Address()}});
  const std::string origin = "localhost:" + std::to_string(server.port());
  for (const char* path : {"/one?x=1", "/two"}) {
    auto r = Await(client.Do(Context::Background(), {.method = "POST", .url = "https://" + origin + path, .body = "b"}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, std::string("POST ") + path + " host=" + origin + " body=b");
    EXPECT_EQ(r->headers.GetOr("X-Saw-Proxy-Auth"), "no");
  }
  auto heads = proxy.heads();
  // heads() grows once per request head the proxy reads. Inside a tunnel it relays bytes without
  // reading them, so two requests over one tunnel leave one CONNECT.
  ASSERT_EQ(heads.size(), 1u) << "the second request reuses the tunnel";
  EXPECT_THAT(heads[0], ::testing::StartsWith("CONNECT " + origin + " HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nHost: " + origin + "\r\n"));

  // The certificate is checked against the origin's name, not the proxy's.
  auto misnamed = testing::MakeSelfSignedCertificate("DNS:other.example");
  HttpServer& other = Serve({.tls_enabled = true, .tls_cert_file = misnamed.cert_file, .tls_key_file = misnamed.key_file});
  // This client trusts the certificate itself, so the name is what remains to fail: the URL says
  // localhost, the certificate says other.example. The proxy accepts the CONNECT, which puts the
  // failure in the TLS handshake.
  HttpClient strict(ioc_, {.ca_file = misnamed.cert_file, .proxy = ProxySettings{.https_proxy = proxy.Address()}});
  auto refused = Await(strict.Do(Context::Background(), {.url = "https://localhost:" + std::to_string(other.port()) + "/"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("TLS handshake"));
}

TEST_F(ProxyClientTest, PlainHttpIsSentInAbsoluteFormWithCredentials) {
  HttpServer& server = Serve();
  const std::string auth = "Basic dXNlcjpwYSBzcw==";  // user:pa ss
  TestProxy proxy(auth);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a?b=c";
  // "%20" in the proxy URL must be decoded before the credentials are encoded, or the proxy would
  // answer 407.
  HttpClient client(ioc_, {.proxy = ProxySettings{.http_proxy = "http://user:pa%20ss@" + proxy.Address()}});
  auto r = Await(client.Do(Context::Background(), {.method = "POST", .url = url, .body = "payload"}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "POST /a?b=c host=127.0.0.1:" + std::to_string(server.port()) + " body=payload");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], ::testing::StartsWith("POST " + url + " HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nProxy-Authorization: " + auth + "\r\n"));

  // Wrong or missing credentials: the proxy's refusal is the answer, and no
  // text shows the password.
  for (const std::string& proxy_url : {"http://user:wrong-secret@" + proxy.Address(), proxy.Address()}) {
    SCOPED_TRACE(proxy_url);
    HttpClient bad(ioc_, {.proxy = ProxySettings{.http_proxy = proxy_url}});
    auto denied = Await(bad.Do(Context::Background(), {.url = url}));
    ASSERT_TRUE(denied.ok()) << denied.error();
    // For an http URL the proxy's 407 is an ordinary response, so the call succeeds with that
    // status. For an https URL below, the same 407 means there is no tunnel, and the call has to
    // fail.
    EXPECT_EQ(denied->status, 407);
    HttpClient tunnel(ioc_, {.proxy = ProxySettings{.https_proxy = proxy_url}});
    // Nothing needs to listen on port 1: the proxy refuses the credentials before it connects
    // anywhere.
    auto failed = Await(tunnel.Do(Context::Background(), {.url = "https://127.0.0.1:1/"}));
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().Text(), HasSubstr("proxy " + proxy.Address() + ": CONNECT 127.0.0.1:1: 407"));
    EXPECT_THAT(failed.error().Text(), Not(HasSubstr("secret")));
  }
}

TEST_F(ProxyClientTest, NoProxyAndProxyFailures) {
  HttpServer& server = Serve();
  TestProxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/d";
  struct Case {
    std::string name;
    std::string no_proxy;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"loopback is not special", "", true},
      {"listed address", "127.0.0.1", false},
      {"listed among others", "example.com, 127.0.0.0/8", false},
      {"everything", "*", false},
      {"another host", "localhost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = proxy.heads().size();
    // A new client for each case, so no connection kept from an earlier case can hide the route
    // taken.
    HttpClient client(ioc_, {.proxy = ProxySettings{.http_proxy = proxy.Address(), .no_proxy = c.no_proxy}});
    auto r = Await(client.Do(Context::Background(), {.url = url}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "GET /d host=127.0.0.1:" + std::to_string(server.port()) + " body=");
    // The response body is the same on both routes; only the number of heads at the proxy tells
    // them apart.
    EXPECT_EQ(proxy.heads().size() - before, c.via_proxy ? 1u : 0u);
  }

  // A proxy that is down fails the request; it does not go around it.
  uint16_t dead_port = 0;
  {
    // Takes a free port and gives it up again when the block ends, which leaves an address where a
    // connect is refused.
    TestProxy gone;
    dead_port = gone.port();
  }
  HttpClient client(ioc_, {.proxy = ProxySettings{.http_proxy = "127.0.0.1:" + std::to_string(dead_port)}});
  // The origin server is still up, so a client that fell back to a direct connection would succeed
  // here.
  auto r = Await(client.Do(Context::Background(), {.url = url}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("proxy 127.0.0.1:" + std::to_string(dead_port) + ": connect"));
}

TEST(ProxyEnvironmentTest, ReadsTheProcessEnvironment) {
  // No other thread runs here, so changing the environment is safe.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The value is copied because the pointer from getenv may not survive the unsetenv below. All
    // six names are cleared, since a variable left from the outside, such as https_proxy, would
    // win over the HTTPS_PROXY set here.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  setenv("HTTPS_PROXY", "tls-proxy:3128", 1);
  setenv("http_proxy", "plain-proxy:3128", 1);
  setenv("NO_PROXY", "internal.example", 1);
  auto s = ProxySettings::FromEnvironment();
  EXPECT_EQ(s.https_proxy, "tls-proxy:3128");
  EXPECT_EQ(s.http_proxy, "plain-proxy:3128");
  EXPECT_EQ(s.no_proxy, "internal.example");
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this loop and the
  // environment is restored for later tests.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace tarnwell::net
