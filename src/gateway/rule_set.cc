// Building a rule set (see rule_set.h).
#include "gateway/rule_set.h"

#include <string_view>
#include <utility>
#include <vector>

#include "auth/crypto.h"
#ifdef TARNWELL_HAVE_AI_ENGINES
#include "gateway/engines/ai_engine.h"
#include "gateway/engines/ai_response_engine.h"
#endif
#include "gateway/engines/cel_engine.h"
#include "gateway/engines/cel_response_engine.h"
#include "gateway/gateway_metrics.h"
#include "gateway/validation/adapters.h"
#include "gateway/validation/audit_handlers.h"

namespace tarnwell::gateway {

namespace {

// Records where a build failed and hands the error back.
Error failedAt(RuleBuildFailure* where, std::string section, long rule_index, Error error) {
  // `where` is written on failure only, so after a successful build it still holds whatever the
  // caller put there. Null means the caller does not want the position.
  if (where != nullptr) *where = RuleBuildFailure{std::move(section), rule_index};
  return error;
}

}  // namespace

// The sections are built one after another into a local set, and the first failure returns at
// once. Engines built up to then are dropped with that set, so the caller gets either an engine
// for each enabled section or an error, never a partial set.
Result<RuleSet> BuildRuleEngines(const Context& ctx, const config::Config& config, const log::SessionLogger& logger,
                                 RuleBuildFailure* where, GatewayMetrics* telemetry) {
  RuleSet set;
  set.version = RuleSetVersion(config);

  // A disabled section leaves its pointer null, and WithChains takes a null engine to mean that
  // the chain gets no handler for it.
  if (config.policy_validation.enabled) {
    logger.Info(ctx, "Initializing CEL policy engine");
    auto engine = NewCELPolicyEngine(ctx, logger);
    if (!engine) {
      // -1, because creation fails before a rule has been looked at.
      return failedAt(where, "policy_validation", -1,
                      Error::Wrap(engine.error(), "failed to create CEL policy engine"));
    }
    // The count of rules kept doubles as the index of the one refused: when the third rule is bad,
    // two were loaded, PolicyCount() is 2, and 2 is the 0-based position of the third.
    if (auto r = (*engine)->LoadPolicies(config.policy_validation.rules); !r) {
      // Loading stops at the first rule refused, keeping those before it.
      return failedAt(where, "policy_validation", static_cast<long>((*engine)->PolicyCount()),
                      Error::Wrap(r.error(), "failed to load CEL policies"));
    }
    // Stored only after its rules have loaded, so the set never holds a half-loaded engine.
    set.policy_engine = std::move(*engine);
  } else {
    logger.Info(ctx, "CEL policy validation is disabled");
  }

  if (config.ai_validation.enabled) {
    logger.Info(ctx, "Initializing AI policy engine");
#ifdef TARNWELL_HAVE_AI_ENGINES
    AIEngineSettings settings{.endpoint = config.ai_validation.endpoint, .model = config.ai_validation.model,
                              .api_key = config.ai_validation.api_key};
    // The observer has to be in place before the settings are moved into the engine below. The
    // label keeps these exchanges apart from those of the response rules, which use "ai_response".
    if (telemetry != nullptr) settings.on_exchange = telemetry->ExchangeObserver("ai");
    auto engine = std::make_shared<AIPolicyEngine>(std::move(settings));
    // Construction cannot report an error here, so setting up is a second step on the finished
    // object. It comes before LoadPolicies, and a failure in it is reported with -1 since no rule
    // is involved yet.
    if (auto r = InitAIPolicyEngine(ctx, logger, *engine); !r) {
      return failedAt(where, "ai_validation", -1, Error::Wrap(r.error(), "failed to init AI policy engine"));
    }
    if (auto r = engine->LoadPolicies(config.ai_validation.rules); !r) {
      return failedAt(where, "ai_validation", static_cast<long>(engine->PolicyCount()),
                      Error::Wrap(r.error(), "failed to load AI policies"));
    }
    set.ai_policy_engine = std::move(engine);
#else
    // A build without the AI engines refuses a configuration that enables them instead of skipping
    // the section; otherwise the gateway would run with rules the operator believes are enforced.
    return failedAt(where, "ai_validation", -1,
                    Error("failed to init AI policy engine: AI rules are not available in this build"));
#endif
  } else {
    logger.Info(ctx, "AI policy validation is disabled");
  }

  if (config.response_validation.enabled) {
    logger.Info(ctx, "Initializing CEL response policy engine");
    auto engine = NewCELResponsePolicyEngine(ctx, logger, config.inbound_auth.present);
    if (!engine) {
      return failedAt(where, "response_validation", -1,
                      Error::Wrap(engine.error(), "failed to create CEL response policy engine"));
    }
    if (auto r = (*engine)->LoadPolicies(config.response_validation.rules); !r) {
      return failedAt(where, "response_validation", static_cast<long>((*engine)->PolicyCount()),
                      Error::Wrap(r.error(), "failed to load CEL response policies"));
    }
    set.response_policy_engine = std::move(*engine);
  } else {
    logger.Info(ctx, "CEL response validation is disabled");
  }

  // The AI response rules have no model settings of their own: they use the
  // request rules' endpoint, model and key, even when those are disabled.
  if (config.ai_response_validation.enabled) {
    logger.Info(ctx, "Initializing AI response policy engine");
#ifdef TARNWELL_HAVE_AI_ENGINES
    AIEngineSettings settings{.endpoint = config.ai_validation.endpoint, .model = config.ai_validation.model,
                              .api_key = config.ai_validation.api_key};
    if (telemetry != nullptr) settings.on_exchange = telemetry->ExchangeObserver("ai_response");
    auto engine = std::make_shared<AIResponsePolicyEngine>(std::move(settings));
    if (auto r = InitAIResponsePolicyEngine(ctx, logger, *engine); !r) {
      return failedAt(where, "ai_response_validation", -1,
                      Error::Wrap(r.error(), "failed to init AI response policy engine"));
    }
    if (auto r = engine->LoadPolicies(config.ai_response_validation.rules); !r) {
      return failedAt(where, "ai_response_validation", static_cast<long>(engine->PolicyCount()),
                      Error::Wrap(r.error(), "failed to load AI response policies"));
    }
    set.ai_response_policy_engine = std::move(engine);
#else
    return failedAt(where, "ai_response_validation", -1,
                    Error("failed to init AI response policy engine: AI rules are not available in this build"));
#endif
  } else {
    logger.Info(ctx, "AI response validation is disabled");
  }
  // Both chains are still null here. HandleToolCall dereferences them without a check, so the set
  // must go through WithChains before calls are judged by it.
  return set;
}

// Works on a copy of the struct, so `engines` is left as it was and the two sets share the same
// engine objects. The loaded rules are not parsed again to get new chains.
std::shared_ptr<const RuleSet> WithChains(const RuleSet& engines, const log::SessionLogger& audit_logger,
                                          const log::SessionLogger& logger, bool log_steps, bool name_version,
                                          GatewayMetrics* telemetry) {
  const Context ctx = Context::Background();
  // Gives the handler a pointer into `telemetry`, or null when there is none. The metrics object
  // must therefore outlive the chains built here.
  auto timing = [telemetry](const char* engine) {
    return telemetry != nullptr ? &telemetry->RuleEvaluation(engine) : nullptr;
  };
  auto set = std::make_shared<RuleSet>(engines);
  // Only the audit handlers are affected by `name_version`; the set keeps its own version field
  // either way.
  const std::string version = name_version ? set->version : std::string();
  // Both chains open with their audit handler, so every call and every result
  // is audited before any rule runs.
  std::vector<std::shared_ptr<const ToolValidationHandler>> request_handlers;
  // Added whatever sections are enabled, so a set without engines still gets a working chain with
  // this one handler.
  request_handlers.push_back(std::make_shared<ToolLoggingHandler>(audit_logger, version));
  // Handlers are appended in the order they are to run, CEL before AI.
  if (set->policy_engine) {
    if (log_steps) logger.Info(ctx, "Adding CEL validation handler to chain");
    request_handlers.push_back(std::make_shared<ToolCELValidationHandler>(logger, set->policy_engine, timing("cel")));
  }
#ifdef TARNWELL_HAVE_AI_ENGINES
  if (set->ai_policy_engine) {
    if (log_steps) logger.Info(ctx, "Adding AI validation handler to chain");
    request_handlers.push_back(std::make_shared<ToolAIValidationHandler>(logger, set->ai_policy_engine, timing("ai")));
  }
#endif
  set->request_chain = std::make_shared<ToolValidationChain>(std::move(request_handlers));

  std::vector<std::shared_ptr<const ResponseValidationHandler>> response_handlers;
  response_handlers.push_back(std::make_shared<ResponseLoggingHandler>(audit_logger, version));
  if (set->response_policy_engine) {
    if (log_steps) logger.Info(ctx, "Adding CEL response validation handler to chain");
    response_handlers.push_back(std::make_shared<ResponseCELValidationHandler>(logger, set->response_policy_engine,
                                                                                timing("cel_response")));
  }
#ifdef TARNWELL_HAVE_AI_ENGINES
  if (set->ai_response_policy_engine) {
    if (log_steps) logger.Info(ctx, "Adding AI response validation handler to chain");
    response_handlers.push_back(std::make_shared<ResponseAIValidationHandler>(logger, set->ai_response_policy_engine,
                                                                               timing("ai_response")));
  }
#endif
  set->response_chain = std::make_shared<ResponseValidationChain>(std::move(response_handlers), logger);
  // The conversion to a pointer to const ends the building phase: holders of the result cannot
  // replace its engines or chains through it.
  return set;
}

std::string RuleSetVersion(const config::Config& config) {
  // Every value length-prefixed, in a fixed order: the digest depends on the
  // rules alone, not on how the files lay them out, and no two different
  // rule sets write the same bytes.
  std::string text;
  // The length prefix keeps neighbouring values apart. The fields "ab", "c" write "2:ab1:c" while
  // "a", "bc" write "1:a2:bc"; plain joining would give "abc" for both.
  auto add = [&text](std::string_view value) {
    text += std::to_string(value.size());
    text += ':';
    text += value;
  };
  // Two enabled request rules open with "17:policy_validation2:on1:2". A disabled section writes
  // "off" and 0 and returns false, so its rules are skipped and editing them leaves the version
  // alone.
  auto section = [&](std::string_view name, bool enabled, size_t count) {
    add(name);
    add(enabled ? "on" : "off");
    // The count marks where a section's rules end, which the field values alone would not show.
    add(std::to_string(enabled ? count : 0));
    return enabled;
  };
  if (section("policy_validation", config.policy_validation.enabled, config.policy_validation.rules.size())) {
    for (const auto& r : config.policy_validation.rules) {
      // Rules are written in configuration order, so swapping two different ones changes the
      // version. A field added to the rule type must be added to this list too, or a change to it
      // would go unnoticed in the version.
      for (const std::string* f : {&r.name, &r.description, &r.expression, &r.action, &r.message, &r.mode}) add(*f);
    }
  }
  if (section("ai_validation", config.ai_validation.enabled, config.ai_validation.rules.size())) {
    for (const auto& r : config.ai_validation.rules) {
      // Five fields here against six for an AI response rule below, which also has an action.
      for (const std::string* f : {&r.name, &r.description, &r.prompt, &r.message, &r.mode}) add(*f);
    }
  }
  if (section("response_validation", config.response_validation.enabled, config.response_validation.rules.size())) {
    for (const auto& r : config.response_validation.rules) {
      for (const std::string* f : {&r.name, &r.description, &r.expression, &r.action, &r.message,
                                   &r.redaction_pattern, &r.redaction_replacement, &r.mode}) {
        add(*f);
      }
    }
  }
  if (section("ai_response_validation", config.ai_response_validation.enabled,
              config.ai_response_validation.rules.size())) {
    for (const auto& r : config.ai_response_validation.rules) {
      for (const std::string* f : {&r.name, &r.description, &r.prompt, &r.action, &r.message, &r.mode}) add(*f);
    }
  }
  // The model the AI rules ask is part of what they decide (its key is not).
  if (config.ai_validation.enabled || config.ai_response_validation.enabled) {
    // Written when either AI section is on, because both engines are built with this endpoint and
    // model. With both off, changing them does not alter the version.
    add(config.ai_validation.endpoint);
    add(config.ai_validation.model);
  }
  // Twelve hex digits are 48 bits of the digest: short enough to read in a log record, and a name
  // for the rules, not proof that two sets are equal.
  return auth::HexEncode(auth::Sha256(text)).substr(0, 12);
}

}  // namespace tarnwell::gateway
