/*
 * Checks id generation and credential capture from the outside, through the returned context and
 * the captured log lines. Injected random sources make the generated id predictable or make it
 * fail, and small helpers build the request and read the id back. The capture test sets up several
 * servers at once, so that one request shows a match, an overwritten target, a missing source and
 * a disabled server side by side. A last test, built only with metrics, counts the ids that reach
 * a real collector.
 */
#include "gateway/downstream/request_identity.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/downstream/downstream_test_util.h"
#ifdef TARNWELL_HAVE_METRICS
#include "metrics/collector.h"
#endif

namespace tarnwell::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Headers go in through Add, so a name listed twice stays in the request as two entries; the
// repeated X-Second below depends on that.
net::HttpRequest Request(std::vector<std::pair<std::string, std::string>> headers) {
  net::HttpRequest r;
  r.method = "POST";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// The placeholder keeps a context without any id distinct from one whose id is an empty string.
std::string RequestIdOf(const Context& ctx) {
  const auto* id = ctx.ValueAs<std::string>(kRequestIDKey);
  return id == nullptr ? "<none>" : *id;
}

TEST(GenerateRequestIDTest, ThirtyTwoLowerHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = GenerateRequestID();
    ASSERT_TRUE(id) << id.error();
    EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{32}"));
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 50 proves that no id came up twice.
  EXPECT_EQ(seen.size(), 50u);

  // High nibble first, two digits per byte.
  RandomSource counting = [](std::span<uint8_t> out) -> Result<void> {
    // Multiplying by 17 repeats the digit: index 1 gives 17, which is 0x11, and index 15 gives
    // 255, which is 0xff and still fits a uint8_t.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 17);
    return Ok();
  };
  EXPECT_EQ(*GenerateRequestID(counting), "00112233445566778899aabbccddeeff");

  RandomSource broken = [](std::span<uint8_t>) -> Result<void> { return Error("entropy pool on fire"); };
  auto failed = GenerateRequestID(broken);
  ASSERT_FALSE(failed);
  // The source's error comes back as it is, with no prefix added by the generator.
  EXPECT_EQ(failed.error().Text(), "entropy pool on fire");
}

TEST(ExtractAuthFromRequestTest, RequestId) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_id;  // "" = a generated one
    std::string want_msg;
  };
  const Case cases[] = {
      {"given", {{"X-Request-ID", "abc-123"}}, "abc-123", "Using existing request ID"},
      {"lower-case header name", {{"x-request-id", "Weird Id/\"1\""}}, "Weird Id/\"1\"", "Using existing request ID"},
      {"empty counts as absent", {{"X-Request-ID", ""}}, "", "Generated new request ID"},
      {"absent", {}, "", "Generated new request ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    Context ctx = extractAuthFromRequest(Context::Background(), Request(c.headers), {}, log.logger());
    const std::string id = RequestIdOf(ctx);
    // A generated id cannot be known beforehand, so only its shape is checked; a given id must
    // come back character for character, spaces and quotes included.
    if (c.want_id.empty()) {
      EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    } else {
      EXPECT_EQ(id, c.want_id);
    }
    auto lines = log.WithMsg(c.want_msg);
    ASSERT_EQ(lines.size(), 1u);
    // The context passed in has no id, so finding one in the line shows that the logger was handed
    // the derived context.
    EXPECT_EQ(lines[0]["request_id"], id) << "the line carries the new id";
    EXPECT_EQ(lines[0]["level"], "debug");
    // The credentials entry is there even with nothing captured.
    const auto* creds = ctx.ValueAs<std::shared_ptr<const ServiceCredentials>>(kServiceCredentialsKey);
    ASSERT_NE(creds, nullptr);
    EXPECT_TRUE((*creds)->Clients().empty());
  }
}

TEST(ExtractAuthFromRequestTest, BrokenRandomSourceGivesUnknown) {
  testing::CapturedLog log;
  RandomSource broken = [](std::span<uint8_t>) -> Result<void> { return Error("no entropy"); };
  // The collector is passed as null only to reach the random source, which is the last parameter.
  Context ctx = extractAuthFromRequest(Context::Background(), Request({}), {}, log.logger(), nullptr, broken);
  EXPECT_EQ(RequestIdOf(ctx), "unknown");
  auto errors = log.WithMsg("Failed to generate request ID");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "no entropy");
  EXPECT_EQ(errors[0]["request_id"], "n/a") << "written without a request id";
  // Which debug line is written depends only on whether the header was given, so this one follows
  // the error line even though the id is "unknown".
  EXPECT_EQ(log.WithMsg("Generated new request ID").size(), 1u);
}

// The server map iterates in key order (api, dup, off, quiet) whatever the order of the
// assignments here, and the log line checks at the end rely on that.
TEST(ExtractAuthFromRequestTest, CapturesConfiguredHeadersPerServer) {
  std::map<std::string, config::ClientConfig> servers;
  servers["api"].type = "http";
  servers["api"].auth.pass_through.enabled = true;
  // The "Bearer {value}" template plays no part in the capture: the value expected below is the
  // bare token. The second mapping meets a header that is sent but empty, the third one that is
  // not sent at all.
  servers["api"].auth.pass_through.headers = {{"X-User-Token", "Authorization", "Bearer {value}"},
                                              {"X-Tenant", "X-Tenant-Id", ""},
                                              {"X-Absent", "X-Absent-Out", ""}};
  servers["dup"].type = "sse";
  servers["dup"].auth.pass_through.enabled = true;
  // Two mappings with one target: the later one that found a value wins.
  servers["dup"].auth.pass_through.headers = {{"X-First", "X-Out", ""}, {"X-Second", "X-Out", ""},
                                              {"X-Third-Absent", "X-Out", ""}};
  servers["quiet"].type = "http";
  servers["quiet"].auth.pass_through.enabled = true;
  servers["quiet"].auth.pass_through.headers = {{"X-Never-Sent", "Authorization", ""}};
  // Names the same source header as api, which the request does send, so only the disabled flag
  // can explain a missing entry.
  servers["off"].type = "http";
  servers["off"].auth.pass_through.enabled = false;
  servers["off"].auth.pass_through.headers = {{"X-User-Token", "Authorization", ""}};

  testing::CapturedLog log;
  // Two source names are sent in a different letter case from the configuration, to show that the
  // lookup ignores case.
  auto request = Request({{"x-user-token", "secret-token"},
                          {"X-TENANT", ""},
                          {"X-First", "one"},
                          {"X-Second", "two"},
                          {"X-Second", "two-again"},
                          {"X-Request-ID", "rid-7"}});
  Context ctx = extractAuthFromRequest(Context::Background(), request, servers, log.logger());

  auto api = GetServiceCredentials(ctx, "api");
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Headers(), (std::map<std::string, std::string, std::less<>>{{"Authorization", "secret-token"}}))
      << "raw value, any letter case of the source name; an empty source counts as absent";
  auto dup = GetServiceCredentials(ctx, "dup");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->GetHeader("X-Out"), "two") << "the later mapping that found a value, first value of a repeat";
  EXPECT_FALSE(GetServiceCredentials(ctx, "quiet").has_value()) << "no source header present: no entry";
  EXPECT_FALSE(GetServiceCredentials(ctx, "off").has_value()) << "pass-through off: nothing captured";

  auto lines = log.WithMsg("Extracted credential from header");
  // One line comes from api and two from dup: the value of X-First is logged when it is captured,
  // although X-Second then replaces it under X-Out.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line["request_id"], "rid-7");
  EXPECT_EQ(lines[0]["client"], "api");
  EXPECT_EQ(lines[0]["source_header"], "X-User-Token");
  EXPECT_EQ(lines[0]["target_header"], "Authorization");
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret-token")));
  // The quotes are part of the search, so the text is looked for as a whole JSON string value and
  // not as a fragment of some other word.
  EXPECT_THAT(log.Text(), Not(HasSubstr("\"two\"")));
}

#ifdef TARNWELL_HAVE_METRICS
TEST(ExtractAuthFromRequestTest, TellsTheCollectorOfEveryRequestId) {
  // The collector keeps its files under the XDG directories.
  const std::string dir = ::testing::TempDir() + "/h10-metrics-" + std::to_string(::getpid());
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  ::unsetenv("TARNWELL_METRICS_OPTOUT");
  // The process id in the directory name above keeps test processes that run at the same time out
  // of each other's files.
  metrics::CollectorOptions options;
  options.version = "test";
  auto collector = metrics::Collector::NewCollector(options, log::Logger());
  ASSERT_TRUE(collector) << collector.error();
  testing::CapturedLog log;
  (void)extractAuthFromRequest(Context::Background(), Request({{"X-Request-ID", "same"}}), {}, log.logger(),
                               collector->get());
  (void)extractAuthFromRequest(Context::Background(), Request({{"X-Request-ID", "same"}}), {}, log.logger(),
                               collector->get());
  (void)extractAuthFromRequest(Context::Background(), Request({}), {}, log.logger(), collector->get());
  // Three requests are reported but only two distinct ids: "same" counts once and the generated id
  // once.
  EXPECT_EQ((*collector)->Stats().unique_requests, 2);
  EXPECT_TRUE((*collector)->Close());
}
#endif

}  // namespace
}  // namespace tarnwell::gateway
