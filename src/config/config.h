// The configuration records of the gateway and the operations that produce them.
//
// One Config is loaded at start-up by LoadConfig (loader.h) and then shared
// read-only by the whole process: nothing changes it after loading, so readers
// need no lock. The records are plain values; copying one is a deep copy.
//
// Member names follow the configuration file's keys (snake_case), so that a
// key path such as `server.sse.tls.enabled` reads the same in code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarnwell::config {

// Transport of the front end the agent connects to: "stdio", "sse" or "http".
using ServerType = std::string;

inline constexpr char kServerTypeStdio[] = "stdio";
inline constexpr char kServerTypeSSE[] = "sse";
inline constexpr char kServerTypeHTTP[] = "http";

struct TLSConfig {
  bool enabled = false;
  std::string cert_file;  // PEM certificate (chain)
  std::string key_file;   // PEM private key
};

struct ServerSSEConfig {
  TLSConfig tls;
};

// Browser clients: origins (exact "scheme://host[:port]") whose pages may
// call the HTTP front ends; none by default.
struct CorsConfig {
  std::vector<std::string> allowed_origins;
};

struct ServerConfig {
  ServerType type;          // defaulted to "stdio" by loading
  std::string listen_addr;  // defaulted to "127.0.0.1" for non-stdio types
  ServerSSEConfig sse;
  CorsConfig cors;
};

// Rule modes (`mode` of every request and response rule): an enforcing rule
// decides; a shadow rule is evaluated and its verdict recorded (audit record,
// validation summary, `tarnwell check`) but it never denies or redacts, so a
// rule can be tried on live traffic before it is enforced.
inline constexpr char kRuleModeEnforce[] = "enforce";  // also when empty
inline constexpr char kRuleModeShadow[] = "shadow";

// A CEL request rule (one entry of a rule file or of an inline list).
struct CELPolicy {
  std::string name;
  std::string description;
  std::string expression;
  std::string action;
  std::string message;
  std::string mode;  // "enforce" (also when empty) or "shadow"
};

// A natural-language request rule judged by the chat model.
struct AIPolicy {
  std::string name;
  std::string description;
  std::string prompt;
  std::string message;
  std::string mode;  // "enforce" (also when empty) or "shadow"
};

// A CEL response rule, optionally redacting matches of a pattern.
struct CELResponsePolicy {
  std::string name;
  std::string description;
  std::string expression;
  std::string action;
  std::string message;
  std::string redaction_pattern;
  std::string redaction_replacement;
  std::string mode;  // "enforce" (also when empty) or "shadow"
};

// A natural-language response rule judged by the chat model.
struct AIResponsePolicy {
  std::string name;
  std::string description;
  std::string prompt;
  std::string action;
  std::string message;
  std::string mode;  // "enforce" (also when empty) or "shadow"
};

// Whether a rule record is a shadow rule.
template <class Rule>
bool IsShadow(const Rule& rule) {
  return rule.mode == kRuleModeShadow;
}

struct PolicyValidationConfig {
  bool enabled = false;
  std::string rules_file;
  std::vector<CELPolicy> rules;  // replaced by the rule file's contents when enabled
};

// Also the source of endpoint, model and key for the AI response rules, which
// have none of their own.
struct AIPolicyValidationConfig {
  bool enabled = false;
  std::string endpoint;
  std::string model;
  std::string rules_file;
  std::string api_key;  // OPENAI_API_KEY wins when set and non-empty
  std::vector<AIPolicy> rules;
};

struct ResponseValidationConfig {
  bool enabled = false;
  std::string rules_file;
  std::vector<CELResponsePolicy> rules;
};

struct AIResponseValidationConfig {
  bool enabled = false;
  std::string rules_file;
  std::vector<AIResponsePolicy> rules;
};

// One incoming header forwarded to a downstream server, and how it is written.
struct CredentialMapping {
  std::string source_header;
  std::string target_header;
  std::string format;
};

struct PassThroughConfig {
  bool enabled = false;
  std::vector<CredentialMapping> headers;
};

struct AuthConfig {
  PassThroughConfig pass_through;
};

struct HeadersConfig {
  std::map<std::string, std::string> headers;  // names lower-cased by loading
};

// Timing defaults filled in by loading for fields left at 0.
inline constexpr int64_t kDefaultStartupTimeoutMs = 30000;
inline constexpr int64_t kDefaultInitializationRetries = 5;
inline constexpr int64_t kDefaultRetryDelayMs = 100;
inline constexpr int64_t kDefaultStdioCapabilityDiscoveryDelayMs = 1000;
inline constexpr int64_t kDefaultCapabilityDiscoveryRetries = 3;
inline constexpr int64_t kDefaultCapabilityRetryDelayMs = 500;

// Tool pinning modes (`pinning.mode`, and per server `pinning.mode`): what
// happens when a server changes an approved definition.
inline constexpr char kPinningOff[] = "off";    // no pins (also when empty)
inline constexpr char kPinningWarn[] = "warn";  // log and audit the change, offer the new definition
inline constexpr char kPinningHide[] = "hide";  // offer only unchanged definitions
inline constexpr char kPinningDeny[] = "deny";  // list a changed tool but refuse its calls

// Per downstream server: overrides the top-level `pinning.mode`.
struct ClientPinningConfig {
  std::string mode;
};

// One downstream MCP server.
struct ClientConfig {
  std::string type;            // "stdio", "sse" or "http"
  std::string downstream_url;  // filled from `url` when empty
  std::string url;
  std::string command;
  std::vector<std::string> command_args;  // filled from `args` when empty
  std::vector<std::string> args;
  // stdio: variables set in the child's environment on top of the gateway's
  // own, names exactly as written (an environment is case-sensitive).
  std::map<std::string, std::string> env;
  // stdio: the child's working directory (the gateway's when empty); a
  // relative one is taken from the configuration file's directory.
  std::string cwd;
  int64_t startup_timeout_ms = 0;
  int64_t initialization_retries = 0;
  int64_t retry_delay_ms = 0;
  int64_t capability_discovery_delay_ms = 0;
  int64_t capability_discovery_retries = 0;
  int64_t capability_retry_delay_ms = 0;
  // How long a tool call waits for this server's answer before it ends with
  // an error and a cancellation sent downstream; 0 waits as long as the agent.
  int64_t call_timeout_ms = 0;
  HeadersConfig sse;
  HeadersConfig http;
  AuthConfig auth;
  ClientPinningConfig pinning;
};

struct AuditConfig {
  bool enabled = false;  // read but not acted on: the audit log is always written to `path`
  std::string path;
  // What tool calls do while the audit log cannot be written: "serve" (also
  // when empty) or "refuse".
  std::string on_failure;
  // Every record carries "seq" and "prev_sha256" (a hash chain over the
  // records, checked by `tarnwell audit verify`).
  bool chain = false;
};

struct LoggingConfig {
  std::string level;  // empty means info
  std::string path;   // empty means standard output (standard error for a stdio front end)
};

// Agent authentication on the front ends (`inbound_auth`).
struct InboundApiKeyConfig {
  std::string name;
  std::string sha256;  // "sha256:<hex>" of the key; the key itself is never configured
  std::vector<std::string> scopes;
  std::map<std::string, std::string> attributes;
};

struct InboundJwtConfig {
  std::string issuer;
  std::vector<std::string> audiences;  // the resource URI when empty
  std::string jwks;                    // a JWK Set as JSON text
  std::string jwks_file;               // resolved against the configuration's directory
  std::string jwks_url;                // https
  std::vector<std::string> algorithms;  // all supported ones when empty
  int64_t leeway_seconds = 60;
  std::vector<std::string> required_claims;

  bool Configured() const { return !jwks.empty() || !jwks_file.empty() || !jwks_url.empty() || !issuer.empty(); }
};

struct ResourceMetadataConfig {
  std::string resource;  // canonical URI of the MCP endpoint; derived from the listener when empty
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

inline constexpr char kInboundAuthRequired[] = "required";
inline constexpr char kInboundAuthOptional[] = "optional";

struct InboundAuthConfig {
  bool present = false;  // the section appears in the file (set by decoding)
  std::string mode;      // "required" (also when empty) or "optional"
  std::vector<InboundApiKeyConfig> api_keys;
  // A header besides Authorization that may carry an API key (the key as its
  // whole value); empty: Authorization only.
  std::string api_key_header;
  InboundJwtConfig jwt;
  std::vector<std::string> required_scopes;
  ResourceMetadataConfig resource_metadata;
  std::string stdio_identity;      // the OS user when empty
  std::string listing_rules_file;  // resolved against the configuration's directory
};

// Tool pinning (`pinning`): digests of what each downstream server offers,
// kept in `dir`, compared at every discovery.
struct PinningConfig {
  std::string dir;   // resolved against the configuration's directory
  std::string mode;  // the default of every server; "off" when empty
  // Offer only items an operator has approved (`tarnwell pins approve`);
  // otherwise the first definition seen is pinned (trust on first use).
  bool require_approved = false;
  // CEL listing rules over `tool` that screen definitions for every caller;
  // resolved against the configuration's directory.
  std::string screening_rules_file;

  // The mode of one server: its own, else the default, else "off".
  std::string ModeOf(const ClientConfig& server) const {
    if (!server.pinning.mode.empty()) return server.pinning.mode;
    return mode.empty() ? std::string(kPinningOff) : mode;
  }
};

// The operator's endpoints (`metrics`): /metrics, /healthz and /readyz on
// their own listener, off when `listen` is empty.
struct MetricsConfig {
  // "host:port"; a port alone ("9464" or ":9464") means 127.0.0.1.
  std::string listen;
};

struct Config {
  ServerConfig server;
  PolicyValidationConfig policy_validation;
  AIPolicyValidationConfig ai_validation;
  ResponseValidationConfig response_validation;
  AIResponseValidationConfig ai_response_validation;
  // Keyed by server name, which is also the prefix of its capabilities.
  std::map<std::string, ClientConfig> downstream_mcp_servers;
  AuditConfig audit;
  LoggingConfig logging;
  InboundAuthConfig inbound_auth;
  PinningConfig pinning;
  MetricsConfig metrics;
};

}  // namespace tarnwell::config
