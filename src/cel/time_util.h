// Time helpers for durations and timestamps: parsing, formatting, civil
// dates, and time-zone offsets.
//
// Ranges follow CEL: timestamps from 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z, durations whole nanoseconds in an int64
// (about +/-292 years).
// Time zones are fixed offsets ("+05:30", "-08:00") or IANA names
// ("America/New_York", "UTC") from the system's zoneinfo files, read
// through Abseil's time-zone library; loaded zones are cached for the
// process.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cel/value.h"

namespace tarnwell::cel {

inline constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

bool TimestampInRange(TimeParts t);
bool DurationInRange(TimeParts d);

// Normalises seconds + nanos (nanos of any sign and size) into TimeParts;
// nullopt on overflow.
std::optional<TimeParts> MakeTime(int64_t seconds, int64_t nanos);
std::optional<TimeParts> AddTime(TimeParts a, TimeParts b);
std::optional<TimeParts> NegateTime(TimeParts a);

// Go-style duration text: "1h30m", "-1.5s", "300ms", "2us", "1ns".
std::optional<TimeParts> ParseDuration(std::string_view text);
// "3600s", "1.5s", "-0.000000001s".
std::string FormatDuration(TimeParts d);

// RFC 3339: "2009-02-13T23:31:30Z", "2009-02-13T15:31:30.123-08:00".
std::optional<TimeParts> ParseTimestamp(std::string_view text);
// UTC RFC 3339 with only the fractional digits needed.
std::string FormatTimestamp(TimeParts t);

struct CivilTime {
  int64_t year;
  int month;        // 1..12
  int day;          // 1..31
  int hour, minute, second;
  int day_of_week;  // 0 = Sunday
  int day_of_year;  // 0-based
};
CivilTime ToCivil(int64_t seconds);

// Offset from UTC in seconds of zone `tz` at the instant `seconds`; nullopt
// for an unknown zone.
std::optional<int64_t> ZoneOffset(std::string_view tz, int64_t seconds);

}  // namespace tarnwell::cel
