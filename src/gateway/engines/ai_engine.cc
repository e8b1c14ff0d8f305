/*
 * Judges a tool call by asking a chat model about each loaded rule and folding the answers into
 * one verdict. EvaluateToolCall takes the current rule list, gives each rule an outcome slot
 * prefilled with a denial, and lets RunConcurrently run one coroutine per rule. The finishing
 * order that comes back decides the order in which AddRequestEntry takes the slots, and
 * FinishRequestVerdict then turns the counts into the decision. LoadPolicies publishes a new list
 * instead of changing the old one, so it can overlap evaluations. InitAIPolicyEngine writes
 * logger_ and client_ without a lock, so it has to finish before the first evaluation starts.
 */
#include "gateway/engines/ai_engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/gofmt.h"
#include "base/prompt_format.h"

namespace tarnwell::gateway {

namespace asio = boost::asio;

namespace ai_detail {

mcp::Task<std::vector<size_t>> RunConcurrently(size_t n, std::function<mcp::Task<void>(size_t)> task) {
  std::vector<size_t> order;
  if (n == 0) co_return order;
  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;
  // Room for every task's notice, so that no task ever waits to hand it in.
  auto done = std::make_shared<Channel>(ex, n);
  for (size_t i = 0; i < n; ++i) {
    // co_spawn keeps the lambda, with its copies of task and i, alive until the coroutine ends, so
    // nothing here depends on the caller's frame.
    asio::co_spawn(
        ex,
        [task, i]() -> mcp::Task<void> {
          try {
            co_await task(i);
          } catch (...) {
            // The task's slot keeps its "failed" default; the notice below
            // still lets the collector go on.
          }
        },
        [done, i](std::exception_ptr) { done->try_send(boost::system::error_code{}, i); });
  }
  order.reserve(n);
  // Each task sends its index once, on a normal end or an exception, so order reaches n entries
  // only when no task is left running. If task 2 ends first, then 0, then 1, order is {2, 0, 1}.
  while (order.size() < n) {
    // as_tuple hands the error back as a value; plain use_awaitable would throw it out of the loop
    // while tasks still run.
    auto [ec, index] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An Asio cancellation of the awaiting coroutine: the tasks still write
      // their slots, so keep collecting (they end with the call's Context).
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    order.push_back(index);
  }
  co_return order;
}

void AddRequestEntry(ValidationResults& results, const config::AIPolicy& rule, ValidationResult entry) {
  // A shadow verdict leaves before the counters, so its denial can't change the call's outcome.
  if (config::IsShadow(rule)) {
    results.shadow.push_back(ShadowVerdict{entry.policy_name, kPolicyTypeAI, kShadowStageRequest,
                                           entry.allowed ? kShadowAllow : kShadowDeny, std::move(entry.message),
                                           std::move(entry.error), ""});
    return;
  }
  if (entry.allowed) {
    ++results.allow_count;
  } else {
    ++results.deny_count;
  }
  results.results.push_back(std::move(entry));
}

void FinishRequestVerdict(ValidationResults& results) {
  // One denial outweighs any number of allows: allow_count 2 with deny_count 1 is a refusal.
  if (results.deny_count >= 1) {
    results.allowed = false;
    results.message = "Tarnwell, A policy failed.";
  } else if (results.allow_count == 0) {
    // Reached with no rules at all and also when every rule is a shadow rule; the call is let
    // through in both cases.
    results.allowed = true;
    results.message = "No policies matched";
  } else {
    results.allowed = true;
    results.message = "All policies passed, tarngo.";
  }
}

}  // namespace ai_detail

std::shared_ptr<llm::ChatClient> NewAIChatClient(const AIEngineSettings& settings) {
  auto options = llm::ChatClientOptions::FromEnvironment(settings.endpoint, settings.api_key, settings.env);
  options.ca_file = settings.ca_file;
  return std::make_shared<llm::ChatClient>(std::move(options));
}

AIPolicyEngine::AIPolicyEngine(AIEngineSettings settings)
    : settings_(std::move(settings)), rules_(std::make_shared<const RuleSet>()) {}

Result<void> InitAIPolicyEngine(const Context&, log::SessionLogger logger, AIPolicyEngine& engine) {
  engine.logger_ = std::move(logger);
  engine.client_ = NewAIChatClient(engine.settings_);
  return Ok();
}

Result<void> AIPolicyEngine::LoadPolicies(const std::vector<config::AIPolicy>& policies) {
  std::lock_guard lock(load_mu_);
  // The lock spans the copy and the store. Otherwise two loaders could extend the same old list,
  // and the later store would drop the other's rules.
  auto next = std::make_shared<RuleSet>(*rules_.load());
  next->insert(next->end(), policies.begin(), policies.end());
  rules_.store(std::move(next));
  return Ok();
}

size_t AIPolicyEngine::PolicyCount() const { return rules_.load()->size(); }

mcp::Task<Result<ValidationResults>> AIPolicyEngine::EvaluateToolCall(Context ctx,
                                                                      const mcp::CallToolRequest& request) const {
  std::shared_ptr<const RuleSet> rules = rules_.load();
  const std::string summary = ToolCallSummary(request.Name(), request.Arguments());

  struct Outcome {
    ValidationResult entry;
    std::optional<Error> error;
  };
  // Shared with the tasks, so the slots live as long as any task that may still write to one.
  auto outcomes = std::make_shared<std::vector<Outcome>>(rules->size());
  for (size_t i = 0; i < rules->size(); ++i) {
    // What a task that never got to finish leaves behind: a denial.
    (*outcomes)[i].entry = {(*rules)[i].name, kPolicyTypeAI, false, "", "Failed to evaluate policy: task ended"};
    (*outcomes)[i].error = Error("task ended");
  }

  auto client = client_;
  // Kept in a local because evaluations may overlap and this method is const; each evaluation
  // without Init builds its own client.
  if (!client) client = NewAIChatClient(settings_);  // engine used without Init
  const auto timeout = settings_.rule_timeout;
  const std::string model = settings_.model;
  const auto observe = settings_.on_exchange;
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  std::function<mcp::Task<void>(size_t)> task = [rules, outcomes, client, ctx, timeout, model, summary, observe](size_t i) -> mcp::Task<void> {
        // The task's own copy of its rule.
        const config::AIPolicy rule = (*rules)[i];
        std::string prompt = FillPrompt(rule.prompt, summary);
        std::string format_name = "ai_response";
        std::string format_description = "Response from the AI policy engine";
        const auto began = std::chrono::steady_clock::now();
        auto answer = co_await ai_detail::AskModel<AIResponse>(client, ctx, timeout, model, prompt, format_name,
                                                               format_description);
        if (observe) observe(std::chrono::steady_clock::now() - began, answer.status == decltype(answer)::Status::kAnswered);
        Outcome out;
        ai_detail::FillEntry(answer, rule.name, "Failed to evaluate policy: ", "Failed to parse result: ", out.entry,
                             out.error);
        (*outcomes)[i] = std::move(out);
      };
  const size_t count = rules->size();
  auto order = co_await ai_detail::RunConcurrently(count, task);

  ValidationResults results;
  for (size_t i : order) {
    Outcome& out = (*outcomes)[i];
    if (out.error) {
      // Logged before the entry is moved out below, since the line reads its policy_name.
      logger_.Error(ctx, "Policy evaluation failed", {log::Str("policy", out.entry.policy_name), log::Err(*out.error)});
    }
    ai_detail::AddRequestEntry(results, (*rules)[i], std::move(out.entry));
  }
  ai_detail::FinishRequestVerdict(results);
  logger_.Info(ctx, "Tool call evaluation complete",
               {log::Json("results", results.ToJson()), log::Bool("allowed", results.allowed),
                log::Str("message", results.message)});
  co_return results;
}

}  // namespace tarnwell::gateway
