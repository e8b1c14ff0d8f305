// cel-go's math, sets and lists extensions: math.greatest/least over
// numbers of any kinds (compared exactly, returned with their own kind),
// rounding, abs and sign, NaN and infinity tests, bit operations on int and
// uint; sets.contains/equivalent/intersects with CEL equality; and the list
// functions slice, flatten, distinct, sort, sortBy, reverse, lists.range,
// first and last (the last two give optionals, see cel/optional.h).
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cel/budget.h"
#include "cel/optional.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

// Registers the CEL math, sets and list extension functions, each as a lambda that reads its
// arguments from an Args span and returns a Value. Failures come back as error Values, so a
// handler must test and return them. Overloads that share a body go through one helper or lambda,
// such as Extreme, OnDouble, shift, contains_all or flatten, which tells them apart by argument
// kind, argument count or captured settings. Handlers that compare or copy lists charge the
// evaluation budget and return its error when the charge is refused.
bool IsNumeric(const Value& v) {
  return v.kind() == ValueKind::kInt || v.kind() == ValueKind::kUint || v.kind() == ValueKind::kDouble;
}

// The greatest (want > 0) or least (want < 0) of the arguments, or of the one
// list argument.
Value Extreme(Args a, int want, const char* name) {
  // Holds pointers into the arguments or the list, so no Value is copied while comparing. They
  // stay valid because `a` outlives this call; the winner is copied by the return.
  std::vector<const Value*> items;
  if (a.size() == 1 && a[0].kind() == ValueKind::kList) {
    const ListValue& list = a[0].AsList();
    // An empty list would leave `best` null at the final dereference. The other branch has at
    // least one item because the smallest registered arity is 1.
    if (list.size() == 0) return Value::Error(std::string(name) + "(list) argument must not be empty");
    for (const Value& v : list) items.push_back(&v);
  } else {
    for (size_t i = 0; i < a.size(); ++i) items.push_back(&a[i]);
  }
  const Value* best = nullptr;
  for (const Value* v : items) {
    // The parameters are declared Dyn, so this is where a non-number is turned away. It runs
    // before the first item is taken as `best`, so a lone string is refused too.
    if (!IsNumeric(*v)) return NoSuchOverload();
    if (best == nullptr) {
      best = v;
      continue;
    }
    std::optional<int> c = Compare(*v, *best);
    // NaN is never the answer over a number.
    if (v->kind() == ValueKind::kDouble && std::isnan(v->AsDouble())) continue;
    // A NaN can become `best` by coming first; the next real number then replaces it without a
    // comparison. The result is NaN when each item is NaN.
    if (best->kind() == ValueKind::kDouble && std::isnan(best->AsDouble())) {
      best = v;
      continue;
    }
    // Multiplying by `want` lets one test serve both directions: for least(3, 2), c is -1 and -1 *
    // -1 > 0, so 2 wins. Ties give 0 and keep the earlier item, so greatest(1, 1.0) returns the
    // int 1.
    if (c && *c != kUnordered && *c * want > 0) best = v;
  }
  return *best;
}

Value Overflow() { return Value::Error("overflow"); }

// Adapts a plain double-to-double function to the handler signature. It reads a[0] as a double
// without checking the kind, so use it only for overloads whose single parameter is declared
// double.
template <class DoubleFn>
CallImpl OnDouble(DoubleFn fn) {
  // Captures `fn` by value because the handler is kept by the registry and called long after
  // OnDouble has returned.
  return [fn](Args a) { return Value::Double(fn(a[0].AsDouble())); };
}

}  // namespace

// Adds the functions to `r`. Several share a name and differ in overload id and parameter types,
// such as math.abs for int, uint and double, so a new overload needs its own id.
void RegisterExtMath(FunctionRegistry& r) {
  using S = Args;
  const Type i64 = Type::Int(), u64 = Type::Uint(), dbl = Type::Double();

  // Arities 1 to 16; a single argument may also be a list of numbers.
  for (size_t n = 1; n <= 16; ++n) {
    // Dyn parameters allow mixed kinds in one call, such as math.greatest(1, 2.5, 3u). Each arity
    // gets its own id, from math_greatest_1 to math_greatest_16.
    std::vector<Type> params(n, Type::Dyn());
    Global(r, "math.greatest", "math_greatest_" + std::to_string(n), params, Type::Dyn(),
           [](S a) { return Extreme(a, 1, "math.greatest"); });
    Global(r, "math.least", "math_least_" + std::to_string(n), params, Type::Dyn(),
           [](S a) { return Extreme(a, -1, "math.least"); });
  }

  Global(r, "math.ceil", "math_ceil_double", {dbl}, dbl, OnDouble([](double d) { return std::ceil(d); }));
  Global(r, "math.floor", "math_floor_double", {dbl}, dbl, OnDouble([](double d) { return std::floor(d); }));
  // Half away from zero, as Go's math.Round.
  Global(r, "math.round", "math_round_double", {dbl}, dbl, OnDouble([](double d) { return std::round(d); }));
  Global(r, "math.trunc", "math_trunc_double", {dbl}, dbl, OnDouble([](double d) { return std::trunc(d); }));
  Global(r, "math.abs", "math_abs_int", {i64}, i64, [](S a) {
    int64_t i = a[0].AsInt();
    // INT64_MIN has no positive counterpart in 64 bits, so negating it would be undefined
    // behaviour. It must be caught before the `-i` below.
    if (i == INT64_MIN) return Overflow();
    return Value::Int(i < 0 ? -i : i);
  });
  Global(r, "math.abs", "math_abs_uint", {u64}, u64, [](S a) { return a[0]; });
  Global(r, "math.abs", "math_abs_double", {dbl}, dbl, OnDouble([](double d) { return std::fabs(d); }));
  Global(r, "math.sign", "math_sign_int", {i64}, i64,
         [](S a) { return Value::Int(a[0].AsInt() > 0 ? 1 : a[0].AsInt() < 0 ? -1 : 0); });
  Global(r, "math.sign", "math_sign_uint", {u64}, u64, [](S a) { return Value::Uint(a[0].AsUint() > 0 ? 1 : 0); });
  // NaN is passed through, since both comparisons would be false and turn it into 0.0. Negative
  // zero does fall through to 0.0.
  Global(r, "math.sign", "math_sign_double", {dbl}, dbl, OnDouble([](double d) {
           return std::isnan(d) ? d : d > 0 ? 1.0 : d < 0 ? -1.0 : 0.0;
         }));
  Global(r, "math.isNaN", "math_isNaN_double", {dbl}, Type::Bool(),
         [](S a) { return Value::Bool(std::isnan(a[0].AsDouble())); });
  Global(r, "math.isInf", "math_isInf_double", {dbl}, Type::Bool(),
         [](S a) { return Value::Bool(std::isinf(a[0].AsDouble())); });
  Global(r, "math.isFinite", "math_isFinite_double", {dbl}, Type::Bool(),
         [](S a) { return Value::Bool(std::isfinite(a[0].AsDouble())); });

  // The two-operand bit functions have an int pair and a uint pair but no mixed overload, so both
  // operands can be read with the same accessor.
  Global(r, "math.bitAnd", "math_bitAnd_int_int", {i64, i64}, i64,
         [](S a) { return Value::Int(a[0].AsInt() & a[1].AsInt()); });
  Global(r, "math.bitAnd", "math_bitAnd_uint_uint", {u64, u64}, u64,
         [](S a) { return Value::Uint(a[0].AsUint() & a[1].AsUint()); });
  Global(r, "math.bitOr", "math_bitOr_int_int", {i64, i64}, i64,
         [](S a) { return Value::Int(a[0].AsInt() | a[1].AsInt()); });
  Global(r, "math.bitOr", "math_bitOr_uint_uint", {u64, u64}, u64,
         [](S a) { return Value::Uint(a[0].AsUint() | a[1].AsUint()); });
  Global(r, "math.bitXor", "math_bitXor_int_int", {i64, i64}, i64,
         [](S a) { return Value::Int(a[0].AsInt() ^ a[1].AsInt()); });
  Global(r, "math.bitXor", "math_bitXor_uint_uint", {u64, u64}, u64,
         [](S a) { return Value::Uint(a[0].AsUint() ^ a[1].AsUint()); });
  Global(r, "math.bitNot", "math_bitNot_int", {i64}, i64, [](S a) { return Value::Int(~a[0].AsInt()); });
  Global(r, "math.bitNot", "math_bitNot_uint", {u64}, u64, [](S a) { return Value::Uint(~a[0].AsUint()); });
  // Builds the handler for one shift direction; the same handler serves int and uint by looking at
  // the kind of a[0]. `name` is captured as a bare pointer, so pass a string literal or something
  // else that lives as long as the registry.
  auto shift = [](const char* name, bool left) {
    return [name, left](S a) {
      int64_t n = a[1].AsInt();
      if (n < 0) return Value::Error(std::string(name) + "() negative offset: " + std::to_string(n));
      // Shifts work on the 64 bits as unsigned: -1024 >> 3 has no sign bits.
      uint64_t bits = a[0].kind() == ValueKind::kInt ? static_cast<uint64_t>(a[0].AsInt()) : a[0].AsUint();
      // C++ leaves shifts of 64 or more on a 64-bit value undefined, so they are answered with 0
      // here. For -1024 >> 3 the bits are 2^64 - 1024, and the result is 2^61 - 128, a positive
      // int.
      uint64_t out = n >= 64 ? 0 : left ? bits << n : bits >> n;
      return a[0].kind() == ValueKind::kInt ? Value::Int(static_cast<int64_t>(out)) : Value::Uint(out);
    };
  };
  Global(r, "math.bitShiftLeft", "math_bitShiftLeft_int_int", {i64, i64}, i64, shift("math.bitShiftLeft", true));
  Global(r, "math.bitShiftLeft", "math_bitShiftLeft_uint_int", {u64, i64}, u64, shift("math.bitShiftLeft", true));
  Global(r, "math.bitShiftRight", "math_bitShiftRight_int_int", {i64, i64}, i64,
         shift("math.bitShiftRight", false));
  Global(r, "math.bitShiftRight", "math_bitShiftRight_uint_int", {u64, i64}, u64,
         shift("math.bitShiftRight", false));

  // Sets: lists compared element by element with CEL equality.
  auto contains_all = [](const ListValue& a, const ListValue& b) {
    // Tests that each element of `b` is found somewhere in `a`, so `b` is the subset. An empty `b`
    // gives true for any `a`, and duplicates on either side make no difference.
    for (const Value& x : b) {
      bool found = false;
      for (const Value& y : a) {
        if (Equal(x, y)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  const Type list_a = Type::List(A());
  Global(r, "sets.contains", "list_sets_contains_list", {list_a, list_a}, Type::Bool(), [contains_all](S a) {
    // Charges the worst case, one comparison per pair, before comparing anything: lists of 3 and 4
    // elements cost 12 even if the matches come early.
    if (!internal::Charge(static_cast<int64_t>(a[0].AsList().size() * a[1].AsList().size()))) {
      return internal::CostExceededError();
    }
    return Value::Bool(contains_all(a[0].AsList(), a[1].AsList()));
  });
  Global(r, "sets.equivalent", "list_sets_equivalent_list", {list_a, list_a}, Type::Bool(), [contains_all](S a) {
    // Doubled because containment may be checked in both directions. Two-way containment ignores
    // order and repeats, so [1, 1, 2] is equivalent to [2, 1].
    if (!internal::Charge(static_cast<int64_t>(2 * a[0].AsList().size() * a[1].AsList().size()))) {
      return internal::CostExceededError();
    }
    return Value::Bool(contains_all(a[0].AsList(), a[1].AsList()) && contains_all(a[1].AsList(), a[0].AsList()));
  });
  Global(r, "sets.intersects", "list_sets_intersects_list", {list_a, list_a}, Type::Bool(), [](S a) {
    if (!internal::Charge(static_cast<int64_t>(a[0].AsList().size() * a[1].AsList().size()))) {
      return internal::CostExceededError();
    }
    for (const Value& x : a[0].AsList()) {
      for (const Value& y : a[1].AsList()) {
        if (Equal(x, y)) return Value::Bool(true);
      }
    }
    // Reached when no pair matched, which includes either list being empty.
    return Value::Bool(false);
  });

  // Lists.
  Member(r, "slice", "list_slice", {list_a, i64, i64}, list_a, [](S a) {
    const ListValue& l = a[0].AsList();
    int64_t start = a[1].AsInt(), end = a[2].AsInt();
    // The three checks together leave 0 <= start <= end <= size, which the iterator arithmetic
    // below relies on. The sign check also has to precede the cast of `end` to unsigned.
    if (start < 0 || end < 0) {
      return Value::Error("cannot slice(" + std::to_string(start) + ", " + std::to_string(end) +
                          "), negative indexes not supported");
    }
    if (start > end) {
      return Value::Error("cannot slice(" + std::to_string(start) + ", " + std::to_string(end) +
                          "), start index must be less than or equal to end index");
    }
    if (static_cast<uint64_t>(end) > l.size()) {
      return Value::Error("cannot slice(" + std::to_string(start) + ", " + std::to_string(end) +
                          "), list is length " + std::to_string(l.size()));
    }
    Value error;
    // A non-null result is the error to hand back. The charge comes before the copy, so a refused
    // slice builds nothing.
    if (const Value* e = internal::ChargeElements(end - start, internal::kElementBytes, &error)) return *e;
    return Value::List(std::vector<Value>(l.begin() + start, l.begin() + end));
  });
  auto flatten = [](S a) {
    // Both overloads land here; without a level argument one layer is removed. [[1], [2, [3]]]
    // becomes [1, 2, [3]] at level 1, and level 0 returns the elements as they are.
    int64_t depth = a.size() > 1 ? a[1].AsInt() : 1;
    if (depth < 0) return Value::Error("level must be non-negative");
    std::vector<Value> out;
    size_t budget_elements = 0;
    // A std::function because the lambda has to call itself by name. It captures itself by
    // reference, so it must not outlive this call.
    std::function<void(const ListValue&, int64_t)> walk = [&](const ListValue& l, int64_t d) {
      for (const Value& v : l) {
        // Counts each element visited, including lists that are opened and do not reach `out`. For
        // [[1], [2, [3]]] at level 1 that is 5 visits for 3 results.
        ++budget_elements;
        if (v.kind() == ValueKind::kList && d > 0) {
          walk(v.AsList(), d - 1);
        } else {
          out.push_back(v);
        }
      }
    };
    walk(a[0].AsList(), depth);
    Value error;
    if (const Value* e = internal::ChargeElements(budget_elements, internal::kElementBytes, &error)) return *e;
    return Value::List(std::move(out));
  };
  Member(r, "flatten", "list_flatten", {Type::List(Type::Dyn())}, Type::List(Type::Dyn()), flatten);
  Member(r, "flatten", "list_flatten_int", {Type::List(Type::Dyn()), i64}, Type::List(Type::Dyn()), flatten);
  Member(r, "distinct", "list_distinct", {list_a}, list_a, [](S a) {
    const ListValue& l = a[0].AsList();
    // Each element is compared with the distinct ones kept so far, about n * n / 2 comparisons
    // when nothing repeats. The + 1 keeps the charge above zero for an empty list.
    if (!internal::Charge(static_cast<int64_t>(l.size() * l.size() / 2 + 1))) return internal::CostExceededError();
    std::vector<Value> out;
    for (const Value& v : l) {
      bool seen = false;
      // Searching `out` rather than the input keeps the first of equal elements and the original
      // order: [2, 1, 2] gives [2, 1].
      for (const Value& o : out) {
        if (Equal(v, o)) {
          seen = true;
          break;
        }
      }
      if (!seen) out.push_back(v);
    }
    return Value::List(std::move(out));
  });
  Member(r, "sort", "list_sort", {list_a}, list_a, [](S a) {
    const ListValue& l = a[0].AsList();
    std::vector<Value> out(l.begin(), l.end());
    for (const Value& v : out) {
      // Kinds must match exactly, so [1, 2.0] is refused here although math.greatest accepts such
      // a mix.
      if (!out.empty() && v.kind() != out[0].kind()) return Value::Error("list elements must have the same type");
      switch (v.kind()) {
        case ValueKind::kInt: case ValueKind::kUint: case ValueKind::kDouble: case ValueKind::kString:
        case ValueKind::kBytes: case ValueKind::kBool: case ValueKind::kDuration: case ValueKind::kTimestamp:
          break;
        default:
          return Value::Error("list elements must be comparable");
      }
    }
    Value error;
    if (const Value* e = internal::ChargeElements(out.size() * 4 + 1, internal::kElementBytes, &error)) return *e;
    // Stable, so elements that compare equal keep their input order.
    std::stable_sort(out.begin(), out.end(), [](const Value& x, const Value& y) {
      std::optional<int> c = Compare(x, y);
      return c && *c < 0;
    });
    return Value::List(std::move(out));
  });
  // What sortBy expands to: [element, key] pairs, ordered by key.
  Global(r, "@sortByAssociatedKeys", "list_sort_by_associated_keys", {Type::List(Type::Dyn())},
         Type::List(Type::Dyn()), [](S a) {
           const ListValue& pairs = a[0].AsList();
           // Sorts pointers to the pairs instead of the pairs themselves. They point into a[0],
           // which stays alive for the call.
           std::vector<const ListValue*> items;
           items.reserve(pairs.size());
           for (const Value& p : pairs) {
             // The later code indexes [0] and [1] without checks, so the pair shape has to be
             // established here first.
             if (p.kind() != ValueKind::kList || p.AsList().size() != 2) return NoSuchOverload();
             const Value& key = p.AsList()[1];
             // An error raised while computing a key becomes the result of the whole sort, ahead
             // of the kind checks that would hide it.
             if (key.IsError()) return key;
             if (!items.empty() && key.kind() != (*items[0])[1].kind()) {
               return Value::Error("list elements must have the same type");
             }
             // Comparing the key with itself asks whether its kind has an ordering at all. It also
             // covers a list with one pair, where the sort would make no comparison.
             if (!Compare(key, key)) return Value::Error("list elements must be comparable");
             items.push_back(&p.AsList());
           }
           Value error;
           if (const Value* e = internal::ChargeElements(items.size() * 4 + 1, internal::kElementBytes, &error)) {
             return *e;
           }
           std::stable_sort(items.begin(), items.end(), [](const ListValue* x, const ListValue* y) {
             std::optional<int> c = Compare((*x)[1], (*y)[1]);
             return c && *c < 0;
           });
           std::vector<Value> out;
           out.reserve(items.size());
           // The keys are dropped here; just the original elements are returned, in key order.
           for (const ListValue* p : items) out.push_back((*p)[0]);
           return Value::List(std::move(out));
         });
  Member(r, "reverse", "list_reverse", {list_a}, list_a, [](S a) {
    const ListValue& l = a[0].AsList();
    Value error;
    if (const Value* e = internal::ChargeElements(l.size(), internal::kElementBytes, &error)) return *e;
    return Value::List(std::vector<Value>(l.elements().rbegin(), l.elements().rend()));
  });
  Global(r, "lists.range", "lists_range", {i64}, Type::List(i64), [](S a) {
    // Zero and negative counts both give an empty list. Clamping first also makes the casts to
    // size_t below valid.
    int64_t n = std::max<int64_t>(a[0].AsInt(), 0);
    Value error;
    // Must come before the reserve, so that a refused huge count does not allocate memory first.
    if (const Value* e = internal::ChargeElements(static_cast<size_t>(n), internal::kElementBytes, &error)) return *e;
    std::vector<Value> out;
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out.push_back(Value::Int(i));
    return Value::List(std::move(out));
  });
  // The ends of a list as optionals: none for an empty list.
  Member(r, "first", "list_first", {list_a}, Type::Optional(A()), [](S a) {
    const ListValue& l = a[0].AsList();
    return l.size() == 0 ? OptionalNone() : OptionalOf(l[0]);
  });
  Member(r, "last", "list_last", {list_a}, Type::Optional(A()), [](S a) {
    const ListValue& l = a[0].AsList();
    // The size test also protects the index: for an empty list, size() - 1 would wrap round to the
    // largest size_t.
    return l.size() == 0 ? OptionalNone() : OptionalOf(l[l.size() - 1]);
  });
}

}  // namespace tarnwell::cel::stdlib
