#include "cel/macros.h"

#include <utility>

namespace tarnwell::cel {

namespace {

enum class Loop { kAll, kExists, kExistsOne, kMap, kMapFilter, kFilter };

ExprPtr Accu(int32_t offset) { return NewIdent(offset, kAccumulatorName); }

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

ExprPtr SingletonList(int32_t offset, ExprPtr e) {
  std::vector<ExprPtr> elems;
  elems.push_back(std::move(e));
  return NewList(offset, std::move(elems));
}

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
      c->loop_step = Call(offset, "_?_:_", std::move(args[1]),
                          Call(offset, "_+_", Accu(offset), SingletonList(offset, std::move(args[2]))),
                          Accu(offset));
      c->result = Accu(offset);
      break;
    case Loop::kFilter: {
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

}  // namespace

std::optional<ExprPtr> ExpandMacro(int32_t offset, const std::string& name, ExprPtr* target,
                                   std::vector<ExprPtr>* args, std::optional<MacroError>* error) {
  if (*target == nullptr) {
    if (name != "has" || args->size() != 1) return std::nullopt;
    ExprPtr& arg = (*args)[0];
    if (arg->kind != ExprKind::kSelect || arg->test_only) {
      *error = MacroError{arg->offset, "invalid argument to has() macro"};
      return ExprPtr();
    }
    ExprPtr sel = std::move(arg);
    sel->test_only = true;
    return sel;
  }
  Loop loop;
  if (name == "all" && args->size() == 2) {
    loop = Loop::kAll;
  } else if (name == "exists" && args->size() == 2) {
    loop = Loop::kExists;
  } else if (name == "exists_one" && args->size() == 2) {
    loop = Loop::kExistsOne;
  } else if (name == "map" && args->size() == 2) {
    loop = Loop::kMap;
  } else if (name == "map" && args->size() == 3) {
    loop = Loop::kMapFilter;
  } else if (name == "filter" && args->size() == 2) {
    loop = Loop::kFilter;
  } else {
    return std::nullopt;
  }
  const ExprPtr& var = (*args)[0];
  if (var->kind != ExprKind::kIdent) {
    *error = MacroError{var->offset, "argument must be a simple name"};
    return ExprPtr();
  }
  if (var->name == "__result__" || var->name == kAccumulatorName) {
    *error = MacroError{var->offset, "iteration variable overwrites accumulator variable"};
    return ExprPtr();
  }
  std::string var_name = var->name;
  return ExpandLoop(offset, loop, std::move(*target), std::move(var_name), std::move(*args));
}

}  // namespace tarnwell::cel
