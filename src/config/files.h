// File and path helpers for loading configuration: reading whole files with
// errors worded like the rest of the product's messages ("open <path>: no such
// file or directory"), and lexical path operations on '/'-separated paths.
//
// Thread-safety: stateless; safe from any thread (CurrentDir reads the process's
// working directory, which nothing in the product changes).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwell::config::files {

// The whole contents of a regular file. Errors: "open <path>: <reason>",
// "read <path>: <reason>" (a directory reads as "is a directory").
Result<std::string> ReadFile(const std::string& path);

// True when path exists and is not a directory (symbolic links followed).
bool IsExistingFile(const std::string& path);

bool IsAbs(std::string_view path);
// Shortest equivalent path by lexical processing: collapses "//", "." and
// "dir/.." elements; an empty path becomes ".".
std::string Clean(std::string_view path);
// Joins non-empty elements with '/' and cleans the result; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);
// All but the last element, cleaned ("/a/b/c.yaml" -> "/a/b").
std::string Dir(std::string_view path);
// The process's current directory, or "" when it cannot be determined.
std::string CurrentDir();

}  // namespace tarnwell::config::files
