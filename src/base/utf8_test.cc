#include "base/utf8.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Encodes cp in exactly `len` bytes, whether or not that is its shortest
// form (so overlong forms and values past U+10FFFF can be built).
std::string Encode(uint32_t cp, int len) {
  std::string out;
  if (len == 1) {
    out.push_back(static_cast<char>(cp));
    return out;
  }
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(kLead[len] | (cp >> (6 * (len - 1)))));
  for (int k = len - 2; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
  return out;
}

TEST(Utf8Test, ValidPrefixOfSampleInputs) {
  struct Case {
    const char* name;
    std::string input;
    size_t want;  // the valid prefix; input.size() when all is valid
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII with NUL", std::string("a\0b", 3), 3},
      {"two bytes: U+0080, U+07FF", "\xC2\x80\xDF\xBF", 4},
      {"three bytes: U+0800, U+FFFF", "\xE0\xA0\x80\xEF\xBF\xBF", 6},
      {"just around the surrogates: U+D7FF, U+E000", "\xED\x9F\xBF\xEE\x80\x80", 6},
      {"four bytes: U+10000, U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 8},
      {"mixed text", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 11},
      {"overlong NUL", "ab\xC0\x80", 2},
      {"overlong lead C1", "\xC1\xBF", 0},
      {"overlong three bytes", "x\xE0\x9F\xBF", 1},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"high surrogate", "ok\xED\xA0\x80", 2},
      {"low surrogate", "\xED\xBF\xBF", 0},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80", 0},
      {"U+110000", "\xF4\x90\x80\x80", 0},
      {"lead F5", "\xF5\x80\x80\x80", 0},
      {"lead F8 (five-byte form)", "\xF8\x88\x80\x80\x80", 0},
      {"lead FF", "a\xFF", 1},
      {"lone continuation byte", "a\x80", 1},
      {"two bytes cut short", "a\xC3", 1},
      {"three bytes cut short", "ab\xE2\x82", 2},
      {"four bytes cut short", "\xF0\x9F\x98", 0},
      {"continuation replaced by ASCII", "\xE2\x82z", 0},
      {"valid after a bad sequence is not counted", "\x80\xC3\xA9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ValidPrefix(c.input), c.want);
    EXPECT_EQ(IsValidUtf8(c.input), c.want == c.input.size());
  }
}

// Every code point in its shortest form is valid except the surrogates; every
// longer form of it (overlong) is not, nor is anything past U+10FFFF.
TEST(Utf8Test, EveryCodePointAndEveryOverlongForm) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const std::string shortest = Encode(cp, len);
    ASSERT_EQ(IsValidUtf8(shortest), !surrogate) << "U+" << std::hex << cp;
    for (int longer = len + 1; longer <= 4; ++longer) {
      ASSERT_FALSE(IsValidUtf8(Encode(cp, longer))) << "overlong U+" << std::hex << cp << " in " << longer;
    }
  }
  for (uint32_t cp = 0x110000; cp <= 0x1FFFFF; ++cp) {
    ASSERT_FALSE(IsValidUtf8(Encode(cp, 4))) << "U+" << std::hex << cp;
  }
}

}  // namespace
}  // namespace tarnwell
