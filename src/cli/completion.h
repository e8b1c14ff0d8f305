// Shell-completion scripts for a command tree: bash, zsh, fish and PowerShell.
//
// The scripts are static: they know the tree's subcommands and flags and
// complete them by position (skipping flags and the value of each flag that
// takes one); a flag named by dir_flag completes directory names. `help`
// completes the root's subcommands.
//
// Thread-safety: pure functions over a tree that is not being changed.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace tarnwell::cli {

std::string BashCompletion(const Command& root, std::string_view dir_flag);
std::string ZshCompletion(const Command& root, std::string_view dir_flag);
std::string FishCompletion(const Command& root, std::string_view dir_flag);
std::string PowerShellCompletion(const Command& root, std::string_view dir_flag);

// Adds `completion` with one subcommand per shell to root.
void AddCompletionCommand(Command& root, std::string dir_flag);

}  // namespace tarnwell::cli
