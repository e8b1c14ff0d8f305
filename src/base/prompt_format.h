// Filling natural-language prompt templates, and the one-line summary of a
// tool call that such prompts receive.
//
// FillPrompt treats the template as a printf-style format with exactly one
// string argument, following the conventions of the product's other messages:
//   - the first verb takes the argument: %s and %v insert it as it is, %q
//     quoted; any other verb (%d, %x, ...) renders "%!d(string=<argument>)";
//     a width (and the '-' flag) pads %s, %v and %q; other flags are read and
//     ignored;
//   - "%%" is a percent sign;
//   - every later verb renders the missing-argument note "%!s(MISSING)";
//   - a "%" at the very end renders "%!(NOVERB)";
//   - a template without any verb still delivers the argument: the note
//     "%!(EXTRA string=<argument>)" is appended behind it.
// So the argument always reaches the reader, whatever the template says.
//
// ToolCallSummary renders "Tool: <name>\nArguments: <arguments as %v>", where
// an object prints as map[key:value ...] with sorted keys and an absent
// (null) argument list as map[].
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwell {

std::string FillPrompt(std::string_view format, std::string_view argument);

std::string ToolCallSummary(std::string_view tool_name, const nlohmann::ordered_json& arguments);

}  // namespace tarnwell
