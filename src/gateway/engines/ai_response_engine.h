// AIResponsePolicyEngine: judges tool results against natural-language rules
// by asking the chat model of the AI request rules, one exchange per rule.
//
// The result is rendered once as text (formatResponseForAI: error flag, one
// line per text, image or embedded-resource item, the result's metadata), and
// each rule's prompt is filled with it. The model must answer {allowed,
// message, redacted_content}. The verdict always comes from `allowed`; a
// rule's action only decides whether its model-written redaction is taken
// ("redact": a non-empty redacted_content becomes the entry's redaction and
// the record's; "allow" and "deny": ignored). The engine never changes the
// result: the response chain writes the redaction into its first text item.
//
// Exchanges, deadlines, cancellation, arrival order, decoding and the secrecy
// of the API key are those of AIPolicyEngine (ai_engine.h). Fail closed: a
// failed exchange denies the result.
//
// Shadow rules (mode: shadow) are asked like the others; their verdicts
// become ShadowVerdicts ("deny" when not allowed, else "redact" when the
// rule would have redacted, else "allow"), never entries or redactions.
//
// Thread-safety: EvaluateResponse may run from many calls at once, also while
// LoadPolicies runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/engines/ai_engine.h"
#include "gateway/validation/engines.h"
#include "gateway/validation/results.h"
#include "llm/chat_client.h"
#include "llm/json_schema.h"
#include "log/session_logger.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

// The answer a response rule's model must give.
struct AIResponseEvaluation {
  bool allowed = false;
  std::string message;
  // The full replacement text when the model redacts, else empty.
  std::string redacted_content;
  static constexpr std::string_view kJsonName = "AIResponseEvaluation";
  static auto JsonFields() {
    return std::make_tuple(llm::Field("allowed", &AIResponseEvaluation::allowed),
                           llm::Field("message", &AIResponseEvaluation::message),
                           llm::Field("redacted_content", &AIResponseEvaluation::redacted_content));
  }
};

// The text the model judges:
//   "IsError: <true|false>\n"
//   "Content:\n" and per item (numbered by position among all items; audio
//   and resource links take a number but get no line):
//     "  [i] Text: <text>\n"
//     "  [i] Image (MIME: <type>, Data length: <n> bytes)\n"  (n = base64 length)
//     "  [i] Resource: {URI:<uri> MIMEType:<type> Text:<text>|Blob:<blob>}\n"
//   "Meta: map[...]\n" when `_meta` has fields besides the progress token.
std::string formatResponseForAI(const mcp::CallToolResult& result);

namespace ai_detail {

// The entry for one rule's exchange: the model's verdict, its redaction when
// the rule's action is "redact", or the failure (its error in `error`).
ResponseValidationResult ResponseEntry(const ModelAnswer<AIResponseEvaluation>& answer,
                                       const config::AIResponsePolicy& rule, std::optional<Error>& error);

// Adds one rule's entry to a response verdict: counted (and its redaction
// taken) when the rule enforces; only a ShadowVerdict when it is a shadow rule.
void AddResponseEntry(ResponseValidationResults& results, const config::AIResponsePolicy& rule,
                      ResponseValidationResult entry);

// Sets the verdict's message once every entry is in.
void FinishResponseVerdict(ResponseValidationResults& results);

}  // namespace ai_detail

class AIResponsePolicyEngine final : public AIResponseEngine {
 public:
  explicit AIResponsePolicyEngine(AIEngineSettings settings);

  // Appends the rules in order; the first whose action is not exactly
  // "allow", "deny" or "redact" stops loading with "invalid action %s for AI
  // response policy %s" (the rules before it stay loaded).
  Result<void> LoadPolicies(const std::vector<config::AIResponsePolicy>& policies);

  // The verdict on the result. The error is always empty. Must be awaited on
  // an io_context executor (or a strand of one); request and result must
  // outlive the task.
  mcp::Task<Result<ResponseValidationResults>> EvaluateResponse(Context ctx, const mcp::CallToolRequest& request,
                                                                const mcp::CallToolResult& result) const override;

  size_t PolicyCount() const;

 private:
  friend Result<void> InitAIResponsePolicyEngine(const Context& ctx, log::SessionLogger logger,
                                                 AIResponsePolicyEngine& engine);
  using RuleSet = std::vector<config::AIResponsePolicy>;

  AIEngineSettings settings_;
  log::SessionLogger logger_;
  std::shared_ptr<llm::ChatClient> client_;
  std::mutex load_mu_;
  std::atomic<std::shared_ptr<const RuleSet>> rules_;
};

// As InitAIPolicyEngine: sets the logger and builds the chat client.
Result<void> InitAIResponsePolicyEngine(const Context& ctx, log::SessionLogger logger,
                                        AIResponsePolicyEngine& engine);

}  // namespace tarnwell::gateway
