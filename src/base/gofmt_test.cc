#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace tarnwell::gofmt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(GofmtTest, FormatValue) {
  struct Case {
    json value;
    std::string want;
  };
  const Case cases[] = {
      {json(nullptr), "<nil>"},
      {json("text"), "text"},
      {json(true), "true"},
      {json(42), "42"},
      {json(-7), "-7"},
      {json(1.5), "1.5"},
      {json(100.0), "100"},
      {json(123456.0), "123456"},
      {json(1e6), "1e+06"},
      {json(1234567.0), "1.234567e+06"},
      {json(0.0001), "0.0001"},
      {json(0.00001), "1e-05"},
      {json(0.1), "0.1"},
      {json(-2.5e-7), "-2.5e-07"},
      {json(1e21), "1e+21"},
      {json::array({"a", 1.0, nullptr}), "[a 1 <nil>]"},
      {json::object({{"b", 2.0}, {"a", json::array({"x", "y"})}}), "map[a:[x y] b:2]"},
      {json::object(), "map[]"},
      // Integers are JSON numbers too, and print as the double they read as.
      {json(1000000), "1e+06"},
      {json(-1000000), "-1e+06"},
      {json(999999), "999999"},
      {json::object({{"n", json::array({100000000})}}), "map[n:[1e+08]]"},
      {json(9007199254740993LL), "9.007199254740992e+15"},
      {json(18446744073709551615ULL), "1.8446744073709552e+19"},
      {json(-0.0), "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(FormatValue(c.value), c.want);
  }
}

TEST(GofmtTest, FormatFloatPlainNeverUsesExponent) {
  EXPECT_EQ(FormatFloatPlain(1734567890.123456), "1734567890.123456");
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(0.00001), "0.00001");
  EXPECT_EQ(FormatFloatPlain(2.0), "2");
  EXPECT_EQ(FormatFloatPlain(-0.0), "-0");
  EXPECT_EQ(FormatFloatPlain(0.0), "0");
}

TEST(GofmtTest, Quote) {
  EXPECT_EQ(Quote("gateway-config"), "\"gateway-config\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
  EXPECT_EQ(QuoteList({"/a", "/b c"}), "[\"/a\" \"/b c\"]");
  EXPECT_EQ(QuoteList({}), "[]");
}

// Printable means letter, mark, number, punctuation, symbol or the ASCII
// space; everything else is escaped, \u for the BMP and \U beyond it.
TEST(GofmtTest, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"\u00a0", "\"\\u00a0\""},            // no-break space
      {"\u1680", "\"\\u1680\""},            // Ogham space mark
      {"\u0600", "\"\\u0600\""},            // Arabic number sign (format)
      {"\u061c", "\"\\u061c\""},            // Arabic letter mark
      {"\u180e", "\"\\u180e\""},            // Mongolian vowel separator
      {"\U000E0041", "\"\\U000e0041\""},    // tag latin capital A
      {"\U000E007F", "\"\\U000e007f\""},    // cancel tag
      {"\ue000", "\"\\ue000\""},            // private use
      {"\U000F0000", "\"\\U000f0000\""},    // supplementary private use
      {"\u0378", "\"\\u0378\""},            // unassigned
      {"\ufdd0", "\"\\ufdd0\""},            // noncharacter
      {"\U0010FFFF", "\"\\U0010ffff\""},    // noncharacter
      {"\u00ad", "\"\\u00ad\""},            // soft hyphen (format)
      {"\u3000", "\"\\u3000\""},            // ideographic space
      {"a b", "\"a b\""},                     // the ASCII space prints
      {"\u00e9\u4e2d", "\"\u00e9\u4e2d\""},     // letters
      {"e\u0301", "\"e\u0301\""},              // combining mark
      {"\u00bd\u0663", "\"\u00bd\u0663\""},     // numbers
      {"\u00a1\u2014", "\"\u00a1\u2014\""},     // punctuation
      {"\u20ac\U0001F600", "\"\u20ac\U0001F600\""},  // symbols
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

TEST(GofmtTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},        {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"},     {1500us, "1.5ms"},   {2s, "2s"},
      {1500ms, "1.5s"},     {90s, "1m30s"},      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"}, {-2s, "-2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(GofmtTest, FormatRecord) {
  RecordFields f = {{"Name", "a"}, {"Allowed", "true"}};
  EXPECT_EQ(FormatRecord(f, false), "{a true}");
  EXPECT_EQ(FormatRecord(f, true), "{Name:a Allowed:true}");
}

}  // namespace
}  // namespace tarnwell::gofmt
