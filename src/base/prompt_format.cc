/*
 * Expands a one-argument template in a single pass from left to right, and renders a tool call as
 * text that can serve as that argument. Literal bytes are copied through; each '%' opens a
 * directive whose flags, width and precision are consumed before its verb is examined. A malformed
 * template leaves a note in the output rather than reporting an error.
 */
#include "base/prompt_format.h"

#include <cctype>

#include "base/gofmt.h"

namespace tarnwell {

namespace {

// Number of UTF-8 characters (lead bytes) in s, for width padding.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting all the others counts characters: "é"
  // is two bytes but adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendPadded(std::string& out, std::string_view text, size_t width, bool left) {
  size_t len = RuneCount(text);
  size_t pad = width > len ? width - len : 0;
  if (!left) out.append(pad, ' ');
  out.append(text);
  if (left) out.append(pad, ' ');
}

}  // namespace

std::string FillPrompt(std::string_view format, std::string_view argument) {
  std::string out;
  out.reserve(format.size() + argument.size());
  bool used = false;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // Flags, width and precision.
    bool left = false;
    // '0' is consumed as a flag, so "%06s" has width 6 and still pads with spaces.
    while (i < format.size() && std::string_view("+-# 0").find(format[i]) != std::string_view::npos) {
      left = left || format[i] == '-';
      ++i;
    }
    size_t width = 0;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
      // Clamping after each digit keeps the multiplication from overflowing and bounds the
      // padding: "%99999s" pads to 65536.
      width = std::min<size_t>(width * 10 + static_cast<size_t>(format[i] - '0'), 1u << 16);
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
    }
    // Leaving the loop instead of returning lets the check behind it still append an argument that
    // no verb has taken.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one character (a multi-byte one is kept whole).
    size_t verb_len = 1;
    unsigned char lead = static_cast<unsigned char>(format[i]);
    if (lead >= 0xC0) {
      while (i + verb_len < format.size() && (static_cast<unsigned char>(format[i + verb_len]) & 0xC0) == 0x80) {
        ++verb_len;
      }
    }
    std::string_view verb = format.substr(i, verb_len);
    i += verb_len;
    // Tested before `used`, so "%%" neither takes the argument nor turns into a MISSING note after
    // it is taken.
    if (verb == "%") {
      out.push_back('%');
      continue;
    }
    if (used) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    used = true;
    if (verb == "s" || verb == "v") {
      AppendPadded(out, argument, width, left);
    } else if (verb == "q") {
      AppendPadded(out, gofmt::Quote(argument), width, left);
    } else {
      out += "%!";
      out += verb;
      out += "(string=";
      out += argument;
      out += ")";
    }
  }
  if (!used) {
    out += "%!(EXTRA string=";
    out += argument;
    out += ")";
  }
  return out;
}

std::string ToolCallSummary(std::string_view tool_name, const nlohmann::ordered_json& arguments) {
  // Converting to the sorted JSON type orders the keys as %v prints maps.
  std::string args = arguments.is_null() ? "map[]" : gofmt::FormatValue(nlohmann::json(arguments));
  std::string out = "Tool: ";
  out += tool_name;
  out += "\nArguments: ";
  out += args;
  return out;
}

}  // namespace tarnwell
