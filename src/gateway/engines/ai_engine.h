// AIPolicyEngine: judges tool calls against natural-language rules by asking
// an OpenAI-compatible chat model, one exchange per rule.
//
// For every call the engine builds one summary ("Tool: <prefixed name>\n
// Arguments: <arguments as %v>"), fills each rule's prompt with it, and asks
// the model all rules at once. The model must answer with the JSON object
// {allowed, message} (enforced by a strict JSON Schema in the request). Every
// rule's exchange has its own deadline (30 s in the product) derived from the
// call's context, so cancelling the call cancels every exchange. Verdicts are
// taken in the order the answers arrive.
//
// Fail closed: a rule whose exchange fails, that gets no choices, or whose
// answer does not decode, denies the call with an entry naming the failure;
// the evaluation itself never returns an error.
//
// Shadow rules (mode: shadow) are asked like the others; their verdicts
// (a failure is a "deny" with its error) become ShadowVerdicts, not entries.
//
// The API key goes only into the Authorization header: no log line or entry
// text of the engine ever holds it (the chat client scrubs its errors).
//
// Rules: LoadPolicies appends copies. The loaded rules are one immutable list
// behind a shared pointer, swapped whole on load; an evaluation takes the
// list once at its start, so a load never disturbs calls in flight and the
// evaluation path holds no lock.
//
// Executors: the exchanges run as separate coroutines on the executor of the
// coroutine that calls EvaluateToolCall (an io_context executor or a strand
// of one); the engine owns no threads.
//
// Thread-safety: EvaluateToolCall may run from many calls at once, also while
// LoadPolicies runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/validation/engines.h"
#include "gateway/validation/results.h"
#include "llm/chat_client.h"
#include "llm/json_schema.h"
#include "log/session_logger.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

// The product's limit on one rule's exchange.
inline constexpr std::chrono::milliseconds kAIRuleTimeout{30'000};

// What the gateway fills in before initialising an AI engine (the model
// settings come from the `ai_validation` section for both AI engines).
struct AIEngineSettings {
  std::string endpoint;  // empty: OPENAI_BASE_URL, else the public service
  std::string model;
  std::string api_key;
  // Limit on each rule's exchange; tests shorten it.
  std::chrono::milliseconds rule_timeout = kAIRuleTimeout;
  // Extra trusted certificates (PEM) for the model service; tests use a
  // throwaway CA.
  std::string ca_file;
  // Where OPENAI_BASE_URL, OPENAI_ORG_ID and OPENAI_PROJECT_ID are read.
  llm::EnvLookup env = llm::ProcessEnv;
  // Told of each rule's exchange: how long it took and whether the model's
  // answer could be used (metrics); may be empty.
  std::function<void(std::chrono::steady_clock::duration, bool answered)> on_exchange;
};

// The answer a request rule's model must give.
struct AIResponse {
  bool allowed = false;
  std::string message;
  static constexpr std::string_view kJsonName = "AIResponse";
  static auto JsonFields() {
    return std::make_tuple(llm::Field("allowed", &AIResponse::allowed), llm::Field("message", &AIResponse::message));
  }
};

namespace ai_detail {

// How one rule's exchange ended.
template <class Answer>
struct ModelAnswer {
  enum class Status { kAnswered, kExchangeFailed, kNoChoices, kUndecodable };
  Status status = Status::kExchangeFailed;
  Answer answer{};
  std::optional<Error> error;  // set unless kAnswered
};

// The JSON-schema response format for Answer.
template <class Answer>
llm::JsonSchemaFormat ResponseFormat(std::string name, std::string description) {
  return llm::JsonSchemaFormat{std::move(name), std::move(description), true, llm::GenerateSchema<Answer>()};
}

// One exchange: a single user message with the prompt, the schema generated
// afresh, under a deadline of `timeout` from ctx; the answer decoded as
// Answer.
template <class Answer>
mcp::Task<ModelAnswer<Answer>> AskModel(std::shared_ptr<llm::ChatClient> client, Context ctx,
                                        std::chrono::milliseconds timeout, std::string model, std::string prompt,
                                        std::string format_name, std::string format_description) {
  using Status = typename ModelAnswer<Answer>::Status;
  auto derived = ctx.WithTimeout(timeout);
  Context rule_ctx = derived.first;
  CancelFunc release = derived.second;
  llm::ChatCompletionRequest request;
  request.model = std::move(model);
  request.messages.push_back({"user", std::move(prompt)});
  request.response_format = ResponseFormat<Answer>(std::move(format_name), std::move(format_description));
  auto completion = co_await client->CreateChatCompletion(rule_ctx, std::move(request));
  release();
  ModelAnswer<Answer> out;
  if (!completion) {
    out.error = completion.error();
    co_return out;
  }
  if (completion->choices.empty()) {
    out.status = Status::kNoChoices;
    out.error = Error("no response from AI model");
    co_return out;
  }
  auto decoded = llm::DecodeRecord<Answer>(completion->choices[0].content);
  if (!decoded) {
    out.status = Status::kUndecodable;
    out.error = decoded.error();
    co_return out;
  }
  out.status = Status::kAnswered;
  out.answer = std::move(*decoded);
  co_return out;
}

// Runs task(i) for i in [0, n) concurrently on the calling coroutine's
// executor, all started before any is awaited, and returns the indices in the
// order the tasks finished. Each task must store its own outcome (in a slot
// of its own) before it ends; an exception inside a task counts as finished.
mcp::Task<std::vector<size_t>> RunConcurrently(size_t n, std::function<mcp::Task<void>(size_t)> task);

// The fields every rule's verdict entry takes from its exchange: the rule's
// name, a denial with the failure's text unless the model answered, the
// model's decision and message when it did. `failed` and `undecodable` are
// the engine's prefixes for those two failures. Returns the answer when there
// is one, for fields only one engine has.
template <class Entry, class Answer>
const Answer* FillEntry(const ModelAnswer<Answer>& answer, const std::string& rule_name, std::string_view failed,
                        std::string_view undecodable, Entry& entry, std::optional<Error>& error) {
  using Status = typename ModelAnswer<Answer>::Status;
  entry.policy_name = rule_name;
  entry.policy_type = kPolicyTypeAI;
  entry.allowed = false;
  error = answer.error;
  switch (answer.status) {
    case Status::kExchangeFailed:
      entry.error = std::string(failed) + answer.error->Text();
      return nullptr;
    case Status::kNoChoices:
      entry.error = "No response from AI model";
      return nullptr;
    case Status::kUndecodable:
      entry.error = std::string(undecodable) + answer.error->Text();
      return nullptr;
    case Status::kAnswered:
      break;
  }
  entry.allowed = answer.answer.allowed;
  entry.message = answer.answer.message;
  return &answer.answer;
}

// Adds one rule's entry to a request verdict: counted when the rule
// enforces; only a ShadowVerdict (allow or deny) when it is a shadow rule.
void AddRequestEntry(ValidationResults& results, const config::AIPolicy& rule, ValidationResult entry);

// Sets the verdict's allowed and message once every entry is in.
void FinishRequestVerdict(ValidationResults& results);

}  // namespace ai_detail

class AIPolicyEngine final : public AIToolCallEngine {
 public:
  // The engine record before InitAIPolicyEngine: settings only.
  explicit AIPolicyEngine(AIEngineSettings settings);

  // Appends a copy of each rule in order. Checks nothing, logs nothing,
  // never fails.
  Result<void> LoadPolicies(const std::vector<config::AIPolicy>& policies);

  // The verdict on the call. The error is always empty: failures are
  // denying entries. Must be awaited on an io_context executor (or a strand
  // of one); `request` must outlive the task.
  mcp::Task<Result<ValidationResults>> EvaluateToolCall(Context ctx,
                                                        const mcp::CallToolRequest& request) const override;

  size_t PolicyCount() const;
  const AIEngineSettings& settings() const { return settings_; }

 private:
  friend Result<void> InitAIPolicyEngine(const Context& ctx, log::SessionLogger logger, AIPolicyEngine& engine);
  using RuleSet = std::vector<config::AIPolicy>;

  AIEngineSettings settings_;
  log::SessionLogger logger_;
  std::shared_ptr<llm::ChatClient> client_;
  std::mutex load_mu_;  // serialises loaders
  std::atomic<std::shared_ptr<const RuleSet>> rules_;
};

// Sets the logger and builds the chat client (base URL from `endpoint`, the
// bearer key, organisation and project from the environment). Never fails
// in practice; the result exists for the caller's "failed to init AI policy
// engine: %w".
Result<void> InitAIPolicyEngine(const Context& ctx, log::SessionLogger logger, AIPolicyEngine& engine);

// The chat client both AI engines use for these settings.
std::shared_ptr<llm::ChatClient> NewAIChatClient(const AIEngineSettings& settings);

}  // namespace tarnwell::gateway
