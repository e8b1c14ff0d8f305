// Fuzzes the pin file reader with arbitrary documents.
//
// Properties checked: a parsed file serializes to text that parses back to
// the same items, and every digest it holds matches its definition.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "gateway/pinning/canonical.h"
#include "gateway/pinning/pin_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pinning = tarnwell::pinning;
  using tarnwell::fuzz::Check;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto parsed = pinning::PinFile::Parse(doc, "fuzz.json");
  if (!parsed.ok()) return 0;
  for (const auto& [key, entry] : parsed->items) {
    Check(key == pinning::PinKey(entry.kind, entry.name), "key matches kind and name");
    for (const auto* r : {&entry.pinned, &entry.observed}) {
      if (*r) Check(pinning::DefinitionDigest((*r)->definition) == (*r)->digest, "digest matches definition");
    }
  }
  auto again = pinning::PinFile::Parse(parsed->Serialize(), "fuzz.json");
  Check(again.ok(), "a serialized file parses");
  Check(again->items.size() == parsed->items.size(), "same number of items");
  Check(again->Serialize() == parsed->Serialize(), "serialization is stable");
  return 0;
}
