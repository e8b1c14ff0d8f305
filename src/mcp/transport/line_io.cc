#include "mcp/transport/line_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnwell::mcp::transport_detail {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
}

asio::awaitable<LineReader::Outcome> LineReader::Next(asio::cancellation_slot slot) {
  while (true) {
    // Look for a complete line in what has been read.
    size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      const size_t begin = start_;
      size_t end = nl;
      start_ = nl + 1;
      scanned_ = 0;
      if (discarding_ || end - begin > max_) {
        discarding_ = false;
        co_return Outcome{Status::kTooLong, {}, {}};
      }
      if (end > begin && buf_[end - 1] == '\r') --end;
      if (end == begin) continue;  // blank line
      co_return Outcome{Status::kLine, buf_.substr(begin, end - begin), {}};
    }
    // No newline yet. Drop consumed bytes, and everything of a line that is
    // already over the limit (keeping nothing of it in memory).
    scanned_ = buf_.size() - start_;
    if (!discarding_ && scanned_ > max_) discarding_ = true;
    if (discarding_) {
      buf_.clear();
      start_ = scanned_ = 0;
    } else if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(chunk_.get(), kReadChunk),
        asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
    buf_.append(chunk_.get(), n);
    if (ec) {
      // A last line without its newline still counts.
      if (ec == asio::error::eof && !discarding_ && buf_.size() > start_) {
        std::string rest = buf_.substr(start_);
        buf_.clear();
        start_ = scanned_ = 0;
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        if (!rest.empty()) co_return Outcome{Status::kLine, std::move(rest), {}};
      }
      co_return Outcome{Status::kEnd, {}, ec == asio::error::eof ? boost::system::error_code() : ec};
    }
  }
}

LineWriter::LineWriter(asio::posix::stream_descriptor stream,
                       std::function<void(const boost::system::error_code&)> on_error)
    : stream_(std::move(stream)), on_error_(std::move(on_error)), wakeup_(stream_.get_executor(), 1) {
  // Enqueue writes directly; that must never block the sender.
  boost::system::error_code ignored;
  stream_.non_blocking(true, ignored);
}

bool LineWriter::Enqueue(std::string line) {
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (closing_ || failed_) return false;
    if (!busy_ && queue_.empty()) {
      // Nothing is ahead of this line and the writing task is idle, so the
      // sender may write it itself: handing it to the task would wake another
      // thread for every message. The descriptor is non-blocking; whatever
      // it does not take now (a full pipe, an error) goes to the task, which
      // waits for room or reports the error as for any other line.
      size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(stream_.native_handle(), line.data() + done, line.size() - done);
        if (n > 0) {
          done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      if (done == line.size()) return true;
      line.erase(0, done);
    }
    queue_.push_back(std::move(line));
  }
  wakeup_.try_send(boost::system::error_code());
  return true;
}

void LineWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wakeup_.try_send(boost::system::error_code());
}

void LineWriter::Abort() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    aborted_ = true;
    queue_.clear();
  }
  wakeup_.try_send(boost::system::error_code());
  // The descriptor belongs to the writer's strand; cancel it there.
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->stream_.cancel(ignored);
  });
}

asio::awaitable<void> LineWriter::Run() {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  while (true) {
    batch.clear();
    bool done = false;
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && batch.size() < 64) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      busy_ = !batch.empty();
      done = batch.empty() && closing_;
    }
    if (done) break;
    if (batch.empty()) {
      (void)co_await wakeup_.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    buffers.clear();
    for (const auto& s : batch) buffers.emplace_back(asio::buffer(s));
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      bool report = false;
      {
        std::lock_guard lock(mu_);
        failed_ = true;
        queue_.clear();
        report = !aborted_;
      }
      if (on_error_ && report) on_error_(ec);
      break;
    }
  }
  boost::system::error_code ignored;
  stream_.close(ignored);
}

asio::awaitable<void> WaitGroup::Wait() {
  while (count_.load() > 0) {
    (void)co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

Result<int> DuplicateDescriptor(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error("failed to duplicate descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
  return copy;
}

}  // namespace tarnwell::mcp::transport_detail
