/*
 * Turns byte offsets into line and column positions, and renders issues as text with the offending
 * source line and a caret. Locate has to run first, because FormatIssues takes the line and column
 * stored in each issue.
 */
#include "cel/issues.h"

namespace tarnwell::cel {

void Locate(std::string_view source, Issue* issue) {
  int line = 1;
  int column = 1;
  // Clamped at both ends: a negative offset gives 1:1, one past the end gives the end position.
  size_t end = std::min<size_t>(static_cast<size_t>(std::max(issue->offset, 0)), source.size());
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes (10xxxxxx) are not counted, so a two-byte "é" advances the column by
      // one.
      ++column;
    }
  }
  issue->line = line;
  issue->column = column;
}

std::string FormatIssues(std::string_view source, const std::vector<Issue>& issues) {
  std::string out;
  for (const Issue& issue : issues) {
    if (!out.empty()) out += "\n";
    out += "ERROR: <input>:" + std::to_string(issue.line) + ":" + std::to_string(issue.column) + ": " +
           issue.message;
    // The line the issue is on, and a caret under its column.
    size_t start = 0;
    for (int l = 1; l < issue.line; ++l) {
      size_t nl = source.find('\n', start);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    size_t stop = source.find('\n', start);
    std::string_view text = source.substr(start, stop == std::string_view::npos ? source.npos : stop - start);
    if (text.size() > 200) continue;  // a huge line helps nobody
    out += "\n | ";
    out += text;
    out += "\n | ";
    out += std::string(static_cast<size_t>(issue.column - 1), '.');
    out += "^";
  }
  return out;
}

}  // namespace tarnwell::cel
