// Prefixed names: how the gateway keeps apart the tools, prompts, resources
// and resource templates of several downstream servers behind one front end.
//
// Every downstream item is offered under "<server>__<item>", where <item> is
// the name, URI or URI template text the downstream server gave it. There is
// no escaping: either part may itself contain "__", and ParsePrefixedName
// always splits at the first occurrence, so a server whose own name contains
// "__" cannot be reached (its items split into a server name that does not
// exist).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tarnwell::gateway {

inline constexpr std::string_view kPrefixSeparator = "__";

// "<server>__<name>". Never fails.
std::string PrefixedName(std::string_view server, std::string_view name);

// The server name and the downstream name of a prefixed name, split at the
// first "__". Either part may be empty ("__x" gives "" and "x"). Fails with
// "invalid prefixed name format: <name>" when the name holds no "__".
struct SplitName {
  std::string server;
  std::string name;
};
Result<SplitName> ParsePrefixedName(std::string_view prefixed);

}  // namespace tarnwell::gateway
