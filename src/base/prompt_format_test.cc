/*
 * Pins the exact text of filled prompts and tool call summaries, including the notes left by
 * missing, extra or mismatched verbs. The tables compare whole strings, so a change in spacing or
 * in the wording of a note fails a case. Padding has its own test.
 */
#include "base/prompt_format.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(FillPromptTest, PlaceholdersAndNotes) {
  struct Case {
    std::string format;
    std::string want;
  };
  // The line break matters to the %q case, which expects it escaped as \n, while %s and %v must
  // pass it through raw.
  const std::string arg = "Tool: fs__read\nArguments: map[path:/etc]";
  const Case cases[] = {
      {"Judge this call: %s", "Judge this call: " + arg},
      {"%v is the call", arg + " is the call"},
      {"100%% sure? %s", "100% sure? " + arg},
      {"no placeholder", "no placeholder%!(EXTRA string=" + arg + ")"},
      {"", "%!(EXTRA string=" + arg + ")"},
      {"only %% here", "only % here%!(EXTRA string=" + arg + ")"},
      {"first %s then %s", "first " + arg + " then %!s(MISSING)"},
      {"first %v then %d", "first " + arg + " then %!d(MISSING)"},
      {"number %d", "number %!d(string=" + arg + ")"},
      {"quoted %q", "quoted \"Tool: fs__read\\nArguments: map[path:/etc]\""},
      {"trailing %", "trailing %!(NOVERB)%!(EXTRA string=" + arg + ")"},
      {"x%sy%%z", "x" + arg + "y%z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FillPrompt(c.format, arg), c.want);
  }
}

TEST(FillPromptTest, WidthPadsByCharacters) {
  EXPECT_EQ(FillPrompt("[%6s]", "ab"), "[    ab]");
  EXPECT_EQ(FillPrompt("[%-6v]", "ab"), "[ab    ]");
  // "é" takes two bytes, so padding by bytes would add two spaces here instead of three.
  EXPECT_EQ(FillPrompt("[%4s]", "é"), "[   é]");
  EXPECT_EQ(FillPrompt("[%1s]", "long"), "[long]");
}

TEST(ToolCallSummaryTest, RendersArgumentsAsSortedMap) {
  struct Case {
    const char* name;
    nlohmann::ordered_json args;
    std::string want;
  };
  // 1e6 is parsed as a floating-point number and expected as 1e+06, while the integer 1 stays 1.
  const Case cases[] = {
      {"sorted keys and nested values",
       nlohmann::ordered_json::parse(R"({"zeta":1,"alpha":"x y","list":[1,2.5,true],"nested":{"b":null,"a":1e6}})"),
       "Tool: srv__tool\nArguments: map[alpha:x y list:[1 2.5 true] nested:map[a:1e+06 b:<nil>] zeta:1]"},
      {"empty object", nlohmann::ordered_json::object(), "Tool: srv__tool\nArguments: map[]"},
      {"absent", nullptr, "Tool: srv__tool\nArguments: map[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolCallSummary("srv__tool", c.args), c.want);
  }
}

}  // namespace
}  // namespace tarnwell
