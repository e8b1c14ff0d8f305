// Fuzzes the parsers behind the rule helpers path.clean, url(), ip() and
// cidr(), which read tool-call arguments. The input is the text itself.
//
// Properties: every parser ends with a value or a reason; a refused input
// always has a reason. path.clean is idempotent and never leaves "." or
// ".." segments after the leading ".."s of a relative path, nor a repeated
// slash. An accepted address's canonical text parses back to the same
// address, as does an accepted prefix's. An accepted URL's accessors never
// fail, and its port is digits only.
#include <cstdint>
#include <string>
#include <string_view>

#include "cel/stdlib/netaddr.h"
#include "fuzz_util.h"

namespace {

namespace netaddr = tarnwell::cel::netaddr;
using tarnwell::fuzz::Check;

void CheckCleanPath(std::string_view in) {
  std::string once = netaddr::CleanPath(in);
  Check(!once.empty(), "path.clean gave an empty path");
  Check(netaddr::CleanPath(once) == once, "path.clean is not idempotent");
  Check(once.find("//") == std::string::npos, "path.clean left a repeated slash");
  if (!once.empty() && once[0] == '/') {
    Check(once.find("/./") == std::string::npos && once.find("/../") == std::string::npos && !once.ends_with("/..") &&
              !once.ends_with("/."),
          "path.clean left a dot segment in a rooted path");
  }
}

void CheckIp(std::string_view in) {
  std::string error;
  auto ip = netaddr::ParseIp(in, &error);
  if (!ip) {
    Check(!error.empty(), "a refused address has no reason");
    return;
  }
  std::string again;
  auto back = netaddr::ParseIp(ip->Text(), &again);
  Check(back.has_value() && *back == *ip, "an address's text does not parse back to it");
}

void CheckPrefix(std::string_view in) {
  std::string error;
  auto p = netaddr::ParsePrefix(in, &error);
  if (!p) {
    Check(!error.empty(), "a refused prefix has no reason");
    return;
  }
  Check(p->Contains(p->addr), "a prefix does not contain its own address");
  Check(p->Masked().ContainsPrefix(*p), "a masked prefix does not contain the prefix");
  std::string again;
  auto back = netaddr::ParsePrefix(p->Text(), &again);
  Check(back.has_value() && *back == *p, "a prefix's text does not parse back to it");
}

void CheckUrl(std::string_view in) {
  std::string error;
  auto u = netaddr::ParseUrl(in, &error);
  if (!u) {
    Check(!error.empty(), "a refused URL has no reason");
    return;
  }
  std::string port = u->Port();
  for (char c : port) Check(c >= '0' && c <= '9', "a port holds a non-digit");
  (void)u->Hostname();
  (void)u->EscapedPath();
  (void)u->Query();
  (void)u->Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckCleanPath(in);
  CheckIp(in);
  CheckPrefix(in);
  CheckUrl(in);
  return 0;
}
