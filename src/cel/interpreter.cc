#include "cel/interpreter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "cel/checker.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::internal {

namespace {

// ---------------------------------------------------------------------------
// Nodes

class ConstNode final : public Node {
 public:
  explicit ConstNode(Value v) : v_(std::move(v)) {}
  Value Eval(Frame&) const override { return v_; }

 private:
  Value v_;
};

class SlotNode final : public Node {
 public:
  explicit SlotNode(size_t slot) : slot_(slot) {}
  Value Eval(Frame& f) const override { return f.slots[slot_]; }

 private:
  size_t slot_;
};

class VarNode final : public Node {
 public:
  VarNode(std::string name, bool declared) : name_(std::move(name)), declared_(declared) {}
  Value Eval(Frame& f) const override {
    if (const Value* v = f.activation->Find(name_)) return *v;
    if (declared_) return Value::Error("no such attribute: " + name_);
    return Value::Error("undeclared reference to '" + name_ + "'");
  }

 private:
  std::string name_;
  bool declared_;
};

// A variable (or comprehension variable) followed by field selections,
// `request.params.name`: walks the maps by pointer and copies only the
// final value, instead of copying every intermediate map.
class AttributeNode final : public Node {
 public:
  AttributeNode(std::string var, bool declared, std::optional<size_t> slot, std::vector<std::string> fields)
      : var_(std::move(var)), declared_(declared), slot_(slot), fields_(std::move(fields)) {}
  Value Eval(Frame& f) const override {
    const Value* v;
    if (slot_) {
      v = &f.slots[*slot_];
    } else {
      v = f.activation->Find(var_);
      if (v == nullptr) {
        if (declared_) return Value::Error("no such attribute: " + var_);
        return Value::Error("undeclared reference to '" + var_ + "'");
      }
    }
    for (const std::string& field : fields_) {
      if (v->kind() != ValueKind::kMap) {
        if (v->IsError()) return *v;
        return Value::Error("type '" + std::string(KindName(v->kind())) + "' does not support field selection");
      }
      const Value* next = v->AsMap().FindString(field);
      if (next == nullptr) return Value::Error("no such key: " + field);
      v = next;
    }
    return *v;
  }

 private:
  std::string var_;
  bool declared_;
  std::optional<size_t> slot_;
  std::vector<std::string> fields_;
};

class NotNode final : public Node {
 public:
  explicit NotNode(NodePtr a) : a_(std::move(a)) {}
  Value Eval(Frame& f) const override {
    Value v = a_->Eval(f);
    if (v.kind() == ValueKind::kBool) return Value::Bool(!v.AsBool());
    return v.IsError() ? v : NoSuchOverload();
  }

 private:
  NodePtr a_;
};

class ErrorNode final : public Node {
 public:
  explicit ErrorNode(std::string message) : error_(Value::Error(std::move(message))) {}
  Value Eval(Frame&) const override { return error_; }

 private:
  Value error_;
};

class SelectNode final : public Node {
 public:
  SelectNode(NodePtr operand, std::string field, bool test_only)
      : operand_(std::move(operand)), field_(std::move(field)), test_only_(test_only) {}
  Value Eval(Frame& f) const override {
    Value v = operand_->Eval(f);
    if (v.kind() == ValueKind::kMap) {
      const Value* found = v.AsMap().FindString(field_);
      if (test_only_) return Value::Bool(found != nullptr);
      if (found == nullptr) return Value::Error("no such key: " + field_);
      return *found;
    }
    if (v.IsError()) return v;
    return Value::Error("type '" + std::string(KindName(v.kind())) + "' does not support field selection");
  }

 private:
  NodePtr operand_;
  std::string field_;
  bool test_only_;
};

class AndNode final : public Node {
 public:
  AndNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(Frame& f) const override {
    Value l = a_->Eval(f);
    if (l.kind() == ValueKind::kBool && !l.AsBool()) return l;
    Value r = b_->Eval(f);
    if (r.kind() == ValueKind::kBool && !r.AsBool()) return r;
    if (l.kind() == ValueKind::kBool && r.kind() == ValueKind::kBool) return r;
    const Value& bad = l.kind() != ValueKind::kBool ? l : r;
    return bad.IsError() ? bad : NoSuchOverload();
  }

 private:
  NodePtr a_, b_;
};

class OrNode final : public Node {
 public:
  OrNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(Frame& f) const override {
    Value l = a_->Eval(f);
    if (l.kind() == ValueKind::kBool && l.AsBool()) return l;
    Value r = b_->Eval(f);
    if (r.kind() == ValueKind::kBool && r.AsBool()) return r;
    if (l.kind() == ValueKind::kBool && r.kind() == ValueKind::kBool) return r;
    const Value& bad = l.kind() != ValueKind::kBool ? l : r;
    return bad.IsError() ? bad : NoSuchOverload();
  }

 private:
  NodePtr a_, b_;
};

class TernaryNode final : public Node {
 public:
  TernaryNode(NodePtr c, NodePtr t, NodePtr e) : c_(std::move(c)), t_(std::move(t)), e_(std::move(e)) {}
  Value Eval(Frame& f) const override {
    Value c = c_->Eval(f);
    if (c.kind() != ValueKind::kBool) return c.IsError() ? c : NoSuchOverload();
    return c.AsBool() ? t_->Eval(f) : e_->Eval(f);
  }

 private:
  NodePtr c_, t_, e_;
};

class NotStrictlyFalseNode final : public Node {
 public:
  explicit NotStrictlyFalseNode(NodePtr a) : a_(std::move(a)) {}
  Value Eval(Frame& f) const override {
    Value v = a_->Eval(f);
    if (v.kind() == ValueKind::kBool) return v;
    return Value::Bool(true);
  }

 private:
  NodePtr a_;
};

class EqualNode final : public Node {
 public:
  EqualNode(NodePtr a, NodePtr b, bool negate) : a_(std::move(a)), b_(std::move(b)), negate_(negate) {}
  Value Eval(Frame& f) const override {
    Value l = a_->Eval(f);
    if (l.IsError()) return l;
    Value r = b_->Eval(f);
    if (r.IsError()) return r;
    return Value::Bool(Equal(l, r) != negate_);
  }

 private:
  NodePtr a_, b_;
  bool negate_;
};

class IndexNode final : public Node {
 public:
  IndexNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(Frame& f) const override {
    Value c = a_->Eval(f);
    if (c.IsError()) return c;
    Value i = b_->Eval(f);
    if (i.IsError()) return i;
    return stdlib::IndexValue(c, i);
  }

 private:
  NodePtr a_, b_;
};

// A call of a function through its overloads, strict in its arguments.
class CallNode final : public Node {
 public:
  CallNode(std::vector<NodePtr> args, std::vector<const Overload*> candidates, Value no_match = NoSuchOverload())
      : args_(std::move(args)), candidates_(std::move(candidates)), no_match_(std::move(no_match)) {}
  Value Eval(Frame& f) const override {
    constexpr size_t kInline = 4;
    std::array<Value, kInline> inline_args;
    std::vector<Value> heap_args;
    std::span<Value> vals;
    if (args_.size() <= kInline) {
      vals = std::span<Value>(inline_args.data(), args_.size());
    } else {
      heap_args.resize(args_.size());
      vals = std::span<Value>(heap_args);
    }
    for (size_t i = 0; i < args_.size(); ++i) {
      vals[i] = args_[i]->Eval(f);
      if (vals[i].IsError()) return vals[i];
    }
    std::span<const Value> cvals(vals.data(), vals.size());
    for (const Overload* o : candidates_) {
      if (o->Accepts(cvals)) return o->impl(cvals);
    }
    return no_match_;
  }

 private:
  std::vector<NodePtr> args_;
  std::vector<const Overload*> candidates_;
  Value no_match_;
};

// `matches` with a constant pattern: the expression is compiled once, at
// planning.
class RegexNode final : public Node {
 public:
  RegexNode(NodePtr text, std::unique_ptr<RE2> re) : text_(std::move(text)), re_(std::move(re)) {}
  Value Eval(Frame& f) const override {
    Value t = text_->Eval(f);
    if (t.kind() != ValueKind::kString) return t.IsError() ? t : NoSuchOverload();
    return stdlib::MatchesWith(*re_, t.AsString());
  }

 private:
  NodePtr text_;
  std::unique_ptr<RE2> re_;
};

class ListNode final : public Node {
 public:
  explicit ListNode(std::vector<NodePtr> elems) : elems_(std::move(elems)) {}
  Value Eval(Frame& f) const override {
    std::vector<Value> out;
    out.reserve(elems_.size());
    for (const auto& e : elems_) {
      out.push_back(e->Eval(f));
      if (out.back().IsError()) return out.back();
    }
    return Value::List(std::move(out));
  }

 private:
  std::vector<NodePtr> elems_;
};

class MapNode final : public Node {
 public:
  explicit MapNode(std::vector<std::pair<NodePtr, NodePtr>> entries) : entries_(std::move(entries)) {}
  Value Eval(Frame& f) const override {
    std::vector<std::pair<Value, Value>> out;
    out.reserve(entries_.size());
    for (const auto& [k, v] : entries_) {
      Value key = k->Eval(f);
      if (key.IsError()) return key;
      Value val = v->Eval(f);
      if (val.IsError()) return val;
      out.emplace_back(std::move(key), std::move(val));
    }
    std::shared_ptr<const MapValue> map;
    if (std::optional<std::string> err = MapValue::Build(std::move(out), &map)) return Value::Error(*err);
    return Value::Map(std::move(map));
  }

 private:
  std::vector<std::pair<NodePtr, NodePtr>> entries_;
};

// `accumulator + [element]` inside a comprehension: appends in place while
// the loop holds the only reference to the list, so map and filter stay
// linear instead of copying the list at every step.
class AppendNode final : public Node {
 public:
  AppendNode(size_t slot, NodePtr elem) : slot_(slot), elem_(std::move(elem)) {}
  Value Eval(Frame& f) const override {
    Value elem = elem_->Eval(f);
    if (elem.IsError()) return elem;
    Value acc = std::exchange(f.slots[slot_], Value());
    if (acc.kind() != ValueKind::kList) return acc.IsError() ? acc : NoSuchOverload();
    if (acc.IsUniquelyOwned()) {
      // Lists are created non-const (Value::List), and no one else holds
      // this one, so extending it in place is sound.
      const_cast<ListValue&>(acc.AsList()).AppendWhileBuilding(std::move(elem));
      return acc;
    }
    std::vector<Value> out = acc.AsList().elements();
    out.push_back(std::move(elem));
    return Value::List(std::move(out));
  }

 private:
  size_t slot_;
  NodePtr elem_;
};

class ComprehensionNode final : public Node {
 public:
  struct Parts {
    size_t accu_slot = 0, iter_slot = 0, iter2_slot = 0;
    bool two_vars = false;
    NodePtr range, init, cond, step, result;
  };
  explicit ComprehensionNode(Parts p) : p_(std::move(p)) {}

  Value Eval(Frame& f) const override {
    Value range = p_.range->Eval(f);
    if (range.IsError()) return range;
    if (range.kind() != ValueKind::kList && range.kind() != ValueKind::kMap) return NoSuchOverload();
    f.slots[p_.accu_slot] = p_.init->Eval(f);
    Value out;
    if (Loop(f, range, &out)) out = p_.result->Eval(f);
    f.slots[p_.accu_slot] = Value();
    f.slots[p_.iter_slot] = Value();
    if (p_.two_vars) f.slots[p_.iter2_slot] = Value();
    return out;
  }

 private:
  // Runs the loop; false (with *error set) when the budget runs out.
  bool Loop(Frame& f, const Value& range, Value* error) const {
    auto step = [&](Value first, const Value* second) {
      if (--f.iterations_left < 0) {
        *error = Value::Error("evaluation exceeded the limit of comprehension iterations");
        return -1;
      }
      f.slots[p_.iter_slot] = std::move(first);
      if (p_.two_vars) f.slots[p_.iter2_slot] = *second;
      Value c = p_.cond->Eval(f);
      if (c.kind() == ValueKind::kBool && !c.AsBool()) return 0;
      f.slots[p_.accu_slot] = p_.step->Eval(f);
      return 1;
    };
    if (range.kind() == ValueKind::kList) {
      const ListValue& list = range.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        int r = p_.two_vars ? step(Value::Int(static_cast<int64_t>(i)), &list[i]) : step(list[i], nullptr);
        if (r < 0) return false;
        if (r == 0) break;
      }
    } else {
      for (const auto& [k, v] : range.AsMap().entries()) {
        int r = step(k, &v);
        if (r < 0) return false;
        if (r == 0) break;
      }
    }
    return true;
  }

  Parts p_;
};

// ---------------------------------------------------------------------------
// Planner

class Planner {
 public:
  explicit Planner(const PlanInput& in) : in_(in) {}

  Result<NodePtr> Plan(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kConstant: return NodePtr(std::make_unique<ConstNode>(e.constant));
      case ExprKind::kIdent: return PlanName(e.name);
      case ExprKind::kSelect: return PlanSelect(e);
      case ExprKind::kCall: return PlanCall(e);
      case ExprKind::kList: {
        std::vector<NodePtr> elems;
        for (const auto& a : e.args) {
          Result<NodePtr> n = Plan(*a);
          if (!n) return n.error();
          elems.push_back(std::move(*n));
        }
        return NodePtr(std::make_unique<ListNode>(std::move(elems)));
      }
      case ExprKind::kMap: {
        std::vector<std::pair<NodePtr, NodePtr>> entries;
        for (const auto& en : e.entries) {
          Result<NodePtr> k = Plan(*en.key);
          if (!k) return k.error();
          Result<NodePtr> v = Plan(*en.value);
          if (!v) return v.error();
          entries.emplace_back(std::move(*k), std::move(*v));
        }
        return NodePtr(std::make_unique<MapNode>(std::move(entries)));
      }
      case ExprKind::kStruct:
        return NodePtr(std::make_unique<ErrorNode>("unknown type: " + e.name));
      case ExprKind::kComprehension: return PlanComprehension(e);
    }
    return Error("unknown expression kind");
  }

  size_t slot_count() const { return max_slots_; }

 private:
  // The slot of a comprehension variable in scope. A copy, since planning
  // nested loops grows scopes_.
  std::optional<size_t> Local(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }

  bool Declared(std::string_view name) const { return in_.variables->count(name) > 0; }

  NodePtr PlanName(std::string_view name) {
    if (std::optional<size_t> slot = Local(name)) return std::make_unique<SlotNode>(*slot);
    if (!name.empty() && name[0] == '.') name.remove_prefix(1);
    if (Declared(name)) return std::make_unique<VarNode>(std::string(name), true);
    if (TypeForName(name) != nullptr) {
      std::string type_name(name);
      if (type_name == "list" || type_name == "map") return std::make_unique<ConstNode>(Value::Type(type_name));
      return std::make_unique<ConstNode>(Value::Type(TypeForName(name)->ToString()));
    }
    return std::make_unique<VarNode>(std::string(name), false);
  }

  static std::string QualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return e.name;
    if (e.kind == ExprKind::kSelect && !e.test_only) {
      std::string prefix = QualifiedName(*e.operand);
      if (!prefix.empty()) return prefix + "." + e.name;
    }
    return "";
  }

  static const Expr* RootIdent(const Expr& e) {
    const Expr* p = &e;
    while (p->kind == ExprKind::kSelect) p = p->operand.get();
    return p->kind == ExprKind::kIdent ? p : nullptr;
  }

  bool RootIsBound(const Expr& root) const {
    std::string_view n = root.name;
    if (Local(n)) return true;
    if (!n.empty() && n[0] == '.') n.remove_prefix(1);
    return Declared(n);
  }

  Result<NodePtr> PlanSelect(const Expr& e) {
    if (!e.test_only) {
      const Expr* root = RootIdent(e);
      if (root != nullptr && !RootIsBound(*root)) {
        std::string q = QualifiedName(e);
        std::string_view qn = q;
        if (!qn.empty() && qn[0] == '.') qn.remove_prefix(1);
        if (Declared(qn) || TypeForName(qn) != nullptr) return PlanName(qn);
      }
    }
    if (!e.test_only) {
      // A chain of selections on a variable becomes one attribute walk.
      std::vector<std::string> fields;
      const Expr* p = &e;
      while (p->kind == ExprKind::kSelect && !p->test_only) {
        fields.push_back(p->name);
        p = p->operand.get();
      }
      if (p->kind == ExprKind::kIdent) {
        std::reverse(fields.begin(), fields.end());
        std::optional<size_t> slot = Local(p->name);
        std::string_view name = p->name;
        if (!name.empty() && name[0] == '.') name.remove_prefix(1);
        if (slot || Declared(name)) {
          return NodePtr(std::make_unique<AttributeNode>(std::string(name), Declared(name), slot, std::move(fields)));
        }
      }
    }
    Result<NodePtr> operand = Plan(*e.operand);
    if (!operand) return operand.error();
    return NodePtr(std::make_unique<SelectNode>(std::move(*operand), e.name, e.test_only));
  }

  Result<NodePtr> PlanCall(const Expr& e) {
    std::string name = e.name;
    const Expr* receiver = e.operand.get();
    if (receiver != nullptr) {
      const Expr* root = RootIdent(*receiver);
      std::string q = QualifiedName(*receiver);
      if (root != nullptr && !q.empty() && !RootIsBound(*root) && in_.functions->Has(q + "." + name)) {
        name = q + "." + name;
        receiver = nullptr;
      }
    }
    std::vector<const Expr*> arg_exprs;
    if (receiver != nullptr) arg_exprs.push_back(receiver);
    for (const auto& a : e.args) arg_exprs.push_back(a.get());

    // In-place append of the comprehension accumulator.
    if (name == "_+_" && receiver == nullptr && arg_exprs.size() == 2 &&
        arg_exprs[0]->kind == ExprKind::kIdent && arg_exprs[0]->name == kAccumulatorName &&
        arg_exprs[1]->kind == ExprKind::kList && arg_exprs[1]->args.size() == 1) {
      if (std::optional<size_t> slot = Local(kAccumulatorName)) {
        Result<NodePtr> elem = Plan(*arg_exprs[1]->args[0]);
        if (!elem) return elem.error();
        return NodePtr(std::make_unique<AppendNode>(*slot, std::move(*elem)));
      }
    }

    std::vector<NodePtr> args;
    for (const Expr* a : arg_exprs) {
      Result<NodePtr> n = Plan(*a);
      if (!n) return n.error();
      args.push_back(std::move(*n));
    }
    bool global = receiver == nullptr;
    if (global && name == "_&&_" && args.size() == 2) {
      return NodePtr(std::make_unique<AndNode>(std::move(args[0]), std::move(args[1])));
    }
    if (global && name == "_||_" && args.size() == 2) {
      return NodePtr(std::make_unique<OrNode>(std::move(args[0]), std::move(args[1])));
    }
    if (global && name == "_?_:_" && args.size() == 3) {
      return NodePtr(std::make_unique<TernaryNode>(std::move(args[0]), std::move(args[1]), std::move(args[2])));
    }
    if (global && name == "!_" && args.size() == 1) {
      return NodePtr(std::make_unique<NotNode>(std::move(args[0])));
    }
    if (global && name == "@not_strictly_false" && args.size() == 1) {
      return NodePtr(std::make_unique<NotStrictlyFalseNode>(std::move(args[0])));
    }
    if (global && (name == "_==_" || name == "_!=_") && args.size() == 2) {
      return NodePtr(std::make_unique<EqualNode>(std::move(args[0]), std::move(args[1]), name == "_!=_"));
    }
    if (global && name == "_[_]" && args.size() == 2) {
      return NodePtr(std::make_unique<IndexNode>(std::move(args[0]), std::move(args[1])));
    }
    if (name == "matches" && args.size() == 2 && arg_exprs[1]->kind == ExprKind::kConstant &&
        arg_exprs[1]->constant.kind() == ValueKind::kString) {
      std::string error;
      std::unique_ptr<RE2> re = stdlib::CompileRegex(arg_exprs[1]->constant.AsString(), &error);
      if (!re) return NodePtr(std::make_unique<ErrorNode>(error));
      return NodePtr(std::make_unique<RegexNode>(std::move(args[0]), std::move(re)));
    }

    const std::vector<Overload>* overloads = in_.functions->Find(name);
    std::vector<const Overload*> candidates;
    if (overloads != nullptr) {
      for (const Overload& o : *overloads) {
        if (o.decl.member == !global && o.decl.params.size() == args.size() && o.impl) candidates.push_back(&o);
      }
    }
    if (candidates.empty()) {
      // The arguments still run first, so that their own errors win, as in
      // any strict call.
      Value no_match = overloads == nullptr ? Value::Error("unbound function: " + name) : NoSuchOverload();
      return NodePtr(std::make_unique<CallNode>(std::move(args), std::vector<const Overload*>{}, no_match));
    }
    return NodePtr(std::make_unique<CallNode>(std::move(args), std::move(candidates)));
  }

  Result<NodePtr> PlanComprehension(const Expr& e) {
    const Comprehension& c = *e.comprehension;
    ComprehensionNode::Parts p;
    Result<NodePtr> range = Plan(*c.iter_range);
    if (!range) return range.error();
    p.range = std::move(*range);
    Result<NodePtr> init = Plan(*c.accu_init);
    if (!init) return init.error();
    p.init = std::move(*init);

    size_t base = next_slot_;
    p.accu_slot = next_slot_++;
    p.iter_slot = next_slot_++;
    p.two_vars = !c.iter_var2.empty();
    if (p.two_vars) p.iter2_slot = next_slot_++;
    max_slots_ = std::max(max_slots_, next_slot_);

    scopes_.emplace_back(c.accu_var, p.accu_slot);
    scopes_.emplace_back(c.iter_var, p.iter_slot);
    if (p.two_vars) scopes_.emplace_back(c.iter_var2, p.iter2_slot);
    Result<NodePtr> cond = Plan(*c.loop_condition);
    Result<NodePtr> step = cond ? Plan(*c.loop_step) : Result<NodePtr>(cond.error());
    scopes_.pop_back();
    if (p.two_vars) scopes_.pop_back();
    if (!step) {
      scopes_.pop_back();
      return step.error();
    }
    p.cond = std::move(*cond);
    p.step = std::move(*step);
    Result<NodePtr> result = Plan(*c.result);
    scopes_.pop_back();
    if (!result) return result.error();
    p.result = std::move(*result);
    next_slot_ = base;
    return NodePtr(std::make_unique<ComprehensionNode>(std::move(p)));
  }

  const PlanInput& in_;
  std::vector<std::pair<std::string, size_t>> scopes_;
  size_t next_slot_ = 0;
  size_t max_slots_ = 0;
};

}  // namespace

Result<std::shared_ptr<const Plan>> BuildPlan(const PlanInput& input) {
  Planner planner(input);
  Result<NodePtr> root = planner.Plan(*input.root);
  if (!root) return root.error();
  auto plan = std::make_shared<Plan>();
  plan->root = std::move(*root);
  plan->slot_count = planner.slot_count();
  plan->options = input.options;
  plan->functions = input.functions;
  return std::shared_ptr<const Plan>(std::move(plan));
}

}  // namespace tarnwell::cel::internal

namespace tarnwell::cel {

Value Program::Eval(const Activation& activation) const {
  internal::Frame frame;
  frame.activation = &activation;
  frame.slots.resize(plan_->slot_count);
  frame.iterations_left = plan_->options.max_iterations;
  return plan_->root->Eval(frame);
}

}  // namespace tarnwell::cel
