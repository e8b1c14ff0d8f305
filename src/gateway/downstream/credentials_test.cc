/*
 * Tests the credential path from the formatter through the context lookup to the header function
 * that joins them. The header function tests build ServiceCredentials by hand, put them in a
 * context and call the function directly, so no server is contacted and the io_context is not run.
 * Captured log records serve as a second result: they show which mappings were skipped, and that
 * credential values stay out of the log text.
 */
#include "gateway/downstream/credentials.h"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/downstream/client_manager.h"
#include "gateway/downstream/downstream_test_util.h"

namespace tarnwell::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::Pair;

// Each row gives a format, a raw value and the expected header value. The rows cover the empty
// format, repeated placeholders, text around a placeholder, a format without one, a near match
// such as "{val}", and an empty value, which still yields the fixed prefix "Bearer ".
TEST(FormatCredentialValueTest, ReplacesEveryPlaceholder) {
  struct Case {
    std::string format, value, want;
  };
  const Case cases[] = {
      {"", "abc", "abc"},
      {"{value}", "abc", "abc"},
      {"Bearer {value}", "abc", "Bearer abc"},
      {"{value}:{value}", "abc", "abc:abc"},
      {"token={value};scope=all", "abc", "token=abc;scope=all"},
      {"static-only", "abc", "static-only"},
      {"{val}{value}}", "x", "{val}x}"},
      // A value that itself looks like the placeholder is not expanded again.
      {"<{value}>", "{value}", "<{value}>"},
      {"Bearer {value}", "", "Bearer "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " / " + c.value);
    EXPECT_EQ(formatCredentialValue(c.format, c.value), c.want);
  }
}

TEST(ServiceCredentialsTest, ContextLookup) {
  ClientCredentials api;
  api.SetHeader("Authorization", "secret-1");
  auto creds = std::make_shared<ServiceCredentials>();
  creds->SetClient("api", api);
  // The parameter type converts this pointer to one to const, which is the exact type
  // GetServiceCredentials asks the context for.
  Context ctx = WithServiceCredentials(Context::Background(), creds);

  auto found = GetServiceCredentials(ctx, "api");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->GetHeader("Authorization"), "secret-1");
  // The map compares names by exact bytes, so a different case is a different key, although HTTP
  // itself ignores case in header names.
  EXPECT_EQ(found->GetHeader("authorization"), std::nullopt) << "target names are kept exactly as configured";
  EXPECT_FALSE(GetServiceCredentials(ctx, "other").has_value());
  EXPECT_FALSE(GetServiceCredentials(Context::Background(), "api").has_value());
  // Something else stored under the same key is not credentials.
  Context wrong = Context::Background().WithValue(kServiceCredentialsKey, std::string("api"));
  // The typed lookup finds no value of the expected type, so the result is nullopt, just as for an
  // empty context.
  EXPECT_FALSE(GetServiceCredentials(wrong, "api").has_value());
  // Derived contexts still see the credentials.
  auto [child, cancel] = ctx.WithCancel();
  EXPECT_TRUE(GetServiceCredentials(child, "api").has_value());
  cancel();
}

// A format without "{value}" sends fixed text instead of the credential:
// the gateway says so once, at start, for that mapping only.
TEST(AuthHeaderFuncTest, WarnsAboutAFormatWithoutThePlaceholder) {
  testing::CapturedLog log;
  boost::asio::io_context io;
  ClientManager manager(io, log.logger());
  config::ClientConfig cfg;
  cfg.type = "http";
  cfg.auth.pass_through.enabled = true;
  // Each mapping lists the incoming header, the target header and the format. Only the first
  // should warn: the second has an empty format, which passes the value through, and the third
  // contains the placeholder.
  cfg.auth.pass_through.headers = {{"X-User-Token", "Authorization", "Bearer {token}"},
                                   {"X-Tenant", "X-Tenant-Id", ""},
                                   {"X-Key", "X-Api-Key", "key={value}"}};
  auto func = manager.createAuthHeaderFunc("api", cfg);
  auto warnings = log.WithMsg("Pass-through header format has no {value} placeholder; the agent's credential is not sent");
  // Checked before any request is made, so the single warning comes from building the function,
  // not from calling it. ASSERT stops the test here if the list is empty, before warnings[0] is
  // read.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(warnings[0]["client"], "api");
  EXPECT_EQ(warnings[0]["target_header"], "Authorization");

  auto creds = std::make_shared<ServiceCredentials>();
  ClientCredentials api;
  api.SetHeader("Authorization", "tok-9");
  creds->SetClient("api", api);
  auto sent = func(WithServiceCredentials(Context::Background(), creds));
  EXPECT_EQ(sent["Authorization"], "Bearer {token}") << "the format is sent as written";
  EXPECT_THAT(log.Text(), Not(HasSubstr("tok-9")));
}

// The header function of a pass-through server, driven with request contexts
// as the MCP client layer drives it.
TEST(AuthHeaderFuncTest, SendsTheCapturedCredentialsFormatted) {
  testing::CapturedLog log;
  boost::asio::io_context io;
  ClientManager manager(io, log.logger());
  config::ClientConfig cfg;
  cfg.type = "http";
  cfg.auth.pass_through.enabled = true;
  cfg.auth.pass_through.headers = {{"X-User-Token", "Authorization", "Bearer {value}"},
                                   {"X-Tenant", "X-Tenant-Id", ""},
                                   {"X-Key", "X-Api-Key", "{value}"}};
  auto func = manager.createAuthHeaderFunc("api", cfg);

  struct Case {
    std::string name;
    std::map<std::string, std::string> captured;  // target -> raw value; absent map = no entry
    // Tells a server with no record apart from one whose record lacks some headers: the first
    // returns early with one log line, the second logs a line for each missing mapping.
    bool has_entry;
    std::map<std::string, std::string> want;
    // Target headers expected in the "Missing credential" lines, in mapping order.
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"all three", {{"Authorization", "tok-1"}, {"X-Tenant-Id", "t1"}, {"X-Api-Key", "k1"}}, true,
       {{"Authorization", "Bearer tok-1"}, {"X-Tenant-Id", "t1"}, {"X-Api-Key", "k1"}}, {}},
      {"one of three", {{"X-Tenant-Id", "t2"}}, true, {{"X-Tenant-Id", "t2"}}, {"Authorization", "X-Api-Key"}},
      {"no entry for this server", {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = std::make_shared<ServiceCredentials>();
    if (c.has_entry) {
      ClientCredentials api;
      for (const auto& [k, v] : c.captured) api.SetHeader(k, v);
      creds->SetClient("api", api);
    }
    // Another server's credentials are present in every case, so the "no entry" case must fail on
    // the server name rather than on an empty context, and a value leaking across servers would
    // show up in the result.
    ClientCredentials other;
    other.SetHeader("Authorization", "not-for-api");
    creds->SetClient("other", other);
    Context ctx = WithServiceCredentials(Context::Background(), creds);
    // The log keeps growing over all cases, so the count before the call marks where this case's
    // own lines begin.
    const size_t before = log.WithMsg("Missing credential for header mapping").size();
    EXPECT_EQ(func(ctx), c.want);
    auto missing = log.WithMsg("Missing credential for header mapping");
    std::vector<std::string> missing_targets;
    for (size_t i = before; i < missing.size(); ++i) missing_targets.push_back(missing[i]["target_header"]);
    EXPECT_EQ(missing_targets, c.missing);
  }
  // A context without credentials (stdio front end, start-up).
  EXPECT_THAT(func(Context::Background()), IsEmpty());
  auto none = log.WithMsg("No credentials found for client in context");
  // One line comes from the "no entry for this server" case and one from the background context
  // just above, which is therefore at index 1.
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1]["client"], "api");
  EXPECT_EQ(none[1]["request_id"], "n/a");
  // Three headers from the first case plus one from the second; the other two calls inject none.
  EXPECT_EQ(log.WithMsg("Injected auth header for downstream").size(), 4u);

  // No log line ever holds a credential value.
  for (const char* secret : {"tok-1", "t1", "k1", "t2", "not-for-api"}) {
    // Searches the whole captured text rather than chosen fields, so a value would be found in any
    // message or field of any record.
    EXPECT_THAT(log.Text(), Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace tarnwell::gateway
