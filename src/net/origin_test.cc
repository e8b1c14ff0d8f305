#include "net/origin.h"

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " on " + c.listen_host);
    EXPECT_EQ(OriginAllowed(c.origin, c.listen_host), c.allowed);
  }
}

TEST(OriginTest, RefusesWith403AndPassesRequestsWithoutOrigin) {
  HttpRequest req;
  EXPECT_FALSE(CheckOrigin(req, "127.0.0.1").has_value());
  req.headers.Set("Origin", "http://evil.example");
  auto refused = CheckOrigin(req, "127.0.0.1");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  req.headers.Set("origin", "http://localhost:5173");
  EXPECT_FALSE(CheckOrigin(req, "127.0.0.1").has_value());
}

}  // namespace
}  // namespace tarnwell::net
