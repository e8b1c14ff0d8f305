#include "mcp/transport/stdio_client.h"

#include <fcntl.h>
#include <spawn.h>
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

}  // namespace

struct StdioClientTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, StdioClientOptions opts)
      : ex(executor),
        options(std::move(opts)),
        read_strand(asio::make_strand(executor)),
        err_strand(asio::make_strand(executor)),
        write_strand(asio::make_strand(executor)),
        tasks(executor) {}

  asio::any_io_executor ex;
  StdioClientOptions options;
  asio::strand<asio::any_io_executor> read_strand, err_strand, write_strand;
  std::unique_ptr<asio::posix::stream_descriptor> out;  // the peer's output, read here
  std::unique_ptr<asio::posix::stream_descriptor> err;  // the child's standard error
  std::shared_ptr<LineWriter> writer;
  WaitGroup tasks;
  std::atomic<int> readers{0};  // reading tasks that have not reached their end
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
            reason = Error(endReason());
          }
          break;
      }
    }
    boost::system::error_code ignored;
    out->close(ignored);
    readers.fetch_sub(1);
    reportClose(*reason);
    tasks.Done();
  }

  Task<void> drainStderr() {
    LineReader reader(*err, options.max_line_bytes);
    while (true) {
      auto next = co_await reader.Next();
      if (next.status == LineReader::Status::kEnd) break;
      if (next.status == LineReader::Status::kLine) log(next.line);
    }
    boost::system::error_code ignored;
    err->close(ignored);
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
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Error(std::string("failed to create pipe: ") + std::strerror(errno));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(in_pipe[0]), close(in_pipe[1]);
    return Error(std::string("failed to create pipe: ") + std::strerror(e));
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(in_pipe[0]), close(in_pipe[1]), close(out_pipe[0]), close(out_pipe[1]);
    return Error(std::string("failed to create pipe: ") + std::strerror(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child starts with default signal handling (this process ignores SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.push_back(options.command);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = MergedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, options.command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]), close(out_pipe[0]), close(err_pipe[0]);
    return Error("failed to start " + options.command + ": " + std::strerror(rc));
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
    kill(impl_->pid, SIGKILL);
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
      kill(impl->pid, SIGTERM);
      if (!co_await impl->waitReaped(impl->options.term_wait)) {
        impl->log("server process did not exit after SIGTERM; sending SIGKILL");
        kill(impl->pid, SIGKILL);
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
