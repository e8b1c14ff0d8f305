// Budget: what one evaluation may still spend, charged as it goes.
//
// Every step that does work in proportion to the sizes it touches charges
// its cost: a comprehension step, a list or map element built or copied,
// bytes scanned or built (strings, bytes, regular-expression input). Once
// the limit is passed the evaluation ends with the error "cost limit
// exceeded", whatever else it computed; loops stop at their next step and
// charging functions fail at once. Besides the running total, no single
// value an evaluation builds may exceed max_value_bytes, so that one
// doubling concatenation cannot ask for gigabytes.
//
// The budget of the evaluation running on a thread is reachable through a
// thread-local pointer, so that library functions, which see only their
// arguments, can charge too. Program::Eval installs it for the time of the
// evaluation (and restores the previous one: a host function may evaluate
// another program). With no budget installed, charging is free and never
// fails. Internal to the cel module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cel/value.h"

namespace tarnwell::cel::internal {

// Bytes scanned or built that cost one unit, as one step or one element does.
inline constexpr int64_t kBytesPerUnit = 10;
// Strings shorter than this are compared or hashed without a charge: the
// work is that of one step, which its node already stands for.
inline constexpr size_t kFreeBytes = 256;
// What a list element or a map entry occupies, for the value size cap.
inline constexpr size_t kElementBytes = sizeof(Value);

struct Budget {
  int64_t cost_left = 0;
  size_t max_value_bytes = 0;
};

inline thread_local Budget* current_budget = nullptr;

// Charges units; false once the budget is exceeded (and from then on).
inline bool Charge(int64_t units) {
  Budget* b = current_budget;
  if (b == nullptr) return true;
  b->cost_left -= units;
  return b->cost_left >= 0;
}
inline bool ChargeBytes(size_t bytes) { return Charge(1 + static_cast<int64_t>(bytes / kBytesPerUnit)); }
// A charge for scanning a string that is free below kFreeBytes.
inline bool ChargeScan(size_t bytes) { return bytes < kFreeBytes || ChargeBytes(bytes); }

inline bool BudgetExceeded() {
  Budget* b = current_budget;
  return b != nullptr && b->cost_left < 0;
}

// Whether a value of `bytes` may be built.
inline bool FitsValueCap(size_t bytes) {
  Budget* b = current_budget;
  return b == nullptr || bytes <= b->max_value_bytes;
}

// The errors: "cost limit exceeded", and "value exceeds the size limit of N
// bytes" for the current cap.
const Value& CostExceededError();
Value SizeExceededError();

// Charges for building a value of `bytes` and checks it against the cap:
// nullptr when it may be built, else the error to return instead.
inline const Value* ChargeBuild(size_t bytes, Value* error) {
  if (!FitsValueCap(bytes)) {
    *error = SizeExceededError();
    return error;
  }
  if (!ChargeBytes(bytes)) return &CostExceededError();
  return nullptr;
}

// The same for a list or map of n elements of `element_bytes` each, which
// costs one unit per element.
inline const Value* ChargeElements(size_t n, size_t element_bytes, Value* error) {
  if (!FitsValueCap(n * element_bytes)) {
    *error = SizeExceededError();
    return error;
  }
  if (!Charge(static_cast<int64_t>(n))) return &CostExceededError();
  return nullptr;
}

// Installs a budget for the current scope on this thread.
class BudgetScope {
 public:
  explicit BudgetScope(Budget* b) : previous_(current_budget) { current_budget = b; }
  ~BudgetScope() { current_budget = previous_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* previous_;
};

}  // namespace tarnwell::cel::internal
