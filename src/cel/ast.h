// Ast: the parsed (and, after checking, type-annotated) form of an expression.
//
// The tree follows CEL's abstract syntax: constants, identifiers, field
// selections, calls (operators are calls of functions such as "_+_"), list and
// map literals, message literals, and comprehensions, which is what the
// macros `all`, `exists`, `exists_one`, `map` and `filter` expand into. The
// optional syntax becomes calls too: `a.?f` is "_?._"(a, "f") and `a[?i]` is
// "_[?_]"(a, i).
// Every node records the byte offset where it starts, for messages with a
// line and column.
//
// An Ast is immutable once built and safe to share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cel/value.h"

namespace tarnwell::cel {

enum class ExprKind : uint8_t {
  kConstant,
  kIdent,
  kSelect,
  kCall,
  kList,
  kMap,
  kStruct,
  kComprehension,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct MapEntry {
  ExprPtr key;  // for a message literal, null: `field` names the field
  std::string field;
  ExprPtr value;
  // Written `?key: value` (optional syntax): value is an optional, and the
  // entry is left out when it is none.
  bool optional = false;
};

// The general loop every macro expands into:
//   accu = accu_init
//   for (iter_var[, iter_var2]) in iter_range:
//     if !loop_condition: break
//     accu = loop_step
//   result
// Over a list iter_var is the element (or, with iter_var2, the index and
// iter_var2 the element); over a map iter_var is the key (and iter_var2 the
// value).
struct Comprehension {
  std::string iter_var;
  std::string iter_var2;
  std::string accu_var;
  ExprPtr iter_range;
  ExprPtr accu_init;
  ExprPtr loop_condition;
  ExprPtr loop_step;
  ExprPtr result;
};

struct Expr {
  ExprKind kind = ExprKind::kConstant;
  int32_t offset = 0;  // byte offset into the source
  // Nesting depth, bounded by the parser: the height of the subtree, except
  // that continuing a flat chain of one operator (`a + b + c`) does not
  // count, and logical chains are balanced trees.
  int32_t depth = 1;
  // True height of the subtree, which is what the later stages recurse
  // over; bounded separately so flat chains cannot exhaust the stack.
  int32_t height = 1;

  Value constant;    // kConstant
  std::string name;  // kIdent name, kSelect field, kCall function, kStruct type
  ExprPtr operand;   // kSelect operand; kCall receiver (null for a global call)
  bool test_only = false;  // kSelect produced by has(): a presence test
  std::vector<ExprPtr> args;       // kCall arguments, kList elements
  // kList: the indexes (ascending) of elements written `?e` (optional
  // syntax), which are optionals left out of the list when none.
  std::vector<int32_t> optional_indices;
  std::vector<MapEntry> entries;   // kMap, kStruct
  std::unique_ptr<Comprehension> comprehension;  // kComprehension
};

// Node builders; each computes the node's depth and height from its children.
inline int32_t DepthOf(const ExprPtr& e) { return e ? e->depth : 0; }
inline int32_t HeightOf(const ExprPtr& e) { return e ? e->height : 0; }
ExprPtr NewConstant(int32_t offset, Value v);
ExprPtr NewIdent(int32_t offset, std::string name);
ExprPtr NewSelect(int32_t offset, ExprPtr operand, std::string field, bool test_only);
ExprPtr NewCall(int32_t offset, std::string function, ExprPtr target, std::vector<ExprPtr> args);
ExprPtr NewList(int32_t offset, std::vector<ExprPtr> elements);
ExprPtr NewMap(int32_t offset, ExprKind kind, std::string type_name, std::vector<MapEntry> entries);
ExprPtr NewComprehension(int32_t offset, std::unique_ptr<Comprehension> c);

// Name of the accumulator the macros use; '@' keeps it apart from any name a
// user can write.
inline constexpr const char* kAccumulatorName = "@result";

// A parsed expression with its source, for messages.
struct Ast {
  std::shared_ptr<const Expr> root;
  std::shared_ptr<const std::string> source;
  bool checked = false;
};

}  // namespace tarnwell::cel
