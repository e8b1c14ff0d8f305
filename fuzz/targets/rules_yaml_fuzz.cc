// Fuzzes rule files: the input is the text of a rule file, read by each of
// the four rule-file readers (CEL request and response rules, AI request and
// response rules). Properties: no crash, leak or runaway for any text; a
// failure carries the reader's context; rules come back only from a
// document whose `rules` is a list, one per item; the reader that knows
// more keys accepts whatever the one knowing fewer accepts; RuleLines, which
// points a reload's error at a rule, gives one line per rule read, each
// within the text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/rules.h"
#include "fuzz_util.h"

namespace {

using tarnwell::fuzz::Check;

template <class Rules>
void Expect(const tarnwell::Result<Rules>& rules, std::string_view context) {
  if (rules.ok()) return;
  const std::string& text = rules.error().Text();
  Check(text.rfind(std::string(context) + ": ", 0) == 0, "a rule-file error without its context");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace config = tarnwell::config;
  auto cel = config::ParseCELPolicies(text);
  Expect(cel, "error unmarshaling rules");
  Expect(config::ParseAIPolicies(text), "error unmarshaling AI policies");
  auto response = config::ParseCELResponsePolicies(text);
  Expect(response, "error unmarshaling response rules");
  Expect(config::ParseAIResponsePolicies(text), "error unmarshaling AI response policies");
  // The CEL and response readers take the same document; the response one
  // knows more keys of each rule (and refuses the rest, as the CEL one does),
  // so it cannot refuse what the CEL one accepts, and both give one rule per
  // item.
  if (cel.ok()) Check(response.ok(), "the response reader refuses what the CEL reader accepts");
  if (cel.ok() && response.ok()) Check(cel->size() == response->size(), "readers disagree on the rule count");
  const std::vector<int> lines = config::RuleLines(text);
  if (cel.ok()) Check(lines.size() == cel->size(), "RuleLines disagrees with the reader on the rule count");
  // YAML breaks lines at "\r" as well as "\n": an upper bound on the lines.
  const auto text_lines =
      static_cast<size_t>(std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r')) + 1;
  for (int line : lines) Check(line >= 0 && static_cast<size_t>(line) <= text_lines, "a rule line outside the text");
  return 0;
}
