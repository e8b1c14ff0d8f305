// The collector's two files and their directories: where they live, how they
// are encoded, decoded and replaced. Internal to the metrics module.
//
// Thread-safety: plain functions over the file system; callers serialise
// writes to the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "metrics/collector.h"

namespace tarnwell::metrics::internal {

struct InstallationConfig {
  std::string installation_id;
};

struct MetricsState {
  int64_t tool_invocations = 0;
  int64_t gateway_starts = 0;
  int64_t unique_request_count = 0;
  ReportTime last_report_time;
};

// A directory for one kind of file: $<env_var>/tarnwell, else
// $HOME/<home_subdir>/tarnwell, else <fallback> relative to the working
// directory; each is created (mode 0700, parents included) before it is
// chosen. `kind` names it in the error: "failed to create <kind> directory: %w".
Result<std::string> ResolveDir(const char* env_var, std::string_view home_subdir, std::string_view fallback,
                               std::string_view kind);

// Creates the directory and its missing parents with mode 0700; an existing
// directory is fine. Fails with "mkdir <path>: <reason>".
Result<void> MakeDirs(const std::string& path);

// Two-space indented JSON, keys in declaration order, no trailing newline.
std::string EncodeInstallationConfig(const InstallationConfig& config);
std::string EncodeState(const MetricsState& state);

// Decoding accepts what a lenient JSON object decoder accepts: unknown keys
// are ignored, missing keys and nulls keep the zero value, key names match
// without regard to case; a value of the wrong type fails.
Result<InstallationConfig> DecodeInstallationConfig(std::string_view text);
Result<MetricsState> DecodeState(std::string_view text);

// The whole file, or "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// Replaces the file's content with `data`, mode 0600: written to a temporary
// file beside it and renamed over it, so a crash mid-write never leaves a
// truncated file. Fails with "open|write|rename <path>: <reason>".
Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

// Escapes <, >, &, U+2028 and U+2029 inside JSON text as \u003c and so on,
// the form common JSON encoders use so that the text is safe to embed in HTML.
std::string EscapeForHtml(std::string_view json);

}  // namespace tarnwell::metrics::internal
