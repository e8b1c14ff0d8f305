// The two handler interfaces the validation chains run, one per side.
//
// A ToolValidationHandler judges a tool call before it is forwarded; a
// ResponseValidationHandler judges the downstream result afterwards. The
// implementations are the audit handlers (audit_handlers.h), which log and
// always approve, and the adapters around the rule engines (adapters.h).
//
// The operations are coroutines because some rule engines talk to a model over
// the network. The caller keeps `request` (and `result`) alive until the task
// completes: co_await it where the records live.
//
// Thread-safety: implementations are shared by all concurrent tool calls and
// keep no per-call state; both operations may run from many calls at once.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "gateway/validation/results.h"
#include "mcp/task.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

class ToolValidationHandler {
 public:
  virtual ~ToolValidationHandler() = default;

  // The handler's verdict on the call, or an error when it could not judge
  // (the request chain then drops everything this handler returned).
  virtual mcp::Task<Result<ValidationResults>> HandleToolCall(Context ctx,
                                                              const mcp::CallToolRequest& request) const = 0;
};

class ResponseValidationHandler {
 public:
  virtual ~ResponseValidationHandler() = default;

  // The handler's verdict on the result of `request`, or an error (the
  // response chain logs it and goes on without this handler). `result` is
  // the live result of this call as earlier handlers left it; a handler reads
  // it, and the chain, not the handler, writes redactions into it.
  virtual mcp::Task<Result<ResponseValidationResults>> HandleResponse(Context ctx,
                                                                      const mcp::CallToolRequest& request,
                                                                      mcp::CallToolResult& result) const = 0;
};

}  // namespace tarnwell::gateway
