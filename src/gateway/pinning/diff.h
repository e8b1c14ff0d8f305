// A line diff for showing an operator how a definition changed.
//
// Thread-safety: pure function.
#pragma once

#include <string>

namespace tarnwell::pinning {

// The unified diff of `before` and `after`, split into lines: a "--- " and a
// "+++ " header line with the labels, then hunks ("@@ -a,b +c,d @@") of
// changed lines ('-' removed, '+' added) with up to `context` unchanged
// lines (' ') around them. Empty when the texts are equal.
std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& before_label,
                        const std::string& after_label, size_t context = 3);

}  // namespace tarnwell::pinning
