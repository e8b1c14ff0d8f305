// Fuzzes CEL compilation: the whole input is an expression, parsed and
// checked in the environment the request rules use (the variables request,
// auth and response, and the host functions has(map, string) and
// get(map, string, dyn)), then planned. The same text is also parsed without
// checking and planned, as a program whose names resolve at run time.
// Properties: compiling never crashes or runs away (the source size, nesting
// and height limits hold for any text); a rejected expression says why; a
// checked expression always plans, and its static type is known.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "cel/env.h"
#include "cel/types.h"
#include "cel/value.h"
#include "cel_env.h"
#include "fuzz_util.h"

namespace {

using tarnwell::fuzz::Check;
namespace cel = tarnwell::cel;

using tarnwell::fuzz::TheEnv;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const cel::Env& env = TheEnv();

  tarnwell::Result<cel::Ast> checked = env.Compile(source);
  if (checked.ok()) {
    Check(env.Plan(*checked).ok(), "a checked expression did not plan");
    Check(env.ResultType(source).ok(), "a checked expression has no result type");
  } else {
    Check(!checked.error().Text().empty(), "a compile error without text");
  }

  tarnwell::Result<cel::Ast> parsed = env.Parse(source);
  if (parsed.ok()) {
    (void)env.Plan(*parsed);
  } else {
    Check(!checked.ok(), "an expression that fails to parse passed the checker");
  }
  return 0;
}
