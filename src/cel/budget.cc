/*
 * Builds the two limit errors: one cost error shared by all callers, and a size error naming the
 * current thread's cap.
 */
#include "cel/budget.h"

#include <string>

namespace tarnwell::cel::internal {

const Value& CostExceededError() {
  static const Value kError = Value::Error("cost limit exceeded");
  return kError;
}

Value SizeExceededError() {
  size_t cap = current_budget != nullptr ? current_budget->max_value_bytes : 0;
  return Value::Error("value exceeds the size limit of " + std::to_string(cap) + " bytes");
}

}  // namespace tarnwell::cel::internal
