#include "mcp/transport/http/http_common.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "mcp/jsonrpc.h"

namespace tarnwell::mcp {

Result<std::string> NewSessionId() {
  std::array<unsigned char, 16> b{};
  // Session ids are bearer secrets: never fall back to a weaker source.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Error("secure random source unavailable");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}

net::HttpResponse JsonRpcErrorResponse(int http_status, int code, std::string_view message) {
  Json body = {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", nullptr}};
  return net::HttpResponse::Text(http_status, body.dump(), "application/json");
}

std::string NormalizeEndpointPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return "/" + std::string(path);
}

net::HttpHeaders MergeHeaders(const net::HttpHeaders& static_headers, const HeaderFunc& func, const Context& ctx) {
  net::HttpHeaders out = static_headers;
  if (func) {
    for (const auto& [name, value] : func(ctx)) out.Set(name, value);
  }
  return out;
}

}  // namespace tarnwell::mcp
