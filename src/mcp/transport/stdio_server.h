// ServeStdio: the MCP stdio server transport. One session, one JSON-RPC
// message per line, on a pair of descriptors (by default the process's
// standard input and output).
//
// Every request goes to a pool of worker tasks fed by a bounded queue, each
// with a Context of its own, so a ping or a cancellation is never held up by
// a slow request: at most `workers` requests run at once, `queue_capacity`
// more wait, and when the queue is full the reading task handles the request
// itself, after logging "Tool call queue full, processing synchronously"
// (which holds back further input until that request is done). Notifications
// and responses are handled at once by the reading task, in the order read:
// "notifications/cancelled" reaches a request whether it is queued (it never
// starts) or running, and the client's answers reach handlers waiting for
// them (Server::SendRequest). A request the peer cancelled is not answered.
// Answers are written by one writer task in the order they are ready; what a
// handler sends for its request (progress, log messages) precedes its answer.
//
// A session that negotiated a revision with batches (before 2025-06-18) may
// send a JSON array: its members are handled as above and the answers to its
// requests written as one array once the last is ready.
//
// Bad input keeps the session up: text that is not JSON is answered with
// -32700, a message that is not valid JSON-RPC with -32600, and a line longer
// than max_line_bytes with -32600 (id null), after skipping it. A malformed
// response (both result and error, say) is not answered but logged as
// "Dropped an invalid response: %s" (see InvalidMessage::response).
//
// Serving ends without error at end of input, or when `stop_reading` is
// done, after the calls in flight have been answered (requests to the client
// still waiting for an answer fail at once, since none can arrive); in both
// cases `on_input_end` is told as soon as reading stops, before the calls in
// flight are waited for. Serving ends with the Context's error when the
// Context is cancelled (calls in flight are cancelled through their
// contexts). A read failure is logged as "Error reading input: %s" and
// returned.
//
// Threading: ServeStdio must be awaited on a strand (or a one-thread
// io_context); workers and the writer get strands of their own on
// options.executor, so tool handlers run in parallel on a multi-thread
// io_context.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"
#include "mcp/task.h"

namespace tarnwell::mcp {

struct StdioServerOptions {
  // Descriptors to read and write; the transport works on duplicates, so the
  // originals stay open afterwards.
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  // Receives each diagnostic line (no prefix, no time stamp). May be empty.
  std::function<void(std::string_view)> logger;
  size_t workers = 5;
  size_t queue_capacity = 100;
  size_t max_line_bytes = 64 * 1024 * 1024;
  // Where workers and the writer run (their strands are made on it); the
  // awaiting coroutine's executor when empty. Give the io_context's executor
  // when ServeStdio itself is awaited on a strand.
  std::optional<boost::asio::any_io_executor> executor;
  // Once done, no further input is read, as at end of input, while the calls
  // in flight go on (a graceful stop; cancelling the Context is the hard one).
  Context stop_reading;
  // Called once when reading stops at end of input or through
  // `stop_reading` (not on a read failure or the Context's cancellation),
  // from the reading task. May be empty.
  std::function<void()> on_input_end;
};

// The session id the stdio transport registers with the server.
inline constexpr std::string_view kStdioSessionId = "stdio";

Task<Result<void>> ServeStdio(Context ctx, Server& server, StdioServerOptions options = {});

}  // namespace tarnwell::mcp
