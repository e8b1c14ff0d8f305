/*
 * Checks a loaded configuration and reports all the problems found in one numbered error, so that
 * an operator can fix them in a single pass. validationProblems walks the sections in a fixed
 * order and hands the larger ones to helpers, which append messages to a shared vector and never
 * stop the run. ValidateConfig turns that vector into the final result, where an empty vector
 * means success. The configuration is taken by const reference throughout, so defaults such as an
 * empty mode are accepted here but not filled in.
 */
#include "config/validate.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "net/http_message.h"
#include "net/http_rules.h"

namespace tarnwell::config {
namespace {

// One row of the limits table: a pointer to the ClientConfig member, the key to show in messages
// and the largest value allowed. A new timing limit needs just another row, provided its field is
// an int64_t.
struct Bound {
  int64_t ClientConfig::*field;
  const char* key;
  int64_t max;
  const char* too_high;  // completes "<server>.<key> must be less than ..."
};

// A value equal to the upper bound passes even though the message says "less
// than": only values above it are rejected.
constexpr Bound kTimingBounds[] = {
    {&ClientConfig::startup_timeout_ms, "startup_timeout_ms", 300000, "300000ms (5 minutes)"},
    {&ClientConfig::initialization_retries, "initialization_retries", 10, "10"},
    {&ClientConfig::retry_delay_ms, "retry_delay_ms", 10000, "10000ms (10 seconds)"},
    {&ClientConfig::capability_discovery_delay_ms, "capability_discovery_delay_ms", 60000,
     "60000ms (1 minute)"},
    {&ClientConfig::capability_discovery_retries, "capability_discovery_retries", 10, "10"},
    {&ClientConfig::capability_retry_delay_ms, "capability_retry_delay_ms", 30000,
     "30000ms (30 seconds)"},
    {&ClientConfig::call_timeout_ms, "call_timeout_ms", 86400000, "86400000ms (1 day)"},
};

bool isHTTPOrSSE(const std::string& type) { return type == kServerTypeHTTP || type == kServerTypeSSE; }

// Appends the problems of one downstream server. An early check that fails does not skip the later
// ones, so a server with an unknown type still has its timings checked.
void checkClient(const std::string& name, const ClientConfig& c, std::vector<std::string>& problems) {
  const std::string prefix = "downstream_mcp_servers[" + name + "]";
  // Items are offered as "<server>__<item>" and split at the first "__": a
  // name holding "__", or ending in "_" (whose last "_" would join the
  // separator), would route calls to another server or to none.
  if (name.find("__") != std::string::npos || (!name.empty() && name.back() == '_')) {
    // For example, server "a_" with item "x" is offered as "a___x", which splits at the first "__"
    // into server "a" and item "_x".
    problems.push_back(prefix + ": a server name may not contain \"__\" or end with \"_\" (its items are offered "
                                "as <server>__<name>)");
  }
  if (c.type == kServerTypeStdio) {
    if (c.command.empty()) problems.push_back(prefix + ".command is required when type is stdio");
    // An environment entry is passed to a process as a NUL-terminated "NAME=value" string. An "="
    // in the name would move the split point, and a NUL would cut the entry short. A value may
    // contain "=", but not NUL.
    for (const auto& [var, value] : c.env) {
      if (var.empty() || var.find('=') != std::string::npos || var.find('\0') != std::string::npos) {
        problems.push_back(prefix + ".env: invalid variable name \"" + var + "\"");
      } else if (value.find('\0') != std::string::npos) {
        // Names the variable but leaves its value out of the message.
        problems.push_back(prefix + ".env." + var + " contains a NUL byte");
      }
    }
  } else if (isHTTPOrSSE(c.type)) {
    if (c.downstream_url.empty()) {
      problems.push_back(prefix + ".downstream_url (or url) is required when type is " + c.type);
    }
    // One message covers both settings, whether one or both are given.
    if (!c.env.empty() || !c.cwd.empty()) {
      problems.push_back(prefix + ": env and cwd apply only to stdio servers, not " + c.type);
    }
  } else {
    problems.push_back("invalid client type for " + prefix + ": " + c.type + " (valid types: stdio, sse, http)");
  }

  for (const Bound& b : kTimingBounds) {
    // Reads the field this row points to. Zero passes, and so does the maximum itself: for
    // call_timeout_ms 86400000 is accepted and 86400001 is reported.
    const int64_t v = c.*(b.field);
    if (v < 0) {
      problems.push_back(prefix + "." + b.key + " must be non-negative");
    } else if (v > b.max) {
      problems.push_back(prefix + "." + b.key + " must be less than " + b.too_high);
    }
  }

  const PassThroughConfig& pt = c.auth.pass_through;
  // Everything below concerns pass_through alone. A check that applies to all servers must go
  // above this return, or it would be skipped for most configurations that leave pass_through off.
  if (!pt.enabled) return;
  // Header passing needs an HTTP-based transport. For any other type this one message is enough,
  // so the header list is not examined.
  if (!isHTTPOrSSE(c.type)) {
    problems.push_back(prefix + ": pass_through auth is only supported for http and sse transports, not " +
                       c.type);
    return;
  }
  if (pt.headers.empty()) {
    problems.push_back(prefix + ": pass_through enabled but no headers configured for " + c.type +
                       " transport");
  }
  // Each entry is checked for both names, so an entry with neither yields two messages carrying
  // the same index.
  for (size_t i = 0; i < pt.headers.size(); ++i) {
    const std::string entry = prefix + ".auth.pass_through.headers[" + std::to_string(i) + "]: ";
    if (pt.headers[i].source_header.empty()) problems.push_back(entry + "source_header is required");
    if (pt.headers[i].target_header.empty()) problems.push_back(entry + "target_header is required");
  }
}

// Accepts both letter cases. An empty string passes, so a caller that needs a certain length has
// to check it separately.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "scheme://host[:port]" with nothing after it, as browsers send Origin.
bool isOrigin(const std::string& origin) {
  // The scheme comparison is case-sensitive, in line with the lower-case form in which browsers
  // send it.
  if (!startsWith(origin, "http://") && !startsWith(origin, "https://")) return false;
  auto url = net::ParseUrl(origin);
  return url.ok() && origin.find('/', origin.find("//") + 2) == std::string::npos &&
         origin.find_first_of("?#@ ") == std::string::npos;
}

void checkInboundAuth(const Config& config, std::vector<std::string>& problems) {
  const InboundAuthConfig& a = config.inbound_auth;
  // Allowed origins belong to the server section, so they are checked before the return below and
  // even when no inbound_auth section is present.
  for (size_t i = 0; i < config.server.cors.allowed_origins.size(); ++i) {
    const std::string& o = config.server.cors.allowed_origins[i];
    if (!isOrigin(o)) {
      problems.push_back("server.cors.allowed_origins[" + std::to_string(i) + "]: \"" + o +
                         "\" is not an origin (write scheme://host[:port], for example https://app.example.com; "
                         "origins match exactly and \"*\" is not accepted)");
    }
  }
  if (!a.present) return;
  // An empty mode is let through here and is treated like "required" by the credentials check
  // further down.
  if (!a.mode.empty() && a.mode != kInboundAuthRequired && a.mode != kInboundAuthOptional) {
    problems.push_back("invalid inbound_auth.mode: " + a.mode + " (valid values: required, optional)");
  }
  // Names seen so far, to find duplicates. The later entry is the one reported. Empty names are
  // recorded too, so a second unnamed key gets both the "required" and the "used by another key"
  // message.
  std::vector<std::string> names;
  for (size_t i = 0; i < a.api_keys.size(); ++i) {
    const auto& k = a.api_keys[i];
    const std::string where = "inbound_auth.api_keys[" + std::to_string(i) + "]";
    if (k.name.empty()) problems.push_back(where + ".name is required");
    if (std::find(names.begin(), names.end(), k.name) != names.end()) {
      problems.push_back(where + ".name: \"" + k.name + "\" is used by another key");
    }
    names.push_back(k.name);
    // "sha256:" has 7 characters and a SHA-256 digest is 64 hex digits, so the whole value must be
    // 71 long. The prefix test comes first and guarantees at least 7 characters, which keeps
    // substr(7) from throwing.
    if (!startsWith(k.sha256, "sha256:") || k.sha256.size() != 7 + 64 || !isHex(k.sha256.substr(7))) {
      // The value is never echoed: an operator may have pasted the key itself.
      problems.push_back(where + ".sha256 must be \"sha256:\" followed by 64 hex digits (the digest, never the "
                         "key; `tarnwell keys new NAME` prints one)");
    }
  }
  if (!a.api_key_header.empty()) {
    // The header name must be a valid HTTP token. Header names ignore case, so "authorization" is
    // refused in any spelling.
    if (!net::IsToken(a.api_key_header)) {
      problems.push_back("inbound_auth.api_key_header: \"" + a.api_key_header + "\" is not a header name");
    } else if (net::EqualsIgnoreCase(a.api_key_header, "authorization")) {
      problems.push_back("inbound_auth.api_key_header: Authorization is always read; name another header or none");
    }
  }
  const InboundJwtConfig& j = a.jwt;
  if (j.Configured()) {
    // Each comparison adds 0 or 1, giving the number of key sources set. Both none and more than
    // one are errors, and the message shows the count.
    const int sources = !j.jwks.empty() + !j.jwks_file.empty() + !j.jwks_url.empty();
    if (sources != 1) {
      problems.push_back("inbound_auth.jwt needs exactly one of jwks, jwks_file and jwks_url (" +
                         std::to_string(sources) + " given)");
    }
    if (j.issuer.empty()) problems.push_back("inbound_auth.jwt.issuer is required");
    // The two checks are exclusive: a URL with the wrong scheme is reported for that alone and is
    // not parsed.
    if (!j.jwks_url.empty() && !startsWith(j.jwks_url, "https://")) {
      problems.push_back("inbound_auth.jwt.jwks_url must be an https URL: keys fetched in the clear could be "
                         "replaced on the way");
    } else if (!j.jwks_url.empty() && !net::ParseUrl(j.jwks_url).ok()) {
      problems.push_back("inbound_auth.jwt.jwks_url is not a valid URL");
    }
    static const std::vector<std::string> kAlgorithms = {"RS256", "RS384", "RS512", "PS256",
                                                         "ES256", "ES384", "EdDSA"};
    for (const auto& alg : j.algorithms) {
      // Matching is exact and case-sensitive, so "rs256" is reported as not supported. An empty
      // list raises no problem.
      if (std::find(kAlgorithms.begin(), kAlgorithms.end(), alg) != kAlgorithms.end()) continue;
      // Starts with the general reason and replaces it for the two families that deserve an
      // explanation: "none", and names beginning with "HS" such as HS256.
      std::string why = "not supported";
      if (alg == "none") why = "unsigned tokens are never accepted";
      if (startsWith(alg, "HS")) why = "HMAC tokens are never accepted: the gateway holds only public keys";
      problems.push_back("inbound_auth.jwt.algorithms: " + alg + " (" + why +
                         "; valid values: RS256, RS384, RS512, PS256, ES256, ES384, EdDSA)");
    }
    // Both ends are allowed: 0 and 600 pass, -1 and 601 are reported.
    if (j.leeway_seconds < 0 || j.leeway_seconds > 600) {
      problems.push_back("inbound_auth.jwt.leeway_seconds must be between 0 and 600");
    }
  }
  // With no credentials configured, a required mode would turn away every request. A stdio server
  // is exempt, and so is "optional". An invalid mode is already reported above and does not add
  // this message.
  if ((a.mode.empty() || a.mode == kInboundAuthRequired) && a.api_keys.empty() && !j.Configured() &&
      isHTTPOrSSE(config.server.type)) {
    problems.push_back("inbound_auth requires api_keys or jwt (or mode: optional), otherwise every agent is "
                       "refused");
  }
  const std::string& resource = a.resource_metadata.resource;
  // The resource may be left out. When set, it must have a lower-case http or https scheme, parse
  // as a URL and hold no "#".
  if (!resource.empty() &&
      ((!startsWith(resource, "https://") && !startsWith(resource, "http://")) || !net::ParseUrl(resource).ok() ||
       resource.find('#') != std::string::npos)) {
    problems.push_back("inbound_auth.resource_metadata.resource must be an absolute http(s) URL without a fragment");
  }
  for (size_t i = 0; i < a.resource_metadata.authorization_servers.size(); ++i) {
    const std::string& s = a.resource_metadata.authorization_servers[i];
    // An empty entry lacks the scheme and is therefore reported as well.
    if (!startsWith(s, "https://") && !startsWith(s, "http://")) {
      problems.push_back("inbound_auth.resource_metadata.authorization_servers[" + std::to_string(i) +
                         "] must be an http(s) URL");
    }
  }
}

// Empty counts as valid, for the shared section as well as for a server that sets no mode of its
// own.
bool validPinningMode(const std::string& mode) {
  return mode.empty() || mode == kPinningOff || mode == kPinningWarn || mode == kPinningHide || mode == kPinningDeny;
}

void checkPinning(const Config& config, std::vector<std::string>& problems) {
  const PinningConfig& pinning = config.pinning;
  constexpr char kModes[] = " (valid values: off, warn, hide, deny)";
  if (!validPinningMode(pinning.mode)) problems.push_back("invalid pinning.mode: " + pinning.mode + kModes);
  // Becomes true once the mode in effect for at least one server is not off. With no servers it
  // stays false, so a pinning.mode set on its own does not ask for a directory.
  bool any_on = false;
  for (const auto& [name, client] : config.downstream_mcp_servers) {
    if (!validPinningMode(client.pinning.mode)) {
      problems.push_back("invalid downstream_mcp_servers[" + name + "].pinning.mode: " + client.pinning.mode + kModes);
      // A server with an invalid mode is reported and left out of any_on, so that a typo does not
      // also bring up the message about a missing directory on its account.
      continue;
    }
    any_on = any_on || pinning.ModeOf(client) != kPinningOff;
  }
  // Pins are the record of what was approved: without a place to keep them
  // they would be trusted anew at every start.
  if (any_on && pinning.dir.empty()) {
    problems.push_back("pinning.dir is required when a pinning mode other than off is set (a directory for the "
                       "pin files, for example /var/lib/tarnwell/pins)");
  }
  // Requiring approval has no effect when pinning is off for all servers, so the combination is
  // reported rather than ignored.
  if (pinning.require_approved && !any_on) {
    problems.push_back("pinning.require_approved needs a pinning mode other than off (pinning.mode or a server's "
                       "pinning.mode)");
  }
}

// Rule files refuse a bad mode as they are read; this covers rules that reach
// a configuration any other way.
template <class Rule>
void checkRuleModes(const char* section, const std::vector<Rule>& rules, std::vector<std::string>& problems) {
  // A template because the four rule lists hold different types; it relies only on their mode and
  // name members. Each bad rule gets its own message.
  for (const Rule& rule : rules) {
    if (rule.mode.empty() || rule.mode == kRuleModeEnforce || rule.mode == kRuleModeShadow) continue;
    // Begins with a std::string because section is a plain pointer, which cannot be joined to a
    // literal with "+".
    std::string text = section;
    text += ": invalid mode '" + rule.mode + "' for rule '" + rule.name + "' (valid values: enforce, shadow)";
    problems.push_back(std::move(text));
  }
}

}  // namespace

// Returns the messages in the order of the checks below, which is also their numbering in the
// final error. Moving a check changes the text users see.
std::vector<std::string> validationProblems(const Config& config) {
  std::vector<std::string> problems;
  const ServerConfig& server = config.server;
  const bool known_type = server.type == kServerTypeStdio || isHTTPOrSSE(server.type);
  if (!known_type) problems.push_back("invalid server type: " + server.type + " (valid types: stdio, sse, http)");
  // Tests for "not stdio" rather than for http or sse, so an unknown type without an address gets
  // two messages. An unknown type with an address is not parsed further, as the branch below is
  // limited to http and sse.
  if (server.type != kServerTypeStdio && server.listen_addr.empty()) {
    problems.push_back("server.listen_addr is required for " + server.type + " server type");
  } else if (isHTTPOrSSE(server.type)) {
    // Checked here, before any downstream server starts, rather than when
    // the front end binds.
    if (auto addr = net::ParseListenAddress(server.listen_addr); !addr) {
      problems.push_back("server.listen_addr " + server.listen_addr + ": " + addr.error().Text() +
                         " (write host:port, for example 127.0.0.1:8080)");
    }
  }
  // TLS files matter only for an sse server with TLS enabled. Their names must be set; whether the
  // files exist or can be read is not looked at here.
  if (server.type == kServerTypeSSE && server.sse.tls.enabled) {
    if (server.sse.tls.cert_file.empty()) {
      problems.push_back("server.sse.tls.cert_file is required when TLS is enabled");
    }
    if (server.sse.tls.key_file.empty()) {
      problems.push_back("server.sse.tls.key_file is required when TLS is enabled");
    }
  }

  if (config.downstream_mcp_servers.empty()) {
    problems.push_back("at least one downstream MCP server must be configured");
  }
  for (const auto& [name, client] : config.downstream_mcp_servers) checkClient(name, client, problems);

  // Required even when audit.enabled is false: the audit log is always written.
  if (config.audit.path.empty()) problems.push_back("audit.path is required");
  // An empty value is accepted and means that the setting was left out.
  if (const std::string& f = config.audit.on_failure; !f.empty() && f != "serve" && f != "refuse") {
    problems.push_back("invalid audit.on_failure: " + f + " (valid values: serve, refuse)");
  }

  checkInboundAuth(config, problems);
  checkPinning(config, problems);
  // The first argument is the section name shown in front of each message, so a bad mode can be
  // traced to the list that holds it.
  checkRuleModes("policy_validation", config.policy_validation.rules, problems);
  checkRuleModes("ai_validation", config.ai_validation.rules, problems);
  checkRuleModes("response_validation", config.response_validation.rules, problems);
  checkRuleModes("ai_response_validation", config.ai_response_validation.rules, problems);
  if (const std::string& listen = config.metrics.listen; !listen.empty()) {
    // A port alone means the loopback interface (the listener adds it).
    const bool port_only = listen.find_first_not_of(":0123456789") == std::string::npos &&
                           listen.find(':', 1) == std::string::npos;
    const std::string full = port_only ? "127.0.0.1:" + listen.substr(listen[0] == ':' ? 1 : 0) : listen;
    if (auto addr = net::ParseListenAddress(full); !addr) {
      problems.push_back("metrics.listen " + listen + ": " + addr.error().Text() +
                         " (write host:port or a port alone, for example 127.0.0.1:9464)");
    }
  }

  // The AI response rules share these settings but are deliberately not
  // checked here; their engine reports what it lacks.
  const AIPolicyValidationConfig& ai = config.ai_validation;
  if (ai.enabled) {
    if (ai.api_key.empty()) {
      // The message names the environment variable rather than a configuration key, since that is
      // where the operator has to supply the value.
      problems.push_back("OPENAI_API_KEY environment variable is required when AI validation is enabled");
    }
    if (ai.endpoint.empty()) problems.push_back("ai_validation.endpoint is required when AI validation is enabled");
    if (ai.model.empty()) problems.push_back("ai_validation.model is required when AI validation is enabled");
  }
  return problems;
}

// Gives Ok for a configuration without problems. Otherwise the error has a header with the count,
// then one indented line per problem, numbered from 1, for example "  1. audit.path is required".
// Each line, the last included, ends with a newline.
Result<void> ValidateConfig(const Config& config) {
  const std::vector<std::string> problems = validationProblems(config);
  if (problems.empty()) return Ok();
  std::string text =
      "configuration validation failed with " + std::to_string(problems.size()) + " error(s):\n";
  for (size_t i = 0; i < problems.size(); ++i) {
    text += "  " + std::to_string(i + 1) + ". " + problems[i] + "\n";
  }
  return Error(std::move(text));
}

}  // namespace tarnwell::config
