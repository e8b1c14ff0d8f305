// Durations and timestamps: construction from text, arithmetic with range
// checks, and the calendar getters (optionally in a time zone).
#include "cel/stdlib/stdlib.h"
#include "cel/time_util.h"

namespace tarnwell::cel::stdlib {

namespace {

Value TimestampOrError(std::optional<TimeParts> t) {
  if (!t || !TimestampInRange(*t)) return Value::Error("timestamp out of range");
  return Value::Timestamp(*t);
}

Value DurationOrError(std::optional<TimeParts> d) {
  if (!d || !DurationInRange(*d)) return Value::Error("duration out of range");
  return Value::Duration(*d);
}

// The civil time of a timestamp in a zone ("UTC" when none is given).
std::optional<CivilTime> Civil(Args a, std::string* error) {
  int64_t secs = a[0].AsTime().seconds;
  if (a.size() > 1) {
    std::optional<int64_t> offset = ZoneOffset(a[1].AsString(), secs);
    if (!offset) {
      *error = "unknown time zone '" + a[1].AsString() + "'";
      return std::nullopt;
    }
    secs += *offset;
  }
  return ToCivil(secs);
}

void Getter(FunctionRegistry& r, const char* name, int64_t (*get)(const CivilTime&, int32_t nanos)) {
  auto impl = [get](Args a) {
    std::string error;
    std::optional<CivilTime> c = Civil(a, &error);
    if (!c) return Value::Error(error);
    return Value::Int(get(*c, a[0].AsTime().nanos));
  };
  std::string id = std::string("timestamp_to_") + name;
  Member(r, name, id, {Type::Timestamp()}, Type::Int(), impl);
  Member(r, name, id + "_with_tz", {Type::Timestamp(), Type::String()}, Type::Int(), impl);
}

}  // namespace

void RegisterTime(FunctionRegistry& r) {
  using S = Args;
  Global(r, "duration", "duration_to_duration", {Type::Duration()}, Type::Duration(), [](S a) { return a[0]; });
  Global(r, "duration", "string_to_duration", {Type::String()}, Type::Duration(), [](S a) {
    std::optional<TimeParts> d = ParseDuration(a[0].AsString());
    if (!d) return Value::Error("invalid duration '" + a[0].AsString() + "'");
    return Value::Duration(*d);
  });
  Global(r, "timestamp", "timestamp_to_timestamp", {Type::Timestamp()}, Type::Timestamp(),
         [](S a) { return a[0]; });
  Global(r, "timestamp", "string_to_timestamp", {Type::String()}, Type::Timestamp(), [](S a) {
    std::optional<TimeParts> t = ParseTimestamp(a[0].AsString());
    if (!t) return Value::Error("invalid timestamp '" + a[0].AsString() + "'");
    return Value::Timestamp(*t);
  });
  Global(r, "timestamp", "int64_to_timestamp", {Type::Int()}, Type::Timestamp(),
         [](S a) { return TimestampOrError(TimeParts{a[0].AsInt(), 0}); });

  // Arithmetic.
  Global(r, "_+_", "add_timestamp_duration", {Type::Timestamp(), Type::Duration()}, Type::Timestamp(),
         [](S a) { return TimestampOrError(AddTime(a[0].AsTime(), a[1].AsTime())); });
  Global(r, "_+_", "add_duration_timestamp", {Type::Duration(), Type::Timestamp()}, Type::Timestamp(),
         [](S a) { return TimestampOrError(AddTime(a[0].AsTime(), a[1].AsTime())); });
  Global(r, "_+_", "add_duration_duration", {Type::Duration(), Type::Duration()}, Type::Duration(),
         [](S a) { return DurationOrError(AddTime(a[0].AsTime(), a[1].AsTime())); });
  Global(r, "_-_", "subtract_timestamp_timestamp", {Type::Timestamp(), Type::Timestamp()}, Type::Duration(),
         [](S a) {
           std::optional<TimeParts> neg = NegateTime(a[1].AsTime());
           return DurationOrError(neg ? AddTime(a[0].AsTime(), *neg) : std::nullopt);
         });
  Global(r, "_-_", "subtract_timestamp_duration", {Type::Timestamp(), Type::Duration()}, Type::Timestamp(),
         [](S a) {
           std::optional<TimeParts> neg = NegateTime(a[1].AsTime());
           return TimestampOrError(neg ? AddTime(a[0].AsTime(), *neg) : std::nullopt);
         });
  Global(r, "_-_", "subtract_duration_duration", {Type::Duration(), Type::Duration()}, Type::Duration(),
         [](S a) {
           std::optional<TimeParts> neg = NegateTime(a[1].AsTime());
           return DurationOrError(neg ? AddTime(a[0].AsTime(), *neg) : std::nullopt);
         });
  // Unary minus is defined for int and double only: `-duration('1s')` is
  // "no such overload"; `duration('0s') - d` negates.

  // Timestamp getters; months and days of the year count from 0, days of
  // the month from 1 (getDate) or 0 (getDayOfMonth), weekdays from Sunday.
  Getter(r, "getFullYear", [](const CivilTime& c, int32_t) { return c.year; });
  Getter(r, "getMonth", [](const CivilTime& c, int32_t) { return int64_t{c.month - 1}; });
  Getter(r, "getDayOfYear", [](const CivilTime& c, int32_t) { return int64_t{c.day_of_year}; });
  Getter(r, "getDate", [](const CivilTime& c, int32_t) { return int64_t{c.day}; });
  Getter(r, "getDayOfMonth", [](const CivilTime& c, int32_t) { return int64_t{c.day - 1}; });
  Getter(r, "getDayOfWeek", [](const CivilTime& c, int32_t) { return int64_t{c.day_of_week}; });
  Getter(r, "getHours", [](const CivilTime& c, int32_t) { return int64_t{c.hour}; });
  Getter(r, "getMinutes", [](const CivilTime& c, int32_t) { return int64_t{c.minute}; });
  Getter(r, "getSeconds", [](const CivilTime& c, int32_t) { return int64_t{c.second}; });
  Getter(r, "getMilliseconds", [](const CivilTime&, int32_t nanos) { return int64_t{nanos / 1000000}; });

  // Duration getters: the whole duration in the unit, truncated toward zero.
  auto total_nanos_div = [](TimeParts d, int64_t unit_seconds) -> int64_t {
    // seconds*1e9 + nanos may overflow; work in seconds first.
    int64_t s = d.seconds;
    if (s < 0 && d.nanos > 0) s += 1;
    return s / unit_seconds;
  };
  Member(r, "getHours", "duration_to_hours", {Type::Duration()}, Type::Int(),
         [total_nanos_div](S a) { return Value::Int(total_nanos_div(a[0].AsTime(), 3600)); });
  Member(r, "getMinutes", "duration_to_minutes", {Type::Duration()}, Type::Int(),
         [total_nanos_div](S a) { return Value::Int(total_nanos_div(a[0].AsTime(), 60)); });
  Member(r, "getSeconds", "duration_to_seconds", {Type::Duration()}, Type::Int(),
         [total_nanos_div](S a) { return Value::Int(total_nanos_div(a[0].AsTime(), 1)); });
  // Unlike the other duration getters, the milliseconds are the part below
  // one second (1.5s gives 500, -1.5s gives -500), not the whole duration.
  Member(r, "getMilliseconds", "duration_to_milliseconds", {Type::Duration()}, Type::Int(), [](S a) {
    TimeParts d = a[0].AsTime();
    // Stored nanos are never negative; a negative duration's sub-second
    // part is nanos - 1s.
    int64_t n = d.nanos;
    if (d.seconds < 0 && n > 0) n -= 1000000000;
    return Value::Int(n / 1000000);
  });
}

}  // namespace tarnwell::cel::stdlib
