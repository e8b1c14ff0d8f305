// cel-go's optional library: optional.of, optional.ofNonZeroValue,
// optional.none, hasValue, value, or, orValue, and the overloads behind
// `a.?f` ("_?._") and `a[?i]` ("_[?_]"), and `[]` on an optional. The
// values are in cel/optional.h; the syntax is the parser's (with
// ParseOptions::enable_optional_syntax) and optMap/optFlatMap are macros.
// `or` and `orValue` are evaluated by the interpreter, which runs their
// argument only when the receiver is none; the implementations here serve
// the same calls where the planner did not see them.
#include "cel/optional.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

Value NoneDereference() { return Value::Error("optional.none() dereference"); }

}  // namespace

void RegisterExtOptional(FunctionRegistry& r) {
  using S = Args;
  const Type opt_v = Type::Optional(V());
  const Type list_v = Type::List(V());
  const Type map_kv = Type::Map(K(), V());

  Global(r, "optional.of", "optional_of", {V()}, opt_v, [](S a) { return OptionalOf(a[0]); });
  Global(r, "optional.ofNonZeroValue", "optional_ofNonZeroValue", {V()}, opt_v,
         [](S a) { return IsZeroValue(a[0]) ? OptionalNone() : OptionalOf(a[0]); });
  Global(r, "optional.none", "optional_none", {}, opt_v, [](S) { return OptionalNone(); });
  Member(r, "hasValue", "optional_hasValue", {opt_v}, Type::Bool(), [](S a) {
    const OptionalValue* o = AsOptional(a[0]);
    return o == nullptr ? NoSuchOverload() : Value::Bool(o->has_value());
  });
  Member(r, "value", "optional_value", {opt_v}, V(), [](S a) {
    const OptionalValue* o = AsOptional(a[0]);
    if (o == nullptr) return NoSuchOverload();
    return o->has_value() ? o->value() : NoneDereference();
  });
  Member(r, "or", "optional_or_optional", {opt_v, opt_v}, opt_v, [](S a) {
    const OptionalValue* o = AsOptional(a[0]);
    if (o == nullptr || AsOptional(a[1]) == nullptr) return NoSuchOverload();
    return o->has_value() ? a[0] : a[1];
  });
  Member(r, "orValue", "optional_orValue_value", {opt_v, V()}, V(), [](S a) {
    const OptionalValue* o = AsOptional(a[0]);
    if (o == nullptr) return NoSuchOverload();
    return o->has_value() ? o->value() : a[1];
  });

  // `a.?f`: the checker types it from the operand; at run time the field
  // name is the constant the parser put there.
  Global(r, "_?._", "select_optional_field", {Type::Dyn(), Type::String()}, opt_v,
         [](S a) { return OptionalSelect(a[0], a[1].AsString(), false); });
  auto opt_index = [](S a) { return OptionalIndex(a[0], a[1]); };
  Global(r, "_[?_]", "list_optindex_optional_int", {list_v, Type::Int()}, opt_v, opt_index);
  Global(r, "_[?_]", "optional_list_optindex_optional_int", {Type::Optional(list_v), Type::Int()}, opt_v, opt_index);
  Global(r, "_[?_]", "map_optindex_optional_value", {map_kv, K()}, opt_v, opt_index);
  Global(r, "_[?_]", "optional_map_optindex_optional_value", {Type::Optional(map_kv), K()}, opt_v, opt_index);
  // `[]` on an optional list or map gives an optional (the interpreter's
  // index node applies it).
  Global(r, "_[_]", "optional_list_index_int", {Type::Optional(list_v), Type::Int()}, opt_v, opt_index);
  Global(r, "_[_]", "optional_map_index_value", {Type::Optional(map_kv), K()}, opt_v, opt_index);
}

}  // namespace tarnwell::cel::stdlib
