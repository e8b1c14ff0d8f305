/*
 * Resolves a command line against a tree of commands, parses the flags and renders the help text.
 * Execute walks from the root to the named command, taking out the command words as it goes, then
 * hands what is left to parseFlags and ends in help, an error, or the pre-run and the action.
 * Parents own their children while children point back at the parent, and the flag lists are
 * pointers into the commands' own vectors, so the tree has to be complete and stay in place before
 * it is run.
 */
#include "cli/command.h"

#include <algorithm>
#include <optional>

namespace tarnwell::cli {
namespace {

// Least width of the name column in the command list: "inner" has 5 letters, so it gets 6 spaces
// of fill plus the separating one.
constexpr size_t kMinNamePadding = 11;

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

std::string flagDisplayName(const Flag& f) {
  return f.shorthand != 0 ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
}

// One line per flag, usage texts aligned in one column, sorted by name.
std::string flagUsages(std::vector<const Flag*> flags) {
  // Two passes: the widest left part has to be known before the first line can be padded. The
  // order of the lines is the caller's; LocalFlags and InheritedFlags supply them sorted.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t max_len = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                         : "      --" + f->name;
    if (!f->value_type.empty()) left += " " + f->value_type;
    std::string usage = f->usage;
    if (!f->is_bool && !f->default_value.empty()) usage += " (default " + goQuote(f->default_value) + ")";
    max_len = std::max(max_len, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left + std::string(max_len - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

// Drops the line break flagUsages leaves at its end, so that the two line breaks before the next
// section make exactly one blank line.
std::string trimTrailing(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

bool takesValue(const Command& cmd, std::string_view arg) {
  // "--name" or "-n" (without "=") of a flag that needs a value; unknown flags
  // are assumed to take one, so their value is not mistaken for a command.
  for (const Flag* f : cmd.AllFlags()) {
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.substr(2) == f->name) return !f->is_bool;
    if (arg.size() == 2 && arg[0] == '-' && arg[1] == f->shorthand) return !f->is_bool;
  }
  return true;
}

// The indexes of the words that are neither flags nor flag values, as far as
// they can be told apart before the command is known.
std::vector<size_t> commandWords(const std::vector<std::string>& args, const Command& cmd) {
  std::vector<size_t> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool long_flag = s.size() > 2 && s.rfind("--", 0) == 0;
    const bool short_flag = s.size() == 2 && s[0] == '-';
    if ((long_flag || short_flag) && s.find('=') == std::string::npos) {
      if (takesValue(cmd, s)) {
        // At most one word follows, and it is this flag's value, so no command word can be left:
        // "--config-path leaf" yields none.
        if (args.size() - i - 1 <= 1) break;
        ++i;
      }
      continue;
    }
    // An empty word and a lone "-" are no command names here, yet parseFlags keeps both as
    // positional arguments.
    if (!s.empty() && s[0] != '-') words.push_back(i);
  }
  return words;
}

}  // namespace

// An undeclared name and a flag with neither value nor default both give "", so callers test
// switches against "true". Needs command to be set, as parseFlags does.
std::string Invocation::FlagValue(std::string_view name) const {
  if (auto it = flag_values.find(std::string(name)); it != flag_values.end()) return it->second;
  for (const Flag* f : command->AllFlags()) {
    if (f->name == name) return f->default_value;
  }
  return "";
}

Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {
  // Without a space find returns npos and the whole text becomes the name. The help flag below
  // needs the name for its usage text.
  name_ = use_.substr(0, use_.find(' '));
  flags_.push_back({.name = "help", .shorthand = 'h', .usage = "help for " + name_, .is_bool = true});
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  Command* added = child.get();
  // The child keeps this object's address, so a command must not be moved once it has children.
  added->parent_ = this;
  children_.push_back(std::move(child));
  // Help and completion list subcommands alphabetically.
  std::sort(children_.begin(), children_.end(),
            [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return added;
}

void Command::AddFlag(Flag flag) { flags_.push_back(std::move(flag)); }
void Command::AddPersistentFlag(Flag flag) { persistent_flags_.push_back(std::move(flag)); }

std::string Command::CommandPath() const {
  return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  for (const Flag& f : persistent_flags_) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const Flag& f : p->persistent_flags_) out.push_back(&f);
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Flag*> Command::AllFlags() const {
  // Local flags come first, so lookup and lookupShort, which return the first match, prefer a
  // command's own flag to an inherited one of the same name.
  std::vector<const Flag*> out = LocalFlags();
  for (const Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

const Flag* Command::lookup(std::string_view name) const {
  for (const Flag* f : AllFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const Flag* Command::lookupShort(char c) const {
  for (const Flag* f : AllFlags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

std::string Command::useLine() const {
  // use_ begins with the command's own name, so just the parent's path is put before it: "tool"
  // and "leaf" give "tool leaf [flags]".
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  if (!AllFlags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageString() const {
  // Later sections open with their own blank line and end without a line break, so one can be left
  // out without leaving a gap.
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + useLine();
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    size_t pad = kMinNamePadding;
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const auto& c : children_) {
      out += "\n  " + c->Name() + std::string(pad - c->Name().size(), ' ') + " " + c->Short();
    }
  }
  if (auto local = LocalFlags(); !local.empty()) out += "\n\nFlags:\n" + trimTrailing(flagUsages(local));
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + trimTrailing(flagUsages(inherited));
  }
  if (!children_.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string out;
  const std::string& text = long_.empty() ? short_ : long_;
  if (!text.empty()) out += trimTrailing(text) + "\n\n";
  return out + UsageString();
}

const Action* Command::nearestPreRun() const {
  // The search starts at the command itself and stops at the first hook, so a subcommand's own
  // hook replaces that of its ancestors.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run_) return &c->persistent_pre_run_;
  }
  return nullptr;
}

Result<Invocation> Command::parseFlags(const std::vector<std::string>& args) {
  Invocation inv;
  inv.command = this;
  // Stores by long name, so "-h" and "--help" share one entry, and turns a switch's spelling into
  // "true" or "false": "--help=T" is stored as "true", which is what Execute compares with.
  auto set = [&](const Flag& f, const std::string& value) -> Result<void> {
    if (f.is_bool) {
      bool b = false;
      if (!parseBool(value, &b)) {
        return Error("invalid argument " + goQuote(value) + " for " + goQuote(flagDisplayName(f)) +
                     " flag: strconv.ParseBool: parsing " + goQuote(value) + ": invalid syntax");
      }
      inv.flag_values[f.name] = b ? "true" : "false";
      return Ok();
    }
    inv.flag_values[f.name] = value;
    return Ok();
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      inv.args.push_back(s);
      continue;
    }
    if (s == "--") {
      inv.args.insert(inv.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string name = s.substr(2);
      if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      // An optional tells "--x=" (an empty value was given) from "--x" (a value is still needed).
      std::optional<std::string> value;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* f = lookup(name);
      if (f == nullptr) return Error("unknown flag: --" + name);
      if (!value) {
        if (f->is_bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error("flag needs an argument: " + s);
        }
      }
      if (auto r = set(*f, *value); !r) return r.error();
      continue;
    }
    // A group of one-letter flags: "-h", "-hv", "-c=x", "-cx", "-c x".
    std::string_view shorts = std::string_view(s).substr(1);
    // shorts is the unread rest of the group. A switch removes one letter and the loop goes on; a
    // flag with a value uses up the rest and ends it.
    while (!shorts.empty()) {
      const char c = shorts[0];
      const Flag* f = lookupShort(c);
      if (f == nullptr) {
        return Error(std::string("unknown shorthand flag: '") + c + "' in -" + std::string(shorts));
      }
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        shorts = {};
      } else if (f->is_bool) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return Error(std::string("flag needs an argument: '") + c + "' in -" + std::string(shorts));
      }
      if (auto r = set(*f, value); !r) return r.error();
    }
  }
  return inv;
}

namespace {

// Edit distance between two names, ignoring ASCII letter case.
size_t editDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Two rows are enough: prev[j] is the distance from the first i-1 letters of a to the first j of
  // b, cur the same for i letters. Swapping two neighbours counts as 2, as in "laef" for "leaf".
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      if (lower(a[i - 1]) == lower(b[j - 1])) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = 1 + std::min({prev[j], cur[j - 1], prev[j - 1]});
      }
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool hasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// "\n\nDid you mean this?\n\tname\n..." for the subcommands close to a
// mistyped word (edit distance 2 or less, or a prefix), in the order they
// were added; empty when none is close. The help command is not offered.
std::string suggestionsFor(const Command& cmd, std::string_view typed) {
  std::string out;
  // AddCommand keeps the children sorted by name, and the suggestions come out in that order.
  for (const auto& child : cmd.Children()) {
    if (child->Name() == "help") continue;
    if (!child->Runnable() && child->Children().empty()) continue;
    if (editDistance(typed, child->Name()) <= 2 || hasPrefixIgnoringCase(child->Name(), typed)) {
      out += "\t" + child->Name() + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

}  // namespace

Result<void> Command::Execute(Command& root, const std::vector<std::string>& args, const Streams& streams) {
  // Find the command: follow the first plain word down the tree as long as it
  // names a subcommand, removing it from the arguments.
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  std::vector<size_t> words;
  for (;;) {
    // Worked out anew at each level, because the child's flags differ and decide which words are
    // flag values.
    words = commandWords(rest, *cmd);
    if (words.empty()) break;
    Command* child = cmd->FindChild(rest[words[0]]);
    if (child == nullptr) break;
    // Just the command word goes; flags before it stay and are parsed by the final command, so
    // "--config-path d leaf" reaches leaf as an inherited flag.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(words[0]));
    cmd = child;
  }
  // Comes before parseFlags, so "bogus --help" is an error and not help. The loop ends right after
  // computing words, so its indexes still fit rest.
  if (cmd->args_ == Args::kLegacy && cmd->parent_ == nullptr && !cmd->children_.empty() && !words.empty()) {
    return Error("unknown command " + goQuote(rest[words[0]]) + " for " + goQuote(cmd->CommandPath()) +
                 suggestionsFor(*cmd, rest[words[0]]));
  }

  auto inv = cmd->parseFlags(rest);
  if (!inv) return inv.error();
  // Help is looked at after parsing, so a bad flag beside --help is still an error. A group
  // without an action prints its help and succeeds, even with an unknown word after it.
  if (inv->FlagValue("help") == "true" || !cmd->Runnable()) {
    streams.out(cmd->HelpString());
    return Ok();
  }
  if (cmd->args_ == Args::kNone && !inv->args.empty()) {
    return Error("unknown command " + goQuote(inv->args[0]) + " for " + goQuote(cmd->CommandPath()));
  }
  if (const Action* pre = cmd->nearestPreRun()) {
    if (auto r = (*pre)(*inv, streams); !r) return r;
  }
  return cmd->action_(*inv, streams);
}

}  // namespace tarnwell::cli
