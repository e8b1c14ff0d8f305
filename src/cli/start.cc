#include "cli/start.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "cli/root.h"
#include "config/loader.h"
#include "gateway/gateway.h"
#include "log/log.h"
#include "metrics/collector.h"

namespace tarnwell::cli {
namespace {

constexpr char kStartShort[] = "Launch the MCP security gateway server";
constexpr char kStartLong[] =
    "Start the MCP security gateway server with the configured settings.\n"
    "The server will listen for MCP client connections and forward them to the configured downstream server.";

// The signals `start` handles itself: SIGINT and SIGTERM stop the gateway;
// SIGHUP (what log rotation tools send) and SIGUSR1 reopen the log files and
// never end the process; SIGHUP also re-reads the pin files and reloads the
// rules.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The names the log lines give the signals.
const char* signalName(uint32_t signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return "unknown";
  }
}

// Waits on its own thread for the first shutdown signal and cancels the run
// context, reopening the log files on each SIGHUP or SIGUSR1 meanwhile.
// Destroying it ends the wait if no signal came.
class SignalWatcher {
 public:
  SignalWatcher(log::SessionLogger logger, CancelFunc cancel, std::function<void()> on_hangup = {}) {
    sigset_t set = shutdownSignals();
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, logger = std::move(logger), cancel = std::move(cancel),
                           on_hangup = std::move(on_hangup)] {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (info.ssi_signo == SIGHUP || info.ssi_signo == SIGUSR1) {
          // Log rotation renamed the files: go on writing at their paths.
          const std::vector<Error> failed = log::ReopenFileSinks();
          for (const Error& e : failed) logger.Error(Context::Background(), "Failed to reopen log file", {log::Err(e)});
          logger.Info(Context::Background(), "Reopened log files", {log::Str("signal", signalName(info.ssi_signo))});
          if (info.ssi_signo == SIGHUP && on_hangup) on_hangup();
          continue;
        }
        logger.Info(Context::Background(), "Received shutdown signal", {log::Str("signal", signalName(info.ssi_signo))});
        cancel();
        return;  // one shutdown signal only
      }
    });
  }
  ~SignalWatcher() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(signal_fd_);
    ::close(stop_fd_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

constexpr char kWatchFlag[] = "watch";

Result<void> runStart(State& state, bool watch) {
  const config::Config& config = *state.config;
  const log::SessionLogger& logger = *state.logger;
  // From here on no thread of this process takes the shutdown signals by
  // default; the watcher below collects the first one. They stay blocked
  // until the process ends, so that a second signal during shutdown stays
  // pending and has no effect.
  sigset_t signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto [run_ctx, cancel] = Context::Background().WithCancel();
  logger.Info(run_ctx, "Starting MCP security gateway");

  if (state.collector) {
    // Counted and reported before the gateway exists, so that a start that
    // fails later is still counted.
    state.collector->IncrementGatewayStarts();
    if (auto r = state.collector->Report(run_ctx); !r) {
      logger.Warn(run_ctx, "Failed to report metrics on gateway start", {log::Err(r.error())});
    }
  }

  auto gw = gateway::Gateway::New(run_ctx, config, logger);
  if (!gw) {
    cancel();
    return Error::Wrap(gw.error(), "failed to create gateway");
  }
  gateway::Gateway& gateway = **gw;
  if (state.collector) gateway.SetMetricsCollector(state.collector);
  // The agent closing the stdio front end's input stops the gateway as a
  // shutdown signal does.
  gateway.OnStopRequested([cancel = cancel] { cancel(); });

  // The rules are reloaded from the file the configuration was read from.
  // It was found a moment ago; should it be gone now, the gateway still runs
  // on the rules it has, only without reloading.
  const bool reloadable = [&] {
    auto file = config::FindConfigFile(state.config_path);
    if (!file) {
      logger.Warn(run_ctx, "Rules cannot be reloaded: the configuration file is no longer found",
                  {log::Err(file.error())});
      return false;
    }
    gateway.EnableRuleReload(std::move(*file), state.config_path);
    return true;
  }();
  if (watch && reloadable) gateway.WatchRuleFiles();

  SignalWatcher watcher(logger, cancel, [&gateway] {
    gateway.RequestPinReload();
    gateway.RequestRuleReload();
  });

  if (auto r = gateway.Start(run_ctx); !r) {
    cancel();
    return Error::Wrap(r.error(), "failed to start gateway");
  }

  run_ctx.Wait();

  logger.Info(run_ctx, "Shutting down gateway");
  if (state.collector) {
    if (auto r = state.collector->Close(); !r) {
      logger.Warn(run_ctx, "Failed to close metrics collector on shutdown", {log::Err(r.error())});
    }
  }
  if (auto r = gateway.Stop(Context::Background()); !r) {
    cancel();
    return Error::Wrap(r.error(), "failed to stop gateway");
  }
  cancel();
  return Ok();
}

}  // namespace

ScopedShutdownSignalBlock::ScopedShutdownSignalBlock() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ScopedShutdownSignalBlock::~ScopedShutdownSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::unique_ptr<Command> NewStartCommand(State& state) {
  auto start = std::make_unique<Command>("start", kStartShort, kStartLong);
  start->AddFlag({.name = kWatchFlag,
                  .usage = "Reload the rules when the configuration file or a rule file changes (checked every second)",
                  .is_bool = true});
  start->SetAction([&state](const Invocation& inv, const Streams&) -> Result<void> {
    return runStart(state, inv.FlagValue(kWatchFlag) == "true");
  });
  return start;
}

}  // namespace tarnwell::cli
