// The `start` command: runs the gateway until SIGINT or SIGTERM, then shuts
// it down in a fixed order (metrics collector, then the gateway, which first
// lets tool calls in flight finish and be audited, then closes the downstream
// connections).
//
// Signals: the two shutdown signals are blocked in every thread the command
// creates, and one watcher takes the first that arrives through a signalfd
// (a queue of one), logs "Received shutdown signal" and cancels the run
// context. It handles one signal only: any later one stays pending and has
// no effect. SIGHUP and SIGUSR1 never stop it: both reopen the log files,
// and SIGHUP also re-reads the pin files and reloads the rules (see
// Gateway::RequestRuleReload); `--watch` reloads the rules on a change of the
// configuration file or a rule file, without a signal.
//
// Thread-safety: runs on the main thread, once per process.
#pragma once

#include <memory>
#include <signal.h>

#include "cli/command.h"

namespace tarnwell::cli {

struct State;

// The `start` command over the process-wide state of the pre-run.
std::unique_ptr<Command> NewStartCommand(State& state);

// Blocks SIGINT and SIGTERM in the calling thread while it lives (threads
// created meanwhile inherit the block), and restores the previous mask.
class ScopedShutdownSignalBlock {
 public:
  ScopedShutdownSignalBlock();
  ~ScopedShutdownSignalBlock();
  ScopedShutdownSignalBlock(const ScopedShutdownSignalBlock&) = delete;
  ScopedShutdownSignalBlock& operator=(const ScopedShutdownSignalBlock&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tarnwell::cli
