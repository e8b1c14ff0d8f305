/*
 * Checks the encoder by comparing its output with exact text and by parsing that output back as
 * JSON. Most tests fill a Record and pass it through Encode; the escaping and path tests call the
 * helper functions directly. The exact comparisons pin key order and number forms, while the
 * parses show that a line stays valid JSON when its input holds broken UTF-8. A Record only points
 * at its fields and stack text, so each test keeps those in locals that live past the call.
 */
#include "log/encoder.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "log/field.h"

namespace tarnwell::log::internal {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The cast is needed because the tick of system_clock depends on the platform; a tick coarser than
// a nanosecond would cut the low digits of ns.
system_clock::time_point At(int64_t ns) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

std::string Encode(const Record& r) {
  std::string out;
  EncodeRecord(r, out);
  return out;
}

// Covers each kind of field value in one record, and the order of the sections around them. 1e21
// and 1e-7 are there because a shorter form would use an exponent, which the encoder must not
// write.
TEST(EncoderTest, KeyOrderAndValueForms) {
  std::vector<Field> fixed = {Str("logger", "audit")};
  // "zeta" comes before "alpha" so that a writer that sorted keys would fail. The inner list
  // becomes an array because its first element is not a string.
  nlohmann::ordered_json obj = {{"zeta", 1}, {"alpha", {true, nullptr}}};
  std::vector<Field> fields = {
      Str("request_id", "r-1"),
      Int("count", -42),
      Float("ratio", 0.25),
      Float("big", 1e21),
      Float("tiny", 1e-7),
      Float("nan", std::nan("")),
      Float("inf", -std::numeric_limits<double>::infinity()),
      Bool("ok", false),
      Err(Error::Wrap(Error("boom"), "failed to call")),
      Err("cause", Error("x")),
      Json("args", obj),
      JsonRef("same_args", obj),  // the caller's value, written as Json writes it
  };
  std::string stack = "main\n\tmain.cc:3";
  Record r;
  r.level = Level::kError;
  r.time = At(1'700'000'000'500'000'000);
  r.file = "/work/main/src/gateway/tool_pipeline.cc";
  r.line = 88;
  r.msg = "Tool call audit";
  r.fixed = &fixed;
  r.fields = &fields;
  r.stacktrace = &stack;

  EXPECT_EQ(Encode(r),
            "{\"level\":\"error\",\"ts\":1700000000.5,\"caller\":\"gateway/tool_pipeline.cc:88\","
            "\"msg\":\"Tool call audit\",\"logger\":\"audit\",\"request_id\":\"r-1\",\"count\":-42,"
            "\"ratio\":0.25,\"big\":1000000000000000000000,\"tiny\":0.0000001,\"nan\":\"NaN\","
            "\"inf\":\"-Inf\",\"ok\":false,\"error\":\"failed to call: boom\",\"cause\":\"x\","
            "\"args\":{\"zeta\":1,\"alpha\":[true,null]},"
            "\"same_args\":{\"zeta\":1,\"alpha\":[true,null]},"
            "\"stacktrace\":\"main\\n\\tmain.cc:3\"}\n");
}

// The pointers left null must add no key at all, not an empty or null member.
TEST(EncoderTest, MinimalRecordHasOnlyTheFixedKeys) {
  Record r;
  r.level = Level::kDebug;
  r.time = At(0);
  r.file = "x.cc";
  r.line = 1;
  r.msg = "";
  EXPECT_EQ(Encode(r), "{\"level\":\"debug\",\"ts\":0,\"caller\":\"x.cc:1\",\"msg\":\"\"}\n");
}

// Doubles near 1.7e9 lie 2^-22 s apart, about 238 ns. A time 1 ns short of a whole second
// therefore rounds up to it, and nine decimals shrink to seven.
TEST(EncoderTest, TimestampIsPlainDecimalWithFewestDigits) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {1'700'000'000'000'000'000, "1700000000"},
      {1'700'000'000'123'456'789, "1700000000.1234567"},  // nearest double, shortest form
      {1'734'262'000'999'999'999, "1734262001"},          // rounds up to the next second
      {1'000, "0.000001"},                                // never an exponent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    Record r;
    r.time = At(c.ns);
    r.file = "a/b.cc";
    std::string line = Encode(r);
    auto parsed = nlohmann::json::parse(line);
    EXPECT_TRUE(parsed["ts"].is_number());
    // The comma in the searched text marks the end of the number, so a value with extra digits
    // cannot match by its prefix.
    EXPECT_NE(line.find("\"ts\":" + c.want + ","), std::string::npos) << line;
  }
}

TEST(EncoderTest, StringEscapingAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string want;  // between the quotes
  };
  // Inputs with a zero byte are built with explicit lengths, as a plain literal would end there.
  // The literal after \xff is split because "b" is a hex digit and would be read as part of the
  // escape. Each byte of a malformed sequence yields its own replacement, hence three for the
  // surrogate and four for F4 90 80 80.
  const Case cases[] = {
      {"plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\u0001\\u001f\\u0000"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                     // a real U+FFFD stays as it is
      {"a\xff" "b", "a\\ufffdb"},                           // stray byte
      {"\xe2\x82", "\\ufffd\\ufffd"},                       // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},                       // overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\x80x", "\\ufffdx"},                                // lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonString(c.in, out);
    EXPECT_EQ(out, "\"" + c.want + "\"");
    // Whatever went in, the result is valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// Bad bytes reach the output by two routes: the message and the key through AppendEscaped, the
// JSON values through the library's serializer. One writes an escape and the other the raw
// character, so the test compares parsed values, which are equal.
TEST(EncoderTest, InvalidUtf8InsideKeysAndJsonValues) {
  const nlohmann::ordered_json bad_value = {{"s", "bad\xfe"}};
  std::vector<Field> fields = {Str("k\xff", "v"), Json("j", bad_value), JsonRef("r", bad_value)};
  Record r;
  r.file = "a/b.cc";
  r.msg = "m\xc3";
  r.fields = &fields;
  std::string line = Encode(r);
  nlohmann::ordered_json parsed;
  // The parser rejects invalid UTF-8, so a raw bad byte left anywhere in the line would throw
  // here.
  ASSERT_NO_THROW(parsed = nlohmann::ordered_json::parse(line)) << line;
  EXPECT_EQ(parsed["msg"], "m\xef\xbf\xbd");
  EXPECT_EQ(parsed["k\xef\xbf\xbd"], "v");
  EXPECT_EQ(parsed["j"]["s"], "bad\xef\xbf\xbd");
  EXPECT_EQ(parsed["r"]["s"], "bad\xef\xbf\xbd");
}

TEST(EncoderTest, ShortCallerPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last two paths have no directory name to keep, so they come back whole, including the
  // leading slash.
  const Case cases[] = {
      {"/work/main/src/config/loader.cc", "config/loader.cc"},
      {"config/loader.cc", "config/loader.cc"},
      {"loader.cc", "loader.cc"},
      {"/loader.cc", "/loader.cc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShortCallerPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwell::log::internal
