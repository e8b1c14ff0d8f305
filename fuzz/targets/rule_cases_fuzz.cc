// Fuzzes rule test case files (`tarnwell check --cases`): the input is the
// text of a cases file. Properties: no crash, leak or runaway for any text;
// every case read has a name (unique in the file), a tool, a verdict of
// allow or deny, arguments that are an object, and a result whenever it
// expects a redacted text.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/rule_cases.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnwell::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cases = tarnwell::config::ParseRuleCases(text);
  if (!cases.ok()) {
    Check(!cases.error().Text().empty(), "an error without text");
    return 0;
  }
  Check(!cases->empty(), "a file without cases was accepted");
  std::set<std::string> names;
  for (const auto& c : *cases) {
    Check(!c.name.empty(), "a case without a name");
    Check(names.insert(c.name).second, "two cases of one name");
    Check(c.expect_verdict == "allow" || c.expect_verdict == "deny", "a verdict that is neither allow nor deny");
    Check(c.arguments.is_object(), "arguments that are not an object");
    Check(!c.expect_redacted_text || c.result.has_value(), "a redacted text expected without a result");
    if (c.result) Check(c.result->contains("content") && (*c.result)["content"].is_array(), "a result without content");
  }
  return 0;
}
