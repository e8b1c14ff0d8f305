#include "log/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

Result<void> SyncFd(int fd, const std::string& name) {
  if (::fsync(fd) == 0) return Ok();
  // Pipes and terminals cannot be synced and buffer nothing of ours: every
  // line was handed to the kernel by write().
  if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return Ok();
  return Error("sync " + name + ": " + Reason(errno));
}

// The standard streams: written as they are, never reopened.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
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
    return SyncFd(fd_, name_);
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
};

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// A file opened by path, appended to.
class FileSink : public Sink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) { Remember(); }
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Result<void> Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto followed = FollowPath(); !followed) return followed;
    // Where the line starts, to cut off a part of it that a failed write
    // left (only a regular file can be cut; a device or FIFO takes writes as
    // they come).
    off_t start = -1;
    if (regular_) start = ::lseek(fd_, 0, SEEK_END);
    size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        if (written > 0 && start >= 0) (void)!::ftruncate(fd_, start);
        return Error("write " + path_ + ": " + Reason(err));
      }
      written += static_cast<size_t>(n);
    }
    return Ok();
  }

  Result<void> Sync() override {
    std::lock_guard<std::mutex> lock(mu_);
    return SyncFd(fd_, path_);
  }

  Result<void> Reopen() override {
    std::lock_guard<std::mutex> lock(mu_);
    auto reopened = ReopenLocked();
    lost_ = lost_ && !reopened.ok();
    return reopened;
  }

 private:
  // The file the descriptor holds, to tell when the path names another.
  void Remember() {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      regular_ = S_ISREG(st.st_mode);
    }
    checked_ = std::chrono::steady_clock::now();
  }

  Result<void> ReopenLocked() {
    int fd = OpenForAppend(path_);
    if (fd < 0) return Error("open " + path_ + ": " + Reason(errno));
    ::close(fd_);
    fd_ = fd;
    Remember();
    return Ok();
  }

  // At most once a second: when the path was renamed away or deleted (log
  // rotation that sends no signal), the lines go to the path again. When it
  // cannot be opened (its directory is gone), writes fail until it can: a
  // line written to a deleted file is a line lost.
  Result<void> FollowPath() {
    const auto now = std::chrono::steady_clock::now();
    if (!lost_ && now - checked_ < std::chrono::seconds(1)) return Ok();
    checked_ = now;
    if (!regular_ && !lost_) return Ok();
    struct stat st {};
    if (!lost_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return Ok();
    auto reopened = ReopenLocked();
    lost_ = !reopened.ok();
    return reopened;
  }

  std::mutex mu_;
  int fd_;
  const std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool regular_ = false;
  bool lost_ = false;  // the path could not be opened again
  std::chrono::steady_clock::time_point checked_;
};

// The file sinks alive, for ReopenFileSinks.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::weak_ptr<Sink>>& Registry() {
  static std::vector<std::weak_ptr<Sink>> sinks;
  return sinks;
}

}  // namespace

std::shared_ptr<Sink> StdoutSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout");
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr");
  return sink;
}

Result<std::shared_ptr<Sink>> OpenSink(const std::string& destination) {
  if (destination == "stdout") return StdoutSink();
  if (destination == "stderr") return StderrSink();
  int fd = OpenForAppend(destination);
  if (fd < 0) return Error("open " + destination + ": " + Reason(errno));
  std::shared_ptr<Sink> sink = std::make_shared<FileSink>(fd, destination);
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& sinks = Registry();
  std::erase_if(sinks, [](const std::weak_ptr<Sink>& w) { return w.expired(); });
  sinks.push_back(sink);
  return sink;
}

std::vector<Error> ReopenFileSinks() {
  std::vector<std::shared_ptr<Sink>> live;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (const auto& w : Registry()) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  std::vector<Error> errors;
  for (const auto& s : live) {
    if (auto r = s->Reopen(); !r) errors.push_back(r.error());
  }
  return errors;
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
