#include "net/http_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::net {
namespace {

using ::testing::HasSubstr;

TEST(ListenAddressTest, ParsesHostAndPort) {
  struct Case {
    std::string address;
    std::string host;
    int port;  // -1: error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {":9000", "", 9000, ""},
      {"[::1]:0", "::1", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"127.0.0.1", "", -1, "missing port in address 127.0.0.1"},
      {"[::1]", "", -1, "missing port in address [::1]"},
      {"::1:80", "", -1, "too many colons"},
      {"host:", "", -1, "missing port"},
      {"host:65536", "", -1, "invalid port"},
      {"host:8o", "", -1, "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = ParseListenAddress(c.address);
    if (c.port < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(UrlTest, ParsesAndResolvesReferences) {
  auto base = ParseUrl("https://Example.com/api/sse?x=1#frag");
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_EQ(base->scheme, "https");
  EXPECT_EQ(base->port, 443);
  EXPECT_EQ(base->target, "/api/sse?x=1");
  auto v6 = ParseUrl("http://[::1]:8080");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->target, "/");
  EXPECT_EQ(v6->HostPort(), "[::1]:8080");
  for (const char* bad : {"ftp://x/", "http://", "no-scheme", "http://user@host/", "http://h:99999/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad).ok());
  }

  struct Case {
    std::string reference;
    std::string target;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"/message?sessionId=1", "/message?sessionId=1", "Example.com"},
      {"message?sessionId=1", "/api/message?sessionId=1", "Example.com"},
      {"?sessionId=2", "/api/sse?sessionId=2", "Example.com"},
      {"http://other:81/m", "/m", "other"},
      {"//cdn.example/m", "/m", "cdn.example"},
      // Fragments stay on this side.
      {"/message?sessionId=1#x", "/message?sessionId=1", "Example.com"},
      {"m#/other", "/api/m", "Example.com"},
      {"#only", "/api/sse?x=1", "Example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto r = ResolveUrl(*base, c.reference);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->host, c.host);
  }
}

TEST(HttpHeadersTest, NamesIgnoreCase) {
  HttpHeaders h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Set("X-Key", "1");
  EXPECT_EQ(h.GetOr("ACCEPT"), "a");
  h.Set("x-key", "2");
  EXPECT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.GetOr("X-KEY"), "2");
  h.Remove("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));

  HttpRequest req;
  req.query = "a=1&sessionId=x%2By+z&flag&a=2";
  EXPECT_EQ(req.QueryParam("sessionId"), "x+y z");
  EXPECT_EQ(req.QueryParam("a"), "1");
  EXPECT_EQ(req.QueryParam("flag"), "");
  EXPECT_FALSE(req.QueryParam("missing").has_value());
}

}  // namespace
}  // namespace tarnwell::net
