/*
 * Checks the expansion rules against a fixed table of variables, then checks that the
 * configuration walker reaches fields at many depths. The first test passes its own lookup and so
 * does not depend on the process environment. The second sets real variables, fills a Config with
 * references, expands it once in place and compares the fields one by one. A string field added to
 * the walker needs a line in both halves of that test to be covered.
 */
#include "config/expand.h"

#include <map>

#include <gtest/gtest.h>

#include "config/testing.h"

namespace tarnwell::config {
namespace {

TEST(ExpandReferencesTest, Rules) {
  // std::less<> lets find take the string_view from the lookup without building a string first.
  const std::map<std::string, std::string, std::less<>> env = {
      {"A", "alpha"}, {"A_1", "under"}, {"$", "dollar"}, {"1", "one"}, {"*", "star"}, {"B C", "spaced"},
  };
  // An unknown name gives "", the same answer ExpandEnv gives for an unset variable.
  auto lookup = [&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  // Both "A" and "A_1" are defined, so "$A_1-z" shows that the longest run of name characters
  // wins: "under-z", not "alpha_1-z". In "${A}}" the name ends at the first brace and the second
  // is kept.
  const Case cases[] = {
      {"plain", "plain"},
      {"$A", "alpha"},
      {"${A}", "alpha"},
      {"x$A.y", "xalpha.y"},
      {"$A_1-z", "under-z"},
      {"${B C}", "spaced"},
      {"$UNSET|", "|"},
      {"$$", "dollar"},          // "$$" names the variable "$"
      {"${$}", "dollar"},
      {"$1abc", "oneabc"},       // a digit is a one-character name
      {"${*}", "star"},
      {"$%x", "$%x"},            // '$' before any other character stays
      {"end$", "end$"},          // and so does a trailing '$'
      {"a${}b", "ab"},           // "${}" is removed
      {"a${Ab", "aAb"},          // "${" with no closing brace is removed
      {"$A$A", "alphaalpha"},
      {"${A}}", "alpha}"},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message; EXPECT_EQ does not stop the loop, so one run reports
    // every failing case.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandReferences(c.in, lookup), c.want);
  }
}

TEST(ExpandEnvironmentVariablesTest, ReachesEveryStringButNotMapKeys) {
  testing::ScopedEnv env;
  // TW_X expands to "v" throughout; TW_UNSET has to be absent or empty for the rule expression to
  // end up as x == ''.
  env.Set("TW_X", "v").Set("TW_UNSET", std::nullopt);
  Config cfg;
  cfg.server.listen_addr = "$TW_X:1";
  cfg.server.sse.tls.cert_file = "${TW_X}/c";
  // The closing quote is not a name character, so it ends "$TW_UNSET" and survives the expansion.
  cfg.policy_validation.rules.push_back({.name = "$TW_X", .expression = "x == '$TW_UNSET'"});
  cfg.ai_validation.api_key = "${TW_X}";
  cfg.audit.path = "/a/$TW_X";
  cfg.metrics.listen = "127.0.0.1:${TW_X}";
  // The key looks like a reference on purpose: if names were expanded, the lookup of "$tw_x" by
  // its original text would fail. The reference c stays valid because std::map does not move its
  // elements.
  ClientConfig& c = cfg.downstream_mcp_servers["$tw_x"];
  c.command = "$TW_X";
  c.args = {"-a", "$TW_X"};
  c.http.headers["$tw_x"] = "Bearer $TW_X";
  c.auth.pass_through.headers.push_back({.format = "Token ${TW_X}"});
  cfg.server.cors.allowed_origins = {"https://$TW_X.example"};
  cfg.audit.on_failure = "$TW_X";
  auto& in = cfg.inbound_auth;
  in.api_keys.push_back({.name = "k", .sha256 = "sha256:${TW_X}", .scopes = {"$TW_X"}, .attributes = {{"$tw_x", "$TW_X"}}});
  in.jwt.issuer = "https://$TW_X/";
  in.jwt.jwks_url = "https://$TW_X/jwks";
  in.jwt.audiences = {"$TW_X"};
  in.required_scopes = {"$TW_X"};
  in.resource_metadata.resource = "https://$TW_X/mcp";
  in.resource_metadata.authorization_servers = {"https://$TW_X"};
  in.listing_rules_file = "$TW_X.yaml";
  cfg.pinning.dir = "/pins/$TW_X";
  cfg.pinning.screening_rules_file = "${TW_X}.yaml";
  c.pinning.mode = "$TW_X";

  expandEnvironmentVariables(cfg);

  // The ':' ends the name, so "$TW_X:1" gives "v:1".
  EXPECT_EQ(cfg.server.listen_addr, "v:1");
  EXPECT_EQ(cfg.server.sse.tls.cert_file, "v/c");
  EXPECT_EQ(cfg.policy_validation.rules[0].name, "v");
  EXPECT_EQ(cfg.policy_validation.rules[0].expression, "x == ''");
  EXPECT_EQ(cfg.ai_validation.api_key, "v");
  EXPECT_EQ(cfg.audit.path, "/a/v");
  EXPECT_EQ(cfg.metrics.listen, "127.0.0.1:v");
  // An ASSERT, because at() on the next line would throw if the key had changed.
  ASSERT_EQ(cfg.downstream_mcp_servers.count("$tw_x"), 1u);  // server names are keys: untouched
  const ClientConfig& got = cfg.downstream_mcp_servers.at("$tw_x");
  EXPECT_EQ(got.command, "v");
  EXPECT_EQ(got.args, (std::vector<std::string>{"-a", "v"}));
  EXPECT_EQ(got.http.headers.at("$tw_x"), "Bearer v");
  EXPECT_EQ(got.auth.pass_through.headers[0].format, "Token v");
  EXPECT_EQ(cfg.server.cors.allowed_origins, std::vector<std::string>{"https://v.example"});
  EXPECT_EQ(cfg.audit.on_failure, "v");
  const auto& key = cfg.inbound_auth.api_keys[0];
  EXPECT_EQ(key.sha256, "sha256:v");
  EXPECT_EQ(key.scopes, std::vector<std::string>{"v"});
  // Compares the whole map, so this covers both the untouched key and the expanded value.
  EXPECT_EQ(key.attributes, (std::map<std::string, std::string>{{"$tw_x", "v"}}));
  EXPECT_EQ(cfg.inbound_auth.jwt.issuer, "https://v/");
  EXPECT_EQ(cfg.inbound_auth.jwt.jwks_url, "https://v/jwks");
  EXPECT_EQ(cfg.inbound_auth.jwt.audiences, std::vector<std::string>{"v"});
  EXPECT_EQ(cfg.inbound_auth.required_scopes, std::vector<std::string>{"v"});
  EXPECT_EQ(cfg.inbound_auth.resource_metadata.resource, "https://v/mcp");
  EXPECT_EQ(cfg.inbound_auth.resource_metadata.authorization_servers, std::vector<std::string>{"https://v"});
  EXPECT_EQ(cfg.inbound_auth.listing_rules_file, "v.yaml");
  EXPECT_EQ(cfg.pinning.dir, "/pins/v");
  EXPECT_EQ(cfg.pinning.screening_rules_file, "v.yaml");
  // This mode belongs to the server entry and is reached through the ClientConfig overload, unlike
  // cfg.pinning above.
  EXPECT_EQ(got.pinning.mode, "v");
}

}  // namespace
}  // namespace tarnwell::config
