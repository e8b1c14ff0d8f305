/*
 * Rewrites macro calls into plain expression trees. ExpandMacro matches the name, receiver and
 * argument count, checks that the variable arguments are usable names, and hands the moved pieces
 * to a builder. The loop builders and Bind each fill in one Comprehension: a range, an accumulator
 * with its start value, a condition, a step that yields the next accumulator, and a result.
 * Subtrees are moved and never copied, so names must be read out before the arguments holding them
 * are given away.
 */
#include "cel/macros.h"

#include <utility>

namespace tarnwell::cel {

namespace {

// Selects the accumulator scheme of a loop. The three kTransform kinds exist only with two
// variables and the map and filter kinds only with one; all, exists and existsOne have both forms.
enum class Loop {
  kAll,
  kExists,
  kExistsOne,
  kMap,
  kMapFilter,
  kFilter,
  kTransformList,
  kTransformMap,
  kTransformMapEntry,
};

// Builds a new node at each use, so no accumulator node is shared between two places in the tree.
ExprPtr Accu(int32_t offset) { return NewIdent(offset, kAccumulatorName); }

// Builds a call without a receiver. The arguments are pushed one at a time because an initializer
// list would copy its elements instead of moving them.
ExprPtr Call(int32_t offset, const char* fn, ExprPtr a) {
  std::vector<ExprPtr> args;
  args.push_back(std::move(a));
  return NewCall(offset, fn, nullptr, std::move(args));
}

ExprPtr Call(int32_t offset, const char* fn, ExprPtr a, ExprPtr b) {
  std::vector<ExprPtr> args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return NewCall(offset, fn, nullptr, std::move(args));
}

ExprPtr Call(int32_t offset, const char* fn, ExprPtr a, ExprPtr b, ExprPtr c) {
  std::vector<ExprPtr> args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  args.push_back(std::move(c));
  return NewCall(offset, fn, nullptr, std::move(args));
}

// Wraps one element so that it can be appended to a list accumulator with "_+_".
ExprPtr SingletonList(int32_t offset, ExprPtr e) {
  std::vector<ExprPtr> elems;
  elems.push_back(std::move(e));
  return NewList(offset, std::move(elems));
}

// The two-variable forms (index or key, then element or value): all,
// exists, existsOne, transformList, transformMap, transformMapEntry, each
// with an optional filter before the transform.
ExprPtr ExpandTwoVarLoop(int32_t offset, Loop loop, ExprPtr range, std::string var1, std::string var2,
                         std::vector<ExprPtr> args) {
  auto c = std::make_unique<Comprehension>();
  c->iter_var = std::move(var1);
  c->iter_var2 = std::move(var2);
  c->accu_var = kAccumulatorName;
  c->iter_range = std::move(range);
  // The arguments arrive as (var1, var2, body) or (var1, var2, filter, body), so four of them mean
  // a filter at index 2, and the body is last in both shapes.
  bool filtered = args.size() == 4;
  ExprPtr pred = filtered ? std::move(args[2]) : nullptr;
  ExprPtr body = std::move(args.back());
  // Turns a step into "filter ? step : accumulator", so a rejected entry leaves the accumulator as
  // it was. It moves the filter out, so it can be called only once per expansion.
  auto guard = [&](ExprPtr step) {
    if (!filtered) return step;
    return Call(offset, "_?_:_", std::move(pred), std::move(step), Accu(offset));
  };
  // These two defaults serve the transforms, which visit every entry and return the accumulator
  // itself. The cases below replace them where a loop can stop early or must convert its count.
  c->loop_condition = NewConstant(offset, Value::Bool(true));
  c->result = Accu(offset);
  switch (loop) {
    case Loop::kAll:
      c->accu_init = NewConstant(offset, Value::Bool(true));
      // The loop goes on while the accumulator is true or an error and stops at a plain false. An
      // error from one entry can therefore still be overruled by a false from a later one.
      c->loop_condition = Call(offset, "@not_strictly_false", Accu(offset));
      c->loop_step = Call(offset, "_&&_", Accu(offset), std::move(body));
      break;
    case Loop::kExists:
      c->accu_init = NewConstant(offset, Value::Bool(false));
      // Mirrors kAll: the negation makes the loop stop at the first true, while an error lets it
      // continue in case a later entry gives true.
      c->loop_condition = Call(offset, "@not_strictly_false", Call(offset, "!_", Accu(offset)));
      c->loop_step = Call(offset, "_||_", Accu(offset), std::move(body));
      break;
    case Loop::kExistsOne:
      c->accu_init = NewConstant(offset, Value::Int(0));
      c->loop_step = Call(offset, "_?_:_", std::move(body),
                          Call(offset, "_+_", Accu(offset), NewConstant(offset, Value::Int(1))), Accu(offset));
      // The accumulator is a count, so the result compares it with 1. Both zero matches and two or
      // more give false.
      c->result = Call(offset, "_==_", Accu(offset), NewConstant(offset, Value::Int(1)));
      break;
    case Loop::kTransformList:
      c->accu_init = NewList(offset, {});
      // With [5, 6].transformList(i, v, i > 0, v * 2) the accumulator goes from [] to [] at index
      // 0, then to [12] at index 1.
      c->loop_step = guard(Call(offset, "_+_", Accu(offset), SingletonList(offset, std::move(body))));
      break;
    case Loop::kTransformMap:
      c->accu_init = NewMap(offset, ExprKind::kMap, "", {});
      // The key is read from c->iter_var because var1 has already been moved from. {'a':
      // 1}.transformMap(k, v, v + 1) gives {'a': 2}.
      c->loop_step = guard(Call(offset, "@map_insert", Accu(offset), NewIdent(offset, c->iter_var), std::move(body)));
      break;
    case Loop::kTransformMapEntry:
      c->accu_init = NewMap(offset, ExprKind::kMap, "", {});
      // Here the body is itself a map whose entries are merged in, so an entry whose body is an
      // empty map adds nothing.
      c->loop_step = guard(Call(offset, "@map_insert", Accu(offset), std::move(body)));
      break;
    // ExpandMacro sends the map and filter kinds to ExpandLoop, so they do not arrive here.
    default:
      break;
  }
  return NewComprehension(offset, std::move(c));
}

// The one-variable loops. args still holds the variable at index 0, so the predicate or transform
// is args[1], and the three-argument map has its transform in args[2].
ExprPtr ExpandLoop(int32_t offset, Loop loop, ExprPtr range, std::string var, std::vector<ExprPtr> args) {
  auto c = std::make_unique<Comprehension>();
  c->iter_var = std::move(var);
  c->accu_var = kAccumulatorName;
  c->iter_range = std::move(range);
  switch (loop) {
    case Loop::kAll:
      c->accu_init = NewConstant(offset, Value::Bool(true));
      c->loop_condition = Call(offset, "@not_strictly_false", Accu(offset));
      c->loop_step = Call(offset, "_&&_", Accu(offset), std::move(args[1]));
      c->result = Accu(offset);
      break;
    case Loop::kExists:
      c->accu_init = NewConstant(offset, Value::Bool(false));
      c->loop_condition = Call(offset, "@not_strictly_false", Call(offset, "!_", Accu(offset)));
      c->loop_step = Call(offset, "_||_", Accu(offset), std::move(args[1]));
      c->result = Accu(offset);
      break;
    case Loop::kExistsOne:
      c->accu_init = NewConstant(offset, Value::Int(0));
      // The condition is constant, so every element is visited even after a second match. For [1,
      // 2, 3].exists_one(x, x > 1) the count runs 0, 0, 1, 2, and 2 == 1 is false.
      c->loop_condition = NewConstant(offset, Value::Bool(true));
      c->loop_step = Call(offset, "_?_:_", std::move(args[1]),
                          Call(offset, "_+_", Accu(offset), NewConstant(offset, Value::Int(1))), Accu(offset));
      c->result = Call(offset, "_==_", Accu(offset), NewConstant(offset, Value::Int(1)));
      break;
    case Loop::kMap:
      c->accu_init = NewList(offset, {});
      c->loop_condition = NewConstant(offset, Value::Bool(true));
      c->loop_step = Call(offset, "_+_", Accu(offset), SingletonList(offset, std::move(args[1])));
      c->result = Accu(offset);
      break;
    case Loop::kMapFilter:
      c->accu_init = NewList(offset, {});
      c->loop_condition = NewConstant(offset, Value::Bool(true));
      // [1, 2, 3].map(x, x > 1, x * 10) takes the accumulator through [], [], [20] and [20, 30].
      c->loop_step = Call(offset, "_?_:_", std::move(args[1]),
                          Call(offset, "_+_", Accu(offset), SingletonList(offset, std::move(args[2]))),
                          Accu(offset));
      c->result = Accu(offset);
      break;
    default:
      break;
    case Loop::kFilter: {
      // Filter keeps the element itself, so the step needs a new identifier for the loop variable.
      // It takes the offset of the variable as written in the source rather than that of the whole
      // call.
      int32_t var_offset = args[0]->offset;
      std::string name = c->iter_var;
      c->accu_init = NewList(offset, {});
      c->loop_condition = NewConstant(offset, Value::Bool(true));
      c->loop_step = Call(offset, "_?_:_", std::move(args[1]),
                          Call(offset, "_+_", Accu(offset), SingletonList(offset, NewIdent(var_offset, name))),
                          Accu(offset));
      c->result = Accu(offset);
      break;
    }
  }
  return NewComprehension(offset, std::move(c));
}

// A comprehension over nothing that binds `var` to the value of init and
// yields result: what cel.bind expands to.
ExprPtr Bind(int32_t offset, std::string var, ExprPtr init, ExprPtr result) {
  auto c = std::make_unique<Comprehension>();
  c->iter_var = "#unused";
  // Copied here because the step below moves var; swapping the two would leave the accumulator
  // without its name.
  c->accu_var = var;
  c->iter_range = NewList(offset, {});
  c->accu_init = std::move(init);
  // With an empty range neither the condition nor the step ever runs. They are filled in to
  // complete the node, and the result sees the accumulator still holding init.
  c->loop_condition = NewConstant(offset, Value::Bool(false));
  c->loop_step = NewIdent(offset, std::move(var));
  c->result = std::move(result);
  return NewComprehension(offset, std::move(c));
}

// Builds a method call with a receiver and no arguments, such as target.hasValue().
ExprPtr MemberCall(int32_t offset, const char* fn, ExprPtr target) {
  return NewCall(offset, fn, std::move(target), {});
}

// o.optMap(x, t) and o.optFlatMap(x, t):
//   cel.bind(@optional, o,
//     @optional.hasValue() ? cel.bind(x, @optional.value(), optional.of(t)) : optional.none())
// (without optional.of for optFlatMap). The target is evaluated once and
// appears once in the tree, so chained calls grow it linearly. The hidden
// name cannot be written in source, so t cannot see it.
ExprPtr ExpandOptMap(int32_t offset, bool flat, ExprPtr target, std::string var, ExprPtr transform) {
  constexpr const char* kHidden = "@optional";
  ExprPtr body = flat ? std::move(transform) : Call(offset, "optional.of", std::move(transform));
  ExprPtr present = Bind(offset, std::move(var), MemberCall(offset, "value", NewIdent(offset, kHidden)), std::move(body));
  // value() sits in the branch taken only when hasValue() is true, because calling it on none is
  // an error. For none the transform is not evaluated at all.
  ExprPtr choice = Call(offset, "_?_:_", MemberCall(offset, "hasValue", NewIdent(offset, kHidden)), std::move(present),
                        NewCall(offset, "optional.none", nullptr, {}));
  // The target becomes the initial value of the outer binding, which lies outside the scope of the
  // hidden name. Chained or nested uses can therefore all use the same hidden name.
  return Bind(offset, kHidden, std::move(target), std::move(choice));
}

}  // namespace

// There are three outcomes: nullopt for an ordinary call, a set optional holding a null tree
// together with *error for a malformed macro, and a set optional holding the expansion. A caller
// has to tell the last two apart before using the tree. Subtrees are moved out only once all
// checks have passed, so the first two outcomes leave target and args intact.
std::optional<ExprPtr> ExpandMacro(int32_t offset, const std::string& name, ExprPtr* target,
                                   std::vector<ExprPtr>* args, std::optional<MacroError>* error,
                                   bool optional_macros) {
  // A null receiver means a global call, and has() is the only macro of that shape.
  if (*target == nullptr) {
    if (name != "has" || args->size() != 1) return std::nullopt;
    ExprPtr& arg = (*args)[0];
    // The argument must be a field selection that is not already a presence test, so has(x) is
    // refused.
    if (arg->kind != ExprKind::kSelect || arg->test_only) {
      *error = MacroError{arg->offset, "invalid argument to has() macro"};
      return ExprPtr();
    }
    ExprPtr sel = std::move(arg);
    // The selection node itself becomes the presence test; no call node remains around it.
    sel->test_only = true;
    return sel;
  }
  size_t n = args->size();
  // cel.bind(name, init, expr): expr with name bound to init, evaluated
  // once. A comprehension over nothing whose accumulator is the name.
  if (name == "bind" && n == 3 && (*target)->kind == ExprKind::kIdent && (*target)->name == "cel") {
    const ExprPtr& var = (*args)[0];
    if (var->kind != ExprKind::kIdent || var->name == kAccumulatorName) {
      *error = MacroError{var->offset, "cel.bind() variable names must be simple identifiers"};
      return ExprPtr();
    }
    std::string var_name = var->name;
    return Bind(offset, std::move(var_name), std::move((*args)[1]), std::move((*args)[2]));
  }
  // With the flag off these names match nothing further down either, so they remain ordinary
  // method calls.
  if (optional_macros && (name == "optMap" || name == "optFlatMap") && n == 2) {
    const ExprPtr& var = (*args)[0];
    if (var->kind != ExprKind::kIdent || var->name == kAccumulatorName) {
      *error = MacroError{var->offset, name + "() variable name must be a simple identifier"};
      return ExprPtr();
    }
    std::string var_name = var->name;
    return ExpandOptMap(offset, name == "optFlatMap", std::move(*target), std::move(var_name), std::move((*args)[1]));
  }
  // r.sortBy(x, key): the elements of r ordered by key (stable), as cel-go's
  // lists library expands it: each element paired with its key by a map,
  // then sorted by a library function.
  if (name == "sortBy" && n == 2) {
    const ExprPtr& var = (*args)[0];
    if (var->kind != ExprKind::kIdent || var->name == kAccumulatorName) {
      *error = MacroError{var->offset, "sortBy(var, ...) variable name must be a simple identifier"};
      return ExprPtr();
    }
    // The map body is the list [x, key]. The new identifier for x has to be made before the
    // original is moved into map_args.
    std::vector<ExprPtr> pair;
    pair.push_back(NewIdent(var->offset, var->name));
    pair.push_back(std::move((*args)[1]));
    std::vector<ExprPtr> map_args;
    map_args.push_back(std::move((*args)[0]));
    map_args.push_back(NewList(offset, std::move(pair)));
    // Taken as a separate copy first, since function arguments have no fixed evaluation order and
    // map_args is moved in the same call.
    std::string var_name = map_args[0]->name;
    ExprPtr pairs = ExpandLoop(offset, Loop::kMap, std::move(*target), std::move(var_name), std::move(map_args));
    return Call(offset, "@sortByAssociatedKeys", std::move(pairs));
  }
  Loop loop;
  bool two_vars = false;
  // Both spellings of existsOne are accepted with either arity; the third argument is what selects
  // the two-variable form.
  if ((name == "all" || name == "exists" || name == "exists_one" || name == "existsOne") && (n == 2 || n == 3)) {
    loop = name == "all" ? Loop::kAll : (name == "exists" ? Loop::kExists : Loop::kExistsOne);
    two_vars = n == 3;
  } else if (name == "map" && n == 2) {
    loop = Loop::kMap;
  } else if (name == "map" && n == 3) {
    // A three-argument map still has one variable, its second argument being the filter, so
    // two_vars stays false and only the first argument is checked as a name.
    loop = Loop::kMapFilter;
  } else if (name == "filter" && n == 2) {
    loop = Loop::kFilter;
  } else if ((name == "transformList" || name == "transformMap" || name == "transformMapEntry") &&
             (n == 3 || n == 4)) {
    loop = name == "transformList" ? Loop::kTransformList
                                   : (name == "transformMap" ? Loop::kTransformMap : Loop::kTransformMapEntry);
    two_vars = true;
  } else {
    return std::nullopt;
  }
  size_t vars = two_vars ? 2 : 1;
  for (size_t i = 0; i < vars; ++i) {
    const ExprPtr& var = (*args)[i];
    if (var->kind != ExprKind::kIdent) {
      *error = MacroError{var->offset, "argument must be a simple name"};
      return ExprPtr();
    }
    // The step and result refer to the accumulator by name, so a loop variable with that name
    // would clash with it.
    if (var->name == "__result__" || var->name == kAccumulatorName) {
      *error = MacroError{var->offset, "iteration variable overwrites accumulator variable"};
      return ExprPtr();
    }
  }
  // With equal names the body could not tell the index or key from the element or value.
  if (two_vars && (*args)[0]->name == (*args)[1]->name) {
    *error = MacroError{(*args)[1]->offset, "duplicate variable name: " + (*args)[1]->name};
    return ExprPtr();
  }
  // The names are copied out before args is moved into the builder.
  std::string var_name = (*args)[0]->name;
  if (two_vars) {
    std::string var2 = (*args)[1]->name;
    return ExpandTwoVarLoop(offset, loop, std::move(*target), std::move(var_name), std::move(var2),
                            std::move(*args));
  }
  return ExpandLoop(offset, loop, std::move(*target), std::move(var_name), std::move(*args));
}

}  // namespace tarnwell::cel
