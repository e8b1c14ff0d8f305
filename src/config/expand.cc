/*
 * Replaces environment references in text and applies that in place to a loaded configuration.
 * ExpandReferences makes one pass from left to right, asks nameAt what follows a '$', and appends
 * the lookup's answer, a bare '$' or nothing. ExpandEnv supplies the process environment as the
 * lookup, and the small helpers apply it to strings, lists and map values. The two walkers list
 * fields by hand, so a new string field stays unexpanded until it is added to them. Running a
 * walker twice would also expand references that came out of a variable's value.
 */
#include "config/expand.h"

#include <cstdlib>

namespace tarnwell::config {
namespace {

bool isSpecialName(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name at the start of s (the text after a '$') and how many
// bytes it spans. An empty name with a non-zero width is bad syntax that is
// dropped; an empty name with zero width leaves the '$' as it is.
std::pair<std::string_view, size_t> nameAt(std::string_view s) {
  // s must hold at least one byte, since s[0] is read unchecked; ExpandReferences ensures this by
  // copying a trailing '$' itself.
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialName(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        // The first '}' ends the name: for "{A}}", i is 2, so the name is "A" with width 3 and the
        // second brace remains as text.
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Width 1 covers just the brace, so "a${Ab" loses "${" and becomes "aAb".
    return {{}, 1};  // "${" with no closing brace
  }
  // Tested before the scan below because digits are name characters too: "$1abc" looks up "1" and
  // keeps "abc".
  if (isSpecialName(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  // When the first byte cannot start a name, i stays 0 and the caller keeps the '$'.
  return {s.substr(0, i), i};
}

// ExpandEnv returns a separate string, so s can be both the source and the target.
void expandString(std::string& s) { s = ExpandEnv(s); }

void expandStrings(std::vector<std::string>& list) {
  for (auto& s : list) expandString(s);
}

void expandValues(std::map<std::string, std::string>& map) {
  for (auto& [key, value] : map) expandString(value);
}

}  // namespace

std::string ExpandReferences(std::string_view s,
                             const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    auto [name, width] = nameAt(s.substr(i + 1));
    if (!name.empty()) {
      // The value is appended as it is and not scanned again, so a '$' inside a variable's value
      // stays literal.
      out += lookup(name);
    } else if (width == 0) {
      out += '$';
    }
    // The 1 is for the '$' itself. With width 0 the next byte is read as ordinary text, so "$%x"
    // comes out unchanged.
    i += 1 + width;
  }
  return out;
}

std::string ExpandEnv(std::string_view s) {
  if (s.find('$') == std::string_view::npos) return std::string(s);
  return ExpandReferences(s, [](std::string_view name) {
    // A string_view has no terminating NUL, so the name is copied before getenv sees it.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  });
}

// Both url and downstream_url, and both args and command_args, are expanded here because the
// loader copies one into the other only afterwards.
void expandEnvironmentVariables(ClientConfig& c) {
  expandString(c.type);
  expandString(c.downstream_url);
  expandString(c.url);
  expandString(c.command);
  expandStrings(c.command_args);
  expandStrings(c.args);
  expandValues(c.env);  // values only: the names stay as written
  expandString(c.cwd);
  expandString(c.pinning.mode);
  expandValues(c.sse.headers);
  expandValues(c.http.headers);
  for (auto& h : c.auth.pass_through.headers) {
    expandString(h.source_header);
    expandString(h.target_header);
    expandString(h.format);
  }
}

void expandEnvironmentVariables(Config& config) {
  auto& server = config.server;
  expandString(server.type);
  expandString(server.listen_addr);
  expandString(server.sse.tls.cert_file);
  expandString(server.sse.tls.key_file);
  expandStrings(server.cors.allowed_origins);

  expandString(config.policy_validation.rules_file);
  for (auto& r : config.policy_validation.rules) {
    // The loop runs over pointers, so each assignment reaches the rule itself and not a copy.
    for (auto* s : {&r.name, &r.description, &r.expression, &r.action, &r.message}) expandString(*s);
  }
  auto& ai = config.ai_validation;
  for (auto* s : {&ai.endpoint, &ai.model, &ai.rules_file, &ai.api_key}) expandString(*s);
  for (auto& r : ai.rules) {
    for (auto* s : {&r.name, &r.description, &r.prompt, &r.message}) expandString(*s);
  }
  expandString(config.response_validation.rules_file);
  for (auto& r : config.response_validation.rules) {
    for (auto* s : {&r.name, &r.description, &r.expression, &r.action, &r.message,
                    &r.redaction_pattern, &r.redaction_replacement}) {
      expandString(*s);
    }
  }
  expandString(config.ai_response_validation.rules_file);
  for (auto& r : config.ai_response_validation.rules) {
    for (auto* s : {&r.name, &r.description, &r.prompt, &r.action, &r.message}) expandString(*s);
  }
  for (auto& [name, client] : config.downstream_mcp_servers) expandEnvironmentVariables(client);
  expandString(config.audit.path);
  expandString(config.audit.on_failure);
  expandString(config.logging.level);
  expandString(config.logging.path);
  expandString(config.metrics.listen);

  auto& in = config.inbound_auth;
  for (auto* s : {&in.mode, &in.api_key_header, &in.stdio_identity, &in.listing_rules_file}) expandString(*s);
  for (auto& key : in.api_keys) {
    expandString(key.name);
    expandString(key.sha256);
    expandStrings(key.scopes);
    expandValues(key.attributes);
  }
  for (auto* s : {&in.jwt.issuer, &in.jwt.jwks, &in.jwt.jwks_file, &in.jwt.jwks_url}) expandString(*s);
  for (auto* list : {&in.jwt.audiences, &in.jwt.algorithms, &in.jwt.required_claims, &in.required_scopes,
                     &in.resource_metadata.authorization_servers, &in.resource_metadata.scopes_supported}) {
    expandStrings(*list);
  }
  expandString(in.resource_metadata.resource);

  for (auto* s : {&config.pinning.dir, &config.pinning.mode, &config.pinning.screening_rules_file}) expandString(*s);
}

}  // namespace tarnwell::config
