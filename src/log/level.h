// Log levels and their text forms.
//
// Levels order records by severity; a logger writes the records at or above
// its threshold. Seven levels can be named as a threshold; records are written
// through the API at debug, info, warn and error only (dpanic, panic and fatal
// exist so that a configuration naming them stays valid and silences the log
// below them).
//
// Thread-safety: pure functions over values.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tarnwell::log {

enum class Level {
  kDebug,
  kInfo,
  kWarn,
  kError,
  kDPanic,
  kPanic,
  kFatal,
};

// The lower-case name written in the "level" key ("debug", ..., "fatal").
std::string_view LevelName(Level level);

// Parses a threshold: the seven names in any letter case; the empty string is
// info. Anything else fails with "unrecognized level: %q".
Result<Level> ParseLevel(std::string_view text);

}  // namespace tarnwell::log
