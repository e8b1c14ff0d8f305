// The tarnwell command line: the root command, its pre-run, `version`,
// `help [command]` and `completion`, and the process exit status.
//
// Every command action (the root's own, `version`, `help`, the shell
// subcommands of `completion`) runs after the pre-run, which loads and
// validates the configuration, builds the application logger and sets up
// usage metrics. Help output (-h/--help anywhere, `completion` without a
// shell) runs without it, so it works with no configuration at all.
//
// Thread-safety: Execute runs on the main thread, once per process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/command.h"
#include "config/config.h"
#include "log/log.h"

namespace tarnwell::metrics {
class Collector;
}

namespace tarnwell::cli {

// Fixed when the program is built; never changed at run time.
struct BuildSettings {
  std::string version;
  std::string commit;
  std::string date;
  std::string metrics_dataset;
  std::string metrics_api_token;  // a secret of the build: never printed

  // Usage metrics are on only when both settings are present.
  bool MetricsConfigured() const { return !metrics_dataset.empty() && !metrics_api_token.empty(); }
};

// Process-wide state that the pre-run prepares for the command actions.
struct State {
  BuildSettings build;
  std::string config_path;                     // --config-path, empty when not given
  std::optional<config::Config> config;        // loaded and validated
  std::optional<log::SessionLogger> logger;    // the application logger
  std::shared_ptr<metrics::Collector> collector;  // usage metrics, or none
};

inline constexpr char kConfigPathFlag[] = "config-path";

// Builds the command tree over state. Commands keep a reference to state.
std::unique_ptr<Command> NewRootCommand(State& state);

// The four lines of `version`.
std::string VersionText(const BuildSettings& build);

// Runs the command line (args without the program name) and returns the exit
// status: 0 on success; on failure writes "Error: <text>\n" to standard error
// and returns 1.
int Execute(std::string_view version, std::string_view commit, std::string_view date,
            std::string_view metrics_dataset, std::string_view metrics_api_token,
            const std::vector<std::string>& args);

}  // namespace tarnwell::cli
