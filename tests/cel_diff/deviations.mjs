// Known deviations of @bufbuild/cel (0.6.1) from the CEL language, each
// with its reason, judged against the language definition, its conformance
// data and cel-go's documented behaviour. Generated expressions that match
// one are not compared; the runner prints how many each one set aside.
// Keep this the only list.
//
// matches(expr, flags): flags are what the generator noted while building
// the expression (for example "string_of_double" for string(<double>)).
export const DEVIATIONS = [
  {
    name: "timestamp(int) reads milliseconds",
    reason: "timestamp(1234567890) is 2009-02-13T23:31:30Z in CEL (seconds since the epoch); @bufbuild/cel " +
      "reads the int as milliseconds (1970-01-15T06:56:07.890Z)",
    matches: (expr) => /timestamp\(-?\d+\)/.test(expr),
  },
  {
    name: "number text parsed as JavaScript does",
    reason: "int() and double() of text follow Go's strconv in CEL: int('0x10'), int(' 5'), double('  2'), " +
      "double('x') and double('1e400') are errors and double('inf') is infinity; @bufbuild/cel parses with " +
      "JavaScript's rules (16, 5, 2, NaN, Infinity, NaN)",
    matches: (expr) => /int\('(0x10| 5)'\)|double\('(1e400|  2|inf|x)'\)/.test(expr),
  },
  {
    name: "has() on a null map value",
    reason: "has(m.f) tests the presence of the key f in a map, so it is true for {\"f\": null}; " +
      "@bufbuild/cel answers false",
    matches: (expr) => /has\(j\.nul\)/.test(expr),
  },
  {
    name: "string() of a double uses JavaScript's number format",
    reason: "CEL formats doubles as Go's strconv 'g' format does (1e+10, +Inf, 1.8446744073709552e+19); " +
      "@bufbuild/cel as JavaScript does (10000000000, Infinity, 18446744073709552000)",
    matches: (expr, flags) => flags.has("string_of_double"),
  },
  {
    name: "string() of durations and timestamps keeps 3, 6 or 9 digits",
    reason: "CEL writes the shortest fraction (\"5430.25s\", \"2040-07-01T13:30:30.25Z\"); @bufbuild/cel " +
      "uses the protocol-buffer JSON form (\"5430.250s\", \"...30.250Z\")",
    matches: (expr, flags) => flags.has("string_of_duration") || flags.has("string_of_timestamp"),
  },
  {
    name: "durations beyond the int64 range, years before 100",
    reason: "CEL durations are int64 nanoseconds (about +/-292 years), so the difference of timestamps in " +
      "the years 1 and 9999 is a range error; @bufbuild/cel returns it. Its time-zone getters also go " +
      "through JavaScript dates, which read years 0-99 as 1900-1999",
    matches: (expr) => /'(0001|9999)-/.test(expr),
  },
  {
    name: "getMilliseconds of a timestamp rounds",
    reason: "CEL truncates to the millisecond (.687734867s gives 687); @bufbuild/cel goes through a JavaScript " +
      "date and rounds (688)",
    matches: (expr, flags) => flags.has("timestamp_milliseconds"),
  },
  {
    name: "calendar date in a time zone just after local midnight",
    reason: "the date getters with a zone (getDate, getDayOfMonth, getDayOfYear, getDayOfWeek, getMonth, " +
      "getFullYear) give the next day for some instants shortly after local midnight: " +
      "2025-05-11T23:28:44Z is 2025-05-12 00:28 in Europe/London (getDayOfMonth 11), @bufbuild/cel says 12; " +
      "checked with Python's zoneinfo. The hour, minute and second getters agree and stay compared",
    matches: (expr, flags) => flags.has("zone_date_getter"),
  },
  {
    name: "ordering of a wide integer against a double",
    reason: "<, <=, > and >= between an int or uint beyond 2^53 and a double compare the exact values here " +
      "(9007199254740993u > 9007199254740992.0 is true, as == already says they differ); @bufbuild/cel " +
      "converts the integer to a JavaScript number first, which rounds it. Equality is exact on both sides " +
      "and stays compared",
    matches: (expr, flags) => flags.has("ordering_wide_integer_double"),
  },
  {
    name: "string indexes in UTF-16 code units",
    reason: "charAt, indexOf, lastIndexOf and substring count code points in CEL ('😀x'.charAt(1) is 'x'); " +
      "@bufbuild/cel counts JavaScript's UTF-16 code units, two for a character past U+FFFF",
    matches: (expr, flags) => flags.has("string_index") && /😀/.test(expr),
  },
  {
    name: "split with an empty separator past U+FFFF",
    reason: "'😀x'.split('') is ['😀', 'x'] in CEL (Go's strings.Split, by code point); @bufbuild/cel " +
      "splits by UTF-16 code unit",
    matches: (expr) => /\.split\(''/.test(expr) && /😀/.test(expr),
  },
  {
    name: "split with an empty separator and a count",
    reason: "'abc'.split('', 2) is ['a', 'bc'] in CEL (Go's strings.SplitN: the last part holds the rest); " +
      "@bufbuild/cel gives ['a', 'b']",
    matches: (expr) => /\.split\('', \d+\)/.test(expr),
  },
  {
    name: "replace of the empty string",
    reason: "'a'.replace('', '-') is '-a-' in CEL (Go's strings.Replace matches the empty string before " +
      "each character and at the end); @bufbuild/cel gives '-a'",
    matches: (expr) => /\.replace\(''/.test(expr),
  },
  {
    name: "replace with a negative count",
    reason: "'a'.replace('a', 'b', -1) replaces every match in CEL (a negative count means no limit, as in " +
      "Go's strings.Replace); @bufbuild/cel replaces none",
    matches: (expr) => /\.replace\([^()]*, -1\)/.test(expr),
  },
  {
    name: "largest uint divided",
    reason: "18446744073709551615u / 1u is 18446744073709551615u; @bufbuild/cel reports an overflow",
    matches: (expr) => /18446744073709551615u/.test(expr) && /[/%]/.test(expr),
  },
  {
    name: "negation of the most negative int",
    reason: "-(-9223372036854775808) overflows int64 and is an error in CEL; @bufbuild/cel folds a double " +
      "negation and returns the operand",
    matches: (expr) => /-\(/.test(expr) && expr.includes("-9223372036854775808"),
  },
  {
    name: "remainder of the most negative int by -1",
    reason: "-9223372036854775808 % -1 overflows int64 (the quotient does) and is an error in CEL, as in " +
      "cel-go; @bufbuild/cel returns 0",
    matches: (expr) => /%\s*\(?-1\)?(?!\d)/.test(expr) && expr.includes("-9223372036854775808"),
  },
];
