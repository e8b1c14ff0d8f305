#include "mcp/transport/stdio_client.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "mcp/transport/line_io.h"

extern char** environ;

namespace tarnwell::mcp {

namespace asio = boost::asio;
using transport_detail::LineReader;
using transport_detail::LineWriter;
using transport_detail::WaitGroup;

namespace {

constexpr auto kReapPoll = std::chrono::milliseconds(10);
// After SIGKILL only an uninterruptible sleep keeps a child around; past this
// the child is left to the process's end rather than hanging Close.
constexpr auto kKillWait = std::chrono::seconds(5);
// After the child has exited, its last output may still sit in the pipes:
// the readers get this long to reach end of input before they are cancelled
// (a grandchild holding the pipes open would otherwise keep them waiting).
constexpr auto kDrainWait = std::chrono::seconds(1);
// How long a child whose output ended gets to exit, so that its end is
// reported with its exit status.
constexpr auto kExitReportWait = std::chrono::milliseconds(200);

void IgnoreSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// The parent's environment with `extra` entries added or replacing.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> by_name;
  std::vector<std::string> order;
  auto add = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (by_name.emplace(name, entry).second) {
      order.push_back(name);
    } else {
      by_name[name] = entry;
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const auto& entry : extra) add(entry);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(by_name[name]);
  return out;
}

std::string SystemError(int err) { return std::strerror(err); }

// The executable a command names, found the way execvp would find it but in
// the child's PATH (`env`), with relative directories taken from `cwd`. A
// command with a slash is used as it is (the child resolves it in its working
// directory). Fails with the errno execvp would report.
Result<std::string> FindExecutable(const std::string& command, const std::vector<std::string>& env,
                                   const std::string& cwd) {
  if (command.empty()) return Error(SystemError(ENOENT));
  if (command.find('/') != std::string::npos) return command;
  std::string path = "/bin:/usr/bin";  // execvp's default without PATH
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  int failure = ENOENT;
  size_t start = 0;
  while (true) {
    const size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    if (dir[0] != '/' && !cwd.empty()) dir = cwd + "/" + dir;
    const std::string candidate = dir + "/" + command;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Error(SystemError(failure));
}

// Closes a descriptor pair created by pipe2, ignoring descriptors already -1.
void ClosePair(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Moves a new descriptor above the standard three, so that the child's dup2
// onto 0, 1 and 2 can never overwrite another of its pipes (a parent started
// with a standard descriptor closed hands those numbers out first).
bool AboveStandard(int& fd) {
  if (fd > STDERR_FILENO) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

bool MakePipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (AboveStandard(fds[0]) && AboveStandard(fds[1])) return true;
  int e = errno;
  ClosePair(fds);
  errno = e;
  return false;
}

// What the child reports through its status pipe when it cannot exec.
struct ChildFailure {
  int stage;  // kChdir or kExec
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// In the child between fork and exec: only async-signal-safe calls, and
// nothing that allocates.
[[noreturn]] void RunChild(pid_t parent, int in_fd, int out_fd, int err_fd, int status_fd, const char* cwd,
                           const char* path, char* const argv[], char* const envp[]) {
  // Dies with the parent, and not a moment before: a parent that died
  // between fork and prctl is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  ::dup2(in_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // The parent ignores SIGPIPE and blocks its shutdown signals; the server
  // starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ChildFailure failure{0, 0};
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    failure = {kStageChdir, errno};
  } else {
    ::execve(path, argv, envp);
    failure = {kStageExec, errno};
  }
  (void)!::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

void StderrTail::Add(std::string_view line) {
  std::string kept;
  if (line.size() > max_line_bytes_) {
    kept.assign(line.substr(0, max_line_bytes_));
    kept += "...";
  } else {
    kept.assign(line);
  }
  std::lock_guard lock(mu_);
  if (max_lines_ == 0) return;
  if (lines_.size() == max_lines_) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

std::vector<std::string> StderrTail::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

struct StdioClientTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, StdioClientOptions opts)
      : ex(executor),
        options(std::move(opts)),
        read_strand(asio::make_strand(executor)),
        err_strand(asio::make_strand(executor)),
        write_strand(asio::make_strand(executor)),
        tasks(executor),
        tail(std::make_shared<StderrTail>(options.stderr_tail_lines, options.stderr_tail_line_bytes)) {}

  asio::any_io_executor ex;
  StdioClientOptions options;
  asio::strand<asio::any_io_executor> read_strand, err_strand, write_strand;
  std::unique_ptr<asio::posix::stream_descriptor> out;  // the peer's output, read here
  std::unique_ptr<asio::posix::stream_descriptor> err;  // the child's standard error
  std::shared_ptr<LineWriter> writer;
  WaitGroup tasks;
  std::atomic<int> readers{0};  // reading tasks that have not reached their end
  std::atomic<bool> stderr_open{false};  // the standard-error reader has not reached its end
  std::shared_ptr<StderrTail> tail;
  pid_t pid = -1;

  std::mutex mu;  // guards the fields below
  Callbacks callbacks;
  bool started = false;
  bool closing = false;
  bool reaped = false;
  int status = 0;
  std::atomic<bool> close_reported{false};

  void log(std::string_view line) const {
    if (options.logger) options.logger(line);
  }

  bool isClosing() {
    std::lock_guard lock(mu);
    return closing;
  }

  // The child and whatever it started in its process group.
  void signalChild(int signo) const {
    if (pid <= 0) return;
    if (::kill(-pid, signo) != 0) ::kill(pid, signo);
  }

  void reportClose(const Error& reason) {
    if (close_reported.exchange(true)) return;
    std::function<void(const Error&)> on_close;
    {
      std::lock_guard lock(mu);
      on_close = callbacks.on_close;
    }
    if (on_close) on_close(reason);
  }

  // Reaps the child when it has exited; true once it is reaped.
  bool tryReap() {
    std::lock_guard lock(mu);
    if (pid <= 0 || reaped) return true;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = st;
    }
    return reaped;
  }

  // Polls until the child is reaped or `limit` passes.
  Task<bool> waitReaped(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (!tryReap()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(kReapPoll);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }

  // Polls until both readers are done or `limit` passes.
  Task<void> waitReadersDrained(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (readers.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kReapPoll);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Polls until standard error is read to its end or `limit` passes: a child
  // usually says why it fails just before it exits.
  Task<void> waitStderrDrained(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (stderr_open.load() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kReapPoll);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  std::string endReason() {
    if (pid <= 0) return "server closed its output";
    if (tryReap()) {
      std::lock_guard lock(mu);
      return "server process " + DescribeStatus(status);
    }
    return "server process closed its output";
  }

  Task<void> readOutput() {
    LineReader reader(*out, options.max_line_bytes);
    std::optional<Error> reason;
    while (!reason) {
      auto next = co_await reader.Next();
      switch (next.status) {
        case LineReader::Status::kLine: {
          auto parsed = ParseJson<Json>(next.line);
          if (!parsed) {
            log("invalid JSON from server: " + parsed.error().Text());
            break;
          }
          Json json = std::move(*parsed);
          std::function<void(Json)> on_message;
          {
            std::lock_guard lock(mu);
            on_message = callbacks.on_message;
          }
          if (on_message) on_message(std::move(json));
          break;
        }
        case LineReader::Status::kTooLong:
          reason = Error("message from server exceeds " + std::to_string(options.max_line_bytes) + " bytes");
          break;
        case LineReader::Status::kEnd:
          if (next.ec && next.ec != asio::error::operation_aborted) {
            reason = Error("error reading from server: " + next.ec.message());
          } else {
            // A child that ends on its own has usually just said why on its
            // standard error, and its pipes close just before its exit can
            // be collected: both are waited for, briefly.
            if (!isClosing()) {
              co_await waitStderrDrained(kDrainWait);
              if (pid > 0) (void)co_await waitReaped(kExitReportWait);
            }
            reason = Error(endReason());
          }
          break;
      }
    }
    boost::system::error_code ignored;
    out->close(ignored);
    readers.fetch_sub(1);
    const bool on_its_own = !isClosing();
    reportClose(*reason);
    if (on_its_own && options.on_exit) options.on_exit(*reason, tail->Lines());
    tasks.Done();
  }

  Task<void> drainStderr() {
    LineReader reader(*err, options.max_line_bytes);
    while (true) {
      auto next = co_await reader.Next();
      if (next.status == LineReader::Status::kEnd) break;
      if (next.status != LineReader::Status::kLine) continue;
      tail->Add(next.line);
      if (options.stderr_line) {
        options.stderr_line(next.line);
      } else {
        log(next.line);
      }
    }
    boost::system::error_code ignored;
    err->close(ignored);
    stderr_open.store(false);
    readers.fetch_sub(1);
    tasks.Done();
  }

  void startWriter(int fd) {
    std::weak_ptr<Impl> weak = weak_from_this();
    writer = std::make_shared<LineWriter>(
        asio::posix::stream_descriptor(write_strand, fd), [weak](const boost::system::error_code& ec) {
          if (auto self = weak.lock()) self->reportClose(Error("error writing to server: " + ec.message()));
        });
    tasks.Add();
    asio::co_spawn(write_strand, [self = shared_from_this()]() -> Task<void> {
      co_await self->writer->Run();
      self->tasks.Done();
    }, asio::detached);
  }

  void startStderr(int fd) {
    err = std::make_unique<asio::posix::stream_descriptor>(err_strand, fd);
    stderr_open.store(true);
    readers.fetch_add(1);
    tasks.Add();
    asio::co_spawn(err_strand, [self = shared_from_this()]() -> Task<void> { co_await self->drainStderr(); },
                   asio::detached);
  }

  // Ends the reading tasks that still wait (a grandchild may hold the pipes).
  void cancelReads() {
    asio::post(read_strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->out) self->out->cancel(ignored);
    });
    asio::post(err_strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->err) self->err->cancel(ignored);
    });
  }
};

Result<std::unique_ptr<StdioClientTransport>> StdioClientTransport::Spawn(asio::any_io_executor executor,
                                                                          StdioClientOptions options) {
  IgnoreSigpipe();
  auto failed = [&](const std::string& why) { return Error("failed to start " + options.command + ": " + why); };

  // Everything the child needs is prepared here: between fork and exec it
  // may not allocate.
  std::vector<std::string> env_store = MergedEnvironment(options.env);
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) {
      return failed("working directory " + options.cwd + ": " + SystemError(errno));
    }
    if (!S_ISDIR(st.st_mode)) return failed("working directory " + options.cwd + ": " + SystemError(ENOTDIR));
  }
  auto path = FindExecutable(options.command, env_store, options.cwd);
  if (!path) return failed(path.error().Text());
  std::vector<std::string> argv_store;
  argv_store.push_back(options.command);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    ClosePair(in_pipe), ClosePair(out_pipe), ClosePair(err_pipe), ClosePair(status_pipe);
  };
  if (!MakePipe(in_pipe) || !MakePipe(out_pipe) || !MakePipe(err_pipe) || !MakePipe(status_pipe)) {
    int e = errno;
    close_all();
    return Error("failed to create pipe: " + SystemError(e));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return failed(SystemError(e));
  }
  if (pid == 0) {
    RunChild(parent, in_pipe[0], out_pipe[1], err_pipe[1], status_pipe[1], cwd, path->c_str(), argv.data(),
             envp.data());
  }
  // Also here, so that a signal to the group cannot miss a child that has not
  // yet made its own group (EACCES once it has exec'd: it already has).
  (void)::setpgid(pid, pid);
  ::close(in_pipe[0]), in_pipe[0] = -1;
  ::close(out_pipe[1]), out_pipe[1] = -1;
  ::close(err_pipe[1]), err_pipe[1] = -1;
  ::close(status_pipe[1]), status_pipe[1] = -1;

  // End of file on the status pipe means exec succeeded (it is close-on-exec).
  ChildFailure failure{0, 0};
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ClosePair(status_pipe);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    if (failure.stage == kStageChdir) {
      return failed("working directory " + options.cwd + ": " + SystemError(failure.err));
    }
    return failed(SystemError(failure.err));
  }

  auto impl = std::make_shared<Impl>(executor, std::move(options));
  impl->pid = pid;
  impl->out = std::make_unique<asio::posix::stream_descriptor>(impl->read_strand, out_pipe[0]);
  impl->startWriter(in_pipe[1]);
  impl->startStderr(err_pipe[0]);
  return std::unique_ptr<StdioClientTransport>(new StdioClientTransport(std::move(impl)));
}

std::unique_ptr<StdioClientTransport> StdioClientTransport::FromDescriptors(asio::any_io_executor executor,
                                                                            int read_fd, int write_fd,
                                                                            StdioClientOptions options) {
  IgnoreSigpipe();
  auto impl = std::make_shared<Impl>(executor, std::move(options));
  impl->out = std::make_unique<asio::posix::stream_descriptor>(impl->read_strand, read_fd);
  impl->startWriter(write_fd);
  return std::unique_ptr<StdioClientTransport>(new StdioClientTransport(std::move(impl)));
}

StdioClientTransport::~StdioClientTransport() {
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    closed = impl_->closing;
    impl_->closing = true;
  }
  if (closed) return;
  impl_->writer->Abort();
  if (impl_->pid > 0 && !impl_->tryReap()) {
    impl_->signalChild(SIGKILL);
    int st = 0;
    // Reaping a killed child takes no measurable time.
    if (waitpid(impl_->pid, &st, 0) == impl_->pid) {
      std::lock_guard lock(impl_->mu);
      impl_->reaped = true;
    }
  }
  impl_->cancelReads();
}

pid_t StdioClientTransport::Pid() const { return impl_->pid; }

std::shared_ptr<const StderrTail> StdioClientTransport::Stderr() const { return impl_->tail; }

Task<Result<void>> StdioClientTransport::Start(Context ctx, Callbacks callbacks) {
  (void)ctx;  // the child is not tied to any request's context
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->started) co_return Error("transport already started");
    if (impl->closing) co_return Error("transport is closed");
    impl->started = true;
    impl->callbacks = std::move(callbacks);
  }
  impl->readers.fetch_add(1);
  impl->tasks.Add();
  asio::co_spawn(impl->read_strand, [impl]() -> Task<void> { co_await impl->readOutput(); }, asio::detached);
  co_return Ok();
}

Task<Result<void>> StdioClientTransport::Send(Context ctx, const Message& message) {
  (void)ctx;
  if (!impl_->writer->Enqueue(message.Serialize())) co_return Error("connection closed: cannot write to server");
  co_return Ok();
}

Task<Result<void>> StdioClientTransport::Close() {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closing) co_return Ok();
    impl->closing = true;
  }
  Result<void> outcome = Ok();
  impl->writer->Close();  // end of input is the polite request to exit
  if (impl->pid > 0) {
    if (!co_await impl->waitReaped(impl->options.exit_wait)) {
      impl->log("server process did not exit after its input closed; sending SIGTERM");
      impl->signalChild(SIGTERM);
      if (!co_await impl->waitReaped(impl->options.term_wait)) {
        impl->log("server process did not exit after SIGTERM; sending SIGKILL");
        impl->signalChild(SIGKILL);
        outcome = Error("server process did not exit after SIGTERM; killed");
        if (!co_await impl->waitReaped(kKillWait)) outcome = Error("server process could not be reaped");
      }
    }
  }
  // With a child, it is gone by now: a writer stuck on its full pipe is
  // released. Without one, the writer flushes what was queued first.
  if (impl->pid > 0) {
    impl->writer->Abort();
    co_await impl->waitReadersDrained(kDrainWait);
  }
  impl->cancelReads();
  co_await impl->tasks.Wait();
  impl->reportClose(Error("client closed"));
  co_return outcome;
}

}  // namespace tarnwell::mcp
