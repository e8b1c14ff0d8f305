// ReportTime: RFC 3339 times from year 1 to 9999 with their UTC offset, as
// the state file and the report carry them.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "metrics/collector.h"

namespace tarnwell::metrics {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Moves pos and sets out only when all count characters are ASCII digits, so a failed read leaves
// both as they were. Callers ask for at most four digits, which keeps value far from int overflow.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

// Consumes exactly one character on a match and nothing otherwise, which lets Parse chain it with
// ReadDigits through a shared pos.
bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

bool ReportTime::IsZero() const { return *this == ReportTime{}; }

std::string ReportTime::Format() const {
  // Civil fields of the instant as seen at its own offset.
  const sys_seconds local = seconds + std::chrono::seconds(offset_seconds);
  // floor, unlike a truncating cast, rounds towards the past. One second before the epoch
  // therefore lands on 1969-12-31 and local - day stays non-negative, giving 23:59:59.
  const sys_days day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // A nanos of 120000000 prints as ".120000000" and is trimmed to ".12". Zero must skip this
  // block: trimming would leave a bare ".", which Parse rejects.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that the division and remainder work on a non-negative
    // number: -12600 becomes 12600, then 3 and 30, printed as "-03:30".
    int off = offset_seconds;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

// Reads strictly left to right with pos as the only cursor. 'T' and 'Z' must be upper case, the
// fraction is optional and the zone is required.
Result<ReportTime> ReportTime::Parse(std::string_view text) {
  const Error bad("cannot parse \"" + std::string(text) + "\" as an RFC 3339 time");
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
    return bad;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() catches days the month lacks, such as 30 February. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad;

  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits beyond nanoseconds are dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times to 500000000. With nine or more digits the loop does nothing.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return bad;
    }
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad;
  }
  // Rejects text left over after a valid time.
  if (pos != text.size()) return bad;

  ReportTime t;
  // The fields are local time, so the offset is subtracted to get UTC: 10:00 at +02:00 is stored
  // as 08:00. Format adds it back.
  t.seconds = sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
              std::chrono::seconds{second} - std::chrono::seconds{offset};
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// The instant is the same for either value of utc; only the offset kept for display differs.
ReportTime ReportTime::Now(bool utc) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ReportTime t;
  t.seconds = sys_seconds{std::chrono::seconds{ts.tv_sec}};
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset_seconds = 0;
  if (!utc) {
    std::tm tm{};
    const time_t now = ts.tv_sec;
    // If the local time conversion fails, the offset stays 0 and the time is shown in UTC.
    if (localtime_r(&now, &tm) != nullptr) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  }
  return t;
}

}  // namespace tarnwell::metrics
