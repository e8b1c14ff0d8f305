/*
 * Maps levels to names and back through one table indexed by the enum's value.
 */
#include "log/level.h"

#include <array>
#include <string>

#include "base/gofmt.h"

namespace tarnwell::log {
namespace {

// The order must match the enum Level, since both functions convert between index and level by a
// cast.
constexpr std::array<std::string_view, 7> kNames = {"debug",  "info",  "warn", "error",
                                                     "dpanic", "panic", "fatal"};

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  // Lowers a copy, ASCII letters only, so the error below can quote the text as given. "WARN"
  // becomes "warn", matches index 2 and gives kWarn.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) return static_cast<Level>(i);
  }
  return Error("unrecognized level: " + gofmt::Quote(text));
}

}  // namespace tarnwell::log
