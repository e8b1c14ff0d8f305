// A plain, self-contained tree of a parsed YAML document.
//
// yaml-cpp throws on malformed input and shares aliased nodes (so a tiny
// document can stand for an enormous or even cyclic graph). ParseYaml is the
// one place that talks to yaml-cpp: it catches every exception, bounds the
// size and depth of what it builds, rejects duplicate keys, and returns a
// value tree that the decoders below walk without surprises.
//
// Thread-safety: pure functions on values; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwell::config::yaml {

struct Value {
  // A mapping entry. A named record rather than std::pair: a pair of an
  // incomplete Value is instantiated too early by some compilers (clang).
  struct Entry;

  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  std::string text;      // scalar text
  bool quoted = false;   // a quoted (or !!str) scalar: always a string, never a number
  int line = 0;          // 1-based line of the node, 0 when unknown
  int key_line = 0;      // in a mapping: 1-based line of the key above this node, 0 when unknown
  std::vector<Value> items;                           // sequence
  std::vector<Entry> entries;  // mapping, keys unique

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }

  // The entry under key in a mapping, or nullptr.
  const Value* Find(std::string_view key) const;
  // Sets key in a mapping, replacing an existing entry of that key.
  void Set(std::string key, Value value);
  // A short name of the node's kind for messages ("string", "map", ...).
  std::string_view KindName() const;
};

struct Value::Entry {
  Entry(std::string key, Value value) : first(std::move(key)), second(std::move(value)), written(first) {}
  Entry(std::string key, Value value, std::string as_written)
      : first(std::move(key)), second(std::move(value)), written(std::move(as_written)) {}
  std::string first;
  Value second;
  // The key as the document spells it (`first` may be lower-cased).
  std::string written;
};

// A path of mapping keys from the root; "*" stands for any one key.
using KeyPath = std::vector<std::string>;

struct ParseOptions {
  // Lower-case mapping keys at every depth, inside sequences too. Keys that
  // become equal keep the value that came last.
  bool lower_case_keys = false;
  // Mappings at these paths (keys as stored, so lower-cased when asked for)
  // keep their own keys as written, even when lower_case_keys is set: names
  // whose case matters, such as environment variables. Also a mapping that
  // an alias or a merge key brings there.
  std::vector<KeyPath> keep_key_case_at;
};

// Whether `path` matches `pattern` ("*" matches any one key).
bool MatchesKeyPath(const std::vector<std::string>& path, const KeyPath& pattern);

// Limits of one document; past them ParseYaml fails at once, without
// building the rest ("yaml: document exceeds the size limit of N bytes",
// "yaml: document nesting is too deep", "yaml: document has more than N
// nodes"). Nodes copied by aliases count as nodes, and so do the nodes kept
// for anchors ("yaml: document contains excessive aliasing"); mapping keys
// do not.
inline constexpr size_t kMaxDocumentBytes = 1024 * 1024;
inline constexpr size_t kMaxDocumentNodes = 200000;
inline constexpr int kMaxDocumentDepth = 256;  // levels below the root

// Parses the first document of text. An empty document is a null Value.
// Errors read "yaml: line L, column C: <problem>" or similar, without the
// caller's context.
Result<Value> ParseYaml(std::string_view text, ParseOptions options = {});

// ASCII lower-casing (keys are matched byte-wise).
std::string ToLowerASCII(std::string_view s);

// What to say after "unknown key 'k'": "; did you mean 'x'?" for the known
// key nearest to `key` (by edit distance, when it is near enough to be a
// slip), else "; known keys: a, b, c".
std::string UnknownKeyHint(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace tarnwell::config::yaml
