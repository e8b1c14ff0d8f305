// A small command tree with the conventions of common Go-style command lines:
// subcommands, flags declared on a command and optionally inherited by its
// subcommands ("persistent"), "-h/--help" on every command, a root-level
// pre-run hook, and help and usage texts in the familiar layout
// (Usage:, Available Commands:, Flags:, Global Flags:).
//
// Execute resolves the command named by the arguments, parses its flags, and
// then either prints help (for -h/--help or a command without an action, with
// no pre-run) or runs the nearest persistent pre-run followed by the action.
// Parse errors ("unknown command ...", "unknown flag: --x", "flag needs an
// argument: --x") are returned as errors like any other; the caller prints them.
//
// Thread-safety: a command tree is built and executed on one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwell::cli {

// Where a command writes: help to `out`, usage and diagnostics to `err`.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

struct Flag {
  std::string name;        // long name, without "--"
  char shorthand = 0;      // one-letter name, or 0
  std::string usage;       // help text
  bool is_bool = false;    // a switch: no value needed ("--x" means true)
  std::string value_type;  // shown after the name in help ("string")
  std::string default_value;
};

class Command;

// What Execute found on the command line for the command it runs.
struct Invocation {
  Command* command = nullptr;
  std::vector<std::string> args;                    // positional arguments
  std::map<std::string, std::string> flag_values;   // by long name; only flags that were given

  // The flag's value as given, or its default.
  std::string FlagValue(std::string_view name) const;
};

using Action = std::function<Result<void>(const Invocation&, const Streams&)>;

class Command {
 public:
  enum class Args {
    kLegacy,  // a root with subcommands rejects unknown words; others take any
    kNone,    // any positional argument is an "unknown command" error
    kAny,
  };

  Command(std::string use, std::string short_help, std::string long_help = "");

  // The child is owned by this command; returns it for further setup.
  Command* AddCommand(std::unique_ptr<Command> child);
  void AddFlag(Flag flag);            // this command only
  void AddPersistentFlag(Flag flag);  // this command and every subcommand

  void SetAction(Action action) { action_ = std::move(action); }
  // Runs before the action of this command and of every subcommand (the
  // nearest one up the tree wins); never before help output.
  void SetPersistentPreRun(Action pre_run) { persistent_pre_run_ = std::move(pre_run); }
  void SetArgs(Args args) { args_ = args; }

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  // "tarnwell completion bash".
  std::string CommandPath() const;
  // The child with this name, or nullptr.
  Command* FindChild(std::string_view name) const;

  // Local flags (help included) and inherited persistent flags, sorted by name.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  // Every flag usable on this command.
  std::vector<const Flag*> AllFlags() const;

  // The usage text ("Usage: ..." through the final hint) and the full help
  // (long description, a blank line, the usage text).
  std::string UsageString() const;
  std::string HelpString() const;

  // Resolves and runs the command line (args without the program name).
  static Result<void> Execute(Command& root, const std::vector<std::string>& args, const Streams& streams);

 private:
  std::string useLine() const;
  const Action* nearestPreRun() const;
  const Flag* lookup(std::string_view name) const;
  const Flag* lookupShort(char c) const;
  Result<Invocation> parseFlags(const std::vector<std::string>& args);

  std::string use_;
  std::string name_;
  std::string short_;
  std::string long_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;             // help flag first
  std::vector<Flag> persistent_flags_;
  Action action_;
  Action persistent_pre_run_;
  Args args_ = Args::kLegacy;
};

}  // namespace tarnwell::cli
