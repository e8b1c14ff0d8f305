// The rule-engine interfaces that the validation adapters (adapters.h) wrap.
//
// Two families, one interface per side each:
//   - CEL engines judge in-process and synchronously (microseconds of CPU):
//     CELToolCallEngine, CELResponseEngine.
//   - AI engines ask a chat model and so are coroutines: AIToolCallEngine,
//     AIResponseEngine.
// An engine returns its verdict, or an error when it could not judge. It never
// changes the tool result: the response chain applies redactions.
//
// Thread-safety: an engine is shared by all concurrent tool calls; every
// operation here must be safe to run from many calls at once.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "gateway/validation/results.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

class CELToolCallEngine {
 public:
  virtual ~CELToolCallEngine() = default;
  virtual Result<ValidationResults> EvaluateToolCall(const Context& ctx,
                                                     const mcp::CallToolRequest& request) const = 0;
};

class CELResponseEngine {
 public:
  virtual ~CELResponseEngine() = default;
  virtual Result<ResponseValidationResults> EvaluateResponse(const Context& ctx,
                                                             const mcp::CallToolRequest& request,
                                                             const mcp::CallToolResult& result) const = 0;
};

// The caller keeps `request` (and `result`) alive until the task completes.
class AIToolCallEngine {
 public:
  virtual ~AIToolCallEngine() = default;
  virtual mcp::Task<Result<ValidationResults>> EvaluateToolCall(Context ctx,
                                                                const mcp::CallToolRequest& request) const = 0;
};

class AIResponseEngine {
 public:
  virtual ~AIResponseEngine() = default;
  virtual mcp::Task<Result<ResponseValidationResults>> EvaluateResponse(
      Context ctx, const mcp::CallToolRequest& request, const mcp::CallToolResult& result) const = 0;
};

}  // namespace tarnwell::gateway
