/*
 * Compiles hide and flag rules into CEL programs once, then decides per caller and item whether
 * the item stays offered. Load declares the two variables, stops at the first rule it cannot
 * accept and hands environment and programs to the constructor. Visible answers from the cache
 * when it can; otherwise Evaluate binds the values made by ItemValue and the caller and runs the
 * rules in their configured order. Cache and counter share one mutex, while the rules run outside
 * it. An item's content is not part of its cache key, so ClearCache must be called when a
 * definition changes under a known key.
 */
#include "gateway/engines/listing_rules.h"

#include <utility>

#include "cel/activation.h"
#include "cel/types.h"
#include "gateway/engines/cel_engine.h"
#include "log/field.h"

namespace tarnwell::gateway {

namespace {

// Decisions kept at most before the cache is emptied.
constexpr size_t kMaxCachedDecisions = 100'000;

cel::Value Field(const mcp::Json& item, const char* name) {
  if (!item.is_object()) return cel::Value::Null();
  auto it = item.find(name);
  return it == item.end() ? cel::Value::Null() : JsonToCelValue(*it);
}

}  // namespace

Result<std::shared_ptr<ListingRules>> ListingRules::Load(const std::vector<config::CELPolicy>& rules,
                                                         log::SessionLogger logger, bool log_hidden,
                                                         FlagHandler on_flag) {
  auto env = std::make_shared<cel::Env>();
  // The same functions as the request and response rules.
  env->AddExtensionLibraries();
  // Dyn leaves member names unchecked at compile time: a misspelled tool.nmae loads, then fails in
  // Evaluate and hides the item.
  for (const char* name : {"tool", "auth"}) {
    if (auto r = env->AddVariable(name, cel::Type::Dyn()); !r) {
      return Error::Wrap(r.error(), "failed to create CEL environment");
    }
  }
  if (auto r = AddMapFunctions(*env); !r) return Error::Wrap(r.error(), "failed to create CEL environment");
  std::vector<Rule> compiled;
  for (const auto& rule : rules) {
    // An empty std::function converts to false, so a Rule with flag set implies that on_flag_ can
    // be called in Evaluate.
    const bool flag = on_flag && rule.action == "flag";
    if (rule.action != "hide" && !flag) {
      return Error("invalid action " + rule.action + " for listing rule " + rule.name +
                   (on_flag ? " (the actions are hide and flag)" : " (the only action is hide)"));
    }
    // Hiding happens on every listing; a shadow listing rule would have
    // nothing to record its verdict in, and hiding it anyway would surprise.
    if (config::IsShadow(rule)) {
      return Error("listing rule " + rule.name + " has mode shadow: listing and screening rules are always enforced "
                   "(remove the mode key)");
    }
    auto ast = env->Compile(rule.expression);
    if (!ast) return Error::Wrap(ast.error(), "failed to compile listing rule " + rule.name);
    auto program = env->Plan(*ast);
    if (!program) return Error::Wrap(program.error(), "failed to compile listing rule " + rule.name);
    compiled.push_back(Rule{rule.name, std::move(*program), flag});
  }
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<ListingRules>(
      new ListingRules(std::move(logger), std::move(env), std::move(compiled), log_hidden, std::move(on_flag)));
}

cel::Value ListingRules::ItemValue(std::string_view kind, const std::string& key, const mcp::Json& item) {
  std::string name;
  // The contains test must come first, because operator[] on a const JSON object requires the key
  // to exist. Without a string name, rules see an empty one.
  if (item.is_object() && item.contains("name") && item["name"].is_string()) name = item["name"].get<std::string>();
  // Items are offered as <server>__<name>; resources keep their URI as key.
  const size_t sep = name.find("__");
  // The first separator counts: "fx__write_file" gives "fx", and "secret notes", having none,
  // gives an empty server.
  const std::string server = sep == std::string::npos ? std::string() : name.substr(0, sep);
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.emplace_back(cel::Value::String("name"), cel::Value::String(name));
  entries.emplace_back(cel::Value::String("server"), cel::Value::String(server));
  entries.emplace_back(cel::Value::String("description"), Field(item, "description"));
  entries.emplace_back(cel::Value::String("input_schema"), Field(item, "inputSchema"));
  entries.emplace_back(cel::Value::String("annotations"), Field(item, "annotations"));
  entries.emplace_back(cel::Value::String("kind"), cel::Value::String(std::string(kind)));
  // Tools and prompts get an empty string, so tool.uri.contains(...) is simply false for them
  // rather than an error.
  entries.emplace_back(cel::Value::String("uri"),
                       cel::Value::String(kind == "resources" || kind == "resourceTemplates" ? key : std::string()));
  return cel::Value::Map(std::move(entries));
}

bool ListingRules::Evaluate(const auth::Identity* caller, std::string_view kind, const std::string& key,
                            const mcp::Json& item) const {
  cel::Activation activation;
  activation.Bind("tool", ItemValue(kind, key, item));
  // With no caller `auth` stays unbound, which fails only the rules that actually read it.
  if (caller != nullptr) activation.Bind("auth", CallerCelValue(*caller));
  std::vector<const Rule*> flagged;
  for (const Rule& rule : rules_) {
    cel::Value v = rule.program.Eval(activation);
    // This applies to flag rules too: one that fails hides the item, although a match would merely
    // have reported it. The warning does not depend on log_hidden_.
    if (v.IsError() || v.kind() != cel::ValueKind::kBool) {
      logger_.Warn(Context::Background(), "Listing rule failed; the item is hidden",
                   {log::Str("rule", rule.name), log::Str("item", key),
                    log::Str("error", v.IsError() ? v.AsString() : std::string("not a boolean"))});
      return false;
    }
    // Held back rather than reported at once, since a later hide rule may still match and drop the
    // finding.
    if (v.AsBool() && rule.flag) {
      flagged.push_back(&rule);
      continue;
    }
    if (v.AsBool()) {
      if (log_hidden_) {
        logger_.Warn(Context::Background(), "Screening rule hid an item",
                     {log::Str("rule", rule.name), log::Str("kind", std::string(kind)), log::Str("item", key)});
      }
      return false;
    }
  }
  // Reported only for an item that stays offered: a hidden one is logged as
  // hidden already.
  for (const Rule* rule : flagged) on_flag_(rule->name, kind, key, item);
  return true;
}

bool ListingRules::Visible(const auth::Identity* caller, std::string_view kind, const std::string& key,
                           const mcp::Json& item) const {
  if (rules_.empty()) return true;
  std::string cache_key = caller == nullptr ? std::string("-") : caller->cache_key;
  // The NUL separators keep the parts distinct; joined directly, "a" + "bc" and "ab" + "c" would
  // share one decision.
  cache_key.push_back('\0');
  cache_key.append(kind);
  cache_key.push_back('\0');
  cache_key.append(key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(cache_key); it != cache_.end()) return it->second;
  }
  // Evaluated outside the lock: two threads may decide the same item at
  // once, with the same outcome.
  const bool visible = Evaluate(caller, kind, key, item);
  std::lock_guard<std::mutex> lock(mu_);
  // Counts passes over the whole rule list, not single rules.
  ++evaluations_;
  // Emptying at the limit before inserting keeps the size at 100,000 or less; dropped decisions
  // are worked out again on demand.
  if (cache_.size() >= kMaxCachedDecisions) cache_.clear();
  // If another thread stored this key in the meantime, emplace keeps the existing entry.
  cache_.emplace(std::move(cache_key), visible);
  return visible;
}

void ListingRules::ClearCache() const {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.clear();
}

size_t ListingRules::evaluations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return evaluations_;
}

}  // namespace tarnwell::gateway
