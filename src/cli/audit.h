// The `audit` command group: work on audit log files.
//   tarnwell audit verify FILE...   check the hash chain of an audit log (audit.chain)
//
// Thread-safety: runs on the main thread.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tarnwell::cli {

std::unique_ptr<Command> NewAuditCommand();

}  // namespace tarnwell::cli
