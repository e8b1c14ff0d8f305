// StartOnce: starts a shared MCP client connection exactly once, before its
// first request, however many handshakes (one per agent session for a
// lazy-init server) race to be first. A failed start is not remembered: the
// next handshake tries again.
//
// Thread-safety: Ensure may be awaited from any number of coroutines at once;
// they queue on an asynchronous lock.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "gateway/downstream/async_rw_lock.h"
#include "mcp/client.h"
#include "mcp/task.h"

namespace tarnwell::gateway::downstream_detail {

struct StartOnce {
  mcp::Task<Result<void>> Ensure(Context ctx, mcp::Client& client) {
    auto guard = co_await lock.Lock();
    if (started) co_return Ok();
    auto result = co_await client.Start(ctx);
    if (result) started = true;
    co_return result;
  }

  AsyncRwLock lock;
  bool started = false;
};

}  // namespace tarnwell::gateway::downstream_detail
