// The CEL standard library: operators and functions registered into a
// FunctionRegistry, grouped by topic (one file each).
//
// Registration runs once per environment; the registered implementations
// are pure and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cel/functions.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarnwell::cel::stdlib {

void RegisterArithmetic(FunctionRegistry& r);
void RegisterComparison(FunctionRegistry& r);
void RegisterStrings(FunctionRegistry& r);
void RegisterConversions(FunctionRegistry& r);
void RegisterTime(FunctionRegistry& r);
void RegisterListsMaps(FunctionRegistry& r);
// Not part of the standard library: path.clean, url(), ip(), cidr() and
// their accessors (see netaddr.h), added by Env::AddExtensionLibraries.
void RegisterSecurityHelpers(FunctionRegistry& r);
// cel-go's extension libraries, also added by Env::AddExtensionLibraries:
// strings and encoders (ext_strings.cc), math, sets and lists (ext_math.cc).
void RegisterExtStrings(FunctionRegistry& r);
void RegisterExtMath(FunctionRegistry& r);
// cel-go's optional library (ext_optional.cc); the Env also turns on the
// optional syntax with it.
void RegisterExtOptional(FunctionRegistry& r);
// invisibleChars(string) for screening rules (screening.cc).
void RegisterScreening(FunctionRegistry& r);

// Everything above.
void RegisterStandardLibrary(FunctionRegistry& r);

// Shorthands for the tables in the topic files.
inline void Global(FunctionRegistry& r, const std::string& name, std::string id, std::vector<Type> params,
                   Type result, CallImpl impl) {
  r.Add(name, OverloadDecl{std::move(id), std::move(params), std::move(result), false}, std::move(impl), true);
}
inline void Member(FunctionRegistry& r, const std::string& name, std::string id, std::vector<Type> params,
                   Type result, CallImpl impl) {
  r.Add(name, OverloadDecl{std::move(id), std::move(params), std::move(result), true}, std::move(impl), true);
}

// container[index] for lists and maps, shared with the interpreter.
Value IndexValue(const Value& container, const Value& index);
// The same without copying the element: a pointer into the container, or
// nullptr with *error set.
const Value* IndexRef(const Value& container, const Value& index, Value* error);

// Number of code points in a UTF-8 string.
int64_t CodePointCount(const std::string& s);

// Regular expressions for `matches`: compiled once per call, or once at
// planning when the pattern is a constant. max_mem bounds RE2's memory for
// the program (0: RE2's default).
std::unique_ptr<re2::RE2> CompileRegex(const std::string& pattern, std::string* error, int64_t max_mem = 0);
Value MatchesWith(const re2::RE2& re, const std::string& text);

// Type parameters used by generic overloads.
inline Type A() { return Type::Param("A"); }
inline Type K() { return Type::Param("K"); }
inline Type V() { return Type::Param("V"); }

}  // namespace tarnwell::cel::stdlib
