/*
 * Finds the configuration file, turns its text into a Config and completes it. The parsed tree is
 * flattened to dotted key paths, each leaf may be overridden by an environment variable, and the
 * leaves are nested again for DecodeConfig. After that the order matters: references are expanded,
 * then defaults filled, rule files loaded and relative paths resolved, and validation comes last
 * so that it sees the final values. The first failing step ends the load with an error that names
 * its context.
 */
#include "config/loader.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "config/decode.h"
#include "config/expand.h"
#include "config/files.h"
#include "config/rules.h"
#include "config/validate.h"
#include "config/yaml_tree.h"

namespace tarnwell::config {
namespace {

using yaml::Value;

// The order is the precedence within a directory: a ".json" file is chosen over a ".yaml" one. The
// extension only helps to find the file; LoadConfigText parses the text as YAML whatever it is
// called.
constexpr const char* kExtensions[] = {"json", "toml",   "yaml", "yml",    "properties", "props",
                                       "prop", "hcl",    "tfvars", "dotenv", "env",        "ini"};

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string absoluteDir(std::string_view dir) {
  std::string path(dir);
  // "$HOME" is five bytes, so substr(5) keeps the slash and the rest: with HOME set to /h,
  // "$HOME/x" becomes "/h/x".
  if (path == "$HOME" || path.rfind("$HOME/", 0) == 0) path = getenvOrEmpty("HOME") + path.substr(5);
  path = ExpandEnv(path);
  if (files::IsAbs(path)) return files::Clean(path);
  const std::string cwd = files::CurrentDir();
  // Without a known working directory the path stays relative, merely cleaned.
  return cwd.empty() ? files::Clean(path) : files::Join(cwd, path);
}

// Mappings whose keys are names kept exactly as written: not lower-cased,
// not split at dots, and taken whole as one leaf below.
const std::vector<yaml::KeyPath> kVerbatimMappings = {{"downstream_mcp_servers", "*", "env"}};

bool isVerbatim(const std::vector<std::string>& keys) {
  for (const auto& pattern : kVerbatimMappings) {
    if (yaml::MatchesKeyPath(keys, pattern)) return true;
  }
  return false;
}

// Every leaf of the mapping tree under its dotted key path. Sequences,
// scalars and verbatim mappings are leaves; an empty mapping contributes no
// key. Each leaf keeps the line of every key on its path, so that errors
// about the re-nested tree can still point into the file.
struct Leaf {
  std::string path;
  Value value;
  std::vector<int> key_lines;
};

// Walks depth first. keys and lines are stacks shared by the whole recursion: each entry pushes
// its own part and removes it before the next, so both must start empty and end empty. For a key
// "sse.tls" under "server", the path is "server.sse.tls", keys grows by one and lines by two.
void flatten(const Value& map, const std::string& prefix, std::vector<std::string>& keys, std::vector<int>& lines,
             std::vector<Leaf>& out) {
  for (const auto& [key, value, written] : map.entries) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    keys.push_back(key);
    // A dotted key stands for several levels, all on its line.
    const size_t levels = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
    lines.insert(lines.end(), levels, value.key_line);
    // Tested after the key is pushed, because the verbatim pattern includes the mapping's own
    // name.
    if (value.IsMapping() && !isVerbatim(keys)) {
      flatten(value, path, keys, lines, out);
    } else {
      // The leaf takes a copy of lines, since the shared stack is cut back right after this.
      out.push_back(Leaf{std::move(path), value, lines});
    }
    lines.resize(lines.size() - levels);
    keys.pop_back();
  }
}

// The re-nested key tree. A node is either a leaf value or a mapping of
// children; a deeper key replaces a leaf in its way.
struct KeyTree {
  // After an insert, the nodes on its path hold either a leaf or children, not both; the root
  // never gets a leaf, so it turns into a mapping even when empty.
  std::optional<Value> leaf;
  std::map<std::string, KeyTree> children;
  int line = 0;  // of the key that names this node, the first one seen

  void insert(std::string_view path, Value value, const std::vector<int>& key_lines) {
    KeyTree* node = this;
    size_t depth = 0;
    // 0 stands for an unknown line, so a short list is tolerated.
    auto lineAt = [&](size_t i) { return i < key_lines.size() ? key_lines[i] : 0; };
    for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
      node = &node->children[std::string(path.substr(0, dot))];
      if (node->line == 0) node->line = lineAt(depth);
      ++depth;
      // A deeper key turns this node into a mapping: after "a" and then "a.b", the value of "a" is
      // gone and only the child remains.
      node->leaf.reset();
    }
    KeyTree& last = node->children[std::string(path)];
    last.children.clear();
    last.leaf = std::move(value);
    // Unlike the levels above it, the last node takes the newest line, so an error points at the
    // definition that won.
    last.line = lineAt(depth);
  }

  // Empties the tree as it goes, hence the && qualifier: values are moved out and the node must
  // not be used again. Entries come out in key order, not file order.
  Value toValue() && {
    if (leaf) return std::move(*leaf);
    Value map{.kind = Value::Kind::kMapping};
    map.entries.reserve(children.size());
    for (auto& [key, child] : children) {
      Value value = std::move(child).toValue();
      // The parent sets the line, because a child's own value does not carry the line kept in its
      // node.
      value.key_line = child.line;
      map.entries.emplace_back(key, std::move(value));
    }
    return map;
  }
};

std::string envNameFor(std::string_view key_path) {
  std::string name = std::string(kEnvPrefix) + "_";
  for (char c : key_path) {
    // Dots and underscores end up alike, so the keys "a.b" and "a_b" are both overridden by the
    // same variable. Other characters, such as '-', are kept.
    if (c == '.') c = '_';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  return name;
}

// The file's leaves re-nested by their key paths (so "a.b: x" becomes a: {b: x}),
// each replaced by its MCP_GATEWAY_ variable when that is set and non-empty.
Value applyEnvironment(const Value& file) {
  std::vector<Leaf> leaves;
  std::vector<std::string> keys;
  std::vector<int> lines;
  flatten(file, "", keys, lines, leaves);
  // Shorter paths first, so that "a.b" replaces a leaf "a" rather than the
  // other way round; equal paths keep file order and the last one wins.
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  KeyTree root;
  for (auto& [path, value, key_lines] : leaves) {
    // Variables are looked up only for paths present in the file, so setting one for a key the
    // file omits has no effect. A whole sequence can be replaced too, by a scalar that the decoder
    // splits at commas.
    if (const char* env = std::getenv(envNameFor(path).c_str()); env != nullptr && *env != '\0') {
      // Marked as quoted so that the decoder applies its rules for text: "2" is not taken as true
      // for a boolean, as an unquoted number would be. The line of the replaced key is still
      // passed to insert.
      value = Value{.kind = Value::Kind::kScalar, .text = env, .quoted = true};
    }
    root.insert(path, std::move(value), key_lines);
  }
  Value tree = std::move(root).toValue();
  if (!tree.IsMapping()) tree = Value{.kind = Value::Kind::kMapping};
  return tree;
}

// Loads the rules of one validation section. A disabled section is left untouched, inline rules
// included; an enabled one must name a file, whose rules replace any inline ones. On failure rules
// is unchanged.
template <class Rule>
Result<void> loadSection(bool enabled, const std::string& rules_file, std::string_view section,
                         std::string_view context, const std::string& config_dir,
                         Result<std::vector<Rule>> (*loader)(const std::string&),
                         std::vector<Rule>& rules, std::string* failed_rules_file) {
  if (!enabled) return Ok();
  if (rules_file.empty()) {
    return Error(std::string(section) + " is enabled but rules_file is not specified");
  }
  const std::string path = resolveRulesFilePath(rules_file, config_dir);
  auto loaded = loader(path);
  if (!loaded) {
    // Set only when the loader itself fails, not when the file name is missing; a caller that does
    // not need the path passes null.
    if (failed_rules_file != nullptr) *failed_rules_file = path;
    return Error::Wrap(loaded.error(), context);
  }
  rules = std::move(*loaded);
  return Ok();
}

// An explicit 0 cannot be told apart from an absent key, so both get the default.
void fillDefault(int64_t& field, int64_t value) {
  if (field == 0) field = value;
}

}  // namespace

// Directories are listed in order of preference. A non-empty config_dir replaces the two default
// places rather than being added to them.
std::vector<std::string> configSearchDirs(std::string_view config_dir) {
  std::vector<std::string> candidates;
  if (!config_dir.empty()) {
    candidates.emplace_back(config_dir);
  } else {
    candidates = {".", "$HOME/.tarnwell"};
  }
  std::vector<std::string> dirs;
  for (const auto& c : candidates) {
    std::string abs = absoluteDir(c);
    // Compared after being made absolute, so when the process starts in $HOME/.tarnwell the two
    // defaults count as one and the error message lists it once.
    if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(std::move(abs));
  }
  return dirs;
}

// Every name is tried in one directory before the next is considered: first the extensions in
// order, then the bare name. So a bare file in the first directory wins over a ".json" file in the
// second.
Result<std::string> FindConfigFile(std::string_view config_dir) {
  const std::string read_context = "error reading config from path " + std::string(config_dir);

  const std::vector<std::string> dirs = configSearchDirs(config_dir);
  std::string file;
  for (const auto& dir : dirs) {
    for (const char* ext : kExtensions) {
      std::string candidate = files::Join(dir, std::string(kConfigFileBaseName) + "." + ext);
      if (files::IsExistingFile(candidate)) {
        file = std::move(candidate);
        // Leaves only the extension loop; the check at the end of the outer loop stops the
        // directory search.
        break;
      }
    }
    if (file.empty()) {
      std::string bare = files::Join(dir, kConfigFileBaseName);
      if (files::IsExistingFile(bare)) file = std::move(bare);
    }
    if (!file.empty()) break;
  }
  if (file.empty()) {
    // The list is quoted as one piece: the directories /a and /b appear as "[/a /b]".
    std::string listed = "[";
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (i > 0) listed += ' ';
      listed += dirs[i];
    }
    listed += "]";
    return Error::Wrap(Error("Config File " + gofmt::Quote(kConfigFileBaseName) + " Not Found in " +
                             gofmt::Quote(listed)),
                       read_context);
  }
  return file;
}

Result<Config> LoadConfig(std::string_view config_dir) {
  auto file = FindConfigFile(config_dir);
  if (!file) return file.error();
  auto text = files::ReadFile(*file);
  if (!text) return Error::Wrap(text.error(), "error reading config from path " + std::string(config_dir));
  return LoadConfigText(*text, *file, config_dir);
}

Result<Config> LoadConfigText(std::string_view text, const std::string& file, std::string_view config_dir,
                              std::string* failed_rules_file) {
  const std::string read_context = "error reading config from path " + std::string(config_dir);
  // Keys are lower-cased so that they match field names and override paths whatever their case in
  // the file; the names under a server's env keep their case because they are names of variables.
  auto parsed = yaml::ParseYaml(text, {.lower_case_keys = true, .keep_key_case_at = kVerbatimMappings});
  // A null document is let through and decoded as one without keys; a sequence or a scalar at the
  // top is refused.
  if (parsed && !parsed->IsMapping() && !parsed->IsNull()) {
    parsed = Error("yaml: cannot unmarshal a " + std::string(parsed->KindName()) +
                   " into the configuration mapping");
  }
  if (!parsed) {
    return Error::Wrap(Error::WithCause("While parsing config: " + parsed.error().Text(), parsed.error()),
                       read_context);
  }

  auto decoded = DecodeConfig(applyEnvironment(*parsed));
  if (!decoded) return Error::Wrap(decoded.error(), "error unmarshaling config from " + file);
  Config config = std::move(*decoded);

  // Has to come before the defaults and the file loads: a type of "$T" with T unset becomes "" and
  // then gets the default, and a rules_file may itself contain references. Rules read from files
  // arrive later, so this call does not touch them.
  expandEnvironmentVariables(config);

  if (config.server.type.empty()) config.server.type = kServerTypeStdio;
  // Server types other than stdio need an address; the default is loopback, so other hosts can
  // connect only when the configuration says so.
  if (config.server.type != kServerTypeStdio && config.server.listen_addr.empty()) {
    config.server.listen_addr = "127.0.0.1";
  }

  // A non-empty variable wins over the configured key. It is read after the expansion, so a '$'
  // inside it is kept.
  if (std::string key = getenvOrEmpty("OPENAI_API_KEY"); !key.empty()) {
    config.ai_validation.api_key = std::move(key);
  }

  // Base for relative paths: for "/etc/tw/c.yaml" it is "/etc/tw".
  const std::string config_dir_of_file = files::Dir(file);
  if (auto r = loadSection(config.policy_validation.enabled, config.policy_validation.rules_file,
                           "policy_validation", "error loading CEL policies from file",
                           config_dir_of_file, &LoadCELPoliciesFromFile, config.policy_validation.rules,
                           failed_rules_file);
      !r) {
    return r.error();
  }
  if (auto r = loadSection(config.ai_validation.enabled, config.ai_validation.rules_file, "ai_validation",
                           "error loading AI policies from file", config_dir_of_file,
                           &LoadAIPoliciesFromFile, config.ai_validation.rules, failed_rules_file);
      !r) {
    return r.error();
  }
  if (auto r = loadSection(config.response_validation.enabled, config.response_validation.rules_file,
                           "response_validation", "error loading CEL response policies from file",
                           config_dir_of_file, &LoadCELResponsePoliciesFromFile,
                           config.response_validation.rules, failed_rules_file);
      !r) {
    return r.error();
  }
  if (auto r = loadSection(config.ai_response_validation.enabled, config.ai_response_validation.rules_file,
                           "ai_response_validation", "error loading AI response policies from file",
                           config_dir_of_file, &LoadAIResponsePoliciesFromFile,
                           config.ai_response_validation.rules, failed_rules_file);
      !r) {
    return r.error();
  }

  // Files named by inbound_auth belong to the configuration, as rule files do.
  for (std::string* path : {&config.inbound_auth.jwt.jwks_file, &config.inbound_auth.listing_rules_file,
                            &config.pinning.dir, &config.pinning.screening_rules_file}) {
    // Empty means not configured and must stay empty; joining it would yield the configuration
    // directory itself.
    if (!path->empty() && !files::IsAbs(*path)) *path = files::Join(config_dir_of_file, *path);
  }

  for (auto& [name, c] : config.downstream_mcp_servers) {
    // url only fills a gap: when both are given, downstream_url wins. The next line treats args
    // and command_args the same way.
    if (!c.url.empty() && c.downstream_url.empty()) c.downstream_url = c.url;
    if (!c.args.empty() && c.command_args.empty()) c.command_args = c.args;
    // Like a rules file, a relative working directory belongs to the
    // configuration, not to wherever the gateway happens to be started.
    if (!c.cwd.empty() && !files::IsAbs(c.cwd)) c.cwd = files::Join(config_dir_of_file, c.cwd);
    // Zero cannot be configured for these fields: it always means the default.
    fillDefault(c.startup_timeout_ms, kDefaultStartupTimeoutMs);
    fillDefault(c.initialization_retries, kDefaultInitializationRetries);
    fillDefault(c.retry_delay_ms, kDefaultRetryDelayMs);
    // Only stdio servers get a default discovery delay; for other types a 0 stays 0.
    if (c.type == kServerTypeStdio) {
      fillDefault(c.capability_discovery_delay_ms, kDefaultStdioCapabilityDiscoveryDelayMs);
    }
    fillDefault(c.capability_discovery_retries, kDefaultCapabilityDiscoveryRetries);
    fillDefault(c.capability_retry_delay_ms, kDefaultCapabilityRetryDelayMs);
  }

  // Runs last so that the checks apply to the values the program will use, after overrides,
  // defaults and resolved paths.
  if (auto r = ValidateConfig(config); !r) return Error::Wrap(r.error(), "invalid configuration");
  return config;
}

}  // namespace tarnwell::config
