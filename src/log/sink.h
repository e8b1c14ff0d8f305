// Sink: a destination for encoded log lines.
//
// A logger hands its sink one complete line per record; the sink writes it in
// one piece under its own lock, so lines from concurrent callers never
// interleave. Destinations are the standard streams ("stdout", "stderr"; one
// shared sink each per process) or a file opened for appending. MemorySink
// keeps the lines in memory for tests of code that logs.
//
// Thread-safety: every Sink method is safe to call from many threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwell::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the bytes in one piece; fails with the system's reason. A file
  // sink writes a line whole or not at all: what a failed write (a full
  // disk) left of it is cut off again.
  virtual Result<void> Write(std::string_view bytes) = 0;
  // Flushes what the destination buffers (for a file, to the disk).
  virtual Result<void> Sync() = 0;
  // Opens the destination's path again (a file that log rotation renamed);
  // nothing for the standard streams and memory.
  virtual Result<void> Reopen() { return Ok(); }
};

// Reopens every file sink that is still in use (SIGHUP, SIGUSR1). Returns
// the errors of those that could not be reopened; they keep writing where
// they wrote before.
std::vector<Error> ReopenFileSinks();

// The process's standard output and standard error, shared by every logger.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// "stdout", "stderr", or a file path (absolute or relative to the current
// directory) opened for appending, write-only, created with mode 0666 before
// the umask. Fails with "open <path>: <reason>". A file sink notices within
// about a second, at its next write, that its path was renamed or deleted
// (log rotation without a signal) and opens the path again.
Result<std::shared_ptr<Sink>> OpenSink(const std::string& destination);

// Keeps every write in memory.
class MemorySink : public Sink {
 public:
  Result<void> Write(std::string_view bytes) override;
  Result<void> Sync() override { return Ok(); }

  // Everything written so far.
  std::string Contents() const;
  // Contents split at line breaks (the breaks removed; no trailing empty line).
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace tarnwell::log
