// Newline-delimited message I/O over POSIX descriptors, shared by the stdio
// transports (internal to the MCP layer).
//
// LineReader reads one line at a time with a size limit: a longer line is
// skipped up to its newline and reported as kTooLong, so one bad message does
// not end the stream. LineWriter queues whole lines from any thread and writes
// them in order, so concurrent senders never interleave bytes and never
// block: a line is written at once by the sender when nothing is queued and
// the descriptor takes it whole, else by the writing task. WaitGroup lets a task wait for the tasks it started.
//
// Thread-safety: a LineReader is used by one task. LineWriter::Enqueue,
// Close and WaitGroup::Done may be called from any thread; LineWriter::Run and
// WaitGroup::Wait are awaited by one task each.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.h"

namespace tarnwell::mcp::transport_detail {

namespace asio = boost::asio;

// Large enough for tool results of tens of megabytes.
inline constexpr size_t kDefaultMaxLineBytes = 64 * 1024 * 1024;

class LineReader {
 public:
  enum class Status { kLine, kTooLong, kEnd };
  struct Outcome {
    Status status = Status::kEnd;
    std::string line;              // kLine: the line without "\n" or "\r\n"
    boost::system::error_code ec;  // kEnd: empty at end of input, else why
  };

  LineReader(asio::posix::stream_descriptor& stream, size_t max_line_bytes)
      : stream_(stream), max_(max_line_bytes) {}

  // The next non-empty line. `slot` cancels the wait (ec operation_aborted).
  asio::awaitable<Outcome> Next(asio::cancellation_slot slot = {});

 private:
  asio::posix::stream_descriptor& stream_;
  size_t max_;
  std::string buf_;
  // Where reads land before their bytes are appended to buf_: growing buf_
  // by a whole chunk for each read would zero-fill 64 KiB every time.
  std::unique_ptr<char[]> chunk_;
  size_t start_ = 0;       // first unread byte of buf_
  size_t scanned_ = 0;     // bytes from start_ known to hold no newline
  bool discarding_ = false;
};

class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  // `on_error` runs once (on the writer's task) when a write fails.
  LineWriter(asio::posix::stream_descriptor stream, std::function<void(const boost::system::error_code&)> on_error);

  // Queues `line` plus "\n". False once the writer is closed or failed.
  bool Enqueue(std::string line);
  // Stops accepting lines; Run ends after writing what is queued and closes
  // the descriptor.
  void Close();
  // Stops at once: queued lines are dropped and a write in progress is
  // cancelled. The writer must be owned by a std::shared_ptr.
  void Abort();
  // The writing task: run it once, on a strand.
  asio::awaitable<void> Run();

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::posix::stream_descriptor stream_;
  std::function<void(const boost::system::error_code&)> on_error_;
  Wakeup wakeup_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  // The writing task holds lines it is writing; while it does, new lines
  // queue behind them. Otherwise Enqueue writes directly (see there).
  bool busy_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool failed_ = false;
};

// Counts running tasks; Wait returns once the count is back to zero.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor ex) : signal_(ex, 1) {}
  void Add(int n = 1) { count_.fetch_add(n); }
  void Done() {
    if (count_.fetch_sub(1) == 1) signal_.try_send(boost::system::error_code());
  }
  asio::awaitable<void> Wait();

 private:
  std::atomic<int> count_{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// dup() of a descriptor with close-on-exec, so the caller's descriptor stays
// open when the transport closes its own.
Result<int> DuplicateDescriptor(int fd);

}  // namespace tarnwell::mcp::transport_detail
