/*
 * Table-driven checks of the Origin and Host rules, made by calling the functions directly on
 * strings and hand-built requests, with no server running. The first two tests feed accepted and
 * near-miss spellings to OriginAllowed and CheckHost. The last one runs a single request through
 * CheckOrigin while its Origin changes, so its steps depend on their order.
 */
#include "net/origin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::net {
namespace {

TEST(OriginTest, AllowsLoopbackAndTheListenHostOnly) {
  struct Case {
    std::string origin;
    std::string listen_host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000", "127.0.0.1", true},
      {"http://LOCALHOST", "127.0.0.1", true},
      {"https://127.0.0.1:8443", "127.0.0.1", true},
      {"http://[::1]:80", "127.0.0.1", true},
      {"http://gateway.internal:8080", "gateway.internal", true},
      {"http://10.0.0.5", "10.0.0.5", true},
      {"http://evil.example", "127.0.0.1", false},
      {"http://localhost.evil.example", "127.0.0.1", false},
      {"http://127.0.0.1.evil.example", "127.0.0.1", false},
      {"http://localhost@evil.example", "127.0.0.1", false},
      {"http://0.0.0.0:8080", "0.0.0.0", false},
      {"http://evil.example", "", false},
      {"null", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      // Brackets hold an IPv6 address and nothing else; only a port follows.
      {"http://[::1].evil.example", "127.0.0.1", false},
      {"http://[::1]junk", "127.0.0.1", false},
      {"http://[::1]evil.example:80", "127.0.0.1", false},
      {"http://[::1]:80.evil.example", "127.0.0.1", false},
      {"http://[localhost]", "127.0.0.1", false},
      {"http://[127.0.0.1]", "127.0.0.1", false},
      {"http://[::1", "127.0.0.1", false},
      {"http://[[::1]]", "127.0.0.1", false},
      {"http://[]", "127.0.0.1", false},
      {"http://[::1%25lo]", "127.0.0.1", false},
      {"http://[::1]:", "127.0.0.1", true},
      {"http://[::1]/", "127.0.0.1", true},
      {"https://[::1]:8443", "::1", true},
      {"http://[fe80::1]:80", "fe80::1", true},
      {"http://[fe80::1]:80", "127.0.0.1", false},
      // Unbracketed: a name or IPv4 address, then a port of digits only.
      {"http://localhost:3000junk", "127.0.0.1", false},
      {"http://localhost:80:80", "127.0.0.1", false},
      {"http://localhost]", "127.0.0.1", false},
      {"http://local[host]", "127.0.0.1", false},
      {"http://::1", "127.0.0.1", false},
      {"http://localhost:80@evil.example", "127.0.0.1", false},
      {"http://127.0.0.1 .evil.example", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " on " + c.listen_host);
    EXPECT_EQ(OriginAllowed(c.origin, c.listen_host), c.allowed);
  }
}

// The Host field follows the same strict form: brackets only around an IPv6
// address, so "[localhost]" is no loopback name but a malformed Host.
TEST(OriginTest, HostFieldWithBracketsHoldsAnAddressOnly) {
  struct Case {
    std::string host;
    int status;  // 0: passes
  };
  const std::vector<Case> cases = {
      {"[::1]", 0},
      {"[::1]:8080", 0},
      {"localhost:8080", 0},
      {"[localhost]", 400},
      {"[127.0.0.1]:80", 400},
      {"[::1].evil.example", 400},
      {"[::1]junk", 400},
      {"[::1]:80x", 400},
      {"localhost:80:80", 400},
      {"[fe80::1]:80", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HttpRequest req;
    req.version = 11;
    req.headers.Set("Host", c.host);
    auto refused = CheckHost(req, "127.0.0.1");
    // An empty optional means the request passes, which the table writes as 0.
    EXPECT_EQ(refused ? refused->status : 0, c.status);
  }
}

TEST(OriginTest, RefusesWith403AndPassesRequestsWithoutOrigin) {
  HttpRequest req;
  EXPECT_FALSE(CheckOrigin(req, "127.0.0.1").has_value());
  req.headers.Set("Origin", "http://evil.example");
  auto refused = CheckOrigin(req, "127.0.0.1");
  // Stops the test here if there is no response, because the next line dereferences it.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  // The lower-case name must replace the value set as "Origin" above. If the old value were still
  // the one found, the request would be refused again.
  req.headers.Set("origin", "http://localhost:5173");
  EXPECT_FALSE(CheckOrigin(req, "127.0.0.1").has_value());
}

}  // namespace
}  // namespace tarnwell::net
