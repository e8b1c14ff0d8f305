/*
 * Converts durations and timestamps between text, calendar fields and seconds plus nanoseconds.
 * MakeTime brings a pair to the stored form, where nanos lies in 0..999999999 and the seconds
 * carry the sign, so -1.5s is -2 s and 500000000 ns; the formatters and range checks count on that
 * form. Addition and negation report int64 overflow but leave the CEL ranges to their callers,
 * while both parsers check the range before they return. Zone lookup shares a process-wide cache
 * behind a mutex.
 */
#include "cel/time_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <absl/time/time.h>

namespace tarnwell::cel {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
__extension__ using Int128 = __int128;
}

// Seconds alone decide: nanos stays below one second, so the last allowed second is in range with
// any fraction.
bool TimestampInRange(TimeParts t) {
  return t.seconds >= kMinTimestampSeconds && t.seconds <= kMaxTimestampSeconds;
}

bool DurationInRange(TimeParts d) {
  // Durations are whole nanoseconds in an int64: [-2^63, 2^63 - 1] ns.
  constexpr TimeParts kMin{-9223372037, 145224192};
  // kMin is in stored form too: -2^63 ns is -9223372036.854775808 s, which rounds down to
  // -9223372037 s with 1000000000 - 854775808 = 145224192 ns to add.
  constexpr TimeParts kMax{9223372036, 854775807};
  return !(d < kMin) && !(kMax < d);
}

// Division truncates toward zero, so a negative remainder borrows one second. For 0 s and
// -1500000000 ns the carry is -1 and the remainder -500000000, which become -2 and 500000000.
std::optional<TimeParts> MakeTime(int64_t seconds, int64_t nanos) {
  int64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  int64_t s;
  if (__builtin_add_overflow(seconds, carry, &s)) return std::nullopt;
  return TimeParts{s, static_cast<int32_t>(nanos)};
}

std::optional<TimeParts> AddTime(TimeParts a, TimeParts b) {
  int64_t s;
  if (__builtin_add_overflow(a.seconds, b.seconds, &s)) return std::nullopt;
  return MakeTime(s, int64_t{a.nanos} + b.nanos);
}

std::optional<TimeParts> NegateTime(TimeParts a) {
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  if (a.seconds == INT64_MIN) return std::nullopt;
  return MakeTime(-a.seconds, -int64_t{a.nanos});
}

// Reads an optional sign, then number-unit terms that are added up in any order and with repeats:
// "1m1h" is 61 minutes. The sign covers the whole sum, so "-1h30m" is minus 90 minutes.
std::optional<TimeParts> ParseDuration(std::string_view text) {
  size_t p = 0;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p == text.size()) return std::nullopt;
  if (text.substr(p) == "0") return TimeParts{};
  // Accumulate in nanoseconds with 128-bit headroom via two parts.
  long double total_ns = 0;
  int64_t whole_ns = 0;  // exact accumulation while it fits
  bool exact = true;
  while (p < text.size()) {
    size_t start = p;
    uint64_t int_part = 0;
    bool int_overflow = false;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
      if (__builtin_mul_overflow(int_part, 10u, &int_part) ||
          __builtin_add_overflow(int_part, static_cast<uint64_t>(text[p] - '0'), &int_part)) {
        int_overflow = true;
      }
      ++p;
    }
    std::string_view frac;
    if (p < text.size() && text[p] == '.') {
      ++p;
      size_t fs = p;
      while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
      frac = text.substr(fs, p - fs);
    }
    // A term needs a digit on one side of the point: "1.s" and ".5s" pass, "s" and ".s" do not.
    if (p == start || (p == start + 1 && text[start] == '.')) return std::nullopt;
    if (int_overflow) return std::nullopt;
    size_t us = p;
    while (p < text.size() && !std::isdigit(static_cast<unsigned char>(text[p])) && text[p] != '.') ++p;
    std::string_view unit = text.substr(us, p - us);
    int64_t unit_ns;
    if (unit == "ns") unit_ns = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") unit_ns = 1000;
    else if (unit == "ms") unit_ns = 1000000;
    else if (unit == "s") unit_ns = kNanosPerSecond;
    else if (unit == "m") unit_ns = 60 * kNanosPerSecond;
    else if (unit == "h") unit_ns = 3600 * kNanosPerSecond;
    else return std::nullopt;
    // Integral part exactly; the fraction rounds down to whole nanoseconds.
    int64_t part;
    // Once a term does not fit, exact stays false for the rest of the text, part goes unread and
    // total_ns carries the sum.
    if (int_part > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(int_part), unit_ns, &part)) {
      exact = false;
    }
    int64_t frac_ns = 0;
    {
      // For 1.5h, acc is 5 and denom 10, giving 5 * 3600000000000 / 10 = 1800000000000 ns.
      int64_t scale = unit_ns;
      int64_t acc = 0;
      int64_t denom = 1;
      for (char c : frac) {
        // Stops after 18 digits, when denom is 10^18 and one more factor of ten would not fit;
        // later digits are dropped.
        if (denom > INT64_MAX / 10) break;
        acc = acc * 10 + (c - '0');
        denom *= 10;
      }
      // acc/denom of a unit, in nanoseconds, in exact integer arithmetic: a
      // long double product rounded 0.001s down to 999999ns.
      frac_ns = static_cast<int64_t>(static_cast<Int128>(acc) * scale / denom);
    }
    if (exact) {
      if (__builtin_add_overflow(whole_ns, part, &whole_ns) ||
          __builtin_add_overflow(whole_ns, frac_ns, &whole_ns)) {
        exact = false;
      }
    }
    // Kept up even while exact holds, because a later term may overflow and the fallback then
    // needs the full sum.
    total_ns += static_cast<long double>(int_part) * unit_ns + frac_ns;
  }
  TimeParts d;
  if (exact) {
    d = *MakeTime(whole_ns / kNanosPerSecond, whole_ns % kNanosPerSecond);
  } else {
    // This path serves -9223372036854775808ns: its magnitude, 2^63, is one more than an int64
    // holds, yet the negated duration is in range. It splits into 9223372036 s and 854775808 ns.
    long double secs = total_ns / kNanosPerSecond;
    // 10^10 s is beyond the duration range, so nothing valid is refused, and the bound keeps the
    // cast to int64 defined.
    if (secs > 1e10L) return std::nullopt;
    int64_t s = static_cast<int64_t>(secs);
    d = *MakeTime(s, static_cast<int64_t>((total_ns - static_cast<long double>(s) * kNanosPerSecond)));
  }
  if (negative) {
    auto n = NegateTime(d);
    if (!n) return std::nullopt;
    d = *n;
  }
  if (!DurationInRange(d)) return std::nullopt;
  return d;
}

namespace {

// Pads to nine digits before dropping trailing zeros, so 1000000 gives "001" and 500000000 gives
// "5". Zero gives an empty string, which the formatters take as no fraction.
std::string FractionDigits(int32_t nanos) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09d", nanos);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// Days since 1970-01-01 from a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, so the result is 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For day 0, doe is 135080 and (135080 - 92 + 3
  // - 0) / 365 gives 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string FormatDuration(TimeParts d) {
  bool negative = d.seconds < 0;
  int64_t s = d.seconds;
  int32_t n = d.nanos;
  // Turns the stored form into sign and magnitude: -2 s with 500000000 ns prints as -1.5s. The
  // sign was taken before this step, since -1 s with 999999999 ns becomes 0 and 1 here and still
  // needs its minus.
  if (negative && n > 0) {
    s += 1;
    n = static_cast<int32_t>(kNanosPerSecond - n);
  }
  std::string out = negative ? "-" : "";
  out += std::to_string(negative ? -s : s);
  std::string frac = FractionDigits(n);
  if (!frac.empty()) out += "." + frac;
  return out + "s";
}

CivilTime ToCivil(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Floors to the day, so -1 becomes day -1 with 86399 s, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  int64_t dow = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // Day -5 gives a remainder of -1, which becomes 6, a Saturday.
  c.day_of_week = static_cast<int>(dow < 0 ? dow + 7 : dow);
  c.day_of_year = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
  return c;
}

std::string FormatTimestamp(TimeParts t) {
  CivilTime c = ToCivil(t.seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  std::string out(buf);
  std::string frac = FractionDigits(t.nanos);
  if (!frac.empty()) out += "." + frac;
  return out + "Z";
}

std::optional<TimeParts> ParseTimestamp(std::string_view s) {
  auto num = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // Date and time sit in fixed columns. num checks its own bounds, and the length test comes
  // before the first direct index, so short text is refused without reading past its end.
  if (!num(0, 4, &year) || s.size() < 19 || s[4] != '-' || !num(5, 2, &month) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' ||
      !num(14, 2, &minute) || s[16] != ':' || !num(17, 2, &second)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int64_t scale = 100000000;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      // The first digit is worth 100000000 ns. Digits past the ninth are read but dropped, not
      // rounded.
      if (p - start < 9) {
        nanos += (s[p] - '0') * scale;
        scale /= 10;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  if (p >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (!num(p + 1, 2, &oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // Local time minus its offset is UTC: 15:31:30-08:00 becomes 23:31:30.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  TimeParts t{secs, static_cast<int32_t>(nanos)};
  // The field checks let year 0000 through, and an offset can push a local time out of range, as
  // in 0001-01-01T00:00:00+01:00.
  if (!TimestampInRange(t)) return std::nullopt;
  return t;
}

namespace {

// IANA names only: letters, digits and "/_-+", no leading slash and no "..",
// so a name cannot reach outside the zoneinfo directory nor pick one of the
// time-zone library's special forms ("localtime", "Fixed/UTC+05:00:00",
// "file:...").
bool PlausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  if (name == "localtime") return false;
  for (char ch : name) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '_' || ch == '-' || ch == '+')) {
      return false;
    }
  }
  return true;
}

// Zones by name, loaded once. The library keeps the zone data itself; this
// map also remembers names that failed, so a stream of bad names from data
// does not reach the file system each time. Bounded: names beyond the first
// thousand are looked up without being remembered.
std::optional<absl::TimeZone> LoadZone(std::string_view name) {
  static std::mutex mu;
  // Never freed, so lookups during program exit still find it. std::less<> lets find take the
  // string_view without building a string.
  static auto* cache = new std::map<std::string, std::optional<absl::TimeZone>, std::less<>>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache->find(name);
    if (it != cache->end()) return it->second;
  }
  std::optional<absl::TimeZone> zone;
  // Runs without the lock, so a slow load does not hold up other lookups. Two threads may load the
  // same name; emplace keeps the entry that came first. A refused name is remembered as a failure
  // too.
  if (PlausibleZoneName(name)) {
    absl::TimeZone tz;
    if (absl::LoadTimeZone(std::string(name), &tz)) zone = tz;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (cache->size() < 1000) cache->emplace(std::string(name), zone);
  return zone;
}

}  // namespace

std::optional<int64_t> ZoneOffset(std::string_view tz, int64_t seconds) {
  std::string with_sign;
  // An unsigned "05:30" is read as "+05:30". with_sign lives outside this block because tz points
  // into it afterwards.
  if (tz.size() == 5 && tz[2] == ':') {
    with_sign = "+" + std::string(tz);
    tz = with_sign;
  }
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-')) {
    // Fixed offset: +HH:MM.
    if (tz.size() != 6 || tz[3] != ':') return std::nullopt;
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(tz[i])) != 0; };
    if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return std::nullopt;
    int64_t h = (tz[1] - '0') * 10 + (tz[2] - '0');
    int64_t m = (tz[4] - '0') * 10 + (tz[5] - '0');
    return (h * 3600 + m * 60) * (tz[0] == '-' ? -1 : 1);
  }
  // Zone names: the library applies the zone's rule beyond the last listed
  // transition too (the POSIX TZ string that closes a zone file), so dates
  // decades ahead get their daylight-saving time.
  std::optional<absl::TimeZone> zone = LoadZone(tz);
  if (!zone) return std::nullopt;
  return zone->At(absl::FromUnixSeconds(seconds)).offset;
}

}  // namespace tarnwell::cel
