// Tests of the gateway's pure pieces: prefixed names, the decision by deny
// count, the denial the agent receives, validation summaries and the
// announced capabilities.
#include <gtest/gtest.h>

#include "gateway/prefixed_name.h"
#include "gateway/registration.h"
#include "gateway/server_assembly.h"
#include "gateway/tool_pipeline.h"

namespace tarnwell::gateway {
namespace {

using mcp::Json;

// Checks that the first "__" from the left is the separator and that everything after it, further
// "__" included, belongs to the downstream name.
TEST(PrefixedNameTest, SplitsAtTheFirstDoubleUnderscore) {
  struct Case {
    std::string name;
    std::string server;
    std::string downstream;
  };
  // Either side may be empty: "__x" has no server and "x__" no name, yet both split without an
  // error.
  const Case cases[] = {
      {"fs__read_file", "fs", "read_file"},
      {"fs__a__b", "fs", "a__b"},
      {"my__srv__tool", "my", "srv__tool"},
      {"a__b__c", "a", "b__c"},
      {"__x", "", "x"},
      {"x__", "x", ""},
      {"fs__notes:{id}", "fs", "notes:{id}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = ParsePrefixedName(c.name);
    ASSERT_TRUE(split) << split.error().Text();
    EXPECT_EQ(split->server, c.server);
    EXPECT_EQ(split->name, c.downstream);
  }
  // None of these contains two underscores in a row, which is the one thing that makes a name
  // invalid here.
  for (const char* bad : {"plain_name", "", "a_b", "_"}) {
    SCOPED_TRACE(bad);
    auto split = ParsePrefixedName(bad);
    ASSERT_FALSE(split);
    // The rejected name is appended unchanged, so for the empty string the text ends right after
    // the colon and space.
    EXPECT_EQ(split.error().Text(), std::string("invalid prefixed name format: ") + bad);
  }
  // Forming and splitting are inverse as long as the server name has no "__".
  auto split = ParsePrefixedName(PrefixedName("fs", "x__y"));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->server, "fs");
  EXPECT_EQ(split->name, "x__y");
}

TEST(RegistrationTest, OnlyTheNameOrUriChanges) {
  // The input carries annotations, _meta and a field the protocol does not define, to show that
  // prefixing keeps what it does not understand.
  auto tool = mcp::Tool::FromJson(Json::parse(R"({"name":"read","description":"d","inputSchema":{"type":"object",
      "properties":{"p":{"type":"string"}},"required":["p"]},"annotations":{"readOnlyHint":true},"_meta":{"k":1},
      "x-unknown":[1,2]})"));
  ASSERT_TRUE(tool);
  // The expectation is built from the parsed tool itself with just the name replaced, so this
  // tests prefixing and not the parser.
  Json expected = tool->ToJson();
  expected["name"] = "fs__read";
  EXPECT_EQ(prefixedTool("fs", *tool).ToJson(), expected);
  EXPECT_EQ(prefixedTool("fs", *tool).ToJson().dump(), expected.dump()) << "key order kept";

  auto resource = mcp::Resource::FromJson(Json::parse(R"({"uri":"notes:readme","name":"readme","mimeType":"text/plain"})"));
  ASSERT_TRUE(resource);
  mcp::Resource r = prefixedResource("fs", *resource);
  // Clients address a resource by its URI, so the prefix goes there and the display name stays as
  // the server gave it. Templates below follow the same rule with their URI template.
  EXPECT_EQ(r.Uri(), "fs__notes:readme");
  EXPECT_EQ(r.Name(), "readme");

  auto tmpl = mcp::ResourceTemplate::FromJson(Json::parse(R"({"uriTemplate":"notes:{id}","name":"note"})"));
  ASSERT_TRUE(tmpl);
  mcp::ResourceTemplate t = prefixedResourceTemplate("fs", *tmpl);
  EXPECT_EQ(t.UriTemplate(), "fs__notes:{id}");
  EXPECT_EQ(t.Name(), "note");

  auto prompt = mcp::Prompt::FromJson(Json::parse(R"({"name":"greet","arguments":[{"name":"name","required":true}]})"));
  ASSERT_TRUE(prompt);
  mcp::Prompt p = prefixedPrompt("fs", *prompt);
  // Prompts are addressed by name, like tools, so here it is the name that changes.
  EXPECT_EQ(p.Name(), "fs__greet");
  EXPECT_EQ(p.ToJson()["arguments"], prompt->ToJson()["arguments"]);
}

// Each case starts with `allowed` set to the opposite of the expected value and with a message
// from elsewhere, which proves that both fields are overwritten and not merely left alone.
TEST(DecisionTest, DenyCountDecides) {
  struct Case {
    int64_t deny_count;
    bool allowed_before;
    bool allowed;
    std::string message;
  };
  // Zero and negative counts both pass. A count of 1 has its own singular wording, and from 2 up
  // the number appears in the text.
  const Case cases[] = {
      {0, false, true, "All policies passed, tarngo."},
      {-1, false, true, "All policies passed, tarngo."},
      {1, true, false, "Tarnwell, a policy failed."},
      {2, true, false, "Tarnwell, 2 policies failed."},
      {17, true, false, "Tarnwell, 17 policies failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deny_count);
    ValidationResults v;
    v.deny_count = c.deny_count;
    v.allowed = c.allowed_before;
    v.message = "from the chain";
    decideByDenyCount(v);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.message, c.message);
  }
}

// Shortens the tables below; the last field of ValidationResult is left empty.
ValidationResult entry(std::string name, std::string type, bool allowed, std::string message = "") {
  return ValidationResult{std::move(name), std::move(type), allowed, std::move(message), ""};
}

// The message and denied_policies are drawn from the entries, while denied_count is copied from
// deny_count, so the two can disagree. With deny_count 1 and no denying rule, the text speaks of 0
// policies and the data still says 1.
TEST(PolicyDeniedTest, MessageAndData) {
  struct Case {
    std::string label;
    std::vector<ValidationResult> entries;
    int64_t deny_count;
    std::string message;
    Json denied_policies;
  };
  const ValidationResult audit = entry("Audit Logging", "audit", true, "Tool call logged for audit");
  // Covers one denial with and without its own text, several denials as a list, and none. A
  // denying entry of type "audit" does not count as a policy, so it gives the same text as no
  // denial at all.
  const Case cases[] = {
      {"one with message", {audit, entry("no-rm", "cel", false, "rm is not allowed")}, 1,
       "Request denied by policy 'no-rm': rm is not allowed", Json::array({"no-rm"})},
      {"one without message", {audit, entry("no-rm", "cel", false)}, 1, "Request denied by policy 'no-rm'",
       Json::array({"no-rm"})},
      {"two, each with its own message", {audit, entry("a", "cel", false), entry("ok", "cel", true), entry("b", "ai", false, "m")},
       2, "Request denied by 2 policies:\n- 'a'\n- 'b': m", Json::array({"a", "b"})},
      {"count without a denying entry", {audit, entry("ok", "cel", true)}, 1, "Request denied by 0 policy(ies)",
       nullptr},
      {"a denying audit entry is no rule", {entry("Audit Logging", "audit", false, "x")}, 1,
       "Request denied by 0 policy(ies)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ValidationResults v;
    v.results = c.entries;
    v.deny_count = c.deny_count;
    PolicyDeniedError denied = buildPolicyDeniedError(v, "fs__rm");
    EXPECT_EQ(denied.message, c.message);
    EXPECT_EQ(denied.Error(), c.message);
    // When no rule denied, denied_policies is null and not an empty array.
    EXPECT_EQ(denied.data, Json({{"denied_count", c.deny_count}, {"denied_policies", c.denied_policies},
                                 {"tool_name", "fs__rm"}}));
    // The error form carries the record through wrapping.
    tarnwell::Error wrapped = tarnwell::Error::Wrap(denied.ToError(), "outer");
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(wrapped.As<PolicyDeniedError>(), nullptr);
    EXPECT_EQ(wrapped.As<PolicyDeniedError>()->message, c.message);
  }
}

TEST(PolicyDeniedTest, ResultShape) {
  PolicyDeniedError denied{"Request denied by policy 'no-rm': rm is not allowed",
                           Json({{"denied_count", 1}, {"denied_policies", {"no-rm"}}, {"tool_name", "fs__rm"}})};
  // The denial is a normal tool result with isError set, not a JSON-RPC error. The code -32600,
  // JSON-RPC's "invalid request", travels in _meta.
  EXPECT_EQ(policyDeniedResult(denied).ToJson(), Json::parse(R"({
      "content": [{"type": "text", "text": "Request denied by policy 'no-rm': rm is not allowed"}],
      "isError": true,
      "_meta": {"error_code": -32600,
                "error_data": {"denied_count": 1, "denied_policies": ["no-rm"], "tool_name": "fs__rm"}}})"));
  // Needed on top of the comparison above, since nlohmann::json treats -32600 and -32600.0 as
  // equal.
  EXPECT_TRUE(policyDeniedResult(denied).ToJson()["_meta"]["error_code"].is_number_integer());
}

TEST(ValidationSummaryTest, LeavesOutAuditEntriesAndLaterEntriesWin) {
  // "a" appears twice, first passing and then failing. The summary has one key per name, so the
  // later entry overwrites the first and "a" ends as "failed".
  std::vector<ValidationResult> request = {entry("Audit Logging", "audit", true), entry("a", "cel", true),
                                           entry("b", "cel", false), entry("a", "ai", false)};
  EXPECT_EQ(validationSummary(request), Json({{"a", "failed"}, {"b", "failed"}}));
  EXPECT_EQ(validationSummary(std::vector<ValidationResult>{entry("Audit Logging", "audit", true)}), Json::object());
  // Response entries go through the same rule. The audit entry has a different name here, so it is
  // the type "audit" that leaves it out.
  std::vector<ResponseValidationResult> response = {
      {"Response Audit Logging", "audit", true, "", "", ""}, {"CEL Response Policy Engine", "cel", true, "", "", ""}};
  EXPECT_EQ(validationSummary(response), Json({{"CEL Response Policy Engine", "passed"}}));
}

// Without capabilities the field stays unset, which stands for a server that has not announced
// anything yet.
std::shared_ptr<const ClientInfo> client(std::optional<Json> capabilities, bool lazy = false) {
  auto info = std::make_shared<ClientInfo>();
  if (capabilities) info->capabilities = mcp::ServerCapabilities(*capabilities);
  info->requires_lazy_init = lazy;
  return info;
}

// Checks how the capabilities of several servers merge into the single set the gateway announces.
// Logging is present in each result, even with no servers.
TEST(CapabilitiesTest, ComputedFromTheKnownServers) {
  struct Case {
    std::string label;
    std::map<std::string, ClientInfoPtr> clients;
    Json expected;
  };
  // In the third case server a sets listChanged for prompts only, yet the tools that b offers get
  // true as well. In the last case nobody sets it, so it is false everywhere, while one server's
  // subscribe is enough to announce it.
  const Case cases[] = {
      {"none: logging only", {}, Json({{"logging", Json::object()}})},
      {"lazy servers contribute nothing", {{"a", client(std::nullopt, true)}}, Json({{"logging", Json::object()}})},
      {"one listChanged flag for all three",
       {{"a", client(Json::parse(R"({"prompts":{"listChanged":true}})"))},
        {"b", client(Json::parse(R"({"tools":{}})"))}},
       Json::parse(R"({"logging":{},"tools":{"listChanged":true},"prompts":{"listChanged":true}})")},
      {"subscribe from any server",
       {{"a", client(Json::parse(R"({"resources":{"subscribe":true}})"))},
        {"b", client(Json::parse(R"({"resources":{},"tools":{}})"))}},
       Json::parse(R"({"logging":{},"tools":{"listChanged":false},"resources":{"subscribe":true,"listChanged":false}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mcp::ServerCapabilities caps = computeCapabilities(c.clients);
    // Converting both sides to plain nlohmann::json, which sorts object keys, makes the comparison
    // independent of key order.
    EXPECT_EQ(nlohmann::json(caps.ToJson()), nlohmann::json(c.expected)) << caps.ToJson().dump();
  }
}

}  // namespace
}  // namespace tarnwell::gateway
