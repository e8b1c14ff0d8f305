// StdioClientTransport: the MCP stdio client transport. Starts the server as
// a child process and speaks newline-delimited JSON-RPC over its standard
// input and output.
//
// The child is started when the transport is created (posix_spawnp: PATH
// lookup of a bare command name, the parent's environment plus any extra
// entries, the parent's working directory). Its standard error is drained
// continuously, line by line, into the logger (or discarded), so a chatty
// child never blocks on a full pipe.
//
// Close shuts the child's standard input, waits up to exit_wait for it to
// exit, then sends SIGTERM and waits up to term_wait, then sends SIGKILL; the
// child is always reaped. A child that exits or closes its output on its own
// ends the transport (on_close, with the exit status when known), which fails
// the client's calls in flight. A line from the child longer than
// max_line_bytes ends the transport too: the stream cannot be trusted after
// it. A line that is not JSON is logged and skipped.
//
// FromDescriptors speaks over an already-open pair of descriptors instead of a
// child (tests, benchmarks, inherited pipes).
//
// Thread-safety: Send may be called concurrently from any thread; Start and
// Close from one task at a time. Internal tasks run on strands of the executor
// given at creation. The process ignores SIGPIPE once a transport exists, so a
// vanished child shows up as a write error instead of ending the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "mcp/client.h"

namespace tarnwell::mcp {

struct StdioClientOptions {
  std::string command;
  std::vector<std::string> args;
  // Extra "NAME=value" entries; they replace parent entries of the same name.
  std::vector<std::string> env;
  // Diagnostics and every line the child writes to standard error. May be empty.
  std::function<void(std::string_view)> logger;
  size_t max_line_bytes = 64 * 1024 * 1024;
  std::chrono::milliseconds exit_wait{2000};
  std::chrono::milliseconds term_wait{2000};
};

class StdioClientTransport : public ClientTransport {
 public:
  // Starts the child. Fails with "failed to start %s: %s" (command, system
  // error) when it cannot be started, for example when the command is not
  // found.
  static Result<std::unique_ptr<StdioClientTransport>> Spawn(boost::asio::any_io_executor executor,
                                                             StdioClientOptions options);
  // Takes ownership of both descriptors.
  static std::unique_ptr<StdioClientTransport> FromDescriptors(boost::asio::any_io_executor executor, int read_fd,
                                                               int write_fd, StdioClientOptions options = {});

  // Kills and reaps a child that Close did not end.
  ~StdioClientTransport() override;

  Task<Result<void>> Start(Context ctx, Callbacks callbacks) override;
  Task<Result<void>> Send(Context ctx, const Message& message) override;
  // Fails only when the child had to be killed ("server process did not exit
  // after SIGTERM; killed").
  Task<Result<void>> Close() override;

  // The child's process id, or -1 without a child.
  pid_t Pid() const;

  struct Impl;

 private:
  explicit StdioClientTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::mcp
