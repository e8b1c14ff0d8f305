/*
 * Turns a tool call and its caller into CEL values, runs the loaded rules over them in load order
 * and folds the outcomes into one verdict. BuildEnv fixes the variables and functions an
 * expression may name, and LoadPolicies compiles against that environment, so a misspelt top-level
 * variable is refused at load and not in the middle of a call. Loading and evaluation meet in the
 * atomic rule set pointer: LoadPolicies copies, extends and stores it, while EvaluateToolCall
 * takes it once through Snapshot. Evaluation also leans on loading to have let through no action
 * other than "allow" and "deny".
 */
#include "gateway/engines/cel_engine.h"

#include <optional>
#include <span>
#include <utility>

#include "cel/activation.h"
#include "cel/functions.h"
#include "cel/types.h"
#include "gateway/validation/caller.h"
#include "log/field.h"
#include "log/level.h"

namespace tarnwell::gateway {
namespace {

constexpr char kNoMatchMessage[] = "No policies matched";
constexpr char kEngineEntryName[] = "CEL Policy Engine";

}  // namespace

// CEL's own has(a.b) is a macro with one argument, so a function of the same name with two
// arguments can stand beside it without taking its place.
Result<void> AddMapFunctions(cel::Env& env_ref) {
  cel::Env* env = &env_ref;
  // Values are dyn because one JSON object mixes types. The checker still refuses has(1, 'x') at
  // compile time, while an argument typed dyn, such as request.params.arguments, passes and is
  // checked when the function is called.
  cel::Type map_of_dyn = cel::Type::Map(cel::Type::String(), cel::Type::Dyn());
  // The interpreter checks the argument kinds against these parameters
  // before calling, so the implementations only see a map and a string.
  Result<void> r = env->AddFunction(
      "has", cel::OverloadDecl{"has_map_string", {map_of_dyn, cel::Type::String()}, cel::Type::Bool()},
      std::function<cel::Value(const cel::Value&, const cel::Value&)>([](const cel::Value& m, const cel::Value& k) {
        if (m.kind() != cel::ValueKind::kMap || k.kind() != cel::ValueKind::kString) return cel::Value::Bool(false);
        // A key whose value is null is present.
        return cel::Value::Bool(m.AsMap().FindString(k.AsString()) != nullptr);
      }));
  if (!r) return r.error();
  r = env->AddFunction(
      "get",
      cel::OverloadDecl{"get_map_string_dyn", {map_of_dyn, cel::Type::String(), cel::Type::Dyn()}, cel::Type::Dyn()},
      cel::FunctionImpl([](std::span<const cel::Value> args) {
        if (args.size() != 3) return cel::Value::Error("get() requires exactly 3 arguments");
        if (args[0].kind() == cel::ValueKind::kMap && args[1].kind() == cel::ValueKind::kString) {
          // A stored null counts as found and is returned as null: with {"r": null}, get(args,
          // 'r', true) gives null, not true. The default is for a key that is not there.
          if (const cel::Value* v = args[0].AsMap().FindString(args[1].AsString())) return *v;
        }
        return args[2];
      }));
  if (!r) return r.error();
  return Ok();
}

namespace {

Result<std::shared_ptr<const cel::Env>> BuildEnv() {
  // Kept non-const only while it is being filled; callers get a pointer to const, so one
  // environment can serve later loads unchanged.
  auto env = std::make_shared<cel::Env>();
  // path.clean, url(), ip(), cidr(): the same in the response rules.
  env->AddExtensionLibraries();
  // Dyn lets an expression select any field without a type error at load. Declaring a name does
  // not bind it: `response.x` compiles, then fails when it is evaluated, whereas an undeclared
  // `user.x` does not compile at all.
  for (const char* name : {"request", "auth", "response"}) {
    Result<void> r = env->AddVariable(name, cel::Type::Dyn());
    if (!r) return r.error();
  }
  if (auto r = AddMapFunctions(*env); !r) return r.error();
  return std::shared_ptr<const cel::Env>(std::move(env));
}

bool DebugOn(const log::SessionLogger& logger) { return logger.Logger().Enabled(log::Level::kDebug); }

}  // namespace

cel::Value JsonToCelValue(const mcp::Json& json) {
  switch (json.type()) {
    case mcp::Json::value_t::null: return cel::Value::Null();
    case mcp::Json::value_t::boolean: return cel::Value::Bool(json.get<bool>());
    // An integer that a double holds exactly becomes a double, so a count of 3 compares with 2.5
    // in a rule. 9007199254740993 has no exact double and stays an integer, which keeps it
    // distinct from its neighbours.
    case mcp::Json::value_t::number_integer: return cel::FromJsonInteger(json.get<int64_t>());
    case mcp::Json::value_t::number_unsigned: return cel::FromJsonUnsigned(json.get<uint64_t>());
    case mcp::Json::value_t::number_float: return cel::Value::Double(json.get<double>());
    // get_ref reads the string in place; get would make an extra copy first.
    case mcp::Json::value_t::string: return cel::Value::String(json.get_ref<const std::string&>());
    case mcp::Json::value_t::array: {
      std::vector<cel::Value> elems;
      elems.reserve(json.size());
      for (const mcp::Json& e : json) elems.push_back(JsonToCelValue(e));
      return cel::Value::List(std::move(elems));
    }
    case mcp::Json::value_t::object: {
      std::vector<std::pair<cel::Value, cel::Value>> entries;
      entries.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        entries.emplace_back(cel::Value::String(it.key()), JsonToCelValue(it.value()));
      }
      // JSON object keys are distinct strings, so building cannot fail.
      return cel::Value::Map(std::move(entries));
    }
    default: return cel::Value::Null();  // binary and discarded values have no JSON text
  }
}

namespace {

// The token's claims arrive as nlohmann::json (not the ordered kind the
// protocol records use); converted the same way as JsonToCelValue.
cel::Value ClaimsToCelValue(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null: return cel::Value::Null();
    case nlohmann::json::value_t::boolean: return cel::Value::Bool(json.get<bool>());
    // Integer claims follow the same rule as arguments, so a rule can compare a claim with an
    // argument without the two having been converted differently.
    case nlohmann::json::value_t::number_integer: return cel::FromJsonInteger(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return cel::FromJsonUnsigned(json.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return cel::Value::Double(json.get<double>());
    case nlohmann::json::value_t::string: return cel::Value::String(json.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<cel::Value> elems;
      elems.reserve(json.size());
      for (const auto& e : json) elems.push_back(ClaimsToCelValue(e));
      return cel::Value::List(std::move(elems));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<cel::Value, cel::Value>> entries;
      entries.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        entries.emplace_back(cel::Value::String(it.key()), ClaimsToCelValue(it.value()));
      }
      return cel::Value::Map(std::move(entries));
    }
    default: return cel::Value::Null();
  }
}

}  // namespace

cel::Value CallerCelValue(const auth::Identity& caller) {
  // All six keys are set for any caller. Without scopes or attributes the rules see an empty list
  // or map, so looking for a scope gives false and does not fail on a missing key.
  std::vector<cel::Value> scopes;
  scopes.reserve(caller.scopes.size());
  for (const auto& s : caller.scopes) scopes.push_back(cel::Value::String(s));
  std::vector<std::pair<cel::Value, cel::Value>> attributes;
  for (const auto& [k, v] : caller.attributes) attributes.emplace_back(cel::Value::String(k), cel::Value::String(v));
  std::vector<std::pair<cel::Value, cel::Value>> top;
  top.emplace_back(cel::Value::String("method"), cel::Value::String(std::string(auth::Identity::MethodName(caller.method))));
  top.emplace_back(cel::Value::String("subject"), cel::Value::String(caller.subject));
  top.emplace_back(cel::Value::String("name"), cel::Value::String(caller.name));
  top.emplace_back(cel::Value::String("scopes"), cel::Value::List(std::move(scopes)));
  top.emplace_back(cel::Value::String("claims"), ClaimsToCelValue(caller.claims));
  top.emplace_back(cel::Value::String("attributes"), cel::Value::Map(std::move(attributes)));
  return cel::Value::Map(std::move(top));
}

// rules_ starts as an empty set, not a null pointer, so PolicyCount and EvaluateToolCall can
// dereference the snapshot before anything is loaded.
CELPolicyEngine::CELPolicyEngine(log::SessionLogger logger, std::shared_ptr<const cel::Env> env)
    : logger_(std::move(logger)), env_(std::move(env)), rules_(std::make_shared<const RuleSet>()) {}

Result<std::shared_ptr<CELPolicyEngine>> NewCELPolicyEngine(const Context& /*ctx*/, log::SessionLogger logger) {
  Result<std::shared_ptr<const cel::Env>> env = BuildEnv();
  if (!env) return Error::Wrap(env.error(), "failed to create CEL environment");
  // The constructor is private and this function is a friend, which std::make_shared is not; hence
  // the plain new.
  return std::shared_ptr<CELPolicyEngine>(new CELPolicyEngine(std::move(logger), std::move(*env)));
}

// The acquire pairs with the release store in LoadPolicies, so a reader that sees the new pointer
// also sees the finished rules behind it. The returned pointer keeps that set alive however many
// loads follow.
std::shared_ptr<const CELPolicyEngine::RuleSet> CELPolicyEngine::Snapshot() const {
  return rules_.load(std::memory_order_acquire);
}

size_t CELPolicyEngine::PolicyCount() const { return Snapshot()->size(); }

Result<void> CELPolicyEngine::LoadPolicies(const std::vector<config::CELPolicy>& policies) {
  // Held from the copy to the store. Without it two loaders could both copy the same set, and the
  // later store would drop the rules the earlier one had added.
  std::lock_guard<std::mutex> lock(load_mu_);
  // Loading belongs to no request, so its log lines use the background context.
  const Context ctx = Context::Background();
  logger_.Info(ctx, "Loading CEL policies", {log::Int("count", static_cast<int64_t>(policies.size()))});
  // Calls in flight keep the set they started with; the new set (old rules
  // plus these) is published whole, also when a bad rule stops loading.
  auto next = std::make_shared<RuleSet>(*Snapshot());
  // Stores the set as pointer to const. Every path below publishes once, as its last use of `next`
  // for writing: a push_back after the store would change a vector that evaluations may be
  // iterating.
  auto publish = [&] { rules_.store(std::shared_ptr<const RuleSet>(next), std::memory_order_release); };
  for (const config::CELPolicy& policy : policies) {
    logger_.Info(ctx, "Loading CEL policy", {log::Str("name", policy.name), log::Str("action", policy.action)});
    // Compiled before the action is checked, so a rule wrong in both ways is reported as a compile
    // failure.
    Result<cel::Ast> ast = env_->Compile(policy.expression);
    if (!ast) {
      publish();
      return Error::Wrap(ast.error(), "failed to compile policy " + policy.name);
    }
    // Case matters: "Deny" is refused. EvaluateToolCall treats whatever is not "deny" as an allow,
    // so a new action let in here needs its own branch there.
    if (policy.action != "allow" && policy.action != "deny") {
      publish();
      return Error("invalid action " + policy.action + " for policy " + policy.name);
    }
    // The plan's result is stored unchecked; a rule whose planning failed still counts as loaded.
    next->push_back(Rule{policy, env_->Plan(*ast)});
  }
  publish();
  // Gives the size of the whole set, not of this batch: loading one rule and then another logs 1
  // the first time and 2 the second.
  logger_.Info(ctx, "Loaded CEL policies", {log::Int("count", static_cast<int64_t>(next->size()))});
  return Ok();
}

cel::Value CELPolicyEngine::BuildRequestValue(const mcp::CallToolRequest& request) {
  // Values are immutable and reference-counted atomically, so the constant
  // keys are built once and shared by every call; a copy allocates nothing.
  static const struct {
    cel::Value name = cel::Value::String("name");
    cel::Value arguments = cel::Value::String("arguments");
    cel::Value meta = cel::Value::String("meta");
    cel::Value method = cel::Value::String("method");
    cel::Value params = cel::Value::String("params");
    cel::Value empty_map = cel::Value::Map({});
  } k;
  std::vector<std::pair<cel::Value, cel::Value>> params;
  params.reserve(3);
  params.emplace_back(k.name, cel::Value::String(request.Name()));
  // A call without arguments gives null here, not an empty map. has(request.params.arguments,
  // 'path') then fails with "no such overload", so rules for such calls need a guard of their own.
  params.emplace_back(k.arguments, JsonToCelValue(request.Arguments()));
  // The call's own _meta is not for the rules.
  params.emplace_back(k.meta, k.empty_map);
  std::vector<std::pair<cel::Value, cel::Value>> top;
  top.reserve(2);
  top.emplace_back(k.method, cel::Value::String(request.Method()));
  top.emplace_back(k.params, cel::Value::Map(std::move(params)));
  return cel::Value::Map(std::move(top));
}

Result<ValidationResults> CELPolicyEngine::EvaluateToolCall(const Context& ctx,
                                                            const mcp::CallToolRequest& request) const {
  // Holding the snapshot to the end also keeps the Rule and policy references used in the loop
  // valid while new sets are published.
  std::shared_ptr<const RuleSet> rules = Snapshot();
  // The application log thins out repeated records; these fields (a copy of
  // the arguments, the verdict as JSON) are built only for those it writes.
  logger_.InfoWith(ctx, "Evaluating tool call with CEL policies", [&] {
    return std::vector<log::Field>{log::Str("tool", request.Name()), log::JsonRef("arguments", request.Arguments()),
                                   log::Int("policy_count", static_cast<int64_t>(rules->size()))};
  });
  // One activation for all rules of this call.
  cel::Activation activation;
  activation.Bind("request", BuildRequestValue(request));
  // With no caller the name stays unbound, not null, so a rule that reads `auth` fails and does
  // not quietly compare against an empty value.
  if (const auth::Identity* caller = CallerOf(ctx)) activation.Bind("auth", CallerCelValue(*caller));

  ValidationResults out;
  bool deny_matched = false;
  bool allow_matched = false;
  std::string deny_message;
  std::string allow_message;
  // Read once per call, so with debug off the loop builds no field lists for log lines nobody will
  // see.
  const bool debug = DebugOn(logger_);
  // A matching deny does not end the loop: later rules still add their entries and counts, and a
  // later failing rule still turns the whole call into an error.
  for (const Rule& rule : *rules) {
    const config::CELPolicy& p = rule.policy;
    if (debug) {
      logger_.Debug(ctx, "Evaluating CEL policy",
                    {log::Str("name", p.name), log::Str("action", p.action), log::Str("expression", p.expression)});
    }
    // A shadow rule that cannot be judged is recorded as such; it must not
    // refuse the call as an enforcing rule's failure does.
    const bool shadow = config::IsShadow(p);
    // Returns the error when the rule is enforcing, for the caller to pass on. For a shadow rule
    // it records the failure and returns nothing, and the caller moves to the next rule.
    auto failed = [&](Error error) -> std::optional<Error> {
      if (!shadow) return error;
      out.shadow.push_back(ShadowVerdict{p.name, kPolicyTypeCEL, kShadowStageRequest, kShadowError, "", error.Text(), ""});
      return std::nullopt;
    };
    if (!rule.program) {
      if (auto e = failed(Error::Wrap(rule.program.error(), "failed to create program for policy " + p.name))) return *e;
      continue;
    }
    cel::Value v = rule.program->Eval(activation);
    // Eval reports failure as an error value, whose string is the message, so this has to come
    // before the kind check or the cause would be lost behind "did not return a boolean".
    if (v.IsError()) {
      if (auto e = failed(Error::Wrap(Error(v.AsString()), "failed to evaluate policy " + p.name))) return *e;
      continue;
    }
    if (v.kind() != cel::ValueKind::kBool) {
      if (auto e = failed(Error("policy " + p.name + " did not return a boolean"))) return *e;
      continue;
    }
    const bool matched = v.AsBool();
    if (debug) {
      logger_.Debug(ctx, "CEL policy evaluation result",
                    {log::Str("name", p.name), log::Bool("result", matched), log::Str("action", p.action)});
    }
    if (!matched) continue;
    // Leaves before the counts and the deny and allow flags are touched, so a shadow match cannot
    // change `allowed` or the message.
    if (shadow) {
      out.shadow.push_back(ShadowVerdict{p.name, kPolicyTypeCEL, kShadowStageRequest,
                                         p.action == "deny" ? kShadowDeny : kShadowAllow, p.message, "", ""});
      continue;
    }
    if (p.action == "deny") {
      out.results.push_back(ValidationResult{p.name, kPolicyTypeCEL, false, p.message, ""});
      ++out.deny_count;
      // A flag marks the first match because its message may be empty: with messages "" and
      // "second" the verdict's message is "", not "second".
      if (!deny_matched) {
        deny_matched = true;
        deny_message = p.message;
      }
    } else {
      out.results.push_back(ValidationResult{p.name, kPolicyTypeCEL, true, p.message, ""});
      ++out.allow_count;
      if (!allow_matched) {
        allow_matched = true;
        allow_message = p.message;
      }
    }
  }
  // Deny outranks allow whatever the load order: an allow "fine" followed by a deny "stop" gives
  // allowed = false, message "stop" and one of each count.
  if (deny_matched) {
    out.allowed = false;
    out.message = std::move(deny_message);
  } else if (allow_matched) {
    out.allowed = true;
    out.message = std::move(allow_message);
  } else {
    // No enforcing rule matched, so the call is allowed. The entry added here stands for the
    // engine and leaves both counts at 0; it also appears when only shadow rules matched.
    out.allowed = true;
    out.message = kNoMatchMessage;
    out.results.push_back(ValidationResult{kEngineEntryName, kPolicyTypeCEL, true, kNoMatchMessage, ""});
  }
  logger_.InfoWith(ctx, "CEL policy evaluation complete", [&] {
    return std::vector<log::Field>{log::Json("results", out.ToJson()), log::Bool("allowed", out.allowed),
                                   log::Str("message", out.message)};
  });
  return out;
}

}  // namespace tarnwell::gateway
