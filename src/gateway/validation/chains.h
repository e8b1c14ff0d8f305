// The two validation chains: ordered handlers whose verdicts combine into one.
//
// ToolValidationChain runs before a call is forwarded. Every handler runs, in
// order. A handler that fails contributes nothing but its error; the errors of
// all failing handlers are joined ("x y") and returned beside the combined
// verdict, and the caller refuses the call. The combined verdict appends the
// entries, adds the counts, and takes the first denying handler's non-empty
// message (denied), else the first approving handler's non-empty message.
// Its allowed/message are informative: the caller decides by deny_count.
// Shadow verdicts are appended in handler order by both chains and never
// affect the decision.
//
// ResponseValidationChain runs on the downstream result. It never fails: a
// handler error is logged ("Response validation handler error") and that
// handler is skipped. A handler that reports redacted content has it written
// at once into the result's first text item, so later handlers judge the
// redacted text. When no handler gave a message the combined message is
// "Response denied by policy", "Response content redacted" or
// "Response validation passed".
//
// Both chains are built once and then shared read-only by all concurrent tool
// calls; they keep nothing between calls. Handlers run one after the other
// within a call. The caller keeps the request and result alive until the
// returned task completes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/validation/handlers.h"
#include "gateway/validation/results.h"
#include "log/session_logger.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

// Payload of a joined chain error: every handler error in order, so that each
// stays reachable (the error's own cause is the first of them).
struct JoinedErrors {
  std::vector<Error> errors;
};

// What the request chain returns: the combined verdict, and the joined errors
// of the handlers that failed (empty when none did). The verdict is filled
// even when an error is present (the failing handlers' parts left out).
struct ToolValidationOutcome {
  ValidationResults results;
  std::optional<Error> error;
};

class ToolValidationChain {
 public:
  explicit ToolValidationChain(std::vector<std::shared_ptr<const ToolValidationHandler>> handlers);

  mcp::Task<ToolValidationOutcome> Handle(Context ctx, const mcp::CallToolRequest& request) const;

  const std::vector<std::shared_ptr<const ToolValidationHandler>>& handlers() const { return handlers_; }

 private:
  std::vector<std::shared_ptr<const ToolValidationHandler>> handlers_;
};

class ResponseValidationChain {
 public:
  // `logger` is the application logger, for handler errors.
  ResponseValidationChain(std::vector<std::shared_ptr<const ResponseValidationHandler>> handlers,
                          log::SessionLogger logger);

  // The combined verdict. May rewrite the first text item of `result`.
  mcp::Task<ResponseValidationResults> Handle(Context ctx, const mcp::CallToolRequest& request,
                                              mcp::CallToolResult& result) const;

  const std::vector<std::shared_ptr<const ResponseValidationHandler>>& handlers() const { return handlers_; }

 private:
  std::vector<std::shared_ptr<const ResponseValidationHandler>> handlers_;
  log::SessionLogger logger_;
};

// The text of the first text item of a result's JSON (the item
// ReplaceFirstText replaces); empty when that item's text is not a string,
// nullptr when there is no text item.
const std::string* FirstText(const mcp::Json& json);

// Replaces the first text item of `result` by a copy whose text is `text`
// (type, annotations and _meta kept); other items are untouched. Returns
// false when the result has no text item. Idempotent for the same text.
bool ReplaceFirstText(mcp::CallToolResult& result, const std::string& text);

}  // namespace tarnwell::gateway
