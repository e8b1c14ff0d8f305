#include "log/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwell::log {
namespace {

// The system's reason in the lower-case form used in error texts
// ("no such file or directory").
std::string Reason(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  Result<void> Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A pipe or terminal may take a long line in parts; the lock keeps the
    // parts of one line together.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error("write " + name_ + ": " + Reason(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<void> Sync() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (::fsync(fd_) == 0) return Ok();
    // Pipes and terminals cannot be synced and buffer nothing of ours: every
    // line was handed to the kernel by write().
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return Ok();
    return Error("sync " + name_ + ": " + Reason(errno));
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
  bool owned_;
};

}  // namespace

std::shared_ptr<Sink> StdoutSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout", false);
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr", false);
  return sink;
}

Result<std::shared_ptr<Sink>> OpenSink(const std::string& destination) {
  if (destination == "stdout") return StdoutSink();
  if (destination == "stderr") return StderrSink();
  int fd = ::open(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + destination + ": " + Reason(errno));
  return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, destination, true));
}

Result<void> MemorySink::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.append(bytes);
  return Ok();
}

std::string MemorySink::Contents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::vector<std::string> MemorySink::Lines() const {
  std::string data = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarnwell::log
