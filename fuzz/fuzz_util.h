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

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
inline bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    int n;
    unsigned cp;
    if (c >= 0xc2 && c <= 0xdf) { n = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { n = 2; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i <= static_cast<size_t>(n)) return false;  // truncated sequence
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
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
