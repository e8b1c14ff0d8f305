// The `pins` command group: review what tool pinning recorded in the pin
// files of `pinning.dir` and approve it. They work on the files while a
// gateway runs: it notices a replaced file within a second (or on SIGHUP)
// and offers or refuses the items as the new approvals say.
//   tarnwell pins list [SERVER]          item, state (pinned/changed/new), digest
//   tarnwell pins diff SERVER TOOL       unified diff of approved and seen definition
//   tarnwell pins approve SERVER [TOOL...]  approve what was seen (all pending items by default)
//   tarnwell pins reset SERVER           forget the server's pins (next discovery pins anew)
//
// Thread-safety: runs on the main thread.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cli/root.h"

namespace tarnwell::cli {

std::unique_ptr<Command> NewPinsCommand(State& state);

}  // namespace tarnwell::cli
