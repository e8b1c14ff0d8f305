// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarnwell::fuzz {

// A property that must hold for every input: a failure aborts, so libFuzzer
// keeps the input as a crash.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
  }
}

// Adds a libFuzzer flag from LLVMFuzzerInitialize (libFuzzer reads its flags
// after calling it), unless the command line already sets that flag.
inline void AddDefaultFlag(int* argc, char*** argv, const char* flag) {
  std::string_view name(flag);
  name = name.substr(0, name.find('=') + 1);
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with(name)) return;
  }
  static std::vector<char*> args;  // outlives the fuzzing run
  args.assign(*argv, *argv + *argc);
  args.push_back(const_cast<char*>(flag));
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

}  // namespace tarnwell::fuzz
