// Reads "template<TAB>uri" lines on stdin and prints, per line, the match as
// one JSON value: null when the URI does not match, {"error": "..."} when the
// template does not parse, else an object of variable name to list of values.
// Used to compare this matcher with other implementations in one process run.
#include <iostream>
#include <string>

#include "mcp/uri_template/uri_template.h"

namespace {

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes, not code points: the caller compares decoded octets.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cout << "{\"error\":\"no tab\"}\n";
      continue;
    }
    auto t = tarnwell::mcp::UriTemplate::Parse(std::string_view(line).substr(0, tab));
    if (!t.ok()) {
      std::cout << "{\"error\":" << Json(t.error().Text()) << "}\n";
      continue;
    }
    const auto got = t->Match(std::string_view(line).substr(tab + 1));
    if (!got) {
      std::cout << "null\n";
      continue;
    }
    std::string out = "{";
    for (const auto& [name, values] : *got) {
      if (out.size() > 1) out += ',';
      out += Json(name) + ":[";
      for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + Json(values[i]);
      out += ']';
    }
    std::cout << out << "}\n";
  }
  return 0;
}
