// Interpreter: the evaluation nodes a Program is made of, and the planner
// that builds them from an Ast. Internal to the cel module.
//
// Nodes are immutable after planning; all per-evaluation state (where the
// comprehension variables are, the iteration budget) lives in the Frame.
//
// Results travel by reference. Node::Eval either fills in the `scratch`
// value its caller lends it and returns it, or returns a value that stays
// put while the caller uses it: a constant of the plan, a variable of the
// activation, a comprehension variable, or a part of one of those. So a rule
// that reads `request.params.name` and compares it with a constant touches
// no reference count and copies nothing. A node that derives a reference
// from a child's result (a field of a map the child built in scratch) must
// copy it out before that scratch goes away; Forward and Derived do that.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "cel/activation.h"
#include "cel/ast.h"
#include "cel/budget.h"
#include "cel/functions.h"
#include "cel/program.h"

namespace tarnwell::cel::internal {

struct Frame {
  const Activation* activation = nullptr;
  // Where each comprehension variable currently is: an element of the range
  // being iterated, or the accumulator the loop node owns.
  const Value** slots = nullptr;
  int64_t iterations_left = 0;
  // The evaluation's cost budget (see budget.h); also installed as the
  // thread's current budget while the evaluation runs.
  Budget* budget = nullptr;
};

// The outcome of a node evaluated as a condition.
enum class Truth : uint8_t { kFalse, kTrue, kOther };

class Node {
 public:
  virtual ~Node() = default;
  // The node's value: `scratch`, filled in, or a value that outlives this
  // step of the evaluation (see the file comment).
  virtual const Value& Eval(Frame& frame, Value& scratch) const = 0;
  // The node's value where a condition is wanted (loop predicates, operands
  // of the logical operators): a bool as kFalse or kTrue without building a
  // value, anything else as kOther with *other pointing at it (scratch or a
  // durable value, as for Eval). Boolean nodes override it.
  virtual Truth EvalTruth(Frame& frame, Value& scratch, const Value** other) const {
    return EvalTruthOf(Eval(frame, scratch), other);
  }

  // The value of a constant node, else nullptr. The planner folds pure
  // operations whose operands are all constant.
  virtual const Value* ConstantValue() const { return nullptr; }

 protected:
  static Truth EvalTruthOf(const Value& v, const Value** other) {
    if (v.kind() == ValueKind::kBool) return v.AsBool() ? Truth::kTrue : Truth::kFalse;
    *other = &v;
    return Truth::kOther;
  }
};
using NodePtr = std::unique_ptr<const Node>;

struct Plan {
  NodePtr root;
  size_t slot_count = 0;
  EvalOptions options;
  std::shared_ptr<const FunctionRegistry> functions;  // kept alive for the nodes
};

struct PlanInput {
  const Expr* root = nullptr;
  std::shared_ptr<const FunctionRegistry> functions;
  const std::set<std::string, std::less<>>* variables = nullptr;
  EvalOptions options;
  // The optional library is present (see optional.h): `optional_type`
  // names its type, and `or`/`orValue` evaluate their argument only when
  // the receiver is none.
  bool optional_types = false;
};

Result<std::shared_ptr<const Plan>> BuildPlan(const PlanInput& input);

}  // namespace tarnwell::cel::internal
