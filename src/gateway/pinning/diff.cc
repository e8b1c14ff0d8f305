/*
 * Compares two texts line by line and renders the differences as hunks. The lines fill a
 * longest-common-subsequence table, and a walk through that table from the top yields one flat
 * list of kept, removed and added lines. The list is then cut into hunks, whose header numbers are
 * counted from its entries.
 */
#include "gateway/pinning/diff.h"

#include <algorithm>
#include <vector>

namespace tarnwell::pinning {

namespace {

// A final newline opens no further line: "a\n" and "a" both give one line, and empty text gives
// none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Op {
  char tag;  // ' ', '-', '+'
  size_t a, b;  // line indexes (the one that applies)
};

}  // namespace

std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& before_label,
                        const std::string& after_label, size_t context) {
  if (before == after) return std::string();
  const std::vector<std::string> a = splitLines(before), b = splitLines(after);
  // Longest common subsequence over lines: definitions are a few hundred
  // lines at most, so the quadratic table is small.
  const size_t n = a.size(), m = b.size();
  // Cell [i][j] is the common length of the lines from i and j onward. It is filled from the end
  // so that the walk below can go forward; the extra row and column stay 0.
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({' ', i++, j++});
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      // Removals before additions, as diff(1) shows a replaced line.
      ops.push_back({'-', i++, j});
    } else {
      ops.push_back({'+', i, j++});
    }
  }
  std::string out = "--- " + before_label + "\n+++ " + after_label + "\n";
  size_t k = 0;
  while (k < ops.size()) {
    // Next change, and the hunk around it (changes closer than 2*context
    // share one hunk).
    while (k < ops.size() && ops[k].tag == ' ') ++k;
    if (k == ops.size()) break;
    size_t begin = k >= context ? k - context : 0;
    size_t end = k;
    for (;;) {
      while (end < ops.size() && ops[end].tag != ' ') ++end;
      size_t next = end;
      while (next < ops.size() && ops[next].tag == ' ') ++next;
      // With context 1, a gap of two kept lines joins two changes and a gap of three splits them,
      // so neighbouring hunks cannot overlap.
      if (next < ops.size() && next - end <= 2 * context) {
        end = next;
        continue;
      }
      end = std::min(ops.size(), end + context);
      break;
    }
    size_t a_start = ops[begin].a, b_start = ops[begin].b, a_len = 0, b_len = 0;
    for (size_t x = begin; x < end; ++x) {
      if (ops[x].tag != '+') ++a_len;
      if (ops[x].tag != '-') ++b_len;
    }
    // An empty range names the line before it, so its 0-based start is used as it is: adding one
    // line to empty text gives -0,0 +1,1.
    out += "@@ -" + std::to_string(a_len == 0 ? a_start : a_start + 1) + "," + std::to_string(a_len) + " +" +
           std::to_string(b_len == 0 ? b_start : b_start + 1) + "," + std::to_string(b_len) + " @@\n";
    for (size_t x = begin; x < end; ++x) {
      const std::string& line = ops[x].tag == '+' ? b[ops[x].b] : a[ops[x].a];
      out += ops[x].tag;
      out += line;
      out += '\n';
    }
    k = end;
  }
  return out;
}

}  // namespace tarnwell::pinning
