/*
 * Assembles the command tree and runs one command line through it. Execute puts the build strings
 * into a State, builds a tree whose actions refer to that State, and turns the final result into
 * an exit code. In between, the root's pre-run fills State in a fixed order: configuration, then
 * logger, then metrics collector, each step using the ones before it. A failure in the first two
 * ends the run, while the collector is optional.
 */
#include "cli/root.h"

#include <unistd.h>

#include <cerrno>

#include "cli/audit.h"
#include "cli/check.h"
#include "cli/completion.h"
#include "cli/keys.h"
#include "cli/pins.h"
#include "cli/start.h"
#include "config/loader.h"
#include "config/validate.h"
#include "metrics/collector.h"

namespace tarnwell::cli {
namespace {

constexpr char kRootShort[] =
    "Tarnwell, an MCP Security Gateway - Enterprise-grade security controls for MCP communications";
constexpr char kRootLong[] =
    "Tarnwell is an MCP security gateway: a middleware service that provides enterprise-grade\n"
    "security controls for Model Context Protocol (MCP) communications. It acts as a transparent\n"
    "gateway between MCP clients and servers, enforcing security policies, validating requests\n"
    "and providing comprehensive audit logging of every tool call that passes through it.";

// Writes straight to the file descriptor, like the loggers do, so that log
// lines and command output appear in the order they were produced.
void writeAll(int fd, std::string_view text) {
  // write may take only part of the text: if 4 of 10 bytes go out, the loop drops those 4 and
  // tries again with the other 6.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted by a signal before any byte was written, so the same text is simply retried.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard stream
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Streams processStreams() {
  return Streams{
      .out = [](std::string_view s) { writeAll(STDOUT_FILENO, s); },
      .err = [](std::string_view s) { writeAll(STDERR_FILENO, s); },
  };
}

// Succeeds with state.collector unset when metrics are not configured or fail to start, so code
// that uses the collector must allow for that. The configuration and logger are both set whenever
// this returns Ok.
Result<void> preRun(State& state, const Invocation& inv) {
  state.config_path = inv.FlagValue(kConfigPathFlag);
  auto cfg = config::LoadConfig(state.config_path);
  if (!cfg) return Error::Wrap(cfg.error(), "failed to load config");
  // Loading validates too; this second check guards configurations that
  // reach the commands by any other path.
  if (auto r = config::ValidateConfig(*cfg); !r) return Error::Wrap(r.error(), "invalid config");
  state.config = std::move(*cfg);

  // Bound after the move, so that it refers to the configuration that State keeps and not to the
  // emptied local.
  const config::Config& c = *state.config;
  // `check` writes its report on standard output, which a CI job may parse:
  // its log records go to standard error.
  auto logger = log::GetLogger({.level = c.logging.level,
                                .path = c.logging.path,
                                .server_type = c.server.type,
                                .stdout_reserved = inv.command != nullptr && inv.command->Name() == "check"});
  if (!logger) return Error::Wrap(logger.error(), "failed to create logger");
  state.logger = std::move(*logger);

  const Context ctx = Context::Background();
  state.logger->Debug(ctx, "Logger created");
  if (!state.build.MetricsConfigured()) {
    state.logger->Info(ctx, "Metrics collection disabled: not configured at build time");
    return Ok();
  }
  // The lambda is called on the spot so that its scope ends the signal block as soon as the
  // collector exists, leaving this thread's mask as it was for the rest of the run.
  Result<std::shared_ptr<metrics::Collector>> collector = [&] {
    // The collector's flush thread must never take the shutdown signals that
    // `start` waits for; it inherits this thread's mask at its creation.
    ScopedShutdownSignalBlock block;
    return metrics::Collector::NewCollector(state.build.version, state.build.metrics_dataset,
                                            state.build.metrics_api_token, state.logger->Logger());
  }();
  if (!collector) {
    // Metrics never stop the program.
    state.logger->Warn(ctx, "Failed to initialize metrics collector", {log::Err(collector.error())});
    return Ok();
  }
  state.collector = std::move(*collector);
  state.collector->SetRuleUsage(c.ai_validation.enabled, c.policy_validation.enabled,
                                c.ai_response_validation.enabled, c.response_validation.enabled);
  state.collector->SetMCPServerCount(static_cast<int>(c.downstream_mcp_servers.size()));
  return Ok();
}

// Walks down the tree one word at a time when help is run, so commands added to the root after
// this one are found too. "help pins list extra" goes from the root to pins to list, stops at
// "extra" and prints the help of list; with no words the root's own help is printed. The root is
// held by reference and must outlive the command.
std::unique_ptr<Command> newHelpCommand(Command& root) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.");
  help->SetArgs(Command::Args::kAny);
  help->SetAction([&root](const Invocation& inv, const Streams& streams) -> Result<void> {
    Command* target = &root;
    for (const std::string& word : inv.args) {
      Command* child = target->FindChild(word);
      if (child == nullptr) {
        // Only the root rejects an unknown word; below it, the remaining
        // words are the found command's arguments.
        if (target == &root) {
          // For the words foo and bar the topic reads "[`foo` `bar`]".
          std::string topic = "[";
          for (size_t i = 0; i < inv.args.size(); ++i) topic += (i > 0 ? " `" : "`") + inv.args[i] + "`";
          streams.err("Unknown help topic " + topic + "]\n");
          streams.err(root.UsageString());
          // An unknown topic is answered on standard error but still counts as success, so the
          // exit code stays 0.
          return Ok();
        }
        break;
      }
      target = child;
    }
    streams.out(target->HelpString());
    return Ok();
  });
  return help;
}

}  // namespace

std::string VersionText(const BuildSettings& build) {
  return "MCP Security Gateway\n"
         "Version:    " + build.version + "\n"
         "Commit:     " + build.commit + "\n"
         "Date:       " + build.date + "\n";
}

std::unique_ptr<Command> NewRootCommand(State& state) {
  auto root = std::make_unique<Command>("tarnwell", kRootShort, kRootLong);
  // The root's own action needs the root. A plain pointer avoids a command that owns itself, and
  // it stays valid when the unique_ptr is returned, because the object does not move.
  Command* r = root.get();
  root->AddPersistentFlag({.name = kConfigPathFlag,
                           .usage = "Override the config directory (default is ./ or $HOME/.tarnwell)",
                           .value_type = "string"});
  // A group can set its own pre-run in place of this one, as `keys` does to run without a
  // configuration.
  root->SetPersistentPreRun([&state](const Invocation& inv, const Streams&) { return preRun(state, inv); });
  // Running the program without a subcommand prints the usage on standard error and succeeds.
  root->SetAction([r](const Invocation&, const Streams& streams) -> Result<void> {
    streams.err(r->UsageString());
    return Ok();
  });

  auto version = std::make_unique<Command>(
      "version", "Display version information",
      "Display the version, commit hash, and build time of the MCP security gateway.");
  version->SetAction([&state](const Invocation&, const Streams& streams) -> Result<void> {
    streams.out(VersionText(state.build));
    return Ok();
  });
  root->AddCommand(std::move(version));

  root->AddCommand(NewStartCommand(state));
  root->AddCommand(NewCheckCommand(state));
  root->AddCommand(NewKeysCommand());
  root->AddCommand(NewPinsCommand(state));
  root->AddCommand(NewAuditCommand());

  root->AddCommand(newHelpCommand(*root));
  AddCompletionCommand(*root, kConfigPathFlag);
  return root;
}

int Execute(std::string_view version, std::string_view commit, std::string_view date,
            std::string_view metrics_dataset, std::string_view metrics_api_token,
            const std::vector<std::string>& args) {
  // Declared before the tree so that it is destroyed after it: the commands keep references to
  // this object.
  State state;
  state.build = BuildSettings{.version = std::string(version),
                              .commit = std::string(commit),
                              .date = std::string(date),
                              .metrics_dataset = std::string(metrics_dataset),
                              .metrics_api_token = std::string(metrics_api_token)};
  const Streams streams = processStreams();
  auto root = NewRootCommand(state);
  auto result = Command::Execute(*root, args, streams);
  // Done before the result is looked at, so buffered records are flushed on failure as well. The
  // logger is unset if the pre-run failed early or was replaced, and a failed flush does not alter
  // the exit code.
  if (state.logger) (void)state.logger->Sync();
  if (!result) {
    // Errors returned by the pre-run or by an action end up here, printed once, with exit code 1.
    streams.err("Error: " + result.error().Text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnwell::cli
