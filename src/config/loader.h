// Finding, reading and preparing the gateway's configuration file.
//
// LoadConfig(config_dir):
//   1. searches config_dir alone when it is non-empty, otherwise "." and then
//      "$HOME/.tarnwell" (each made absolute; a directory listed twice is
//      searched once) for gateway-config with the extensions .json .toml .yaml
//      .yml .properties .props .prop .hcl .tfvars .dotenv .env .ini, in that
//      order, then the bare name. Whatever the extension, the file is YAML;
//   2. lower-cases mapping keys at every depth; splits keys containing "." into
//      nested keys;
//   3. lets MCP_GATEWAY_<KEY_PATH> override each leaf key present in the file
//      (key path upper-cased, "." -> "_"), when set to a non-empty value;
//   4. decodes leniently (decode.h), expands environment references in every
//      string (expand.h), fills defaults, applies OPENAI_API_KEY, loads the
//      rule files of enabled sections, copies url/args aliases, fills the
//      timing defaults, and validates (validate.h).
// Every failure ends loading; nothing is partly returned.
//
// Thread-safety: reads the process environment and the file system; safe to
// call from any thread while nothing modifies the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tarnwell::config {

inline constexpr char kConfigFileBaseName[] = "gateway-config";
inline constexpr char kEnvPrefix[] = "MCP_GATEWAY";

Result<Config> LoadConfig(std::string_view config_dir);

// Step 1 alone: the path of the file LoadConfig would read, or its error
// "error reading config from path ...: Config File ... Not Found in ...".
Result<std::string> FindConfigFile(std::string_view config_dir);

// Steps 2 to 4 for the text of `file`, already read: what LoadConfig does once
// it has found the file. Relative rule-file paths are taken from the
// directory of `file`; `config_dir` is the one LoadConfig was given, named in
// errors of reading. When a rule file of an enabled section fails to load,
// its resolved path is stored in `failed_rules_file` (if given), so that a
// caller can tell the operator which file to fix.
Result<Config> LoadConfigText(std::string_view text, const std::string& file, std::string_view config_dir,
                              std::string* failed_rules_file = nullptr);

// The absolute directories LoadConfig searches for config_dir, in order.
std::vector<std::string> configSearchDirs(std::string_view config_dir);

}  // namespace tarnwell::config
