/*
 * Turns a tool result into one text, has the chat model judge it once per loaded rule, and folds
 * the answers into one verdict. Rules live in an immutable set behind an atomic pointer: loading
 * publishes a new set, while an evaluation keeps the one it started with. Each evaluation runs its
 * exchanges concurrently, every task writing its own slot, and touches the shared verdict only
 * after they have been awaited. Entries are then added one by one, and the closing message is
 * chosen last because it depends on the final counts.
 */
#include "gateway/engines/ai_response_engine.h"

#include "base/gofmt.h"
#include "base/prompt_format.h"

namespace tarnwell::gateway {

std::string formatResponseForAI(const mcp::CallToolResult& result) {
  std::string out = "IsError: ";
  out += result.IsError() ? "true" : "false";
  out += "\n";
  auto items = result.ContentItems();
  // A result without items gets no "Content:" header, so a successful empty one without metadata
  // renders as just "IsError: false".
  if (!items.empty()) {
    out += "Content:\n";
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      const std::string type = item.Type();
      const std::string prefix = "  [" + std::to_string(i) + "] ";
      if (type == "text") {
        out += prefix + "Text: " + item.Text() + "\n";
      } else if (type == "image") {
        // The size is that of the data as held, still encoded: a 3-byte image held as 4 base64
        // characters shows 4.
        out += prefix + "Image (MIME: " + item.MimeType() + ", Data length: " + std::to_string(item.Data().size()) +
               " bytes)\n";
      } else if (type == "resource") {
        auto res = item.EmbeddedResource();
        gofmt::RecordFields fields = {{"URI", res.Uri()}, {"MIMEType", res.MimeType()}};
        // Text wins over a blob; with neither, the record holds only the URI and MIME type.
        if (auto text = res.Text()) {
          fields.emplace_back("Text", *text);
        } else if (auto blob = res.Blob()) {
          fields.emplace_back("Blob", *blob);
        }
        out += prefix + "Resource: " + gofmt::FormatRecord(fields, true) + "\n";
      }
      // Audio and resource links are not shown to the model; they keep
      // their number so positions match the result.
    }
  }
  const auto& meta = result.Meta();
  if (meta.is_object()) {
    // Filtering into a copy lets the emptiness test ignore the token: {"progressToken": 7} yields
    // no Meta line, while {"progressToken": 7, "a": 1} yields one with only a.
    nlohmann::json fields = nlohmann::json::object();
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      if (it.key() != "progressToken") fields[it.key()] = it.value();
    }
    if (!fields.empty()) out += "Meta: " + gofmt::FormatValue(fields) + "\n";
  }
  return out;
}

namespace ai_detail {

ResponseValidationResult ResponseEntry(const ModelAnswer<AIResponseEvaluation>& answer,
                                       const config::AIResponsePolicy& rule, std::optional<Error>& error) {
  ResponseValidationResult entry;
  const AIResponseEvaluation* evaluation = FillEntry(answer, rule.name, "Failed to evaluate response policy: ",
                                                     "Failed to parse AI response: ", entry, error);
  // The verdict plays no part here, so a denied answer can carry a redaction too. Under action
  // "deny", a model-written redaction is dropped and the entry's stays empty.
  if (evaluation && rule.action == "redact" && !evaluation->redacted_content.empty()) {
    entry.redacted_content = evaluation->redacted_content;
  }
  return entry;
}

void AddResponseEntry(ResponseValidationResults& results, const config::AIResponsePolicy& rule,
                      ResponseValidationResult entry) {
  // Returning early keeps shadow rules out of the counts, the allowed flag and the redaction.
  // Denial is tested first, so a denied entry with a redaction is recorded as a deny.
  if (config::IsShadow(rule)) {
    const char* verdict = !entry.allowed                    ? kShadowDeny
                          : !entry.redacted_content.empty() ? kShadowRedact
                                                            : kShadowAllow;
    results.shadow.push_back(ShadowVerdict{entry.policy_name, kPolicyTypeAI, kShadowStageResponse, verdict,
                                           std::move(entry.message), std::move(entry.error),
                                           std::move(entry.redacted_content)});
    return;
  }
  if (entry.allowed) {
    ++results.allow_count;
  } else {
    ++results.deny_count;
    results.allowed = false;
  }
  // Counted apart from the verdict: an allowed entry with a redaction raises both allow_count and
  // redact_count. The record keeps the redaction of the last such entry added.
  if (!entry.redacted_content.empty()) {
    ++results.redact_count;
    results.redacted_content = entry.redacted_content;
  }
  results.results.push_back(std::move(entry));
}

// Denial outranks redaction, which outranks a plain pass: 2 allowed, 1 redacted and 1 denied reads
// as denied. Shadow entries count nowhere, so a set of only shadow rules reports that none
// matched.
void FinishResponseVerdict(ResponseValidationResults& results) {
  if (results.deny_count >= 1) {
    results.allowed = false;
    results.message = "Response denied by AI policy";
  } else if (results.redact_count >= 1) {
    results.message = "Response content redacted by AI policy";
  } else if (results.allow_count >= 1) {
    results.message = "All AI response policies passed";
  } else {
    results.message = "No AI response policies matched";
  }
}

}  // namespace ai_detail

// Starts with an empty set rather than a null pointer, because readers dereference the loaded
// pointer unchecked.
AIResponsePolicyEngine::AIResponsePolicyEngine(AIEngineSettings settings)
    : settings_(std::move(settings)), rules_(std::make_shared<const RuleSet>()) {}

// Writes the logger and client without a lock, so it must finish before other threads use the
// engine.
Result<void> InitAIResponsePolicyEngine(const Context&, log::SessionLogger logger, AIResponsePolicyEngine& engine) {
  engine.logger_ = std::move(logger);
  engine.client_ = NewAIChatClient(engine.settings_);
  return Ok();
}

Result<void> AIResponsePolicyEngine::LoadPolicies(const std::vector<config::AIResponsePolicy>& policies) {
  const Context ctx = Context::Background();
  // Serializes the copy, append and store below; without it, two concurrent loads could start from
  // the same set and one would lose its rules.
  std::lock_guard lock(load_mu_);
  logger_.Info(ctx, "Loading AI response policies", {log::Int("count", static_cast<int64_t>(policies.size()))});
  auto next = std::make_shared<RuleSet>(*rules_.load());
  for (const auto& p : policies) {
    if (p.action != "allow" && p.action != "deny" && p.action != "redact") {
      rules_.store(std::move(next));
      return Error("invalid action " + p.action + " for AI response policy " + p.name);
    }
    next->push_back(p);
  }
  // Read before the store, since the move leaves next null.
  const auto total = static_cast<int64_t>(next->size());
  rules_.store(std::move(next));
  logger_.Info(ctx, "Loaded AI response policies", {log::Int("count", total)});
  return Ok();
}

size_t AIResponsePolicyEngine::PolicyCount() const { return rules_.load()->size(); }

mcp::Task<Result<ResponseValidationResults>> AIResponsePolicyEngine::EvaluateResponse(
    Context ctx, const mcp::CallToolRequest& request, const mcp::CallToolResult& result) const {
  // This snapshot fixes the rule count and indexes for the whole call, even if a load publishes a
  // new set meanwhile.
  std::shared_ptr<const RuleSet> rules = rules_.load();
  logger_.Info(ctx, "Evaluating response with AI policies",
               {log::Str("tool", request.Name()), log::Int("policy_count", static_cast<int64_t>(rules->size()))});

  ResponseValidationResults results;
  results.allowed = true;
  const std::string formatted = formatResponseForAI(result);

  struct Outcome {
    ResponseValidationResult entry;
    std::optional<Error> error;
  };
  // Sized up front so the slots never move: each task writes only its own index and needs no lock.
  // The slots are prefilled as denials, so a task that ends without storing an answer still counts
  // against the result.
  auto outcomes = std::make_shared<std::vector<Outcome>>(rules->size());
  for (size_t i = 0; i < rules->size(); ++i) {
    (*outcomes)[i].entry = {(*rules)[i].name, kPolicyTypeAI, false, "", "Failed to evaluate response policy: task ended",
                            ""};
    (*outcomes)[i].error = Error("task ended");
  }

  // Without a client from initialization, this call builds its own and leaves the member unset, as
  // the method is const.
  auto client = client_;
  if (!client) client = NewAIChatClient(settings_);
  const auto timeout = settings_.rule_timeout;
  const std::string model = settings_.model;
  const auto observe = settings_.on_exchange;
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  std::function<mcp::Task<void>(size_t)> task = [rules, outcomes, client, ctx, timeout, model, formatted, observe](size_t i) -> mcp::Task<void> {
        const config::AIResponsePolicy rule = (*rules)[i];
        std::string prompt = FillPrompt(rule.prompt, formatted);
        std::string format_name = "ai_response_evaluation";
        std::string format_description = "AI evaluation of a tool response";
        const auto began = std::chrono::steady_clock::now();
        auto answer = co_await ai_detail::AskModel<AIResponseEvaluation>(client, ctx, timeout, model, prompt,
                                                                         format_name, format_description);
        // Reports the time of failed exchanges as well, with false for any status but answered.
        if (observe) observe(std::chrono::steady_clock::now() - began, answer.status == decltype(answer)::Status::kAnswered);
        Outcome out;
        out.entry = ai_detail::ResponseEntry(answer, rule, out.error);
        (*outcomes)[i] = std::move(out);
      };
  const size_t count = rules->size();
  auto order = co_await ai_detail::RunConcurrently(count, task);

  // Runs in the order returned by the concurrent run, which need not be rule order; the index ties
  // each outcome to its rule. A failed shadow rule is logged here too, though it cannot deny.
  for (size_t i : order) {
    Outcome& out = (*outcomes)[i];
    if (out.error) {
      logger_.Error(ctx, "Response policy evaluation failed",
                    {log::Str("policy", out.entry.policy_name), log::Err(*out.error)});
    }
    ai_detail::AddResponseEntry(results, (*rules)[i], std::move(out.entry));
  }
  ai_detail::FinishResponseVerdict(results);
  logger_.Info(ctx, "Response evaluation complete",
               {log::Bool("allowed", results.allowed), log::Str("message", results.message),
                log::Int("deny_count", results.deny_count), log::Int("redact_count", results.redact_count)});
  co_return results;
}

}  // namespace tarnwell::gateway
