/*
 * Loads the configured rules once and then judges test cases against them, using the gateway's
 * builder, chains and CEL engines. Load keeps the CEL engines and a copy of the AI rules, and Run
 * builds new chains around them for each case. In place of the AI engines that call a model, Run
 * puts small ones that read the answer from the case. The request chain goes first, and the
 * response chain follows if the call was allowed and the case has a result. Run then compares the
 * outcome with the expectations and records each mismatch as a difference, not as an error.
 */
#include "gateway/rule_check.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config/rules.h"
#ifdef TARNWELL_HAVE_AI_ENGINES
#include "gateway/engines/ai_engine.h"
#include "gateway/engines/ai_response_engine.h"
#endif
#include "gateway/engines/cel_engine.h"
#include "gateway/engines/cel_response_engine.h"
#include "gateway/engines/listing_rules.h"
#include "gateway/rule_set.h"
#include "gateway/tool_pipeline.h"
#include "gateway/validation/adapters.h"
#include "gateway/validation/caller.h"
#include "gateway/validation/chains.h"
#include "log/logger.h"
#include "log/sink.h"

namespace tarnwell::gateway {
namespace {

// Runs a task to its end on an io_context of its own; what it throws is
// thrown here.
template <class T>
T runToEnd(mcp::Task<T> task) {
  // A private io_context lets this synchronous function block in run without depending on a loop
  // elsewhere.
  boost::asio::io_context io;
  // Stays empty until the task has delivered, so T needs no default constructor.
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&out, &task]() -> mcp::Task<void> {
        // The coroutine refers to task and out on this function's stack. That holds because the
        // function does not return before io.run has finished.
        T value = co_await std::move(task);
        out.emplace(std::move(value));
      },
      [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  // Must come before out is read: a task that threw has left it empty.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

#ifdef TARNWELL_HAVE_AI_ENGINES
// AI rules answered by the case instead of a model. The answers are turned
// into entries and combined by the same code as the model's answers.
class CaseAIRequestEngine final : public AIToolCallEngine {
 public:
  // Keeps references only, so the rules, the case and the notes must outlive the engine. Run
  // passes its own AI rules, the case it was given and the notes of the outcome it is building.
  CaseAIRequestEngine(const std::vector<config::AIPolicy>& rules, const config::RuleCase& c,
                      std::vector<std::string>& notes)
      : rules_(rules), case_(c), notes_(notes) {}

  // Walks the rules in configuration order and makes an entry for each one the case answers. A
  // rule without an answer adds a note and no entry, so it has no part in the verdict.
  mcp::Task<Result<ValidationResults>> EvaluateToolCall(Context, const mcp::CallToolRequest&) const override {
    ValidationResults results;
    for (const config::AIPolicy& rule : rules_) {
      auto it = case_.ai.find(rule.name);
      if (it == case_.ai.end()) {
        notes_.push_back("AI rule '" + rule.name + "' skipped: the case gives no answer for it");
        continue;
      }
      ai_detail::ModelAnswer<AIResponse> answer;
      // The status is set to answered in all cases, so a case cannot play a model that fails or
      // times out.
      answer.status = ai_detail::ModelAnswer<AIResponse>::Status::kAnswered;
      answer.answer = AIResponse{it->second.allowed, it->second.message};
      ValidationResult entry;
      std::optional<Error> error;
      ai_detail::FillEntry(answer, rule.name, "", "", entry, error);
      ai_detail::AddRequestEntry(results, rule, std::move(entry));
    }
    // Called once after the loop, when the entries are complete.
    ai_detail::FinishRequestVerdict(results);
    co_return results;
  }

 private:
  const std::vector<config::AIPolicy>& rules_;
  const config::RuleCase& case_;
  std::vector<std::string>& notes_;
};

// The counterpart for response rules. An answer here can also carry redacted_content, which takes
// the place of the text when a redact rule uses it.
class CaseAIResponseEngine final : public AIResponseEngine {
 public:
  CaseAIResponseEngine(const std::vector<config::AIResponsePolicy>& rules, const config::RuleCase& c,
                       std::vector<std::string>& notes)
      : rules_(rules), case_(c), notes_(notes) {}

  mcp::Task<Result<ResponseValidationResults>> EvaluateResponse(Context, const mcp::CallToolRequest&,
                                                                const mcp::CallToolResult&) const override {
    ResponseValidationResults results;
    // Set before any entry is added, so a case that answers none of the rules starts from allow.
    results.allowed = true;
    for (const config::AIResponsePolicy& rule : rules_) {
      auto it = case_.ai.find(rule.name);
      if (it == case_.ai.end()) {
        notes_.push_back("AI response rule '" + rule.name + "' skipped: the case gives no answer for it");
        continue;
      }
      ai_detail::ModelAnswer<AIResponseEvaluation> answer;
      answer.status = ai_detail::ModelAnswer<AIResponseEvaluation>::Status::kAnswered;
      answer.answer = AIResponseEvaluation{it->second.allowed, it->second.message, it->second.redacted_content};
      std::optional<Error> error;
      ai_detail::AddResponseEntry(results, rule, ai_detail::ResponseEntry(answer, rule, error));
    }
    ai_detail::FinishResponseVerdict(results);
    co_return results;
  }

 private:
  const std::vector<config::AIResponsePolicy>& rules_;
  const config::RuleCase& case_;
  std::vector<std::string>& notes_;
};
#endif

// Builds the identity that inbound authentication would have attached to the call. A method other
// than "jwt", "anonymous" or "stdio" counts as an API key.
std::shared_ptr<const auth::Identity> identityOf(const config::RuleCaseCaller& c) {
  auto id = std::make_shared<auth::Identity>();
  id->method = c.method == "jwt"         ? auth::Identity::Method::kJwt
               : c.method == "anonymous" ? auth::Identity::Method::kAnonymous
               : c.method == "stdio"     ? auth::Identity::Method::kStdio
                                         : auth::Identity::Method::kApiKey;
  id->subject = c.subject;
  id->name = c.name;
  id->scopes = c.scopes;
  id->attributes = c.attributes;
  id->claims = c.claims;
  // Method and subject together keep apart two callers that share a subject: "jwt" and "bot" give
  // "jwt:bot", "stdio" and "bot" give "stdio:bot".
  id->cache_key = c.method + ":" + c.subject;
  return id;
}

// Writes the names "a" and "b" as "[a, b]" and an empty list as "[]", so that a difference never
// shows a blank side.
std::string listText(std::vector<std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  return out + "]";
}

// A template because the request and response sections hold different rule types. IsShadow is what
// they have in common here.
template <class Rules>
size_t shadowCount(const Rules& rules) {
  return static_cast<size_t>(std::count_if(rules.begin(), rules.end(), [](const auto& r) { return config::IsShadow(r); }));
}

}  // namespace

RuleCheck::~RuleCheck() = default;

// Stops at the first error and returns no partly loaded object. The counts come from enabled
// sections alone, so rules written in a disabled section are not counted.
Result<std::unique_ptr<RuleCheck>> RuleCheck::Load(const Context& ctx, const config::Config& config,
                                                   log::SessionLogger logger) {
  // Uses new because the constructor is private, out of reach of make_unique.
  std::unique_ptr<RuleCheck> check(new RuleCheck());
  check->logger_ = logger;
  check->inbound_auth_ = config.inbound_auth.present;
  Counts& n = check->counts_;
  // The gateway's own builder, so that a rule that keeps the gateway from
  // starting fails here with the same words. Its AI engines are built for
  // their loading and errors alone; a case answers for the model.
  auto engines = BuildRuleEngines(ctx, config, logger);
  if (!engines) return engines.error();
  // Either pointer may be null, and Run then leaves that handler out of its chain.
  check->cel_request_ = engines->policy_engine;
  check->cel_response_ = engines->response_policy_engine;
  if (config.policy_validation.enabled) {
    n.cel_request = config.policy_validation.rules.size();
    // Shadow rules are counted twice on purpose, in their own kind and here: two AI rules of which
    // one is shadow give ai_request 2 and add 1 to shadow.
    n.shadow += shadowCount(config.policy_validation.rules);
  }
  if (config.ai_validation.enabled) {
    // Copied so that Run does not depend on the configuration staying alive. Having a value also
    // marks the section as enabled, even if its list is empty.
    check->ai_request_ = config.ai_validation.rules;
    n.ai_request = config.ai_validation.rules.size();
    n.shadow += shadowCount(config.ai_validation.rules);
  }
  if (config.response_validation.enabled) {
    n.cel_response = config.response_validation.rules.size();
    n.shadow += shadowCount(config.response_validation.rules);
  }
  if (config.ai_response_validation.enabled) {
    check->ai_response_ = config.ai_response_validation.rules;
    n.ai_response = config.ai_response_validation.rules.size();
    n.shadow += shadowCount(config.ai_response_validation.rules);
  }
  // The listing rules are loaded to find their errors and to count them. Run does not use them, so
  // the loaded object is dropped at the end of the block.
  if (!config.inbound_auth.listing_rules_file.empty()) {
    auto rules = config::LoadCELPoliciesFromFile(config.inbound_auth.listing_rules_file);
    if (!rules) return Error::Wrap(rules.error(), "error loading listing rules from file");
    auto loaded = ListingRules::Load(*rules, logger);
    if (!loaded) return Error::Wrap(loaded.error(), "failed to load listing rules");
    n.listing = (*loaded)->size();
  }
  if (!config.pinning.screening_rules_file.empty()) {
    auto rules = config::LoadCELPoliciesFromFile(config.pinning.screening_rules_file);
    if (!rules) return Error::Wrap(rules.error(), "error loading screening rules from file (pinning.screening_rules_file)");
    auto loaded = ListingRules::Load(*rules, logger, /*log_hidden=*/true);
    if (!loaded) return Error::Wrap(loaded.error(), "failed to load screening rules");
    n.screening = (*loaded)->size();
  }
  return check;
}

// Checks that the case can be run as written, judges the request, judges the result if there is
// one, and compares. A case that misses its expectations still returns an outcome, and Passed
// tells the two apart.
Result<CaseOutcome> RuleCheck::Run(const config::RuleCase& c) const {
  const std::string where = "case '" + c.name + "'";
  // An answer that no rule takes is a typo or a disabled section: either way
  // the case would not test what its author meant.
  for (const auto& [rule, answer] : c.ai) {
    // A generic lambda, since the two lists have different element types. A list that is not set
    // has no rules and gives false.
    auto named = [&rule](const auto& rules) {
      return rules && std::any_of(rules->begin(), rules->end(), [&rule](const auto& r) { return r.name == rule; });
    };
    // A match in either list is enough. If a request rule and a response rule share a name, the
    // one answer serves both.
    if (!named(ai_request_) && !named(ai_response_)) {
      return Error(where + ": ai answers '" + rule + "', which is no AI rule of an enabled section");
    }
  }
  if (c.caller && !inbound_auth_) {
    return Error(where + " gives a caller, but the configuration has no inbound_auth section: no call would carry one");
  }

  CaseOutcome out;
  out.name = c.name;
  out.line = c.line;
  Context ctx = Context::Background();
  if (c.caller) ctx = WithCaller(ctx, identityOf(*c.caller));
  const mcp::CallToolRequest request(c.tool, c.arguments);

  std::vector<std::shared_ptr<const ToolValidationHandler>> request_handlers;
  // The handlers go into the chain in the order they are pushed, so CEL rules stand before AI
  // rules.
  if (cel_request_) request_handlers.push_back(std::make_shared<ToolCELValidationHandler>(logger_, cel_request_));
#ifdef TARNWELL_HAVE_AI_ENGINES
  if (ai_request_) {
    // The engine writes its notes straight into out.notes while the chain runs.
    request_handlers.push_back(std::make_shared<ToolAIValidationHandler>(
        logger_, std::make_shared<CaseAIRequestEngine>(*ai_request_, c, out.notes)));
  }
#endif
  const ToolValidationChain request_chain(std::move(request_handlers));
  ToolValidationOutcome judged = runToEnd(request_chain.Handle(ctx, request));
  // Copied before the verdict is looked at, so that shadow verdicts are reported for refused calls
  // too.
  out.shadow = judged.results.shadow;

  // Looked at before the results, as an error settles the call whatever they say. No rule denied
  // it, so denied_by stays empty.
  if (judged.error) {
    // The gateway refuses a call that a rule could not judge.
    out.verdict = config::kCaseVerdictDeny;
    out.stage = kShadowStageRequest;
    out.message = "request validation failed: " + judged.error->Text();
    out.notes.push_back("a request rule could not be judged, so the call is refused: " + judged.error->Text());
  } else if (decideByDenyCount(judged.results); !judged.results.allowed) {
    // The condition calls decideByDenyCount before it reads allowed, so the flag tested is the one
    // settled by that function and not the one the chain left.
    out.verdict = config::kCaseVerdictDeny;
    out.stage = kShadowStageRequest;
    out.message = buildPolicyDeniedError(judged.results, c.tool).message;
    for (const ValidationResult& e : judged.results.results) {
      // Audit entries can be marked as not allowed without being a reason for the denial, so they
      // are not listed.
      if (!e.allowed && e.policy_type != kPolicyTypeAudit) out.denied_by.push_back(e.policy_name);
    }
  } else if (!c.result) {
    out.verdict = config::kCaseVerdictAllow;
    // Noted only if there are response rules to miss.
    if (cel_response_ || ai_response_) out.notes.push_back("response rules not run: the case gives no result");
  } else {
    // Not const, because a redaction is written into this object. The text compared later must be
    // read from it after the chain has run.
    mcp::CallToolResult result{mcp::Json(*c.result)};
    std::vector<std::shared_ptr<const ResponseValidationHandler>> response_handlers;
    if (cel_response_) {
      response_handlers.push_back(std::make_shared<ResponseCELValidationHandler>(logger_, cel_response_));
    }
#ifdef TARNWELL_HAVE_AI_ENGINES
    if (ai_response_) {
      response_handlers.push_back(std::make_shared<ResponseAIValidationHandler>(
          logger_, std::make_shared<CaseAIResponseEngine>(*ai_response_, c, out.notes)));
    }
#endif
    // The chain skips a handler that fails and only logs it; read back here
    // so that the report says so.
    auto sink = std::make_shared<log::MemorySink>();
    log::LoggerOptions options;
    // Each captured line becomes a note below, so messages under error level have to stay out. The
    // handlers themselves keep the ordinary logger.
    options.level = log::Level::kError;
    options.output = sink;
    const ResponseValidationChain response_chain(std::move(response_handlers),
                                                 log::SessionLogger(log::Logger(std::move(options))));
    ResponseValidationResults verdict = runToEnd(response_chain.Handle(ctx, request, result));
    for (const std::string& line : sink->Lines()) {
      // With exceptions off, a line that is not JSON yields a discarded value, which is no object,
      // and the whole line is used as the error text.
      auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      std::string error = record.is_object() && record.contains("error") && record["error"].is_string()
                              ? record["error"].get<std::string>()
                              : line;
      out.notes.push_back("a response rule could not be judged and its handler was skipped: " + error);
    }
    // Appended, so the request's shadow verdicts stay first.
    out.shadow.insert(out.shadow.end(), verdict.shadow.begin(), verdict.shadow.end());
    if (!verdict.allowed) {
      out.verdict = config::kCaseVerdictDeny;
      out.stage = kShadowStageResponse;
      out.message = "response denied by policy: " + verdict.message;
      for (const ResponseValidationResult& e : verdict.results) {
        if (!e.allowed && e.policy_type != kPolicyTypeAudit) out.denied_by.push_back(e.policy_name);
      }
    } else {
      out.verdict = config::kCaseVerdictAllow;
      // FirstText gives null for a result without a text item, and text then stays unset.
      if (const std::string* text = FirstText(result.ToJson())) out.text = *text;
    }
  }

  if (out.verdict != c.expect_verdict) out.differences.push_back({"verdict", c.expect_verdict, out.verdict});
  // An absent expectation is not checked, while an empty list demands that no rule denied.
  if (c.expect_denied_by) {
    std::vector<std::string> want = *c.expect_denied_by;
    std::vector<std::string> got = out.denied_by;
    // Sorted copies make the order irrelevant but not repeats: "b, a" matches "a, b", while "a, a"
    // does not match "a". The report shows both lists in their own order.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (want != got) out.differences.push_back({"denied_by", listText(*c.expect_denied_by), listText(out.denied_by)});
  }
  if (c.expect_redacted_text) {
    // A denied call leaves text unset, so an expected redaction is then reported as a difference.
    if (!out.text) {
      out.differences.push_back({"redacted_text", *c.expect_redacted_text,
                                 out.verdict == config::kCaseVerdictDeny ? "(none: the call is denied)"
                                                                         : "(none: the result has no text item)"});
    } else if (*out.text != *c.expect_redacted_text) {
      out.differences.push_back({"redacted_text", *c.expect_redacted_text, *out.text});
    }
  }
  return out;
}

}  // namespace tarnwell::gateway
