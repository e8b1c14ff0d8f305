// Fuzzes the audit chain's line checker with arbitrary files.
//
// Properties checked: a reported problem names a line of the input (or the
// incomplete piece after it); and the lines that are JSON objects without
// chain members of their own, chained by ChainedSink, verify intact with one
// record each.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_util.h"
#include "log/chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace log = tarnwell::log;
  using tarnwell::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const bool complete = start >= text.size();

  log::ChainVerifier verifier;
  verifier.BeginFile("fuzz.log");
  std::optional<log::ChainVerifier::Problem> problem;
  for (std::string_view line : lines) {
    problem = verifier.CheckLine(line);
    if (problem) break;
  }
  if (!problem) problem = verifier.EndFile(complete);
  if (problem) {
    Check(problem->line >= 1 && problem->line <= lines.size() + 1, "problem names a line of the input");
    Check(!problem->message.empty(), "problem says what is wrong");
  } else {
    Check(verifier.Records() + verifier.Skipped() == lines.size(), "every line counted");
  }

  auto memory = std::make_shared<log::MemorySink>();
  auto chained = log::NewChainedSink(memory, {});
  uint64_t written = 0;
  for (std::string_view line : lines) {
    auto parsed = tarnwell::ParseJson<nlohmann::json>(line);
    if (!parsed || !parsed->is_object() || line.empty() || line.front() != '{' || line.back() != '}') continue;
    // The chain's own members are the sink's to write (the logger's records
    // never carry them); a record that already has one is outside its contract.
    if (parsed->contains("seq") || parsed->contains("prev_sha256")) continue;
    if (chained->Write(std::string(line) + "\n")) ++written;
  }
  log::ChainVerifier again;
  again.BeginFile("chained.log");
  for (const std::string& line : memory->Lines()) {
    Check(!again.CheckLine(line), "a chain written by ChainedSink verifies");
  }
  Check(again.Records() == written, "one record per line written");
  return 0;
}
