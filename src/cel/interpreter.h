// Interpreter: the evaluation nodes a Program is made of, and the planner
// that builds them from an Ast. Internal to the cel module.
//
// Nodes are immutable after planning; all per-evaluation state (the values
// of comprehension variables, the iteration budget) lives in the Frame.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "cel/activation.h"
#include "cel/ast.h"
#include "cel/functions.h"
#include "cel/program.h"

namespace tarnwell::cel::internal {

struct Frame {
  const Activation* activation = nullptr;
  std::vector<Value> slots;  // comprehension variables and accumulators
  int64_t iterations_left = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual Value Eval(Frame& frame) const = 0;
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
};

Result<std::shared_ptr<const Plan>> BuildPlan(const PlanInput& input);

}  // namespace tarnwell::cel::internal
