/*
 * Checks the configuration validator by breaking a known-good configuration in one small way at a
 * time and comparing the complete list of problems with the expected one. Both table tests work
 * alike: each row holds a function that edits a fresh copy of the baseline and the exact messages,
 * in order, that must come back. An empty list means the edited configuration must still pass.
 * Because whole lists are compared, a reworded message, a changed order or an extra problem in the
 * validator fails a row here. A separate test pins the combined report with its heading and
 * numbering.
 */
#include "config/validate.h"

#include <functional>

#include <gtest/gtest.h>

namespace tarnwell::config {
namespace {

// A configuration that passes: one stdio server and an audit path.
Config validConfig() {
  Config cfg;
  // A stdio front end needs no listen address, so the baseline can leave it unset; cases that
  // switch to sse or http must supply one or expect a problem about it.
  cfg.server.type = "stdio";
  cfg.audit.path = "/tmp/audit.log";
  ClientConfig c;
  c.type = "stdio";
  c.command = "server";
  // The key "local" matters beyond this function: the table cases look the server up by it, and
  // the expected messages quote it as downstream_mcp_servers[local].
  cfg.downstream_mcp_servers["local"] = c;
  return cfg;
}

TEST(ValidateConfigTest, ValidConfigPasses) { EXPECT_TRUE(ValidateConfig(validConfig())); }

TEST(ValidateConfigTest, ReportTextForSeveralProblems) {
  Config cfg;
  // One wrong value gives two problems: "tcp" is not a known type, and since it is not stdio
  // either, the missing listen address is reported as well. The other two problems come from the
  // empty server map and the empty audit path.
  cfg.server.type = "tcp";
  auto r = ValidateConfig(cfg);
  // Must stay an ASSERT: it ends the test on an unexpected success, before the next statement asks
  // the result for an error it would not hold.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "configuration validation failed with 4 error(s):\n"
            "  1. invalid server type: tcp (valid types: stdio, sse, http)\n"
            "  2. server.listen_addr is required for tcp server type\n"
            "  3. at least one downstream MCP server must be configured\n"
            "  4. audit.path is required\n");
}

TEST(ValidateConfigTest, Problems) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  };
  // The explicit reference return type is needed: with a deduced type the lambda would return a
  // copy and the edits made through it would be lost. at() throws if a case has removed the
  // "local" entry, instead of quietly adding an empty one.
  auto server = [](Config& cfg) -> ClientConfig& { return cfg.downstream_mcp_servers.at("local"); };
  const std::vector<Case> cases = {
      {"rule modes of every kind, however the rules arrived",
       [](Config& c) {
         // Modes are compared case-sensitively, so "Shadow" is a problem and "shadow" is not.
         // Rules "b" and "d" are valid and leave no trace in the list. The modes are checked
         // although ai_validation is not switched on here, which is why no endpoint or model
         // problem appears.
         c.policy_validation.rules.push_back({.name = "a", .mode = "Shadow"});
         c.policy_validation.rules.push_back({.name = "b", .mode = "shadow"});
         c.ai_validation.rules.push_back({.name = "c", .mode = "off"});
         c.response_validation.rules.push_back({.name = "d", .mode = "enforce"});
         c.ai_response_validation.rules.push_back({.name = "e", .mode = "dry-run"});
       },
       {"policy_validation: invalid mode 'Shadow' for rule 'a' (valid values: enforce, shadow)",
        "ai_validation: invalid mode 'off' for rule 'c' (valid values: enforce, shadow)",
        "ai_response_validation: invalid mode 'dry-run' for rule 'e' (valid values: enforce, shadow)"}},
      {"sse without listen addr",
       [](Config& c) { c.server.type = "sse"; },
       {"server.listen_addr is required for sse server type"}},
      {"sse tls without files",
       [](Config& c) {
         // Assigning the whole struct resets every server member not named here to its default, so
         // nothing from the baseline's server settings remains. An address without a host, ":1",
         // is accepted.
         c.server = {.type = "sse", .listen_addr = ":1", .sse = {.tls = {.enabled = true}}};
       },
       {"server.sse.tls.cert_file is required when TLS is enabled",
        "server.sse.tls.key_file is required when TLS is enabled"}},
      {"http ignores tls",
       [](Config& c) { c.server = {.type = "http", .listen_addr = ":1", .sse = {.tls = {.enabled = true}}}; },
       {}},
      {"server type compared exactly",
       [](Config& c) { c.server.type = "STDIO"; },
       {"invalid server type: STDIO (valid types: stdio, sse, http)", "server.listen_addr is required for STDIO server type"}},
      {"listen address without a port, before anything starts",
       [](Config& c) { c.server = {.type = "http", .listen_addr = "127.0.0.1"}; },
       {"server.listen_addr 127.0.0.1: missing port in address 127.0.0.1 (write host:port, for example "
        "127.0.0.1:8080)"}},
      {"listen address with a bad port",
       [](Config& c) { c.server = {.type = "sse", .listen_addr = "[::1]:http"}; },
       {"server.listen_addr [::1]:http: invalid port \"http\" in address [::1]:http (write host:port, for example "
        "127.0.0.1:8080)"}},
      {"stdio front end ignores the listen address",
       [](Config& c) { c.server = {.type = "stdio", .listen_addr = "nonsense"}; },
       {}},
      {"server names that would not split back",
       [&](Config& c) {
         // Each entry copies the valid "local" server, so only the names can cause problems.
         // "rec__a" holds the separator itself; "rec_" would offer an item x as "rec___x", which
         // splits at the first "__" into "rec" and "_x". A single underscore inside, as in "a_b",
         // is fine. The expected list has "rec_" first although it is added second: the order
         // follows the names, not the insertions.
         c.downstream_mcp_servers["rec__a"] = server(c);
         c.downstream_mcp_servers["rec_"] = server(c);
         c.downstream_mcp_servers["a_b"] = server(c);
       },
       {"downstream_mcp_servers[rec_]: a server name may not contain \"__\" or end with \"_\" (its items are "
        "offered as <server>__<name>)",
        "downstream_mcp_servers[rec__a]: a server name may not contain \"__\" or end with \"_\" (its items are "
        "offered as <server>__<name>)"}},
      {"pinning modes are checked where they are set",
       [&](Config& c) {
         c.pinning.mode = "Warn";
         server(c).pinning.mode = "block";
         // With a directory set, the expected list does not depend on whether an unrecognized mode
         // counts as pinning being on.
         c.pinning.dir = "/var/lib/tarnwell/pins";
       },
       {"invalid pinning.mode: Warn (valid values: off, warn, hide, deny)",
        "invalid downstream_mcp_servers[local].pinning.mode: block (valid values: off, warn, hide, deny)"}},
      {"pinning on without a directory",
       [&](Config& c) { server(c).pinning.mode = "deny"; },
       {"pinning.dir is required when a pinning mode other than off is set (a directory for the pin files, for "
        "example /var/lib/tarnwell/pins)"}},
      {"a server may turn pinning off",
       [&](Config& c) {
         c.pinning.mode = "hide";
         // The server's own mode overrides the top-level "hide". As this is the only server,
         // pinning is off everywhere: no directory is demanded, but require_approved has nothing
         // left to act on and is reported.
         server(c).pinning.mode = "off";
         c.pinning.require_approved = true;
       },
       {"pinning.require_approved needs a pinning mode other than off (pinning.mode or a server's pinning.mode)"}},
      {"audit failure policy",
       [](Config& c) { c.audit.on_failure = "Refuse"; },
       {"invalid audit.on_failure: Refuse (valid values: serve, refuse)"}},
      {"stdio server without command",
       [&](Config& c) { server(c).command = ""; },
       {"downstream_mcp_servers[local].command is required when type is stdio"}},
      {"sse server without url",
       [&](Config& c) { server(c).type = "sse"; },
       {"downstream_mcp_servers[local].downstream_url (or url) is required when type is sse"}},
      {"empty client type",
       [&](Config& c) { server(c).type = ""; },
       {"invalid client type for downstream_mcp_servers[local]:  (valid types: stdio, sse, http)"}},
      {"stdio environment names and values",
       [&](Config& c) {
         // The explicit length 3 keeps the NUL byte in the value; without it the string would end
         // at "a" and the case would pass. A name with "=" is refused because NAME=value entries
         // are split at the first "=".
         server(c).env = {{"Good_Name", "x"}, {"", "empty"}, {"A=B", "x"}, {"NUL", std::string("a\0b", 3)}};
         // A working directory is allowed on a stdio server, so this line adds no problem; the
         // next case sets the same value on an http server, where it is one.
         server(c).cwd = "/srv";
       },
       {"downstream_mcp_servers[local].env: invalid variable name \"\"",
        "downstream_mcp_servers[local].env: invalid variable name \"A=B\"",
        "downstream_mcp_servers[local].env.NUL contains a NUL byte"}},
      {"environment and working directory on a remote server",
       [&](Config& c) {
         auto& s = server(c);
         s.type = "http";
         s.downstream_url = "http://u";
         // Setting cwd alone is enough for the shared env and cwd message. The command left over
         // from the baseline is not reported for an http server.
         s.cwd = "/srv";
       },
       {"downstream_mcp_servers[local]: env and cwd apply only to stdio servers, not http"}},
      {"upper bounds pass",
       [&](Config& c) {
         // The bounds are inclusive: each field holds exactly its largest accepted value, for
         // example 300000 for the startup timeout, where the next case shows 300001 refused.
         auto& s = server(c);
         s.startup_timeout_ms = 300000;
         s.initialization_retries = 10;
         s.retry_delay_ms = 10000;
         s.capability_discovery_delay_ms = 60000;
         s.capability_discovery_retries = 10;
         s.capability_retry_delay_ms = 30000;
       },
       {}},
      {"above upper bounds",
       [&](Config& c) {
         // Each field is one past its bound, and all six are reported, in the validator's order,
         // not only the first.
         auto& s = server(c);
         s.startup_timeout_ms = 300001;
         s.initialization_retries = 11;
         s.retry_delay_ms = 10001;
         s.capability_discovery_delay_ms = 60001;
         s.capability_discovery_retries = 11;
         s.capability_retry_delay_ms = 30001;
       },
       {"downstream_mcp_servers[local].startup_timeout_ms must be less than 300000ms (5 minutes)",
        "downstream_mcp_servers[local].initialization_retries must be less than 10",
        "downstream_mcp_servers[local].retry_delay_ms must be less than 10000ms (10 seconds)",
        "downstream_mcp_servers[local].capability_discovery_delay_ms must be less than 60000ms (1 minute)",
        "downstream_mcp_servers[local].capability_discovery_retries must be less than 10",
        "downstream_mcp_servers[local].capability_retry_delay_ms must be less than 30000ms (30 seconds)"}},
      {"negative values",
       [&](Config& c) {
         auto& s = server(c);
         s.initialization_retries = -1;
         s.capability_retry_delay_ms = -5;
       },
       {"downstream_mcp_servers[local].initialization_retries must be non-negative",
        "downstream_mcp_servers[local].capability_retry_delay_ms must be non-negative"}},
      {"pass-through on stdio skips header checks",
       [&](Config& c) {
         // The list holds one empty header entry, which on an sse server would give two problems,
         // for its source and its target. On stdio the transport problem replaces them.
         server(c).auth.pass_through = {.enabled = true, .headers = {{}}};
       },
       {"downstream_mcp_servers[local]: pass_through auth is only supported for http and sse transports, "
        "not stdio"}},
      {"pass-through without headers",
       [&](Config& c) {
         auto& s = server(c);
         s.type = "http";
         s.downstream_url = "http://x";
         s.auth.pass_through.enabled = true;
       },
       {"downstream_mcp_servers[local]: pass_through enabled but no headers configured for http transport"}},
      {"pass-through entry checks are indexed",
       [&](Config& c) {
         auto& s = server(c);
         s.type = "sse";
         s.downstream_url = "http://x";
         // Indexes in the messages count from 0. Entry 0 is complete, entry 1 lacks its target,
         // and entry 2 lacks both, with the source reported before the target.
         s.auth.pass_through = {.enabled = true,
                                .headers = {{.source_header = "A", .target_header = "B"},
                                            {.source_header = "C"},
                                            {}}};
       },
       {"downstream_mcp_servers[local].auth.pass_through.headers[1]: target_header is required",
        "downstream_mcp_servers[local].auth.pass_through.headers[2]: source_header is required",
        "downstream_mcp_servers[local].auth.pass_through.headers[2]: target_header is required"}},
      {"audit path required even when disabled",
       [](Config& c) {
         c.audit.enabled = false;
         c.audit.path = "";
       },
       {"audit.path is required"}},
      {"ai validation settings",
       [](Config& c) { c.ai_validation.enabled = true; },
       {"OPENAI_API_KEY environment variable is required when AI validation is enabled",
        "ai_validation.endpoint is required when AI validation is enabled",
        "ai_validation.model is required when AI validation is enabled"}},
      {"ai response validation alone is not checked",
       [](Config& c) { c.ai_response_validation.enabled = true; },
       {}},
      {"metrics on a port alone", [](Config& c) { c.metrics.listen = "9464"; }, {}},
      {"metrics on :port", [](Config& c) { c.metrics.listen = ":9464"; }, {}},
      {"metrics on every interface", [](Config& c) { c.metrics.listen = "0.0.0.0:9464"; }, {}},
      {"metrics without a port",
       [](Config& c) { c.metrics.listen = "localhost"; },
       {"metrics.listen localhost: missing port in address localhost (write host:port or a port alone, for "
        "example 127.0.0.1:9464)"}},
      {"metrics with a port out of range",
       [](Config& c) { c.metrics.listen = "70000"; },
       {"metrics.listen 70000: invalid port \"70000\" in address 127.0.0.1:70000 (write host:port or a port "
        "alone, for example 127.0.0.1:9464)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new baseline for each row keeps one case's edits from leaking into the next.
    Config cfg = validConfig();
    c.change(cfg);
    EXPECT_EQ(validationProblems(cfg), c.want);
    // Ties the two entry points together: ValidateConfig must succeed exactly when the problem
    // list is empty.
    EXPECT_EQ(ValidateConfig(cfg).ok(), c.want.empty());
  }
}

TEST(ValidateConfigTest, InboundAuthProblems) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  };
  // A well-formed digest: the prefix and 64 hex digits, "b" being one. The cases capture it by
  // reference, so it must outlive the table.
  const std::string digest = "sha256:" + std::string(64, 'b');
  auto http = [](Config& c) { c.server = {.type = "http", .listen_addr = "127.0.0.1:8080"}; };
  const std::vector<Case> cases = {
      {"api keys only", [&](Config& c) {
         http(c);
         c.inbound_auth = {.present = true, .api_keys = {{.name = "ci", .sha256 = digest}}};
       }, {}},
      {"an empty section refuses every agent", [&](Config& c) {
         // Only the section's presence is set, so this also pins the default mode: it demands
         // credentials just as "required" does.
         http(c);
         c.inbound_auth.present = true;
       }, {"inbound_auth requires api_keys or jwt (or mode: optional), otherwise every agent is refused"}},
      {"optional mode needs no credential", [&](Config& c) {
         http(c);
         c.inbound_auth = {.present = true, .mode = "optional"};
       }, {}},
      {"stdio needs no credential", [&](Config& c) { c.inbound_auth.present = true; }, {}},
      {"mode and keys", [&](Config& c) {
         http(c);
         // The duplicate name is reported at the later key, index 1, not at the first use. The
         // digest message does not repeat the refused value. The empty third entry yields one
         // problem for its name and one for its digest.
         c.inbound_auth = {.present = true, .mode = "sometimes",
                           .api_keys = {{.name = "a", .sha256 = digest}, {.name = "a", .sha256 = "tw_secretkey"}, {}}};
       }, {"invalid inbound_auth.mode: sometimes (valid values: required, optional)",
           "inbound_auth.api_keys[1].name: \"a\" is used by another key",
           "inbound_auth.api_keys[1].sha256 must be \"sha256:\" followed by 64 hex digits (the digest, never the "
           "key; `tarnwell keys new NAME` prints one)",
           "inbound_auth.api_keys[2].name is required",
           "inbound_auth.api_keys[2].sha256 must be \"sha256:\" followed by 64 hex digits (the digest, never the "
           "key; `tarnwell keys new NAME` prints one)"}},
      {"jwt settings", [&](Config& c) {
         http(c);
         c.inbound_auth.present = true;
         // Two key sources are given where exactly one is allowed, and the URL is still checked on
         // its own. HS256 and none each get their own reason, while ES256 between them passes. A
         // leeway of 601 is one above the limit.
         c.inbound_auth.jwt = {.jwks_file = "/k.json", .jwks_url = "http://idp/jwks", .algorithms = {"HS256", "none", "ES256"},
                               .leeway_seconds = 601};
       }, {"inbound_auth.jwt needs exactly one of jwks, jwks_file and jwks_url (2 given)",
           "inbound_auth.jwt.issuer is required",
           "inbound_auth.jwt.jwks_url must be an https URL: keys fetched in the clear could be replaced on the way",
           "inbound_auth.jwt.algorithms: HS256 (HMAC tokens are never accepted: the gateway holds only public keys; "
           "valid values: RS256, RS384, RS512, PS256, ES256, ES384, EdDSA)",
           "inbound_auth.jwt.algorithms: none (unsigned tokens are never accepted; valid values: RS256, RS384, "
           "RS512, PS256, ES256, ES384, EdDSA)",
           "inbound_auth.jwt.leeway_seconds must be between 0 and 600"}},
      {"jwt with the resource as audience", [&](Config& c) {
         http(c);
         c.inbound_auth.present = true;
         c.inbound_auth.jwt = {.issuer = "https://idp", .jwks_url = "https://idp/jwks"};
         // The jwt settings name no audience; with the resource set here the configuration passes
         // without one.
         c.inbound_auth.resource_metadata.resource = "https://gw.example/mcp";
       }, {}},
      {"resource and origins", [&](Config& c) {
         http(c);
         c.inbound_auth = {.present = true, .mode = "optional",
                           .resource_metadata = {.resource = "gw/mcp", .authorization_servers = {"idp"}}};
         // The first origin is valid, so the problems start at index 1. They precede the
         // inbound_auth ones although they are set later, since the order is the validator's and
         // not that of the edits.
         c.server.cors.allowed_origins = {"https://app.example", "*", "https://app.example/path"};
       }, {"server.cors.allowed_origins[1]: \"*\" is not an origin (write scheme://host[:port], for example "
           "https://app.example.com; origins match exactly and \"*\" is not accepted)",
           "server.cors.allowed_origins[2]: \"https://app.example/path\" is not an origin (write "
           "scheme://host[:port], for example https://app.example.com; origins match exactly and \"*\" is not "
           "accepted)",
           "inbound_auth.resource_metadata.resource must be an absolute http(s) URL without a fragment",
           "inbound_auth.resource_metadata.authorization_servers[0] must be an http(s) URL"}},
      {"api key header", [&](Config& c) {
         http(c);
         // The lower-case spelling shows that the header name is matched without regard to case.
         c.inbound_auth = {.present = true, .mode = "optional", .api_key_header = "authorization"};
       }, {"inbound_auth.api_key_header: Authorization is always read; name another header or none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = validConfig();
    c.change(cfg);
    EXPECT_EQ(validationProblems(cfg), c.want);
  }
}

}  // namespace
}  // namespace tarnwell::config
