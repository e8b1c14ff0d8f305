// The `keys` command group: `tarnwell keys new NAME` prints a fresh random
// API key for an agent and the `inbound_auth.api_keys` entry that admits it
// (its SHA-256 digest, never the key), so nobody hashes keys by hand. It
// needs no configuration and reads none.
//
// Thread-safety: runs on the main thread.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tarnwell::cli {

std::unique_ptr<Command> NewKeysCommand();

}  // namespace tarnwell::cli
