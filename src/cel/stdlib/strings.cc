// Strings and bytes: size, contains, startsWith, endsWith, matches.
// Regular expressions are RE2 (linear time in the input, no backtracking),
// so a hostile pattern cannot stall an evaluation.
#include <re2/re2.h>

#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

int64_t CodePointCount(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Value MatchesWith(const RE2& re, const std::string& text) {
  return Value::Bool(RE2::PartialMatch(text, re));
}

std::unique_ptr<RE2> CompileRegex(const std::string& pattern, std::string* error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    *error = "invalid regular expression '" + pattern + "': " + re->error();
    return nullptr;
  }
  return re;
}

Value Matches(const std::string& text, const std::string& pattern) {
  std::string error;
  std::unique_ptr<RE2> re = CompileRegex(pattern, &error);
  if (!re) return Value::Error(error);
  return MatchesWith(*re, text);
}

void RegisterStrings(FunctionRegistry& r) {
  using S = Args;
  auto string_size = [](S a) { return Value::Int(CodePointCount(a[0].AsString())); };
  auto bytes_size = [](S a) { return Value::Int(static_cast<int64_t>(a[0].AsString().size())); };
  Global(r, "size", "size_string", {Type::String()}, Type::Int(), string_size);
  Member(r, "size", "string_size", {Type::String()}, Type::Int(), string_size);
  Global(r, "size", "size_bytes", {Type::Bytes()}, Type::Int(), bytes_size);
  Member(r, "size", "bytes_size", {Type::Bytes()}, Type::Int(), bytes_size);

  Member(r, "contains", "contains_string", {Type::String(), Type::String()}, Type::Bool(),
         [](S a) { return Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos); });
  Member(r, "startsWith", "starts_with_string", {Type::String(), Type::String()}, Type::Bool(),
         [](S a) { return Value::Bool(a[0].AsString().starts_with(a[1].AsString())); });
  Member(r, "endsWith", "ends_with_string", {Type::String(), Type::String()}, Type::Bool(),
         [](S a) { return Value::Bool(a[0].AsString().ends_with(a[1].AsString())); });
  auto matches = [](S a) { return Matches(a[0].AsString(), a[1].AsString()); };
  Global(r, "matches", "matches", {Type::String(), Type::String()}, Type::Bool(), matches);
  Member(r, "matches", "matches_string", {Type::String(), Type::String()}, Type::Bool(), matches);
}

}  // namespace tarnwell::cel::stdlib
