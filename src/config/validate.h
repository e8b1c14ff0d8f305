// Validation of a loaded configuration, before anything is built from it.
//
// ValidateConfig does not stop at the first problem: it collects every problem
// in a fixed order and returns one error whose text is
//   "configuration validation failed with N error(s):\n"
// followed by one line "  i. <problem>\n" per problem, numbered from 1. The text
// ends with a line break. It checks the server, the downstream servers (their
// types, timing bounds and pass-through settings), the audit path and the AI
// service settings; rule records, log levels, addresses and file existence are
// left to the components that use them.
//
// Thread-safety: reads its argument only; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tarnwell::config {

Result<void> ValidateConfig(const Config& config);

// The problems ValidateConfig reports, in order, without the heading.
std::vector<std::string> validationProblems(const Config& config);

}  // namespace tarnwell::config
