/*
 * Turns a parsed YAML tree into a Config, converting loosely written scalars on the way.
 * DecodeConfig hands the root to a Decoder, whose decode overloads are chosen by the C++ type of
 * the destination; records, lists and maps call decode again for their parts, carrying a path such
 * as `server.sse.tls` for messages. Problems do not stop the walk: they collect in the decoder's
 * error list, so one run reports mistakes from different places. DecodeConfig reads that list only
 * after the walk and returns either the whole record or a single sorted error text.
 */
#include "config/decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::config {
namespace {

using yaml::Value;

// Integer text with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal). Returns nullopt for bad syntax; sets *overflow when
// the number does not fit.
std::optional<int64_t> parseInt(std::string_view s, bool* overflow) {
  *overflow = false;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test keeps a lone "0" decimal. Or-ing with 0x20 lower-cases an ASCII letter, so
  // "0X1F" and "0x1f" both give 31, while "010" takes the last branch and gives 8.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Nothing is left after a bare sign or a bare prefix ("-", "0x"), which is bad syntax and not
  // zero.
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    // Letters up to z were mapped to 10..35 above, so this one test rejects both "12a" in base 10
    // and "8" in base 8.
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so the product itself cannot wrap. For 9223372036854775808 without
    // a sign, the last step has magnitude 922337203685477580 and d = 8; (limit - 8) / 10 is
    // 922337203685477579, which is smaller, so it overflows. With d = 7 the quotient is
    // 922337203685477580 and the number fits.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) *overflow = true;
    if (!*overflow) magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (*overflow) return std::nullopt;
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// A finite decimal floating-point number written the YAML way (no hex floats,
// no inf/nan words).
std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // This filter is what keeps out forms strtod would accept by itself: leading blanks, hex floats,
  // "inf" and "nan".
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "1.2.3", where strtod stops after "1.2", is
  // refused. "1e999" is refused by the range checks.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Exact spellings only: "tRUE" is not accepted. An empty result means "not a boolean word" and
// must not be read as false.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The boolean words of YAML 1.1 (yes/no, on/off, y/n), which configuration
// files written for YAML 1.1 readers use freely; any letter case. Only an
// unquoted scalar is such a word: 'yes' in quotes is a string.
std::optional<bool> parseYaml11Bool(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "yes" || lower == "on" || lower == "y") return true;
  if (lower == "no" || lower == "off" || lower == "n") return false;
  return std::nullopt;
}

// Quotes text for an error message, escaping only the double quote and the backslash: a"b becomes
// "a\"b".
std::string QuotedName(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Drops underscores wherever they stand, so "1_000" becomes "1000". Callers use it for unquoted
// scalars only.
std::string removeUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Walks the tree and fills the destination in place. A null leaves a scalar or record destination
// at the value it had, normally its default member initializer, but empties a list or map. A
// failed conversion adds to errors_ and the walk goes on, so the filled record is usable only if
// errors() is empty at the end.
class Decoder {
 public:
  std::vector<std::string>& errors() { return errors_; }

  // The root has the empty name, so its keys get no leading dot: "server", then "server.sse".
  static std::string child(const std::string& name, std::string_view key) {
    return name.empty() ? std::string(key) : name + "." + std::string(key);
  }
  // Serves list positions and map keys alike: "rules[0]", "downstream_mcp_servers[files]".
  static std::string element(const std::string& name, std::string_view index) {
    return name + "[" + std::string(index) + "]";
  }

  void decode(const Value& v, const std::string& name, std::string& out) {
    if (v.IsNull()) return;
    if (!v.IsScalar()) return unconvertible(v, name, "string");
    // Takes the scalar's text as it stands, quoted or not, so an unquoted 10 becomes the string
    // "10".
    out = v.text;
  }

  // Tries the readings from strict to loose: integer text first, then, for unquoted scalars only,
  // boolean words and floating-point text. The first that fits wins.
  void decode(const Value& v, const std::string& name, int64_t& out) {
    if (v.IsNull()) return;
    if (!v.IsScalar()) return unconvertible(v, name, "int64");
    // A quoted empty string counts as 0; parseInt alone would refuse it.
    if (v.quoted && v.text.empty()) {
      out = 0;
      return;
    }
    // YAML allows digit separators in unquoted numbers.
    const std::string text = v.quoted ? v.text : removeUnderscores(v.text);
    bool overflow = false;
    if (auto n = parseInt(text, &overflow)) {
      out = *n;
      return;
    }
    // Quoted text had to be an integer. An integer that overflowed is not tried again as a float,
    // so it stays an out-of-range error.
    if (!v.quoted && !overflow) {
      if (v.text == "true" || v.text == "True" || v.text == "TRUE") {
        out = 1;
        return;
      }
      if (v.text == "false" || v.text == "False" || v.text == "FALSE") {
        out = 0;
        return;
      }
      // parseYaml11Bool does not know true and false, which is why they are matched separately
      // above.
      if (auto b = parseYaml11Bool(v.text)) {
        out = *b ? 1 : 0;
        return;
      }
      // Fractions are cut toward zero: 2.7 gives 2, -2.7 gives -2, and 1e3 gives 1000.
      if (auto d = parseFloat(text)) {
        const double t = std::trunc(*d);
        // The bounds are -2^63 and 2^63. The upper one is exclusive because 2^63 - 1 has no exact
        // double, and casting a value outside the range of int64_t is undefined.
        if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
          out = static_cast<int64_t>(t);
          return;
        }
        // Makes the message below say "value out of range", since the syntax was fine.
        overflow = true;
      }
    }
    // Quotes the text as written in the file, underscores included, so that it can be searched
    // for.
    fail("cannot parse '" + name + "' as int: strconv.ParseInt: parsing " + QuotedName(v.text) + ": " +
         (overflow ? "value out of range" : "invalid syntax"));
  }

  void decode(const Value& v, const std::string& name, bool& out) {
    if (v.IsNull()) return;
    if (!v.IsScalar()) return unconvertible(v, name, "bool");
    // Applies to quoted text too, so "true" and "1" in quotes are accepted; the looser readings
    // further down need an unquoted scalar.
    if (auto b = parseBool(v.text)) {
      out = *b;
      return;
    }
    if (v.text.empty()) {
      out = false;
      return;
    }
    if (!v.quoted) {
      if (auto b = parseYaml11Bool(v.text)) {
        out = *b;
        return;
      }
      bool overflow = false;
      const std::string text = removeUnderscores(v.text);
      // Numbers follow the non-zero rule: 2 and -1 are true, 0x0 is false.
      if (auto n = parseInt(text, &overflow)) {
        out = *n != 0;
        return;
      }
      // A number too large for int64_t is certainly not zero.
      if (overflow) {
        out = true;
        return;
      }
      // Reached by text such as 0.0 (false) or 0.5 (true).
      if (auto d = parseFloat(text)) {
        out = *d != 0;
        return;
      }
    }
    fail("cannot parse '" + name + "' as bool: strconv.ParseBool: parsing " + QuotedName(v.text) +
         ": invalid syntax");
  }

  void decode(const Value& v, const std::string& name, std::vector<std::string>& out) {
    // Unlike a scalar, a list is emptied first, so a null gives an empty list and not the previous
    // contents.
    out.clear();
    if (v.IsNull()) return;
    if (v.IsScalar()) {
      // A single string stands for a comma-separated list.
      if (v.text.empty()) return;
      // Blanks and empty pieces are kept: "a, b" gives "a" and " b", and "a," gives "a" and "".
      size_t start = 0;
      for (;;) {
        size_t comma = v.text.find(',', start);
        out.push_back(v.text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return;
    }
    if (v.IsMapping()) {
      // A mapping is taken as a list of one element, which can't be a string, so the error names
      // element 0. An empty mapping is an empty list.
      if (!v.entries.empty()) unconvertible(v, element(name, "0"), "string");
      return;
    }
    // Sizing first keeps positions aligned with the file: a null or failed item remains as an
    // empty string at its index.
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) decode(v.items[i], element(name, std::to_string(i)), out[i]);
  }

  void decode(const Value& v, const std::string& name, std::map<std::string, std::string>& out) {
    out.clear();
    if (v.IsNull()) return;
    if (!v.IsMapping()) return expectedMap(v, name);
    // The out[key] argument creates the entry before the value is decoded, so a key with a null
    // value is present with an empty string.
    for (const auto& [key, value, written] : v.entries) decode(value, element(name, key), out[key]);
  }

  // Lists of records: a sequence of mappings; a lone mapping counts as a list
  // of one, and a lone string is split at commas (and then fails as a record).
  template <class T>
  void decode(const Value& v, const std::string& name, std::vector<T>& out) {
    // The element's own decode overload does the work for each record, so a new record type needs
    // only an overload here to be usable in lists.
    out.clear();
    if (v.IsNull()) return;
    if (v.IsMapping()) {
      if (v.entries.empty()) return;
      out.emplace_back();
      decode(v, element(name, "0"), out.back());
      return;
    }
    if (v.IsScalar()) {
      std::vector<std::string> parts;
      decode(v, name, parts);
      // One error per comma-separated piece: "a,b" is reported at [0] and at [1], and out stays
      // empty. An empty string has no pieces and so gives an empty list without an error.
      for (size_t i = 0; i < parts.size(); ++i) expectedMap(v, element(name, std::to_string(i)));
      return;
    }
    // A null item still yields a default-constructed record at its position.
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) decode(v.items[i], element(name, std::to_string(i)), out[i]);
  }

  void decode(const Value& v, const std::string& name, std::map<std::string, ClientConfig>& out) {
    out.clear();
    if (v.IsNull()) return;
    if (!v.IsMapping()) return expectedMap(v, name);
    // A server name with nothing under it still creates a ClientConfig holding the defaults.
    for (const auto& [key, value, written] : v.entries) decode(value, element(name, key), out[key]);
  }

  // Records. Each lists its keys in field order.
  void decode(const Value& v, const std::string& name, TLSConfig& out) {
    // record supplies field, a generic callable: the key names the YAML entry and the member's
    // type selects the decode overload. A member missing from such a list can't be set from the
    // file, and its key is reported as unknown.
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      field("cert_file", out.cert_file);
      field("key_file", out.key_file);
    });
  }
  void decode(const Value& v, const std::string& name, ServerSSEConfig& out) {
    record(v, name, [&](auto&& field) { field("tls", out.tls); });
  }
  void decode(const Value& v, const std::string& name, ServerConfig& out) {
    record(v, name, [&](auto&& field) {
      field("type", out.type);
      field("listen_addr", out.listen_addr);
      field("sse", out.sse);
      field("cors", out.cors);
    });
  }
  void decode(const Value& v, const std::string& name, CorsConfig& out) {
    record(v, name, [&](auto&& field) { field("allowed_origins", out.allowed_origins); });
  }
  void decode(const Value& v, const std::string& name, InboundApiKeyConfig& out) {
    record(v, name, [&](auto&& field) {
      field("name", out.name);
      field("sha256", out.sha256);
      field("scopes", out.scopes);
      field("attributes", out.attributes);
    });
  }
  void decode(const Value& v, const std::string& name, InboundJwtConfig& out) {
    record(v, name, [&](auto&& field) {
      field("issuer", out.issuer);
      field("audiences", out.audiences);
      field("jwks", out.jwks);
      field("jwks_file", out.jwks_file);
      field("jwks_url", out.jwks_url);
      field("algorithms", out.algorithms);
      // Starts at 60, which stays when the key is absent or null; an explicit 0 replaces it.
      field("leeway_seconds", out.leeway_seconds);
      field("required_claims", out.required_claims);
    });
  }
  void decode(const Value& v, const std::string& name, ResourceMetadataConfig& out) {
    record(v, name, [&](auto&& field) {
      field("resource", out.resource);
      field("authorization_servers", out.authorization_servers);
      field("scopes_supported", out.scopes_supported);
    });
  }
  void decode(const Value& v, const std::string& name, InboundAuthConfig& out) {
    // Present even when empty: an empty section means "required" with no
    // credential configured, which validation refuses rather than ignoring.
    out.present = true;
    // A null section returns from record at once, but present is already set by then.
    record(v, name, [&](auto&& field) {
      field("mode", out.mode);
      field("api_keys", out.api_keys);
      field("api_key_header", out.api_key_header);
      field("jwt", out.jwt);
      field("required_scopes", out.required_scopes);
      field("resource_metadata", out.resource_metadata);
      field("stdio_identity", out.stdio_identity);
      field("listing_rules_file", out.listing_rules_file);
    });
  }
  void decode(const Value& v, const std::string& name, CELPolicy& out) {
    record(v, name, [&](auto&& field) {
      field("name", out.name);
      field("description", out.description);
      field("expression", out.expression);
      field("action", out.action);
      field("message", out.message);
      field("mode", out.mode);
    });
  }
  // These rules take no action key; writing one is reported as unknown.
  void decode(const Value& v, const std::string& name, AIPolicy& out) {
    record(v, name, [&](auto&& field) {
      field("name", out.name);
      field("description", out.description);
      field("prompt", out.prompt);
      field("message", out.message);
      field("mode", out.mode);
    });
  }
  void decode(const Value& v, const std::string& name, CELResponsePolicy& out) {
    record(v, name, [&](auto&& field) {
      field("name", out.name);
      field("description", out.description);
      field("expression", out.expression);
      field("action", out.action);
      field("message", out.message);
      field("redaction_pattern", out.redaction_pattern);
      field("redaction_replacement", out.redaction_replacement);
      field("mode", out.mode);
    });
  }
  void decode(const Value& v, const std::string& name, AIResponsePolicy& out) {
    record(v, name, [&](auto&& field) {
      field("name", out.name);
      field("description", out.description);
      field("prompt", out.prompt);
      field("action", out.action);
      field("message", out.message);
      field("mode", out.mode);
    });
  }
  void decode(const Value& v, const std::string& name, PolicyValidationConfig& out) {
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      // Only the path is stored; decoding does not open the rule file.
      field("rules_file", out.rules_file);
      field("rules", out.rules);
    });
  }
  void decode(const Value& v, const std::string& name, AIPolicyValidationConfig& out) {
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      field("endpoint", out.endpoint);
      field("model", out.model);
      field("rules_file", out.rules_file);
      field("api_key", out.api_key);
      field("rules", out.rules);
    });
  }
  void decode(const Value& v, const std::string& name, ResponseValidationConfig& out) {
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      field("rules_file", out.rules_file);
      field("rules", out.rules);
    });
  }
  // endpoint, model and api_key belong to ai_validation alone and are unknown keys in this
  // section.
  void decode(const Value& v, const std::string& name, AIResponseValidationConfig& out) {
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      field("rules_file", out.rules_file);
      field("rules", out.rules);
    });
  }
  void decode(const Value& v, const std::string& name, CredentialMapping& out) {
    record(v, name, [&](auto&& field) {
      field("source_header", out.source_header);
      field("target_header", out.target_header);
      field("format", out.format);
    });
  }
  void decode(const Value& v, const std::string& name, PassThroughConfig& out) {
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      // A list of mapping records here, whereas the headers key of HeadersConfig below is a plain
      // name-to-value map. A single mapping may stand without the list dash.
      field("headers", out.headers);
    });
  }
  void decode(const Value& v, const std::string& name, AuthConfig& out) {
    record(v, name, [&](auto&& field) { field("pass_through", out.pass_through); });
  }
  void decode(const Value& v, const std::string& name, HeadersConfig& out) {
    record(v, name, [&](auto&& field) { field("headers", out.headers); });
  }
  void decode(const Value& v, const std::string& name, ClientConfig& out) {
    record(v, name, [&](auto&& field) {
      field("type", out.type);
      field("downstream_url", out.downstream_url);
      // url and downstream_url, like args and command_args, are stored side by side; neither fills
      // the other during decoding.
      field("url", out.url);
      field("command", out.command);
      field("command_args", out.command_args);
      field("args", out.args);
      field("env", out.env);
      field("cwd", out.cwd);
      // An absent key, a null and an explicit 0 all leave 0 in the timing fields, so code that
      // runs later cannot tell them apart.
      field("startup_timeout_ms", out.startup_timeout_ms);
      field("initialization_retries", out.initialization_retries);
      field("retry_delay_ms", out.retry_delay_ms);
      field("capability_discovery_delay_ms", out.capability_discovery_delay_ms);
      field("capability_discovery_retries", out.capability_discovery_retries);
      field("capability_retry_delay_ms", out.capability_retry_delay_ms);
      field("call_timeout_ms", out.call_timeout_ms);
      field("sse", out.sse);
      field("http", out.http);
      field("auth", out.auth);
      field("pinning", out.pinning);
    });
  }
  void decode(const Value& v, const std::string& name, ClientPinningConfig& out) {
    // An unquoted off is a boolean word in YAML 1.1, but the string overload keeps its text, so it
    // arrives as "off". Keys such as dir are known only in the top-level pinning section.
    record(v, name, [&](auto&& field) { field("mode", out.mode); });
  }
  void decode(const Value& v, const std::string& name, PinningConfig& out) {
    record(v, name, [&](auto&& field) {
      field("dir", out.dir);
      field("mode", out.mode);
      field("require_approved", out.require_approved);
      field("screening_rules_file", out.screening_rules_file);
    });
  }
  void decode(const Value& v, const std::string& name, AuditConfig& out) {
    record(v, name, [&](auto&& field) {
      field("enabled", out.enabled);
      field("path", out.path);
      field("on_failure", out.on_failure);
      field("chain", out.chain);
    });
  }
  void decode(const Value& v, const std::string& name, MetricsConfig& out) {
    record(v, name, [&](auto&& field) { field("listen", out.listen); });
  }
  void decode(const Value& v, const std::string& name, LoggingConfig& out) {
    record(v, name, [&](auto&& field) {
      field("level", out.level);
      field("path", out.path);
    });
  }
  void decode(const Value& v, const std::string& name, Config& out) {
    record(v, name, [&](auto&& field) {
      field("server", out.server);
      field("policy_validation", out.policy_validation);
      field("ai_validation", out.ai_validation);
      field("response_validation", out.response_validation);
      field("ai_response_validation", out.ai_response_validation);
      field("downstream_mcp_servers", out.downstream_mcp_servers);
      field("audit", out.audit);
      field("logging", out.logging);
      field("inbound_auth", out.inbound_auth);
      field("pinning", out.pinning);
      field("metrics", out.metrics);
    });
  }

 private:
  // A misspelt key would otherwise leave its section at the defaults (a
  // misspelt rules section: no rules at all), so a key that names no field
  // is an error.
  template <class Fields>
  void record(const Value& v, const std::string& name, Fields&& fields) {
    // Leaves the record as it was, so an empty section means its defaults.
    if (v.IsNull()) return;
    if (!v.IsMapping()) return expectedMap(v, name);
    std::vector<std::string_view> known;
    // One pass over the field list does two jobs: it decodes the keys that are there and collects
    // the names of all fields, present or not. The unknown-key loop below needs the complete list,
    // so it has to come second. The views in known point at the string literals passed to field
    // and stay valid.
    fields([&](std::string_view key, auto& member) {
      known.push_back(key);
      if (const Value* f = v.Find(key)) decode(*f, child(name, key), member);
    });
    for (const auto& entry : v.entries) {
      if (std::find(known.begin(), known.end(), entry.first) != known.end()) continue;
      // Top-level "x-" keys hold what a file shares through anchors and merge
      // keys (as in other tools' YAML), not settings.
      if (name.empty() && entry.first.rfind("x-", 0) == 0) continue;
      std::string problem = "unknown key '" + child(name, entry.first) + "'";
      if (entry.second.key_line > 0) problem += " at line " + std::to_string(entry.second.key_line);
      fail(problem + yaml::UnknownKeyHint(entry.first, known));
    }
  }

  // Only records the problem. Callers that write `return unconvertible(...)` give up on this value
  // alone, and its siblings are still decoded.
  void unconvertible(const Value& v, const std::string& name, std::string_view type) {
    fail("'" + name + "' expected type '" + std::string(type) + "', got unconvertible type '" +
         std::string(v.KindName()) + "'");
  }
  void expectedMap(const Value& v, const std::string& name) {
    fail("'" + name + "' expected a map, got '" + std::string(v.KindName()) + "'");
  }
  void fail(std::string problem) { errors_.push_back(std::move(problem)); }

  // Filled in the order of the walk; DecodeConfig sorts a copy for output.
  std::vector<std::string> errors_;
};

}  // namespace

// All or nothing: a single problem anywhere discards the partly filled config.
Result<Config> DecodeConfig(const Value& root) {
  Config config;
  Decoder decoder;
  decoder.decode(root, "", config);
  auto& errors = decoder.errors();
  if (errors.empty()) return config;
  std::vector<std::string> points;
  points.reserve(errors.size());
  for (const auto& e : errors) points.push_back("* " + e);
  // Sorts by text, not by place in the file, so "rules[10]" comes before "rules[2]". The same set
  // of problems gives the same message whatever the order they were found in.
  std::sort(points.begin(), points.end());
  std::string text = std::to_string(points.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < points.size(); ++i) {
    // Newlines go between the points only, so the text ends without one.
    if (i > 0) text += '\n';
    text += points[i];
  }
  return Error(std::move(text));
}

}  // namespace tarnwell::config
