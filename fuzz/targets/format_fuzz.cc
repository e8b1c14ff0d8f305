// Fuzzes the %v / %q text forms: Quote over arbitrary bytes, FormatValue over
// any JSON value, FormatFloat / FormatFloatPlain / FormatDuration over any bit
// pattern. Properties checked: Quote's output is always a double-quoted,
// valid UTF-8 string whose control bytes are escaped; the float forms read
// back to the same double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_util.h"

namespace {

using tarnwell::fuzz::Check;
using tarnwell::IsValidUtf8;
namespace gofmt = tarnwell::gofmt;

double Reads(const std::string& text) {
  // Go's exponent form "1e+06" and plain decimals both read with strtod.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (mode) {
    case 0: {
      std::string q = gofmt::Quote(rest);
      Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "Quote: not double-quoted");
      Check(IsValidUtf8(q), "Quote: output is not valid UTF-8");
      for (unsigned char c : q) Check(c >= 0x20 && c != 0x7f, "Quote: raw control byte in output");
      break;
    }
    case 1: {
      // Values reach %v from peers' JSON, so through the bounded parser.
      auto j = tarnwell::ParseJson<nlohmann::json>(rest);
      if (j) (void)gofmt::FormatValue(*j);
      break;
    }
    case 2: {
      double d;
      if (rest.size() < sizeof d) return 0;
      std::memcpy(&d, rest.data(), sizeof d);
      std::string v = gofmt::FormatFloat(d);
      std::string plain = gofmt::FormatFloatPlain(d);
      if (std::isfinite(d)) {
        Check(Reads(v) == d, "FormatFloat does not read back");
        Check(Reads(plain) == d, "FormatFloatPlain does not read back");
        Check(std::signbit(Reads(v)) == std::signbit(d), "FormatFloat lost the sign");
      }
      break;
    }
    case 3: {
      int64_t n;
      if (rest.size() < sizeof n) return 0;
      std::memcpy(&n, rest.data(), sizeof n);
      std::string text = gofmt::FormatDuration(std::chrono::nanoseconds(n));
      Check(!text.empty(), "FormatDuration: empty");
      break;
    }
  }
  return 0;
}
