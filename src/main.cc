// The tarnwell entry point: hands the build-time settings and the command
// line to the command layer and exits with its status.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "build_info.h"
#include "cli/root.h"

namespace {

// The AI rule engines open one connection per rule for every tool call, so
// many calls at once need many descriptors; the soft limit (often 1024) is
// raised to the hard one. A failure leaves the limit as it was: the gateway
// still works, with fewer calls in flight at once.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFileLimit();
  namespace bi = tarnwell::build_info;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnwell::cli::Execute(bi::kVersion, bi::kCommit, bi::kDate, bi::kMetricsDataset,
                                bi::kMetricsAPIToken, args);
}
