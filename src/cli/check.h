// The `check` command: loads the configuration and its rule files as `start`
// does (the same errors, the same exit status) without starting anything,
// and with --cases runs the test cases of a cases file through the rules
// (gateway/rule_check.h), printing a report: one line per case (PASS or
// FAIL), a diff of expected and actual for a failure, a summary line. Exit
// status 1 when a case fails.
//
// Thread-safety: runs on the main thread, once per process.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tarnwell::cli {

struct State;

std::unique_ptr<Command> NewCheckCommand(State& state);

}  // namespace tarnwell::cli
