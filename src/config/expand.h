// Expansion of environment references ("$NAME", "${NAME}") in configuration
// strings.
//
// Rules, applied left to right:
//   "$NAME"  NAME made of ASCII letters, digits and '_';
//   "${...}" the text up to the next '}' names the variable;
//   "$c" / "${c}" with c one of * # $ @ ! ? - or a digit: a one-character name
//            (so "$$" is the value of a variable named "$", normally empty);
//   unset variables expand to "";
//   '$' before any other character, or at the very end, stays as it is;
//   "${}" is removed; "${" without a closing brace is removed, the rest stays.
// There is no escape for a literal dollar sign followed by a name.
//
// Thread-safety: reads the process environment; safe as long as nothing sets
// environment variables concurrently (the product never does after start-up).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tarnwell::config {

// Expands s with lookup giving each variable's value ("" when unset).
std::string ExpandReferences(std::string_view s,
                             const std::function<std::string(std::string_view)>& lookup);
// Expands s from the process environment.
std::string ExpandEnv(std::string_view s);

// Expands, in place, every string of the configuration: all string fields at
// any depth (inline rules included), the elements of string lists and the
// values, not the keys, of string maps, including every downstream server.
void expandEnvironmentVariables(Config& config);
void expandEnvironmentVariables(ClientConfig& client);

}  // namespace tarnwell::config
