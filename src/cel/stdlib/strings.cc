// Strings and bytes: size, contains, startsWith, endsWith, matches.
// Regular expressions are RE2 (linear time in the input, no backtracking),
// so a hostile pattern cannot stall an evaluation.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cel/budget.h"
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

std::unique_ptr<RE2> CompileRegex(const std::string& pattern, std::string* error, int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);
  if (max_mem > 0) options.set_max_mem(max_mem);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    *error = "invalid regular expression '" + pattern + "': " + re->error();
    return nullptr;
  }
  return re;
}

namespace {

// Patterns that are not constants (read from the data, or built by the
// expression) are compiled at the call. A small cache shared by all
// evaluations keeps a rule that matches against a few such patterns from
// compiling them again at every call. Bounded in entries and in pattern
// length; the least recently used entry makes room. Compiled expressions
// are immutable and safe to share across threads.
class RegexCache {
 public:
  static constexpr size_t kEntries = 64;
  static constexpr size_t kMaxPatternBytes = 4096;
  // Memory RE2 may use for one such pattern. A short pattern can stand for a
  // large program ("\\w{1,1000}" sixteen times is 64,000 instructions and
  // takes seconds to compile under RE2's default); this keeps one compile to
  // some tens of milliseconds and refuses larger programs as "pattern too
  // large".
  static constexpr int64_t kMaxMem = 1 << 20;
  // A program of n instructions costs n * n / 8 units: 125,000 for 1,000
  // instructions, 2,000,000 for 4,000.
  static constexpr int64_t kProgramSizeSquaredPerUnit = 8;

  struct Entry {
    std::string pattern;
    std::shared_ptr<const RE2> re;  // null when the pattern is invalid
    std::string error;
    uint64_t used = 0;
  };

  // The compiled pattern, from the cache or compiled now (and charged).
  std::shared_ptr<const Entry> Get(const std::string& pattern) {
    if (pattern.size() <= kMaxPatternBytes) {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& e : entries_) {
        if (e->pattern == pattern) {
          e->used = ++clock_;
          return e;
        }
      }
    }
    // Compiling costs far more than scanning: one unit per byte of pattern
    // up front, and then by the size of the program built, since that, not
    // the pattern's length, is what the compile cost (and grows faster than
    // linearly: 1,000 instructions compile in about half a millisecond,
    // 4,000 in tens of milliseconds). A loop that builds a new large pattern
    // at every step thus runs out of budget after a few of them.
    if (!internal::Charge(1 + static_cast<int64_t>(pattern.size()))) return nullptr;
    auto entry = std::make_shared<Entry>();
    entry->pattern = pattern;
    std::unique_ptr<RE2> re = CompileRegex(pattern, &entry->error, kMaxMem);
    const int64_t program = re ? re->ProgramSize() : 0;
    const bool paid = internal::Charge(program * program / kProgramSizeSquaredPerUnit);
    entry->re = std::move(re);
    if (pattern.size() <= kMaxPatternBytes) {
      std::lock_guard<std::mutex> lock(mu_);
      entry->used = ++clock_;
      if (entries_.size() < kEntries) {
        entries_.push_back(entry);
      } else {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a->used < b->used; });
        *oldest = entry;
      }
    }
    if (!paid) return nullptr;
    return entry;
  }

 private:
  std::mutex mu_;
  uint64_t clock_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

RegexCache& SharedRegexCache() {
  static auto* cache = new RegexCache();
  return *cache;
}

}  // namespace

Value Matches(const std::string& text, const std::string& pattern) {
  std::shared_ptr<const RegexCache::Entry> entry = SharedRegexCache().Get(pattern);
  if (!entry) return internal::CostExceededError();
  if (!entry->re) return Value::Error(entry->error);
  return MatchesWith(*entry->re, text);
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
