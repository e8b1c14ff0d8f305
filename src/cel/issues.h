// Issue: a problem found while parsing or checking an expression, reported as
// data with its position so that callers can show where it is.
//
// Plain values; thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::cel {

struct Issue {
  int32_t offset = 0;  // byte offset into the source
  int line = 1;        // 1-based
  int column = 1;      // 1-based, counted in code points
  std::string message;
};

// Fills line and column from the offset.
void Locate(std::string_view source, Issue* issue);

// "ERROR: <input>:1:5: message" followed by the source line and a caret under
// the column, one block per issue, separated by newlines.
std::string FormatIssues(std::string_view source, const std::vector<Issue>& issues);

// Payload of the Error returned by a failed compilation: the issues as data.
struct CompileIssues {
  std::vector<Issue> issues;
};

}  // namespace tarnwell::cel
