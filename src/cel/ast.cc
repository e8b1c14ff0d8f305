/*
 * Builds the nodes of an expression tree from the bottom up. Each builder takes ownership of
 * finished children and derives the new node's depth and height from theirs, so children must
 * carry their final figures before they are passed in. Leaves keep the default of 1 for both.
 */
#include "cel/ast.h"

#include <algorithm>

namespace tarnwell::cel {

ExprPtr NewConstant(int32_t offset, Value v) {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::kConstant;
  e->offset = offset;
  e->constant = std::move(v);
  return e;
}

ExprPtr NewIdent(int32_t offset, std::string name) {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::kIdent;
  e->offset = offset;
  e->name = std::move(name);
  return e;
}

ExprPtr NewSelect(int32_t offset, ExprPtr operand, std::string field, bool test_only) {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::kSelect;
  e->offset = offset;
  // Both figures are read before the operand is moved, because a moved-from pointer is null and
  // would count as 0.
  e->depth = DepthOf(operand) + 1;
  e->height = HeightOf(operand) + 1;
  e->operand = std::move(operand);
  e->name = std::move(field);
  e->test_only = test_only;
  return e;
}

ExprPtr NewCall(int32_t offset, std::string function, ExprPtr target, std::vector<ExprPtr> args) {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::kCall;
  e->offset = offset;
  // A global call has no target, which counts as 0, so a call without arguments ends up with depth
  // and height 1.
  int32_t d = DepthOf(target);
  int32_t h = HeightOf(target);
  for (const auto& a : args) {
    d = std::max(d, DepthOf(a));
    h = std::max(h, HeightOf(a));
  }
  // One above the tallest child: a target of height 3 with arguments of heights 1 and 2 gives 4.
  // The exception for flat chains is not applied here.
  e->depth = d + 1;
  e->height = h + 1;
  e->name = std::move(function);
  e->operand = std::move(target);
  e->args = std::move(args);
  return e;
}

ExprPtr NewList(int32_t offset, std::vector<ExprPtr> elements) {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::kList;
  e->offset = offset;
  int32_t d = 0;
  int32_t h = 0;
  for (const auto& a : elements) {
    d = std::max(d, DepthOf(a));
    h = std::max(h, HeightOf(a));
  }
  e->depth = d + 1;
  e->height = h + 1;
  e->args = std::move(elements);
  return e;
}

ExprPtr NewMap(int32_t offset, ExprKind kind, std::string type_name, std::vector<MapEntry> entries) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->offset = offset;
  int32_t d = 0;
  int32_t h = 0;
  for (const auto& en : entries) {
    // Keys of message literals are null and count as 0, leaving the value to decide.
    d = std::max({d, DepthOf(en.key), DepthOf(en.value)});
    h = std::max({h, HeightOf(en.key), HeightOf(en.value)});
  }
  e->depth = d + 1;
  e->height = h + 1;
  e->name = std::move(type_name);
  e->entries = std::move(entries);
  return e;
}

ExprPtr NewComprehension(int32_t offset, std::unique_ptr<Comprehension> c) {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::kComprehension;
  e->offset = offset;
  // The five parts may be null, but c itself is dereferenced and must not be.
  e->depth = 1 + std::max({DepthOf(c->iter_range), DepthOf(c->accu_init), DepthOf(c->loop_condition),
                           DepthOf(c->loop_step), DepthOf(c->result)});
  e->height = 1 + std::max({HeightOf(c->iter_range), HeightOf(c->accu_init), HeightOf(c->loop_condition),
                            HeightOf(c->loop_step), HeightOf(c->result)});
  e->comprehension = std::move(c);
  return e;
}

}  // namespace tarnwell::cel
