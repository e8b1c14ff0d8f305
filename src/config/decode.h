// Lenient decoding of a configuration tree into a Config.
//
// The tree is the parsed configuration file after key lower-casing and
// environment overrides (loader.cc). Values are converted forgivingly, the way
// hand-written YAML and environment variables need:
//   - integers: decimal or 0x / 0o / 0b / leading-0 octal text, quoted or not;
//     an unquoted float is truncated, an unquoted true/false is 1/0; "" is 0;
//   - booleans: 1 t T TRUE true True 0 f F FALSE false False, quoted or not;
//     an unquoted number is true when non-zero; "" is false;
//   - strings: any scalar's text (numbers and booleans keep how they were written);
//   - lists: a sequence, or a single scalar split at commas ("" is empty);
//   - null (or an absent key) is the zero value.
// A key that names no field is an error ("unknown key 'a.b' at line N; did
// you mean 'c'?"); the string maps (headers, a server's environment), the
// server names and top-level keys beginning "x-" (anchors to share) take any
// key. All problems are collected into one
// error: "N error(s) decoding:\n\n* <problem>\n* <problem>" (sorted), where each
// problem names the key path, e.g. "cannot parse 'server.sse.tls.enabled' as
// bool: ..." or "'downstream_mcp_servers[a].args' expected ...".
//
// Thread-safety: pure; safe from any thread.
#pragma once

#include "base/result.h"
#include "config/config.h"
#include "config/yaml_tree.h"

namespace tarnwell::config {

Result<Config> DecodeConfig(const yaml::Value& root);

}  // namespace tarnwell::config
