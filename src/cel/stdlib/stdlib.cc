/*
 * Registers the core operators and functions by topic; extension, security and screening helpers
 * need their own calls.
 */
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

void RegisterStandardLibrary(FunctionRegistry& r) {
  RegisterArithmetic(r);
  RegisterComparison(r);
  RegisterStrings(r);
  RegisterConversions(r);
  RegisterTime(r);
  RegisterListsMaps(r);
}

}  // namespace tarnwell::cel::stdlib
