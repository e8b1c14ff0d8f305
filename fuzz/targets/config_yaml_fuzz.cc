// Fuzzes the configuration file: the input is the text of gateway-config.yaml,
// parsed into the YAML tree (with and without lower-cased keys) and then
// taken through the whole of loading from text: environment overrides,
// lenient decoding, expansion of references, defaults and validation. The
// file's directory does not exist, so relative rule files fail to open
// rather than reading anything.
//
// Properties: no crash, leak or runaway for any text (yaml-cpp recursion,
// alias fan-out, merge keys); every tree ParseYaml returns stays within its
// depth and node limits; a failure carries a message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/loader.h"
#include "config/yaml_tree.h"
#include "fuzz_util.h"

namespace {

using tarnwell::fuzz::Check;
namespace yaml = tarnwell::config::yaml;

// The limits yaml_tree.cc builds within: a tree this deep or this large
// must never come back.
constexpr size_t kMaxLevels = 257;
constexpr size_t kMaxNodes = 200000;

// Walks the tree without recursion, so a tree that broke the depth limit is
// reported instead of overflowing the stack here.
void CheckBounds(const yaml::Value& root) {
  std::vector<std::pair<const yaml::Value*, size_t>> stack{{&root, 1}};
  size_t nodes = 0;
  while (!stack.empty()) {
    auto [v, level] = stack.back();
    stack.pop_back();
    ++nodes;
    Check(level <= kMaxLevels, "a YAML tree deeper than the depth limit");
    Check(nodes <= kMaxNodes, "a YAML tree larger than the node limit");
    Check(v->IsScalar() || v->text.empty(), "text on a node that is not a scalar");
    for (const yaml::Value& item : v->items) stack.emplace_back(&item, level + 1);
    for (const yaml::Value::Entry& e : v->entries) stack.emplace_back(&e.second, level + 1);
  }
}

void ParseBoth(std::string_view text) {
  for (bool lower : {false, true}) {
    tarnwell::Result<yaml::Value> tree = yaml::ParseYaml(text, {.lower_case_keys = lower});
    if (tree.ok()) {
      CheckBounds(*tree);
    } else {
      Check(tree.error().Text().rfind("yaml: ", 0) == 0, "a YAML error not worded \"yaml: ...\"");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing read during loading may wait on a terminal or a pipe.
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd >= 0) {
    ::dup2(fd, 0);
    ::close(fd);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseBoth(text);
  const std::string dir = "/nonexistent-tarnwell-fuzz";
  tarnwell::Result<tarnwell::config::Config> config =
      tarnwell::config::LoadConfigText(text, dir + "/gateway-config.yaml", dir);
  if (!config.ok()) Check(!config.error().Text().empty(), "a config error without text");
  return 0;
}
