#include "net/http_rules.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/origin.h"
#include "net/proxy.h"

namespace tarnwell::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Header fields a hostile or careless caller might supply. `error` is part
// of the refusal's text, empty when the field is fine. Shared in spirit with
// the client and server tables that send these over real sockets.
struct HeaderCase {
  std::string name;
  std::string field;
  std::string value;
  std::string error;
};

const std::vector<HeaderCase>& HeaderCases() {
  static const std::vector<HeaderCase> cases = {
      {"plain", "X-Test", "a b\tc", ""},
      {"empty value", "X-Test", "", ""},
      {"obs-text is opaque data", "X-Test", "caf\xc3\xa9", ""},
      {"CRLF adds a line", "X-Test", "a\r\nX-Injected: 1", "contains a carriage return"},
      {"bare LF", "X-Test", "a\nX-Injected: 1", "contains a line feed"},
      {"bare CR", "X-Test", "a\rb", "contains a carriage return"},
      {"NUL", std::string("X-Test"), std::string("a\0b", 3), "contains a NUL byte"},
      {"other control", "X-Test", "a\x01", "contains a control character"},
      {"DEL", "X-Test", "a\x7f", "contains a DEL byte"},
      {"empty name", "", "v", "invalid header name \"\""},
      {"space in name", "X Test", "v", "not a token"},
      {"colon in name", "X-Test:", "v", "not a token"},
      {"CRLF in name", "X-Test\r\nX-Injected", "1", "not a token"},
      {"obs-text in name", "X-T\xc3\xa9st", "v", "not a token"},
      {"Host", "host", "evil.example", "cannot be set by the caller"},
      {"Content-Length", "Content-Length", "0", "cannot be set by the caller"},
      {"Transfer-Encoding", "transfer-encoding", "chunked", "cannot be set by the caller"},
  };
  return cases;
}

TEST(HttpRulesTest, HeaderFieldsFollowTheRules) {
  for (const auto& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    HttpHeaders h;
    h.Add("Accept", "*/*");
    h.Add(c.field, c.value);
    auto r = ValidateHeaderFields(h);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    // The refusal can be logged as one line and never repeats a value.
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("\r"))) << r.error();
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("\n"))) << r.error();
    if (c.value.size() > 2) {
      EXPECT_THAT(r.error().Text(), Not(HasSubstr(c.value)));
    }
  }
}

TEST(HttpRulesTest, MethodsAndTargets) {
  struct Case {
    std::string method;
    std::string target;
    bool method_ok;
    bool target_ok;
  };
  const std::vector<Case> cases = {
      {"GET", "/", true, true},
      {"M-SEARCH", "/a/b?c=d%20e&f", true, true},
      {"GET / HTTP/1.1\r\nX:", "/", false, true},
      {"", "", false, false},
      {"G\x01T", "/a b", false, false},
      {"GET", "/a\r\nX-Injected: 1", true, false},
      {"GET", "/\xc3\xa9", true, false},
      {"GET", std::string("/a\0", 3), true, false},
      {"GET", "/a\tb", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(ValidateMethod(c.method).ok(), c.method_ok);
    EXPECT_EQ(ValidateRequestTarget(c.target).ok(), c.target_ok);
  }
  EXPECT_TRUE(ValidateUrlHost("api.example.com").ok());
  EXPECT_TRUE(ValidateUrlHost("::1").ok());
  EXPECT_FALSE(ValidateUrlHost("a\r\nX-Injected: 1").ok());
  EXPECT_FALSE(ValidateUrlHost("a b").ok());
  EXPECT_FALSE(ValidateUrlHost("").ok());
}

TEST(HttpRulesTest, TransferEncodingDecidesTheFraming) {
  struct Case {
    std::vector<std::string> values;  // one field each
    TransferCoding want;
  };
  const std::vector<Case> cases = {
      {{}, TransferCoding::kNone},
      {{"chunked"}, TransferCoding::kChunked},
      {{"Chunked"}, TransferCoding::kChunked},
      {{" chunked , "}, TransferCoding::kChunked},
      {{"gzip"}, TransferCoding::kBadFraming},
      {{"identity"}, TransferCoding::kBadFraming},
      {{"xchunked"}, TransferCoding::kBadFraming},
      {{"chunked, identity"}, TransferCoding::kBadFraming},
      {{"chunked", "gzip"}, TransferCoding::kBadFraming},
      {{"chunked, chunked"}, TransferCoding::kBadFraming},
      {{""}, TransferCoding::kBadFraming},
      {{"gzip, chunked"}, TransferCoding::kUnsupported},
      {{"gzip", "chunked"}, TransferCoding::kUnsupported},
      {{"x-custom;p=1, chunked"}, TransferCoding::kUnsupported},
      {{"bad coding, chunked"}, TransferCoding::kBadFraming},
  };
  for (const auto& c : cases) {
    std::string label;
    HttpHeaders h;
    for (const auto& v : c.values) {
      h.Add("Transfer-Encoding", v);
      label += "[" + v + "]";
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(ClassifyTransferEncoding(h), c.want);
  }
}

TEST(HttpRulesTest, HostRules) {
  struct Case {
    std::string name;
    std::string listen_host;
    std::vector<std::string> hosts;  // one field each
    unsigned version;
    int status;  // 0: allowed
  };
  const std::vector<Case> cases = {
      {"loopback name", "127.0.0.1", {"localhost:8080"}, 11, 0},
      {"listen address with port", "127.0.0.1", {"127.0.0.1:8080"}, 11, 0},
      {"bracketed v6 loopback", "::1", {"[::1]:8080"}, 11, 0},
      {"case of localhost", "127.0.0.1", {"LocalHost"}, 11, 0},
      {"listen name", "localhost", {"localhost"}, 11, 0},
      {"another loopback listener", "127.0.0.2", {"127.0.0.2:1"}, 11, 0},
      {"foreign name on loopback", "127.0.0.1", {"evil.example"}, 11, 403},
      {"rebinding name on loopback", "127.0.0.1", {"attacker.example:8080"}, 11, 403},
      {"localhost with a trailing dot", "127.0.0.1", {"localhost."}, 11, 403},
      {"empty host on loopback", "127.0.0.1", {""}, 11, 403},
      {"foreign name on a public listener", "10.1.2.3", {"gateway.example"}, 11, 0},
      {"foreign name on every interface", "", {"gateway.example"}, 11, 0},
      {"missing on HTTP/1.1", "10.1.2.3", {}, 11, 400},
      {"missing on HTTP/1.0", "127.0.0.1", {}, 10, 0},
      {"two fields", "10.1.2.3", {"a", "a"}, 11, 400},
      {"two fields on HTTP/1.0", "127.0.0.1", {"localhost", "localhost"}, 10, 400},
      {"user information", "10.1.2.3", {"user@host"}, 11, 400},
      {"path", "10.1.2.3", {"host/path"}, 11, 400},
      {"bad port", "10.1.2.3", {"host:8o"}, 11, 400},
      {"unclosed bracket", "10.1.2.3", {"[::1"}, 11, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.version = c.version;
    for (const auto& h : c.hosts) req.headers.Add("Host", h);
    auto refused = CheckHost(req, c.listen_host);
    EXPECT_EQ(refused ? refused->status : 0, c.status);
  }
  EXPECT_TRUE(IsLoopbackListenHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackListenHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackListenHost("localhost.example"));
}

TEST(ProxyTest, SettingsComeFromTheEnvironmentLowerCaseFirst) {
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://upper:1"},  {"http_proxy", "http://lower:2"}, {"HTTPS_PROXY", "upper-tls:3"},
      {"https_proxy", ""},               {"NO_PROXY", "internal"},
  };
  auto s = ProxySettings::FromLookup([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.http_proxy, "http://lower:2");
  EXPECT_EQ(s.https_proxy, "upper-tls:3") << "an empty value counts as unset";
  EXPECT_EQ(s.no_proxy, "internal");
}

TEST(ProxyTest, ParsesProxyUrlsWithoutShowingCredentials) {
  struct Case {
    std::string text;
    std::string host_port;  // empty: an error
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"http://proxy.example:3128", "proxy.example:3128", ""},
      {"proxy.example:3128/", "proxy.example:3128", ""},
      {"proxy.example", "proxy.example:1080", ""},
      {"HTTP://[::1]:8080", "[::1]:8080", ""},
      // "user:pa ss" and "Aladdin:open sesame" in Basic form.
      {"http://user:pa%20ss@proxy:1", "proxy:1", "Basic dXNlcjpwYSBzcw=="},
      {"http://Aladdin:open%20sesame@proxy:1", "proxy:1", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"socks5://proxy:1080", "", ""},
      {"https://proxy:443", "", ""},
      {"http://user:secret@proxy:notaport", "", ""},
      {"http://user:se/cret@proxy:1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseProxyUrl(c.text);
    if (c.host_port.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_THAT(p.error().Text(), Not(HasSubstr("secret")));
      EXPECT_THAT(p.error().Text(), Not(HasSubstr("se/")));
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->HostPort(), c.host_port);
    EXPECT_EQ(p->authorization, c.authorization);
    EXPECT_EQ(p->Describe(), "proxy " + c.host_port);
  }
}

TEST(ProxyTest, NoProxyMatchesHostsTheWayCurlDoes) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"", "example.com", false},
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.org", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"EXAMPLE.com.", "api.Example.COM", true},
      {"example.com:8080", "example.com", true},
      {"other, example.com", "example.com", true},
      {"other example.com", "example.com", true},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/23", "192.168.0.9", true},
      {"::1", "::1", true},
      {"[::1]:8080", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/99", "10.0.0.1", false},
      {"example.com", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("no_proxy=\"" + c.no_proxy + "\" host=" + c.host);
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host), c.direct);
  }
}

TEST(ProxyTest, ChooserPicksByScheme) {
  ProxyChooser chooser(ProxySettings{.http_proxy = "plain:1", .https_proxy = "socks5://x:1", .no_proxy = "direct"});
  auto http = chooser.For(*ParseUrl("http://host/"));
  ASSERT_TRUE(http.ok());
  ASSERT_TRUE(http->has_value());
  EXPECT_EQ((*http)->HostPort(), "plain:1");
  auto bypass = chooser.For(*ParseUrl("http://direct:81/"));
  ASSERT_TRUE(bypass.ok());
  EXPECT_FALSE(bypass->has_value());
  // An https proxy that cannot be used fails the request instead of letting
  // it go around the proxy.
  auto https = chooser.For(*ParseUrl("https://host/"));
  ASSERT_FALSE(https.ok());
  EXPECT_THAT(https.error().Text(), HasSubstr("unsupported proxy scheme"));
  EXPECT_FALSE(ProxyChooser().For(*ParseUrl("https://host/"))->has_value());
}

}  // namespace
}  // namespace tarnwell::net
