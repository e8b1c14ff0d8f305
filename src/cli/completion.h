// Shell-completion scripts for a command tree: bash, zsh, fish and PowerShell.
//
// The scripts are static: they know the tree's subcommands and flags and
// complete them by position (skipping flags and the value of each flag that
// takes one, also in the "--flag=value" form); a flag named by dir_flag
// completes directory names. `help` completes the tree's commands as topics
// ("help completion <TAB>" offers the shells). Without descriptions the
// zsh, fish and PowerShell scripts list bare words; bash never shows any.
//
// Static rather than asking the program at each TAB: completing must not load
// the configuration (whose pre-run can fail or log), and the tree is fixed
// when the program starts, so a generated list is complete.
//
// Thread-safety: pure functions over a tree that is not being changed.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace tarnwell::cli {

std::string BashCompletion(const Command& root, std::string_view dir_flag, bool descriptions = true);
std::string ZshCompletion(const Command& root, std::string_view dir_flag, bool descriptions = true);
std::string FishCompletion(const Command& root, std::string_view dir_flag, bool descriptions = true);
std::string PowerShellCompletion(const Command& root, std::string_view dir_flag, bool descriptions = true);

// Adds `completion` with one subcommand per shell to root; each takes
// --no-descriptions.
void AddCompletionCommand(Command& root, std::string dir_flag);

}  // namespace tarnwell::cli
