// StdioClientTransport: the MCP stdio client transport. Starts the server as
// a child process and speaks newline-delimited JSON-RPC over its standard
// input and output.
//
// The child is started when the transport is created: a command without a
// slash is looked up in the PATH of the child's environment (the parent's
// environment plus any extra entries, so an extra PATH entry decides where
// the command is found), in the working directory given (the parent's when
// empty). The child runs in a process group of its own, so a terminal's
// Ctrl-C reaches only the parent, which then closes the child in order, and
// the SIGTERM and SIGKILL of Close reach the child's own children too. The
// child is sent SIGKILL if the parent dies first (PR_SET_PDEATHSIG), so no
// server outlives a parent killed outright. The kernel ties that signal to the
// thread that created the child: create transports on a thread that outlives
// them, such as a thread that runs the io_context.
//
// Its standard error is drained continuously, line by line, so a chatty
// child never blocks on a full pipe: each line goes to `stderr_line` (or the
// logger), and the last lines are kept (StderrTail) to explain a failure.
//
// Close shuts the child's standard input, waits up to exit_wait for it to
// exit, then sends SIGTERM and waits up to term_wait, then sends SIGKILL; the
// child is always reaped. A child that exits or closes its output on its own
// ends the transport (on_close, with the exit status when known), which fails
// the client's calls in flight, and then reports on_exit with the last lines
// of its standard error. A line from the child longer than max_line_bytes
// ends the transport too: the stream cannot be trusted after it. A line that
// is not JSON is logged and skipped.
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
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "mcp/client.h"

namespace tarnwell::mcp {

// The last lines a child wrote to its standard error: at most `max_lines`,
// each cut to `max_line_bytes` (a cut line ends with "..."), so a child that
// writes without end costs a bounded amount of memory.
//
// Thread-safety: all methods may be called from any thread.
class StderrTail {
 public:
  StderrTail(size_t max_lines, size_t max_line_bytes) : max_lines_(max_lines), max_line_bytes_(max_line_bytes) {}
  void Add(std::string_view line);
  // Oldest first.
  std::vector<std::string> Lines() const;

 private:
  const size_t max_lines_;
  const size_t max_line_bytes_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

struct StdioClientOptions {
  std::string command;
  std::vector<std::string> args;
  // Extra "NAME=value" entries; they replace parent entries of the same name
  // (names compared exactly, case included).
  std::vector<std::string> env;
  // The child's working directory; the parent's when empty. A relative
  // command path (one with a slash) is taken from this directory.
  std::string cwd;
  // Diagnostics, and every line the child writes to standard error when
  // `stderr_line` is empty. May be empty.
  std::function<void(std::string_view)> logger;
  // Every line the child writes to standard error, as it comes (from the
  // reading task: must be quick). May be empty.
  std::function<void(std::string_view)> stderr_line;
  // Once, when the transport ends on its own (the child exited or closed its
  // output, a read failed, a line was too long), never when Close or the
  // destructor ended it: why, and the last lines of standard error, read to
  // their end (or for at most a second after the output ended). Called from
  // the reading task after on_close. May be empty.
  std::function<void(const Error& reason, std::vector<std::string> stderr_tail)> on_exit;
  size_t max_line_bytes = 64 * 1024 * 1024;
  // Bounds of the kept standard-error lines (StderrTail).
  size_t stderr_tail_lines = 20;
  size_t stderr_tail_line_bytes = 1024;
  std::chrono::milliseconds exit_wait{2000};
  std::chrono::milliseconds term_wait{2000};
};

class StdioClientTransport : public ClientTransport {
 public:
  // Starts the child. Fails with "failed to start %s: %s" (command, system
  // error) when it cannot be started, for example when the command is not
  // found ("No such file or directory") or the working directory cannot be
  // used ("working directory %s: %s").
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
  // The last lines of the child's standard error so far (empty without a
  // child); shared, so it may be kept after the transport is handed on.
  std::shared_ptr<const StderrTail> Stderr() const;

  struct Impl;

 private:
  explicit StdioClientTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::mcp
