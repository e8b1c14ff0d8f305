// Program: a planned expression, ready to evaluate.
//
// Planning turns the syntax tree into a tree of evaluation nodes with names
// resolved, function overloads gathered and constant regular expressions
// compiled. A Program is immutable after planning; Eval keeps all its state
// in a frame of its own, so one Program may be evaluated from many threads
// at once. Copying a Program is cheap (shared plan).
#pragma once

#include <cstdint>
#include <memory>

#include "cel/activation.h"
#include "cel/value.h"

namespace tarnwell::cel {

namespace internal {
struct Plan;
}

struct EvalOptions {
  // Most comprehension iterations one evaluation may run, nested loops
  // counted together; beyond it the evaluation yields an error value. Keeps
  // a rule like l.map(a, l.map(b, l.map(c, ...))) from running for hours.
  int64_t max_iterations = 1000000;
  // Most cost one evaluation may spend; beyond it the evaluation yields the
  // error "cost limit exceeded". One unit is one comprehension step, one
  // list element or map entry built, copied or compared, or 10 bytes
  // scanned or built (string and bytes concatenation, contains, startsWith,
  // endsWith, matches, size, conversions, long comparisons). Compiling a
  // pattern that is not a constant costs one unit per byte of it, plus the
  // square of its program's size in RE2 instructions over 8. Rules over
  // ordinary requests spend tens to thousands of units; the limit allows
  // about 100 MB of strings built or scanned.
  int64_t max_cost = 10000000;
  // Largest value one evaluation may build: bytes of a string or bytes
  // value, or 16 bytes per list element and 32 per map entry. A larger one
  // is the error "value exceeds the size limit of N bytes".
  size_t max_value_bytes = 16 * 1024 * 1024;
};

class Program {
 public:
  // Evaluates against the activation. Never fails as a call: a CEL runtime
  // error ("no such key: x", "division by zero", an unbound variable), an
  // exceeded limit (EvalOptions) or a failed allocation ("out of memory")
  // comes back as an error Value.
  Value Eval(const Activation& activation) const;

 private:
  friend class Env;
  explicit Program(std::shared_ptr<const internal::Plan> plan) : plan_(std::move(plan)) {}
  std::shared_ptr<const internal::Plan> plan_;
};

}  // namespace tarnwell::cel
