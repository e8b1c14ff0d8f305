#include "cel/interpreter.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <re2/re2.h>

#include "cel/checker.h"
#include "cel/optional.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::internal {

namespace {

// ---------------------------------------------------------------------------
// Result passing (see interpreter.h)

// A result evaluated into `local`: moved into the caller's scratch. Any other
// result is durable and returned as it is.
inline const Value& Forward(const Value& r, Value& local, Value& scratch) {
  if (&r != &local) return r;
  scratch = std::move(local);
  return scratch;
}

// `part` lies inside `base` (a map entry, a list element). When base was
// evaluated into `storage` it goes away with it, so the part is copied into
// scratch (copied first: storage may be scratch itself); otherwise the part
// is as durable as base.
inline const Value& Derived(const Value& base, const Value& storage, const Value& part, Value& scratch) {
  if (&base != &storage) return part;
  Value copy = part;
  scratch = std::move(copy);
  return scratch;
}

inline const Value& Set(Value& scratch, Value v) {
  scratch = std::move(v);
  return scratch;
}

inline bool IsBool(const Value& v) { return v.kind() == ValueKind::kBool; }

inline Truth TruthOf(bool b) { return b ? Truth::kTrue : Truth::kFalse; }

// A node whose value is a bool or else an error: Eval is built on the
// derived class's EvalTruth (called directly, not through the vtable).
template <class Derived>
class BoolNode : public Node {
 public:
  const Value& Eval(Frame& f, Value& scratch) const final {
    const Value* other;
    Truth t = static_cast<const Derived*>(this)->Derived::EvalTruth(f, scratch, &other);
    if (t == Truth::kOther) return *other;
    return Set(scratch, Value::Bool(t == Truth::kTrue));
  }
};

const Value& Nso() {
  static const Value kValue = NoSuchOverload();
  return kValue;
}

const Value& BudgetExceeded() {
  static const Value kValue = Value::Error("evaluation exceeded the limit of comprehension iterations");
  return kValue;
}

// Charges for building a list or map of n elements and checks it against
// the value size cap: nullptr when it may be built, else the error (possibly put in
// scratch) to return instead.
const Value* BuildCheck(size_t n, size_t element_bytes, Value& scratch) {
  Value error;
  const Value* e = ChargeElements(n, element_bytes, &error);
  if (e != &error) return e;
  scratch = std::move(error);
  return &scratch;
}

Value FieldSelectionError(ValueKind kind) {
  return Value::Error("type '" + std::string(KindName(kind)) + "' does not support field selection");
}

// ---------------------------------------------------------------------------
// Leaves

class ConstNode final : public Node {
 public:
  explicit ConstNode(Value v) : v_(std::move(v)) {}
  const Value& Eval(Frame&, Value&) const override { return v_; }
  const Value* ConstantValue() const override { return &v_; }

 private:
  Value v_;
};

class SlotNode final : public Node {
 public:
  explicit SlotNode(size_t slot) : slot_(slot) {}
  const Value& Eval(Frame& f, Value&) const override { return *f.slots[slot_]; }
  size_t slot() const { return slot_; }

 private:
  size_t slot_;
};

Value UnboundError(const std::string& name, bool declared) {
  if (declared) return Value::Error("no such attribute: " + name);
  return Value::Error("undeclared reference to '" + name + "'");
}

class VarNode final : public Node {
 public:
  VarNode(std::string name, bool declared) : name_(std::move(name)), unbound_(UnboundError(name_, declared)) {}
  const Value& Eval(Frame& f, Value&) const override {
    if (const Value* v = f.activation->Find(name_)) return *v;
    return unbound_;
  }

 private:
  std::string name_;
  Value unbound_;
};

// A variable (or comprehension variable) followed by field selections,
// `request.params.name`: walks the maps by pointer and returns a reference
// to the final value; the error values for missing keys are made at
// planning.
class AttributeNode final : public Node {
 public:
  static constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();

  AttributeNode(std::string var, bool declared, size_t slot, std::vector<std::string> fields)
      : var_(std::move(var)), unbound_(UnboundError(var_, declared)), slot_(slot) {
    for (std::string& name : fields) {
      Value missing = Value::Error("no such key: " + name);
      uint32_t tag = internal::StringTag(name);
      fields_.push_back(Field{std::move(name), tag, std::move(missing)});
    }
  }

  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value* v;
    if (slot_ != kNoSlot) {
      v = f.slots[slot_];
    } else {
      v = f.activation->Find(var_);
      if (v == nullptr) return unbound_;
    }
    for (auto field = fields_.begin(); field != fields_.end(); ++field) {
      if (v->kind() != ValueKind::kMap) {
        if (v->IsError()) return *v;
        if (AsOptional(*v) != nullptr) return Set(scratch, SelectThroughOptional(*v, field));
        return Set(scratch, FieldSelectionError(v->kind()));
      }
      const Value* next = v->AsMap().FindString(field->name, field->tag);
      if (next == nullptr) return field->missing;
      v = next;
    }
    return *v;
  }

 private:
  struct Field {
    std::string name;
    uint32_t tag;
    Value missing;
  };

  // The rest of the walk once it reaches an optional: every further
  // selection is optional too.
  [[gnu::noinline]] Value SelectThroughOptional(const Value& optional,
                                                std::vector<Field>::const_iterator field) const {
    Value v = optional;
    for (; field != fields_.end() && !v.IsError(); ++field) v = OptionalSelect(v, field->name, false);
    return v;
  }

  std::string var_;
  Value unbound_;
  size_t slot_;
  std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Selection, logic, equality, indexing

class SelectNode final : public Node {
 public:
  SelectNode(NodePtr operand, std::string field, bool test_only)
      : operand_(std::move(operand)),
        field_(std::move(field)),
        missing_(Value::Error("no such key: " + field_)),
        test_only_(test_only) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value& v = operand_->Eval(f, scratch);
    if (v.kind() == ValueKind::kMap) {
      const Value* found = v.AsMap().FindString(field_);
      if (test_only_) return Set(scratch, Value::Bool(found != nullptr));
      if (found == nullptr) return missing_;
      return Derived(v, scratch, *found, scratch);
    }
    if (v.IsError()) return v;
    if (AsOptional(v) != nullptr) {
      Value r = OptionalSelect(v, field_, test_only_);
      return Set(scratch, std::move(r));
    }
    return Set(scratch, FieldSelectionError(v.kind()));
  }

 private:
  NodePtr operand_;
  std::string field_;
  Value missing_;
  bool test_only_;
};

class NotNode final : public BoolNode<NotNode> {
 public:
  explicit NotNode(NodePtr a) : a_(std::move(a)) {}
  Truth EvalTruth(Frame& f, Value& scratch, const Value** other) const override {
    const Value* v;
    Truth t = a_->EvalTruth(f, scratch, &v);
    if (t != Truth::kOther) return t == Truth::kTrue ? Truth::kFalse : Truth::kTrue;
    *other = v->IsError() ? v : &Nso();
    return Truth::kOther;
  }

 private:
  NodePtr a_;
};

// `&&` (kDecisive false) and `||` (kDecisive true): an error or a non-bool
// on one side is absorbed when the other side decides.
template <bool kDecisive>
class LogicNode final : public BoolNode<LogicNode<kDecisive>> {
 public:
  static constexpr Truth kDecides = kDecisive ? Truth::kTrue : Truth::kFalse;

  LogicNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  Truth EvalTruth(Frame& f, Value& scratch, const Value** other) const override {
    const Value* lv;
    Truth l = a_->EvalTruth(f, scratch, &lv);
    if (l == kDecides) return l;
    Value rs;
    const Value* rv;
    Truth r = b_->EvalTruth(f, rs, &rv);
    if (r == kDecides || (r != Truth::kOther && l != Truth::kOther)) return r;
    if (l == Truth::kOther) {
      *other = lv->IsError() ? lv : &Nso();
    } else {
      *other = rv->IsError() ? &Forward(*rv, rs, scratch) : &Nso();
    }
    return Truth::kOther;
  }

 private:
  NodePtr a_, b_;
};
using AndNode = LogicNode<false>;
using OrNode = LogicNode<true>;

class TernaryNode final : public Node {
 public:
  TernaryNode(NodePtr c, NodePtr t, NodePtr e) : c_(std::move(c)), t_(std::move(t)), e_(std::move(e)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value* c;
    Truth t = c_->EvalTruth(f, scratch, &c);
    if (t == Truth::kOther) return c->IsError() ? *c : Nso();
    return t == Truth::kTrue ? t_->Eval(f, scratch) : e_->Eval(f, scratch);
  }

 private:
  NodePtr c_, t_, e_;
};

class NotStrictlyFalseNode final : public Node {
 public:
  explicit NotStrictlyFalseNode(NodePtr a) : a_(std::move(a)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value& v = a_->Eval(f, scratch);
    if (IsBool(v)) return v;
    return Set(scratch, Value::Bool(true));
  }

 private:
  NodePtr a_;
};

class EqualNode final : public BoolNode<EqualNode> {
 public:
  EqualNode(NodePtr a, NodePtr b, bool negate) : a_(std::move(a)), b_(std::move(b)), negate_(negate) {}
  Truth EvalTruth(Frame& f, Value& scratch, const Value** other) const override {
    const Value& l = a_->Eval(f, scratch);
    if (l.IsError()) {
      *other = &l;
      return Truth::kOther;
    }
    Value rs;
    const Value& r = b_->Eval(f, rs);
    if (r.IsError()) {
      *other = &Forward(r, rs, scratch);
      return Truth::kOther;
    }
    return TruthOf(Equal(l, r) != negate_);
  }

 private:
  NodePtr a_, b_;
  bool negate_;
};

// Equality with a constant (which is not an error), the commonest rule shape:
// `request.params.name == 'fs__delete_file'`. Equality is symmetric, so the
// constant may have been on either side.
// Where EqualConstNode's operand comes from: any node, or straight from a
// loop variable's slot (`x == 99.0` in a loop body), saving a virtual call
// per element.
struct NodeOperand {
  NodePtr node;
  const Value& Get(Frame& f, Value& scratch) const { return node->Eval(f, scratch); }
};
struct SlotOperand {
  size_t slot;
  const Value& Get(Frame& f, Value&) const { return *f.slots[slot]; }
};

template <class Operand>
class EqualConstNode final : public BoolNode<EqualConstNode<Operand>> {
 public:
  EqualConstNode(Operand a, Value c, bool negate)
      : a_(std::move(a)),
        c_(std::move(c)),
        negate_(negate),
        long_string_(c_.kind() == ValueKind::kString && c_.AsString().size() >= kFreeBytes) {}
  Truth EvalTruth(Frame& f, Value& scratch, const Value** other) const override {
    const Value& l = a_.Get(f, scratch);
    bool eq;
    if (l.kind() == c_.kind()) {
      switch (l.kind()) {
        case ValueKind::kString:
          eq = internal::ValueAccess::Tag(l) == internal::ValueAccess::Tag(c_) &&
               (long_string_ ? LongStringEqual(l) : SameBytes(l.AsString(), c_.AsString()));
          break;
        case ValueKind::kDouble: eq = l.AsDouble() == c_.AsDouble(); break;
        case ValueKind::kInt: eq = l.AsInt() == c_.AsInt(); break;
        case ValueKind::kBool: eq = l.AsBool() == c_.AsBool(); break;
        default: eq = Equal(l, c_);
      }
    } else {
      if (l.IsError()) {
        *other = &l;
        return Truth::kOther;
      }
      eq = Equal(l, c_);
    }
    return TruthOf(eq != negate_);
  }

 private:
  // Comparing with a long constant is charged; kept out of line so the
  // common short case stays lean.
  [[gnu::noinline, gnu::cold]] bool LongStringEqual(const Value& l) const {
    return ChargeScan(c_.AsString().size()) && SameBytes(l.AsString(), c_.AsString());
  }

  Operand a_;
  Value c_;
  bool negate_;
  bool long_string_;
};

class IndexNode final : public Node {
 public:
  IndexNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value& c = a_->Eval(f, scratch);
    if (c.IsError()) return c;
    Value is;
    const Value& i = b_->Eval(f, is);
    if (i.IsError()) return Forward(i, is, scratch);
    if (i.kind() == ValueKind::kString && !ChargeScan(i.AsString().size())) return CostExceededError();
    Value error;
    const Value* found = stdlib::IndexRef(c, i, &error);
    if (found == nullptr) {
      // Indexing an optional gives an optional.
      if (AsOptional(c) != nullptr) error = OptionalIndex(c, i);
      return Set(scratch, std::move(error));
    }
    return Derived(c, scratch, *found, scratch);
  }

 private:
  NodePtr a_, b_;
};

// `a[?i]`: as IndexNode, but a missing element or key gives none and the
// element comes wrapped in an optional.
class OptionalIndexNode final : public Node {
 public:
  OptionalIndexNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value& c = a_->Eval(f, scratch);
    if (c.IsError()) return c;
    Value is;
    const Value& i = b_->Eval(f, is);
    if (i.IsError()) return Forward(i, is, scratch);
    if (i.kind() == ValueKind::kString && !ChargeScan(i.AsString().size())) return CostExceededError();
    Value r = OptionalIndex(c, i);
    return Set(scratch, std::move(r));
  }

 private:
  NodePtr a_, b_;
};

// ---------------------------------------------------------------------------
// Calls

// The value kinds a parameter type accepts, as a bit set.
uint32_t KindMask(const Type& t) {
  uint32_t mask = 0;
  for (int k = 0; k <= static_cast<int>(ValueKind::kError); ++k) {
    if (t.AcceptsKind(static_cast<ValueKind>(k))) mask |= 1u << k;
  }
  return mask;
}

inline bool Fits(uint32_t mask, const Value& v) { return (mask >> static_cast<int>(v.kind())) & 1u; }

// Fast paths for standard overloads, tried before the overload list. Each
// handles only argument kinds for which the standard overload would be the
// first to accept, and computes what it would; anything else falls through
// to the list (which may hold host overloads for other kinds).
// Try yields kOther when it does not apply.
struct NoFastPath {
  static Truth Try(const Value&, const Value&) { return Truth::kOther; }
};

struct StartsWithOp {
  static Truth Try(const Value& a, const Value& b) {
    if (a.kind() != ValueKind::kString || b.kind() != ValueKind::kString) return Truth::kOther;
    const std::string& s = a.AsString();
    const std::string& prefix = b.AsString();
    if (!ChargeScan(prefix.size())) return Truth::kOther;  // the library overload reports it
    return TruthOf(s.size() >= prefix.size() && SameBytes(std::string_view(s).substr(0, prefix.size()), prefix));
  }
};

struct EndsWithOp {
  static Truth Try(const Value& a, const Value& b) {
    if (a.kind() != ValueKind::kString || b.kind() != ValueKind::kString) return Truth::kOther;
    if (!ChargeScan(b.AsString().size())) return Truth::kOther;
    return TruthOf(a.AsString().ends_with(b.AsString()));
  }
};

struct ContainsOp {
  static Truth Try(const Value& a, const Value& b) {
    if (a.kind() != ValueKind::kString || b.kind() != ValueKind::kString) return Truth::kOther;
    if (!ChargeScan(a.AsString().size())) return Truth::kOther;
    return TruthOf(a.AsString().find(b.AsString()) != std::string::npos);
  }
};

// The ordering operators: the standard overloads cover exactly the pairs
// Compare orders.
template <class Pred>
struct OrderOp {
  static Truth Try(const Value& a, const Value& b) {
    if (a.kind() == ValueKind::kInt && b.kind() == ValueKind::kInt) return TruthOf(Pred()(a.AsInt(), b.AsInt()));
    if (a.kind() == ValueKind::kDouble && b.kind() == ValueKind::kDouble) {
      // IEEE comparisons are false with a NaN, as CEL's are.
      return TruthOf(Pred()(a.AsDouble(), b.AsDouble()));
    }
    if (a.kind() == ValueKind::kString && b.kind() == ValueKind::kString &&
        !ChargeScan(std::min(a.AsString().size(), b.AsString().size()))) {
      return Truth::kOther;  // the library overload reports it
    }
    std::optional<int> c = Compare(a, b);
    if (!c) return Truth::kOther;
    if (*c == kUnordered) return Truth::kFalse;
    return TruthOf(Pred()(*c, 0));
  }
};

class CallNodeBase : public Node {
 public:
  struct Candidate {
    const Overload* overload;
    std::vector<uint32_t> masks;
    bool builtin;
  };

  CallNodeBase(const std::vector<const Overload*>& overloads, Value no_match) : no_match_(std::move(no_match)) {
    for (const Overload* o : overloads) {
      Candidate c{o, {}, o->builtin};
      for (const Type& t : o->decl.params) c.masks.push_back(KindMask(t));
      candidates_.push_back(std::move(c));
    }
  }

 protected:
  // Runs the first overload that accepts the arguments; the result goes to
  // scratch, which may hold one of the arguments until the call returns.
  const Value& Dispatch(const Value* const* args, size_t n, Value& scratch) const {
    for (const Candidate& c : candidates_) {
      bool fits = true;
      for (size_t i = 0; i < n && fits; ++i) fits = Fits(c.masks[i], *args[i]);
      if (!fits) continue;
      // Library functions scan their string arguments (conversions, size,
      // contains, parsing, comparisons): long ones are charged by length.
      // Functions that build or walk lists and maps charge for themselves.
      if (c.builtin && !ChargeStringArgs(args, n)) return CostExceededError();
      return Set(scratch, c.overload->impl(Args(args, n)));
    }
    return no_match_;
  }

 private:
  static bool ChargeStringArgs(const Value* const* args, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ValueKind k = args[i]->kind();
      if ((k == ValueKind::kString || k == ValueKind::kBytes) && !ChargeScan(args[i]->AsString().size())) {
        return false;
      }
    }
    return true;
  }

  std::vector<Candidate> candidates_;
  Value no_match_;
};

// A strict call of fixed arity N: arguments are evaluated left to right and
// the first error among them is the result.
template <size_t N, class Fast = NoFastPath>
class CallNode final : public CallNodeBase {
 public:
  static constexpr bool kFast = N == 2 && !std::is_same_v<Fast, NoFastPath>;

  CallNode(std::vector<NodePtr> args, const std::vector<const Overload*>& overloads, Value no_match)
      : CallNodeBase(overloads, std::move(no_match)) {
    for (size_t i = 0; i < N; ++i) args_[i] = std::move(args[i]);
  }
  const Value& Eval(Frame& f, Value& scratch) const override {
    // The first argument is evaluated into scratch, the others into locals.
    std::array<Value, N - 1> locals;
    const Value* vals[N];
    vals[0] = &args_[0]->Eval(f, scratch);
    if (vals[0]->IsError()) return *vals[0];
    for (size_t i = 1; i < N; ++i) {
      vals[i] = &args_[i]->Eval(f, locals[i - 1]);
      if (vals[i]->IsError()) return Forward(*vals[i], locals[i - 1], scratch);
    }
    if constexpr (kFast) {
      Truth t = Fast::Try(*vals[0], *vals[1]);
      if (t != Truth::kOther) return Set(scratch, Value::Bool(t == Truth::kTrue));
    }
    return Dispatch(vals, N, scratch);
  }

  Truth EvalTruth(Frame& f, Value& scratch, const Value** other) const override {
    if constexpr (kFast) {
      Value local;
      const Value& a = args_[0]->Eval(f, scratch);
      if (!a.IsError()) {
        const Value& b = args_[1]->Eval(f, local);
        if (!b.IsError()) {
          Truth t = Fast::Try(a, b);
          if (t != Truth::kOther) return t;
          const Value* vals[2] = {&a, &b};
          return Node::EvalTruthOf(Dispatch(vals, 2, scratch), other);
        }
        *other = &Forward(b, local, scratch);
        return Truth::kOther;
      }
      *other = &a;
      return Truth::kOther;
    } else {
      return Node::EvalTruth(f, scratch, other);
    }
  }

 private:
  std::array<NodePtr, N> args_;
};

class VariadicCallNode final : public CallNodeBase {
 public:
  VariadicCallNode(std::vector<NodePtr> args, const std::vector<const Overload*>& overloads, Value no_match)
      : CallNodeBase(overloads, std::move(no_match)), args_(std::move(args)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    std::vector<Value> locals(args_.size());
    std::vector<const Value*> vals(args_.size());
    for (size_t i = 0; i < args_.size(); ++i) {
      vals[i] = &args_[i]->Eval(f, locals[i]);
      if (vals[i]->IsError()) return Forward(*vals[i], locals[i], scratch);
    }
    return Dispatch(vals.data(), vals.size(), scratch);
  }

 private:
  std::vector<NodePtr> args_;
};

// `matches` with a constant pattern: the expression is compiled once, at
// planning.
class RegexNode final : public BoolNode<RegexNode> {
 public:
  RegexNode(NodePtr text, std::unique_ptr<RE2> re) : text_(std::move(text)), re_(std::move(re)) {}
  Truth EvalTruth(Frame& f, Value& scratch, const Value** other) const override {
    const Value& t = text_->Eval(f, scratch);
    if (t.kind() != ValueKind::kString) {
      *other = t.IsError() ? &t : &Nso();
      return Truth::kOther;
    }
    const std::string& text = t.AsString();
    if (!ChargeScan(text.size())) {
      *other = &CostExceededError();
      return Truth::kOther;
    }
    return TruthOf(re_->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0));
  }

 private:
  NodePtr text_;
  std::unique_ptr<RE2> re_;
};

// ---------------------------------------------------------------------------
// Literals

class ListNode final : public Node {
 public:
  explicit ListNode(std::vector<NodePtr> elems) : elems_(std::move(elems)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    if (const Value* e = BuildCheck(elems_.size(), kElementBytes, scratch)) return *e;
    std::vector<Value> out;
    out.reserve(elems_.size());
    for (const auto& e : elems_) {
      Value local;
      const Value& v = e->Eval(f, local);
      if (v.IsError()) return Forward(v, local, scratch);
      out.push_back(&v == &local ? std::move(local) : v);
    }
    return Set(scratch, Value::List(std::move(out)));
  }

 private:
  std::vector<NodePtr> elems_;
};

class MapNode final : public Node {
 public:
  explicit MapNode(std::vector<std::pair<NodePtr, NodePtr>> entries) : entries_(std::move(entries)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    if (const Value* e = BuildCheck(entries_.size(), 2 * kElementBytes, scratch)) return *e;
    std::vector<std::pair<Value, Value>> out;
    out.reserve(entries_.size());
    for (const auto& [k, v] : entries_) {
      Value kl;
      const Value& key = k->Eval(f, kl);
      if (key.IsError()) return Forward(key, kl, scratch);
      Value vl;
      const Value& val = v->Eval(f, vl);
      if (val.IsError()) return Forward(val, vl, scratch);
      out.emplace_back(&key == &kl ? std::move(kl) : key, &val == &vl ? std::move(vl) : val);
    }
    return Set(scratch, Value::Map(std::move(out)));
  }

 private:
  std::vector<std::pair<NodePtr, NodePtr>> entries_;
};

// A list literal with elements written `?e`: each of those is an optional,
// whose value is added when it has one. Kept apart from ListNode, which
// every other list literal uses.
class OptionalListNode final : public Node {
 public:
  OptionalListNode(std::vector<NodePtr> elems, std::vector<bool> optional)
      : elems_(std::move(elems)), optional_(std::move(optional)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    if (const Value* e = BuildCheck(elems_.size(), kElementBytes, scratch)) return *e;
    std::vector<Value> out;
    out.reserve(elems_.size());
    for (size_t i = 0; i < elems_.size(); ++i) {
      Value local;
      const Value& v = elems_[i]->Eval(f, local);
      if (v.IsError()) return Forward(v, local, scratch);
      if (!optional_[i]) {
        out.push_back(&v == &local ? std::move(local) : v);
        continue;
      }
      const OptionalValue* o = AsOptional(v);
      if (o == nullptr) {
        // The value itself stays out of the message: it may be request data.
        return Set(scratch, Value::Error("cannot initialize optional list element from non-optional value of type " +
                                         std::string(KindName(v.kind()))));
      }
      if (o->has_value()) out.push_back(o->value());
    }
    return Set(scratch, Value::List(std::move(out)));
  }

 private:
  std::vector<NodePtr> elems_;
  std::vector<bool> optional_;
};

// A map literal with entries written `?key: value`: the value is an
// optional, and the entry is added when it has one.
class OptionalMapNode final : public Node {
 public:
  struct Entry {
    NodePtr key, value;
    bool optional;
  };
  explicit OptionalMapNode(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    if (const Value* e = BuildCheck(entries_.size(), 2 * kElementBytes, scratch)) return *e;
    std::vector<std::pair<Value, Value>> out;
    out.reserve(entries_.size());
    for (const Entry& entry : entries_) {
      Value kl;
      const Value& key = entry.key->Eval(f, kl);
      if (key.IsError()) return Forward(key, kl, scratch);
      Value vl;
      const Value& val = entry.value->Eval(f, vl);
      if (val.IsError()) return Forward(val, vl, scratch);
      Value k = &key == &kl ? std::move(kl) : key;
      if (!entry.optional) {
        out.emplace_back(std::move(k), &val == &vl ? std::move(vl) : val);
        continue;
      }
      const OptionalValue* o = AsOptional(val);
      if (o == nullptr) {
        return Set(scratch, Value::Error("cannot initialize optional entry '" + k.DebugString() +
                                         "' from non-optional value of type " + std::string(KindName(val.kind()))));
      }
      if (o->has_value()) out.emplace_back(std::move(k), o->value());
    }
    return Set(scratch, Value::Map(std::move(out)));
  }

 private:
  std::vector<Entry> entries_;
};

// `o.or(p)` (kOrValue false) and `o.orValue(v)`: o when it has a value (its
// value, for orValue), else the argument, which is evaluated only then.
template <bool kOrValue>
class OptionalOrNode final : public Node {
 public:
  OptionalOrNode(NodePtr optional, NodePtr alternative, Value no_match)
      : optional_(std::move(optional)), alternative_(std::move(alternative)), no_match_(std::move(no_match)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    const Value& v = optional_->Eval(f, scratch);
    if (v.IsError()) return v;
    const OptionalValue* o = AsOptional(v);
    if (o == nullptr) return no_match_;
    if (o->has_value()) {
      if constexpr (kOrValue) return Derived(v, scratch, o->value(), scratch);
      return v;
    }
    const Value& alt = alternative_->Eval(f, scratch);
    if constexpr (!kOrValue) {
      // The alternative of `or` must be an optional too.
      if (!alt.IsError() && AsOptional(alt) == nullptr) return no_match_;
    }
    return alt;
  }

 private:
  NodePtr optional_, alternative_;
  Value no_match_;
};

// ---------------------------------------------------------------------------
// Comprehensions

struct LoopVars {
  size_t iter_slot = 0, iter2_slot = 0;
  bool two_vars = false;
};

// The loop of ForEach. With kPayEach every element pays its unit of cost as
// it is reached; without, the caller has paid ahead. Returns the number of
// elements reached, or -1 when a budget ran out.
template <bool kPayEach, class Body>
int64_t Iterate(Frame& f, const LoopVars& vars, const Value& range, Body& body) {
  bool more = true;
  if (range.kind() == ValueKind::kList) {
    const ListValue& list = range.AsList();
    Value index;
    size_t i = 0;
    for (; i < list.size(); ++i) {
      if (--f.iterations_left < 0) return -1;
      if constexpr (kPayEach) {
        if (--f.budget->cost_left < 0) return -1;
      }
      if (!more) return static_cast<int64_t>(i) + 1;
      if (vars.two_vars) {
        index = Value::Int(static_cast<int64_t>(i));
        f.slots[vars.iter_slot] = &index;
        f.slots[vars.iter2_slot] = &list[i];
      } else {
        f.slots[vars.iter_slot] = &list[i];
      }
      more = body();
    }
    return static_cast<int64_t>(i);
  }
  int64_t n = 0;
  for (const auto& [k, v] : range.AsMap().entries()) {
    ++n;
    if (--f.iterations_left < 0) return -1;
    if constexpr (kPayEach) {
      if (--f.budget->cost_left < 0) return -1;
    }
    if (!more) return n;
    f.slots[vars.iter_slot] = &k;
    if (vars.two_vars) f.slots[vars.iter2_slot] = &v;
    more = body();
  }
  return n;
}

// Runs body() for each element of range (a list or a map) with the iteration
// variables bound, until it returns false. Each element reached costs one
// unit of the iteration budget and one of the cost budget, the one at which
// a decided loop stops included, as in the general loop, which tests its
// condition after paying. False when either budget runs out.
//
// The cost of every element the loop can reach is paid ahead when the
// budget allows it, and what a decided loop did not use is given back: the
// loop then counts one budget instead of two. While it runs, its body sees
// the budget less that reservation, so a loop may reach the limit up to its
// own length early; the limit itself is never exceeded unnoticed.
template <class Body>
bool ForEach(Frame& f, const LoopVars& vars, const Value& range, Body&& body) {
  size_t n = range.kind() == ValueKind::kList ? range.AsList().size() : range.AsMap().size();
  int64_t ahead = std::min<int64_t>(static_cast<int64_t>(n), std::max<int64_t>(f.iterations_left, 0) + 1);
  if (f.budget->cost_left < ahead) return Iterate<true>(f, vars, range, body) >= 0;
  f.budget->cost_left -= ahead;
  int64_t reached = Iterate<false>(f, vars, range, body);
  if (reached < 0) return false;
  // An exceeded budget stays exceeded: what the body spent past the limit is
  // not forgiven by the elements the loop did not reach.
  if (f.budget->cost_left >= 0) f.budget->cost_left += ahead - reached;
  return true;
}

// The range of a loop, evaluated into `local`; nullptr (with the result in
// scratch) when it is an error or cannot be iterated.
const Value* EvalRange(const Node& node, Frame& f, Value& local, Value& scratch, const Value** result) {
  const Value& range = node.Eval(f, local);
  if (range.IsError()) {
    *result = &Forward(range, local, scratch);
    return nullptr;
  }
  if (range.kind() != ValueKind::kList && range.kind() != ValueKind::kMap) {
    *result = &Nso();
    return nullptr;
  }
  return &range;
}

// `all` (kExists false) and `exists` (kExists true). The general form is
// accu = accu && p (or ||) while accu is not false (not true): the first
// element for which p is kExists decides; otherwise the result is the first
// error (or "no such overload" for a non-bool p), else !kExists.
template <bool kExists>
class QuantifierNode final : public Node {
 public:
  QuantifierNode(NodePtr range, LoopVars vars, NodePtr pred)
      : range_(std::move(range)), vars_(vars), pred_(std::move(pred)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    Value range_local;
    const Value* result;
    const Value* range = EvalRange(*range_, f, range_local, scratch, &result);
    if (range == nullptr) return *result;
    bool decided = false;
    Value error;
    Value local;
    bool ok = ForEach(f, vars_, *range, [&] {
      const Value* p;
      Truth t = pred_->EvalTruth(f, local, &p);
      if (t != Truth::kOther) {
        decided = (t == Truth::kTrue) == kExists;
        return !decided;
      }
      if (!error.IsError()) error = p->IsError() ? *p : Nso();
      return true;
    });
    if (!ok) return BudgetExceeded();
    if (!decided && error.IsError()) return Set(scratch, std::move(error));
    return Set(scratch, Value::Bool(decided == kExists));
  }

 private:
  NodePtr range_;
  LoopVars vars_;
  NodePtr pred_;
};

// `exists_one`: accu = p ? accu + 1 : accu over every element, then
// accu == 1. Once p yields an error (or a non-bool), the result is the error
// of the latest element that did.
class ExistsOneNode final : public Node {
 public:
  ExistsOneNode(NodePtr range, LoopVars vars, NodePtr pred)
      : range_(std::move(range)), vars_(vars), pred_(std::move(pred)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    Value range_local;
    const Value* result;
    const Value* range = EvalRange(*range_, f, range_local, scratch, &result);
    if (range == nullptr) return *result;
    int64_t count = 0;
    Value error;
    Value local;
    bool ok = ForEach(f, vars_, *range, [&] {
      const Value* p;
      Truth t = pred_->EvalTruth(f, local, &p);
      if (t == Truth::kOther) {
        error = p->IsError() ? *p : Nso();
      } else if (t == Truth::kTrue) {
        ++count;
      }
      return true;
    });
    if (!ok) return BudgetExceeded();
    if (error.IsError()) return Set(scratch, std::move(error));
    return Set(scratch, Value::Bool(count == 1));
  }

 private:
  NodePtr range_;
  LoopVars vars_;
  NodePtr pred_;
};

// `map`, `filter` and `transformList`: accu = accu + [e], optionally guarded
// by `filter ? ... : accu`. The list is built in place. Once the filter or an
// element yields an error, the result is the error of the latest element
// that did (a non-bool filter counts as "no such overload").
class MapLoopNode final : public Node {
 public:
  MapLoopNode(NodePtr range, LoopVars vars, NodePtr filter, NodePtr elem)
      : range_(std::move(range)), vars_(vars), filter_(std::move(filter)), elem_(std::move(elem)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    Value range_local;
    const Value* result;
    const Value* range = EvalRange(*range_, f, range_local, scratch, &result);
    if (range == nullptr) return *result;
    std::vector<Value> out;
    Value error;
    bool ok = ForEach(f, vars_, *range, [&] {
      if (filter_) {
        Value local;
        const Value* c;
        Truth t = filter_->EvalTruth(f, local, &c);
        if (t == Truth::kOther) {
          error = c->IsError() ? *c : Nso();
          return true;
        }
        if (t == Truth::kFalse) return true;
      }
      Value local;
      const Value& e = elem_->Eval(f, local);
      if (e.IsError()) {
        error = e;
      } else if (!error.IsError()) {
        if (!FitsValueCap((out.size() + 1) * kElementBytes)) {
          error = SizeExceededError();
        } else if (!Charge(1)) {
          error = CostExceededError();
        } else {
          out.push_back(&e == &local ? std::move(local) : e);
        }
      }
      return true;
    });
    if (!ok) return BudgetExceeded();
    if (error.IsError()) return Set(scratch, std::move(error));
    return Set(scratch, Value::List(std::move(out)));
  }

 private:
  NodePtr range_;
  LoopVars vars_;
  NodePtr filter_;  // may be null
  NodePtr elem_;
};

// `accumulator + [element]` inside a general comprehension: appends in place
// while the loop holds the only reference to the list, so the loop stays
// linear instead of copying the list at every step.
class AppendNode final : public Node {
 public:
  AppendNode(size_t slot, NodePtr elem) : slot_(slot), elem_(std::move(elem)) {}
  const Value& Eval(Frame& f, Value& scratch) const override {
    Value local;
    const Value& elem = elem_->Eval(f, local);
    if (elem.IsError()) return Forward(elem, local, scratch);
    Value element = &elem == &local ? std::move(local) : elem;
    // The accumulator slot points at the loop node's own (non-const) value.
    Value acc = std::exchange(const_cast<Value&>(*f.slots[slot_]), Value());
    if (acc.kind() != ValueKind::kList) return acc.IsError() ? Set(scratch, std::move(acc)) : Nso();
    size_t n = acc.AsList().size() + 1;
    if (!FitsValueCap(n * kElementBytes)) return Set(scratch, SizeExceededError());
    // Appending in place touches one element; copying touches them all.
    if (!Charge(acc.IsUniquelyOwned() ? 1 : static_cast<int64_t>(n))) return CostExceededError();
    if (acc.IsUniquelyOwned()) {
      // Lists are created non-const (Value::List), and no one else holds
      // this one, so extending it in place is sound.
      const_cast<ListValue&>(acc.AsList()).AppendWhileBuilding(std::move(element));
      return Set(scratch, std::move(acc));
    }
    std::vector<Value> out = acc.AsList().elements();
    out.push_back(std::move(element));
    return Set(scratch, Value::List(std::move(out)));
  }

 private:
  size_t slot_;
  NodePtr elem_;
};

class ComprehensionNode final : public Node {
 public:
  struct Parts {
    size_t accu_slot = 0;
    LoopVars vars;
    NodePtr range, init, cond, step, result;
  };
  explicit ComprehensionNode(Parts p) : p_(std::move(p)) {}

  const Value& Eval(Frame& f, Value& scratch) const override {
    Value range_local;
    const Value* result;
    const Value* range = EvalRange(*p_.range, f, range_local, scratch, &result);
    if (range == nullptr) return *result;
    Value accu;
    Assign(accu, *p_.init, f);
    f.slots[p_.accu_slot] = &accu;
    bool ok = ForEach(f, p_.vars, *range, [&] {
      Value local;
      const Value& c = p_.cond->Eval(f, local);
      if (IsBool(c) && !c.AsBool()) return false;
      Assign(accu, *p_.step, f);
      return true;
    });
    if (!ok) return BudgetExceeded();
    const Value& r = p_.result->Eval(f, scratch);
    if (&r == &scratch) return scratch;
    // The result may be the accumulator or lie in the range, both local.
    Value copy = r;
    return Set(scratch, std::move(copy));
  }

 private:
  // accu = node's value; the value may lie inside accu itself.
  static void Assign(Value& accu, const Node& node, Frame& f) {
    Value local;
    const Value& v = node.Eval(f, local);
    if (&v == &local) {
      accu = std::move(local);
    } else if (&v != &accu) {
      Value copy = v;
      accu = std::move(copy);
    }
  }

  Parts p_;
};

// ---------------------------------------------------------------------------
// Planner

bool IsAccu(const Expr& e) { return e.kind == ExprKind::kIdent && e.name == kAccumulatorName; }

bool IsGlobalCall(const Expr& e, std::string_view fn, size_t nargs) {
  return e.kind == ExprKind::kCall && e.operand == nullptr && e.name == fn && e.args.size() == nargs;
}

bool IsConst(const Expr& e, const Value& v) {
  return e.kind == ExprKind::kConstant && e.constant.kind() == v.kind() && Equal(e.constant, v);
}

// `@result + [e]`: the element expression, or nullptr.
const Expr* AppendedElement(const Expr& step) {
  if (!IsGlobalCall(step, "_+_", 2) || !IsAccu(*step.args[0])) return nullptr;
  const Expr& list = *step.args[1];
  if (list.kind != ExprKind::kList || list.args.size() != 1 || !list.optional_indices.empty()) return nullptr;
  return list.args[0].get();
}

class Planner {
 public:
  explicit Planner(const PlanInput& in) : in_(in) {}

  Result<NodePtr> Plan(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kConstant: return Const(e.constant);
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
        bool constant = AllConstant(elems);
        if (!e.optional_indices.empty()) {
          std::vector<bool> optional(elems.size(), false);
          for (int32_t i : e.optional_indices) {
            if (i < 0 || static_cast<size_t>(i) >= elems.size()) return Error("invalid optional index");
            optional[static_cast<size_t>(i)] = true;
          }
          return MaybeFold(std::make_unique<OptionalListNode>(std::move(elems), std::move(optional)), constant);
        }
        return MaybeFold(std::make_unique<ListNode>(std::move(elems)), constant);
      }
      case ExprKind::kMap: {
        bool any_optional = std::any_of(e.entries.begin(), e.entries.end(), [](const MapEntry& en) { return en.optional; });
        if (any_optional) return PlanOptionalMap(e);
        std::vector<std::pair<NodePtr, NodePtr>> entries;
        bool constant = true;
        for (const auto& en : e.entries) {
          Result<NodePtr> k = Plan(*en.key);
          if (!k) return k.error();
          Result<NodePtr> v = Plan(*en.value);
          if (!v) return v.error();
          constant = constant && (*k)->ConstantValue() && (*v)->ConstantValue();
          entries.emplace_back(std::move(*k), std::move(*v));
        }
        return MaybeFold(std::make_unique<MapNode>(std::move(entries)), constant);
      }
      case ExprKind::kStruct:
        return Const(Value::Error("unknown type: " + e.name));
      case ExprKind::kComprehension: return PlanComprehension(e);
    }
    return Error("unknown expression kind");
  }

  size_t slot_count() const { return max_slots_; }

 private:
  Result<NodePtr> PlanOptionalMap(const Expr& e) {
    std::vector<OptionalMapNode::Entry> entries;
    bool constant = true;
    for (const auto& en : e.entries) {
      Result<NodePtr> k = Plan(*en.key);
      if (!k) return k.error();
      Result<NodePtr> v = Plan(*en.value);
      if (!v) return v.error();
      constant = constant && (*k)->ConstantValue() && (*v)->ConstantValue();
      entries.push_back(OptionalMapNode::Entry{std::move(*k), std::move(*v), en.optional});
    }
    return MaybeFold(std::make_unique<OptionalMapNode>(std::move(entries)), constant);
  }

  static NodePtr Const(Value v) { return std::make_unique<ConstNode>(std::move(v)); }

  static bool AllConstant(const std::vector<NodePtr>& nodes) {
    return std::all_of(nodes.begin(), nodes.end(), [](const NodePtr& n) { return n->ConstantValue() != nullptr; });
  }

  // A pure node whose operands are all constant is evaluated now. It reads
  // no variable, so it needs no activation and no slots.
  // Folding runs under the evaluation's limits; a fold that exceeds them, or
  // runs out of memory, is left to run (and fail) at evaluation instead.
  NodePtr MaybeFold(NodePtr node, bool constant) const {
    if (!constant) return node;
    Frame frame;
    frame.iterations_left = in_.options.max_iterations;
    Budget budget{in_.options.max_cost, in_.options.max_value_bytes};
    frame.budget = &budget;
    BudgetScope scope(&budget);
    try {
      Value scratch;
      const Value& v = node->Eval(frame, scratch);
      if (budget.cost_left < 0 || frame.iterations_left < 0) return node;
      return Const(&v == &scratch ? std::move(scratch) : v);
    } catch (const std::bad_alloc&) {
      return node;
    } catch (const std::length_error&) {
      return node;
    }
  }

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
    if (in_.optional_types && name == kOptionalTypeName) return Const(Value::Type(kOptionalTypeName));
    if (TypeForName(name) != nullptr) {
      std::string type_name(name);
      if (type_name == "list" || type_name == "map") return Const(Value::Type(type_name));
      return Const(Value::Type(TypeForName(name)->ToString()));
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
          return NodePtr(std::make_unique<AttributeNode>(std::string(name), Declared(name),
                                                         slot ? *slot : AttributeNode::kNoSlot, std::move(fields)));
        }
      }
    }
    Result<NodePtr> operand = Plan(*e.operand);
    if (!operand) return operand.error();
    bool constant = (*operand)->ConstantValue() != nullptr;
    return MaybeFold(std::make_unique<SelectNode>(std::move(*operand), e.name, e.test_only), constant);
  }

  // `&&` or `||` with a constant operand that decides (false for `&&`): the
  // whole is that constant, whatever the other side yields.
  static bool Decides(const NodePtr& n, bool decisive) {
    const Value* c = n->ConstantValue();
    return c != nullptr && c->kind() == ValueKind::kBool && c->AsBool() == decisive;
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
    if (receiver == nullptr && AppendedElement(e) != nullptr) {
      if (std::optional<size_t> slot = Local(kAccumulatorName)) {
        Result<NodePtr> elem = Plan(*AppendedElement(e));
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
    bool constant = AllConstant(args);
    bool global = receiver == nullptr;
    if (global && (name == "_&&_" || name == "_||_") && args.size() == 2) {
      bool decisive = name == "_||_";
      if (Decides(args[0], decisive)) return std::move(args[0]);
      if (Decides(args[1], decisive)) return std::move(args[1]);
      if (decisive) return MaybeFold(std::make_unique<OrNode>(std::move(args[0]), std::move(args[1])), constant);
      return MaybeFold(std::make_unique<AndNode>(std::move(args[0]), std::move(args[1])), constant);
    }
    if (global && name == "_?_:_" && args.size() == 3) {
      if (args[0]->ConstantValue() != nullptr) {
        const Value& c = *args[0]->ConstantValue();
        if (IsBool(c)) return std::move(c.AsBool() ? args[1] : args[2]);
      }
      return MaybeFold(std::make_unique<TernaryNode>(std::move(args[0]), std::move(args[1]), std::move(args[2])),
                       constant);
    }
    if (global && name == "!_" && args.size() == 1) {
      return MaybeFold(std::make_unique<NotNode>(std::move(args[0])), constant);
    }
    if (global && name == "@not_strictly_false" && args.size() == 1) {
      return MaybeFold(std::make_unique<NotStrictlyFalseNode>(std::move(args[0])), constant);
    }
    if (global && (name == "_==_" || name == "_!=_") && args.size() == 2) {
      bool negate = name == "_!=_";
      if (!constant) {
        for (size_t i = 0; i < 2; ++i) {
          const Value* c = args[i]->ConstantValue();
          if (c != nullptr && !c->IsError()) {
            if (const auto* slot = dynamic_cast<const SlotNode*>(args[1 - i].get())) {
              return NodePtr(std::make_unique<EqualConstNode<SlotOperand>>(SlotOperand{slot->slot()}, *c, negate));
            }
            return NodePtr(
                std::make_unique<EqualConstNode<NodeOperand>>(NodeOperand{std::move(args[1 - i])}, *c, negate));
          }
        }
      }
      return MaybeFold(std::make_unique<EqualNode>(std::move(args[0]), std::move(args[1]), negate), constant);
    }
    if (!global && in_.optional_types && (name == "or" || name == "orValue") && args.size() == 2) {
      if (name == "or") {
        return MaybeFold(std::make_unique<OptionalOrNode<false>>(std::move(args[0]), std::move(args[1]), NoSuchOverload()),
                         constant);
      }
      return MaybeFold(std::make_unique<OptionalOrNode<true>>(std::move(args[0]), std::move(args[1]), NoSuchOverload()),
                       constant);
    }
    if (global && in_.optional_types && name == "_[?_]" && args.size() == 2) {
      return MaybeFold(std::make_unique<OptionalIndexNode>(std::move(args[0]), std::move(args[1])), constant);
    }
    if (global && name == "_[_]" && args.size() == 2) {
      return MaybeFold(std::make_unique<IndexNode>(std::move(args[0]), std::move(args[1])), constant);
    }
    if (name == "matches" && args.size() == 2 && arg_exprs[1]->kind == ExprKind::kConstant &&
        arg_exprs[1]->constant.kind() == ValueKind::kString) {
      std::string error;
      std::unique_ptr<RE2> re = stdlib::CompileRegex(arg_exprs[1]->constant.AsString(), &error);
      if (!re) return Const(Value::Error(error));
      return MaybeFold(std::make_unique<RegexNode>(std::move(args[0]), std::move(re)), constant);
    }

    const std::vector<Overload>* overloads = in_.functions->Find(name);
    std::vector<const Overload*> candidates;
    bool pure = true;
    if (overloads != nullptr) {
      for (const Overload& o : *overloads) {
        if (o.decl.member == !global && o.decl.params.size() == args.size() && o.impl) {
          candidates.push_back(&o);
          pure = pure && o.builtin;
        }
      }
    }
    // With no candidate the arguments still run first, so that their own
    // errors win, as in any strict call.
    Value no_match = overloads == nullptr ? Value::Error("unbound function: " + name) : NoSuchOverload();
    return MaybeFold(MakeCall(std::move(args), candidates, std::move(no_match)), constant && pure);
  }

  static NodePtr MakeCall(std::vector<NodePtr> args, const std::vector<const Overload*>& candidates, Value no_match) {
    auto make = [&]<size_t N, class Fast = NoFastPath>() -> NodePtr {
      return std::make_unique<CallNode<N, Fast>>(std::move(args), candidates, std::move(no_match));
    };
    switch (args.size()) {
      case 1: return make.template operator()<1>();
      case 2: {
        // Fast paths stand in for standard overloads only, which come
        // first in the list when present.
        std::string_view first;
        if (!candidates.empty() && candidates[0]->builtin) first = candidates[0]->decl.id;
        if (first == "starts_with_string") return make.template operator()<2, StartsWithOp>();
        if (first == "ends_with_string") return make.template operator()<2, EndsWithOp>();
        if (first == "contains_string") return make.template operator()<2, ContainsOp>();
        if (first == "less_bool") return make.template operator()<2, OrderOp<std::less<>>>();
        if (first == "less_equals_bool") return make.template operator()<2, OrderOp<std::less_equal<>>>();
        if (first == "greater_bool") return make.template operator()<2, OrderOp<std::greater<>>>();
        if (first == "greater_equals_bool") return make.template operator()<2, OrderOp<std::greater_equal<>>>();
        return make.template operator()<2>();
      }
      case 3: return make.template operator()<3>();
      default:
        return std::make_unique<VariadicCallNode>(std::move(args), candidates, std::move(no_match));
    }
  }

  Result<NodePtr> PlanComprehension(const Expr& e) {
    const Comprehension& c = *e.comprehension;
    Result<NodePtr> range = Plan(*c.iter_range);
    if (!range) return range.error();

    size_t base = next_slot_;
    size_t accu_slot = next_slot_++;
    LoopVars vars;
    vars.iter_slot = next_slot_++;
    vars.two_vars = !c.iter_var2.empty();
    if (vars.two_vars) vars.iter2_slot = next_slot_++;
    max_slots_ = std::max(max_slots_, next_slot_);

    // The accumulator is not in scope for the range and the initial value.
    auto in_loop_scope = [&](const Expr& x) -> Result<NodePtr> {
      scopes_.emplace_back(c.accu_var, accu_slot);
      scopes_.emplace_back(c.iter_var, vars.iter_slot);
      if (vars.two_vars) scopes_.emplace_back(c.iter_var2, vars.iter2_slot);
      Result<NodePtr> n = Plan(x);
      scopes_.resize(scopes_.size() - (vars.two_vars ? 3 : 2));
      return n;
    };
    auto done = [&](NodePtr n) -> Result<NodePtr> {
      next_slot_ = base;
      return n;
    };

    // The macros' shapes get dedicated loops.
    if (c.accu_var == kAccumulatorName && IsAccu(*c.result)) {
      bool is_all = IsConst(*c.accu_init, Value::Bool(true)) &&
                    IsGlobalCall(*c.loop_condition, "@not_strictly_false", 1) && IsAccu(*c.loop_condition->args[0]) &&
                    IsGlobalCall(*c.loop_step, "_&&_", 2) && IsAccu(*c.loop_step->args[0]);
      bool is_exists = IsConst(*c.accu_init, Value::Bool(false)) &&
                       IsGlobalCall(*c.loop_condition, "@not_strictly_false", 1) &&
                       IsGlobalCall(*c.loop_condition->args[0], "!_", 1) &&
                       IsAccu(*c.loop_condition->args[0]->args[0]) && IsGlobalCall(*c.loop_step, "_||_", 2) &&
                       IsAccu(*c.loop_step->args[0]);
      if (is_all || is_exists) {
        Result<NodePtr> pred = in_loop_scope(*c.loop_step->args[1]);
        if (!pred) return pred.error();
        if (is_all) return done(std::make_unique<QuantifierNode<false>>(std::move(*range), vars, std::move(*pred)));
        return done(std::make_unique<QuantifierNode<true>>(std::move(*range), vars, std::move(*pred)));
      }
      const bool list_init = c.accu_init->kind == ExprKind::kList && c.accu_init->args.empty();
      if (list_init && IsConst(*c.loop_condition, Value::Bool(true))) {
        const Expr* filter = nullptr;
        const Expr* elem = AppendedElement(*c.loop_step);
        if (elem == nullptr && IsGlobalCall(*c.loop_step, "_?_:_", 3) && IsAccu(*c.loop_step->args[2])) {
          filter = c.loop_step->args[0].get();
          elem = AppendedElement(*c.loop_step->args[1]);
        }
        if (elem != nullptr) {
          NodePtr filter_node;
          if (filter != nullptr) {
            Result<NodePtr> n = in_loop_scope(*filter);
            if (!n) return n.error();
            filter_node = std::move(*n);
          }
          Result<NodePtr> elem_node = in_loop_scope(*elem);
          if (!elem_node) return elem_node.error();
          return done(std::make_unique<MapLoopNode>(std::move(*range), vars, std::move(filter_node),
                                                    std::move(*elem_node)));
        }
      }
    }
    if (c.accu_var == kAccumulatorName && IsConst(*c.accu_init, Value::Int(0)) &&
        IsConst(*c.loop_condition, Value::Bool(true)) && IsGlobalCall(*c.loop_step, "_?_:_", 3) &&
        IsGlobalCall(*c.loop_step->args[1], "_+_", 2) && IsAccu(*c.loop_step->args[1]->args[0]) &&
        IsConst(*c.loop_step->args[1]->args[1], Value::Int(1)) && IsAccu(*c.loop_step->args[2]) &&
        IsGlobalCall(*c.result, "_==_", 2) && IsAccu(*c.result->args[0]) &&
        IsConst(*c.result->args[1], Value::Int(1))) {
      Result<NodePtr> pred = in_loop_scope(*c.loop_step->args[0]);
      if (!pred) return pred.error();
      return done(std::make_unique<ExistsOneNode>(std::move(*range), vars, std::move(*pred)));
    }

    ComprehensionNode::Parts p;
    p.range = std::move(*range);
    p.accu_slot = accu_slot;
    p.vars = vars;
    Result<NodePtr> init = Plan(*c.accu_init);
    if (!init) return init.error();
    p.init = std::move(*init);
    Result<NodePtr> cond = in_loop_scope(*c.loop_condition);
    if (!cond) return cond.error();
    p.cond = std::move(*cond);
    Result<NodePtr> step = in_loop_scope(*c.loop_step);
    if (!step) return step.error();
    p.step = std::move(*step);
    // The result sees the accumulator but not the iteration variables.
    scopes_.emplace_back(c.accu_var, accu_slot);
    Result<NodePtr> result = Plan(*c.result);
    scopes_.pop_back();
    if (!result) return result.error();
    p.result = std::move(*result);
    return done(std::make_unique<ComprehensionNode>(std::move(p)));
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
  constexpr size_t kInlineSlots = 16;
  std::array<const Value*, kInlineSlots> inline_slots;
  std::unique_ptr<const Value*[]> heap_slots;
  internal::Frame frame;
  frame.activation = &activation;
  if (plan_->slot_count <= kInlineSlots) {
    frame.slots = inline_slots.data();
  } else {
    heap_slots = std::make_unique<const Value*[]>(plan_->slot_count);
    frame.slots = heap_slots.get();
  }
  frame.iterations_left = plan_->options.max_iterations;
  internal::Budget budget{plan_->options.max_cost, plan_->options.max_value_bytes};
  frame.budget = &budget;
  internal::BudgetScope scope(&budget);
  try {
    Value scratch;
    const Value& result = plan_->root->Eval(frame, scratch);
    // An exceeded budget ends the evaluation with its error, even where an
    // operator absorbed the error on its way up.
    if (budget.cost_left < 0) return internal::CostExceededError();
    if (&result == &scratch) return scratch;
    return result;
  } catch (const std::bad_alloc&) {
    // Values under construction were released by the unwinding; the process
    // goes on, and so do other evaluations.
    return Value::Error("out of memory");
  } catch (const std::length_error&) {
    return Value::Error("out of memory");
  }
}

}  // namespace tarnwell::cel
