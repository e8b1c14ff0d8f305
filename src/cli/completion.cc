/*
 * Writes shell completion scripts from the command tree and adds the command that prints them. The
 * tree is flattened into positions, which pair a path such as "completion bash" with the words and
 * flags that may follow it. The bash, zsh and PowerShell scripts rebuild that path from the typed
 * words, leaving out flags and their values, and pick the matching position; the fish script tests
 * the path as a condition on separate entries. Path spelling in the script and in the positions
 * has to agree, or nothing is offered. The value of dir_flag is completed with directories.
 */
#include "cli/completion.h"

#include <memory>
#include <vector>

namespace tarnwell::cli {
namespace {

// One position in the tree: the words after the program name that lead to it
// and what may follow.
struct Position {
  std::string path;  // "" for the root, "completion bash", ...
  std::vector<std::pair<std::string, std::string>> words;  // subcommand (or help topic) and description
  std::vector<std::pair<std::string, std::string>> flags;  // "--name" / "-n" and description
};

// The positions after "help": every command of the tree again, under the
// words "help ...", offering that command's subcommands as help topics.
void collectHelp(const Command& cmd, const std::string& path, const Command& help, std::vector<Position>& out) {
  // The flags come from help, not from cmd, because the words typed here are arguments of the help
  // command; cmd supplies just the topics.
  Position pos;
  pos.path = path;
  for (const auto& child : cmd.Children()) pos.words.emplace_back(child->Name(), child->Short());
  for (const Flag* f : help.AllFlags()) {
    pos.flags.emplace_back("--" + f->name, f->usage);
    if (f->shorthand != 0) pos.flags.emplace_back(std::string("-") + f->shorthand, f->usage);
  }
  out.push_back(std::move(pos));
  for (const auto& child : cmd.Children()) {
    if (child.get() == &help) continue;  // "help help" has nothing after it
    collectHelp(*child, path + " " + child->Name(), help, out);
  }
}

void collect(const Command& cmd, const std::string& path, const Command& root, std::vector<Position>& out) {
  // The name alone is not enough: a help command deeper in the tree, or one with children, is
  // treated like any other command.
  if (cmd.Name() == "help" && cmd.Parent() == &root && cmd.Children().empty()) {
    // Starts again at the root under the path "help"; the first position added there is that of
    // the help command itself, hence the return.
    collectHelp(root, path, cmd, out);
    return;
  }
  Position pos;
  pos.path = path;
  for (const auto& child : cmd.Children()) pos.words.emplace_back(child->Name(), child->Short());
  for (const Flag* f : cmd.AllFlags()) {
    pos.flags.emplace_back("--" + f->name, f->usage);
    if (f->shorthand != 0) pos.flags.emplace_back(std::string("-") + f->shorthand, f->usage);
  }
  out.push_back(std::move(pos));
  for (const auto& child : cmd.Children()) {
    // The root's path is empty, so no space goes before the first word: "completion", then
    // "completion bash".
    collect(*child, path.empty() ? child->Name() : path + " " + child->Name(), root, out);
  }
}

std::vector<Position> positions(const Command& root) {
  std::vector<Position> out;
  collect(root, "", root, out);
  return out;
}

// Flags that take a value, whose value must be skipped when finding the path.
std::vector<std::string> valueFlags(const Command& cmd) {
  // Gathers from the whole tree, since the scripts skip values before they know which command was
  // typed. Persistent flags turn up again in the descendants, so names already listed are left
  // out.
  std::vector<std::string> out;
  auto add = [&](const Flag* f) {
    if (f->is_bool) return;
    for (const auto& existing : out) {
      if (existing == "--" + f->name) return;
    }
    out.push_back("--" + f->name);
    if (f->shorthand != 0) out.push_back(std::string("-") + f->shorthand);
  };
  for (const Flag* f : cmd.AllFlags()) add(f);
  for (const auto& child : cmd.Children()) {
    for (const auto& v : valueFlags(*child)) {
      bool seen = false;
      for (const auto& e : out) seen = seen || e == v;
      if (!seen) out.push_back(v);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

// 'text' for POSIX shells (bash, zsh).
std::string shQuote(std::string_view s) {
  // Nothing can be escaped inside single quotes there, so a quote closes the text, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// 'text' for fish, where \ and ' are escaped inside single quotes.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// 'text' for PowerShell, where ' doubles.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string functionName(const Command& root) {
  std::string out = "__";
  for (char c : root.Name()) out += (c == '-' ? '_' : c);
  return out;
}

}  // namespace

std::string BashCompletion(const Command& root, std::string_view dir_flag, bool descriptions) {
  const std::string name = root.Name();
  const std::string fn = functionName(root) + "_complete";
  const std::string dir_eq = "--" + std::string(dir_flag) + "=";
  (void)descriptions;  // bash lists bare words: there is nowhere to show a description
  std::string s;
  s += "# bash completion for " + name + "\n";
  s += "# Load it in the current shell with:  source <(" + name + " completion bash)\n\n";
  s += fn + "()\n{\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    local prev=\"\"\n";
  s += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    # \"--flag=value\" arrives as three words when '=' breaks words.\n";
  // "--config-path=/et" is split into "--config-path", "=" and "/et", so prev is "=" and the flag
  // is two words back.
  s += "    if [[ \"$prev\" == \"=\" && COMP_CWORD -gt 1 ]]; then prev=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n";
  // Right after "=" the current word is "=" itself and prev is already the flag; an empty cur then
  // matches all directories.
  s += "    if [[ \"$cur\" == \"=\" ]]; then cur=\"\"; fi\n";
  // Without '=' in COMP_WORDBREAKS, "--flag=value" is a single word.
  s += "    if [[ \"$cur\" == \"" + dir_eq + "\"* ]]; then\n";
  // The prefix is cut off before matching directories and put back by -P, because the results
  // replace the whole word.
  s += "        mapfile -t COMPREPLY < <(compgen -d -P \"" + dir_eq + "\" -- \"${cur#" + dir_eq + "}\")\n";
  s += "        return 0\n    fi\n";
  s += "    if [[ \"$prev\" == \"--" + std::string(dir_flag) + "\" ]]; then\n";
  s += "        compopt -o filenames 2>/dev/null\n";
  s += "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n";
  s += "        return 0\n    fi\n";
  s += "    local path=\"\" word i\n";
  // Index 0 is the program, and the word under the cursor is still being typed, so both stay out
  // of the path.
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  // In the first branch, with the words "--config-path", "=", "d", one step reaches "=", the next
  // "d", and the loop's own step moves past it. The flag names are the whole pattern, so the tree
  // must declare at least one flag with a value.
  s += "        case \"$word\" in\n";
  // A value flag's value is the next word, or the one after a separate "=".
  s += "            " + join(valueFlags(root), "|") +
       ") (( i++ )); [[ \"${COMP_WORDS[i]}\" == \"=\" ]] && (( i++ )) ;;\n";
  // Must come after the value flags: case takes the first match, and their values would otherwise
  // be counted as commands.
  s += "            -*|=) ;;\n";
  // The space is added just when path is not empty, which gives the same spelling as
  // Position::path.
  s += "            *) path=\"${path:+$path }$word\" ;;\n";
  s += "        esac\n    done\n";
  s += "    local words=\"\" flags=\"\"\n";
  s += "    case \"$path\" in\n";
  for (const Position& p : positions(root)) {
    std::vector<std::string> w, f;
    for (const auto& [word, desc] : p.words) w.push_back(word);
    for (const auto& [flag, desc] : p.flags) f.push_back(flag);
    // The root's path is quoted as '', which matches an empty path. A path without a branch leaves
    // words and flags empty, so nothing is offered.
    s += "        " + shQuote(p.path) + ") words=" + shQuote(join(w, " ")) + "; flags=" + shQuote(join(f, " ")) +
         " ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"$cur\" == -* ]]; then\n";
  s += "        mapfile -t COMPREPLY < <(compgen -W \"$flags\" -- \"$cur\")\n";
  s += "    else\n";
  s += "        mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n";
  s += "    fi\n    return 0\n}\n\n";
  s += "complete -F " + fn + " " + name + "\n";
  return s;
}

std::string ZshCompletion(const Command& root, std::string_view dir_flag, bool descriptions) {
  const std::string name = root.Name();
  const std::string fn = "_" + name;
  std::string s;
  // compinit looks for this tag on the first line of a file, so nothing may be written before it.
  s += "#compdef " + name + "\n";
  s += "# zsh completion for " + name + ". Load it with:  source <(" + name + " completion zsh)\n";
  s += "# or save it as " + fn + " in a directory of $fpath.\n\n";
  s += fn + "() {\n";
  s += "  local -a cands flags\n";
  s += "  local cmd_path=\"\" word i\n";
  // zsh counts words from 1 and the program is the first, so the arguments begin at 2.
  s += "  for (( i = 2; i < CURRENT; i++ )); do\n";
  s += "    word=${words[i]}\n";
  s += "    case $word in\n";
  // Skips one word, without bash's check for "=": zsh keeps "--flag=value" together, and such a
  // word falls to the next pattern.
  s += "      " + join(valueFlags(root), "|") + ") (( i++ )) ;;\n";
  s += "      -*) ;;\n";
  s += "      *) cmd_path=\"${cmd_path:+$cmd_path }$word\" ;;\n";
  s += "    esac\n  done\n";
  s += "  if [[ ${words[CURRENT]} == --" + std::string(dir_flag) + "=* ]]; then\n";
  // compset takes the part up to "=" out of the word, so that just the rest is completed as a
  // directory.
  s += "    compset -P '*='\n    _path_files -/\n    return\n  fi\n";
  s += "  if [[ ${words[CURRENT-1]} == --" + std::string(dir_flag) + " ]]; then\n";
  s += "    _path_files -/\n    return\n  fi\n";
  s += "  case $cmd_path in\n";
  auto item = [descriptions](const std::string& word, const std::string& desc) {
    std::string escaped;
    for (char c : word) {
      // _describe splits an entry at the first unescaped colon, so a colon in the word is escaped;
      // one in the description needs no escape.
      if (c == ':') escaped += '\\';
      escaped += c;
    }
    return shQuote(descriptions ? escaped + ":" + desc : escaped);
  };
  for (const Position& p : positions(root)) {
    std::vector<std::string> w, f;
    for (const auto& [word, desc] : p.words) w.push_back(item(word, desc));
    for (const auto& [flag, desc] : p.flags) f.push_back(item(flag, desc));
    s += "    " + shQuote(p.path) + ")\n      cands=(" + join(w, " ") + ")\n      flags=(" + join(f, " ") +
         ") ;;\n";
  }
  s += "  esac\n";
  s += "  if [[ ${words[CURRENT]} == -* ]]; then\n";
  s += "    _describe -t flags 'flag' flags\n";
  s += "  else\n";
  s += "    _describe -t commands 'command' cands\n";
  s += "  fi\n}\n\n";
  // When zsh autoloads the file as the function, funcstack names it and the call answers the first
  // request; when the file is sourced, compdef registers the function instead.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n  " + fn + " \"$@\"\nelse\n  compdef " + fn + " " + name +
       "\nfi\n";
  return s;
}

std::string FishCompletion(const Command& root, std::string_view dir_flag, bool descriptions) {
  const std::string name = root.Name();
  const std::string fn = functionName(root) + "_at";
  std::string s;
  s += "# fish completion for " + name + ". Load it with:  " + name + " completion fish | source\n\n";
  s += "# True when the words typed so far (flags and their values left out) are $argv.\n";
  s += "function " + fn + "\n";
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -e tokens[1]\n";
  s += "    set -l path\n";
  s += "    set -l skip 0\n";
  s += "    for t in $tokens\n";
  s += "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  s += "        switch $t\n";
  // Sets skip so that the next token is dropped as the value; a "--flag=value" token matches '-*'
  // instead and drops nothing after it.
  s += "            case " + join(valueFlags(root), " ") + "\n                set skip 1\n";
  s += "            case '-*'\n";
  s += "            case '*'\n                set path $path $t\n";
  s += "        end\n    end\n";
  // Quoted lists are joined with spaces, so the arguments completion and bash equal the path
  // "completion bash", and the root's call without arguments equals an empty path.
  s += "    test \"$path\" = \"$argv\"\nend\n\n";
  // Turns off file names, which fish would otherwise offer beside the entries below.
  s += "complete -c " + name + " -f\n";
  for (const Position& p : positions(root)) {
    const std::string cond = fishQuote(p.path.empty() ? fn : fn + " " + p.path);
    for (const auto& [word, desc] : p.words) {
      s += "complete -c " + name + " -n " + cond + " -a " + fishQuote(word) +
           (descriptions ? " -d " + fishQuote(desc) : "") + "\n";
    }
    for (const auto& [flag, desc] : p.flags) {
      // fish wants the names without dashes: "--help" becomes "-l help" and "-h" becomes "-s h".
      std::string spec = flag.rfind("--", 0) == 0 ? "-l " + flag.substr(2) : "-s " + flag.substr(1);
      // -x demands a value and keeps file names out; -a then supplies the directories.
      if (flag == "--" + std::string(dir_flag)) spec += " -x -a '(__fish_complete_directories)'";
      s += "complete -c " + name + " -n " + cond + " " + spec + (descriptions ? " -d " + fishQuote(desc) : "") +
           "\n";
    }
  }
  return s;
}

std::string PowerShellCompletion(const Command& root, std::string_view dir_flag, bool descriptions) {
  const std::string name = root.Name();
  std::string s;
  s += "# PowerShell completion for " + name + ". Load it with:\n";
  s += "#   " + name + " completion powershell | Out-String | Invoke-Expression\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + psQuote(name) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $typed = @($commandAst.CommandElements | Select-Object -Skip 1 |\n";
  // The strict comparison leaves out the word that ends at the cursor, since it is still being
  // typed.
  s += "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } | ForEach-Object { $_.ToString() })\n";
  s += "    $valueFlags = @(";
  {
    std::vector<std::string> v;
    for (const auto& f : valueFlags(root)) v.push_back(psQuote(f));
    s += join(v, ", ");
  }
  s += ")\n";
  s += "    if ($typed.Count -gt 0 -and $typed[-1] -eq " + psQuote("--" + std::string(dir_flag)) + ") {\n";
  s += "        Get-ChildItem -Directory -Path \"$wordToComplete*\" -ErrorAction SilentlyContinue | ForEach-Object {\n";
  s += "            [System.Management.Automation.CompletionResult]::new($_.FullName, $_.Name, "
       "'ProviderContainer', $_.FullName)\n";
  s += "        }\n        return\n    }\n";
  s += "    $path = @()\n    $skip = $false\n";
  s += "    foreach ($t in $typed) {\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  // Tested before the plain '-' check, which would drop the flag and keep its value as a command.
  s += "        if ($valueFlags -contains $t) { $skip = $true; continue }\n";
  s += "        if ($t.StartsWith('-')) { continue }\n";
  s += "        $path += $t\n    }\n";
  s += "    $candidates = switch ($path -join ' ') {\n";
  for (const Position& p : positions(root)) {
    // Each ",@(word, description)" emits one pair as a single object, so that
    // a position with one candidate is not flattened into two strings.
    std::vector<std::string> items;
    // A tooltip may not be empty: without descriptions the word is its own.
    auto pair = [descriptions](const std::string& word, const std::string& desc) {
      return ",@(" + psQuote(word) + ", " + psQuote(descriptions && !desc.empty() ? desc : word) + ")";
    };
    for (const auto& [word, desc] : p.words) items.push_back(pair(word, desc));
    for (const auto& [flag, desc] : p.flags) items.push_back(pair(flag, desc));
    s += "        " + psQuote(p.path) + " { " + join(items, "; ") + " }\n";
  }
  s += "        default { @() }\n    }\n";
  s += "    foreach ($c in $candidates) {\n";
  s += "        if ($c[0].StartsWith($wordToComplete)) {\n";
  s += "            $kind = if ($c[0].StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }\n";
  s += "            [System.Management.Automation.CompletionResult]::new($c[0], $c[0], $kind, $c[1])\n";
  s += "        }\n    }\n}\n";
  return s;
}

void AddCompletionCommand(Command& root, std::string dir_flag) {
  const std::string name = root.Name();
  // Has no action, so running it alone prints the help with the list of shells.
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name + " for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n");
  struct Shell {
    const char* name;
    std::string (*generate)(const Command&, std::string_view, bool);
    std::string how;
  };
  const Shell shells[] = {
      {"bash", &BashCompletion,
       "To load completions in your current shell session:\n\n\tsource <(" + name +
           " completion bash)\n\nTo load completions for every new session, execute once:\n\n\t" + name +
           " completion bash > /etc/bash_completion.d/" + name + "\n"},
      {"zsh", &ZshCompletion,
       "To load completions in your current shell session:\n\n\tsource <(" + name +
           " completion zsh)\n\nTo load completions for every new session, save the script as _" + name +
           "\nin a directory of your $fpath, for example:\n\n\t" + name + " completion zsh > \"${fpath[1]}/_" +
           name + "\"\n"},
      {"fish", &FishCompletion,
       "To load completions in your current shell session:\n\n\t" + name +
           " completion fish | source\n\nTo load completions for every new session, execute once:\n\n\t" + name +
           " completion fish > ~/.config/fish/completions/" + name + ".fish\n"},
      {"powershell", &PowerShellCompletion,
       "To load completions in your current shell session:\n\n\t" + name +
           " completion powershell | Out-String | Invoke-Expression\n\nTo load completions for every new "
           "session, add the output of the above command\nto your powershell profile.\n"},
  };
  for (const Shell& shell : shells) {
    auto cmd = std::make_unique<Command>(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name,
        std::string("Generate the autocompletion script for the ") + shell.name + " shell.\n\n" + shell.how);
    cmd->SetArgs(Command::Args::kNone);
    cmd->AddFlag({.name = "no-descriptions", .usage = "disable completion descriptions", .is_bool = true});
    // A copy, because the action runs after the local table is gone.
    auto generate = shell.generate;
    // The action refers to root, so root must stay in place while the command exists. The script
    // is built when the action runs, so commands added after this call are in it.
    cmd->SetAction([&root, generate, dir_flag](const Invocation& inv, const Streams& streams) -> Result<void> {
      // Not given, the switch reads as "", so descriptions are on by default.
      streams.out(generate(root, dir_flag, inv.FlagValue("no-descriptions") != "true"));
      return Ok();
    });
    completion->AddCommand(std::move(cmd));
  }
  root.AddCommand(std::move(completion));
}

}  // namespace tarnwell::cli
