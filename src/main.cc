// The tarnwell entry point: hands the build-time settings and the command
// line to the command layer and exits with its status.
#include <string>
#include <vector>

#include "build_info.h"
#include "cli/root.h"

int main(int argc, char** argv) {
  namespace bi = tarnwell::build_info;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnwell::cli::Execute(bi::kVersion, bi::kCommit, bi::kDate, bi::kMetricsDataset,
                                bi::kMetricsAPIToken, args);
}
