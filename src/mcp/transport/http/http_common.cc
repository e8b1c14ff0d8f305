#include "mcp/transport/http/http_common.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/asio/post.hpp>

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

Ticker::Ticker(boost::asio::any_io_executor executor, std::chrono::milliseconds interval, std::function<void()> tick)
    : strand_(boost::asio::make_strand(std::move(executor))),
      timer_(strand_),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      tick_(std::move(tick)) {}

std::shared_ptr<Ticker> Ticker::Start(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                                      std::function<void()> tick) {
  auto ticker = std::make_shared<Ticker>(std::move(executor), interval, std::move(tick));
  boost::asio::post(ticker->strand_, [ticker] { ticker->Arm(); });
  return ticker;
}

void Ticker::Arm() {
  if (stopped_) return;
  timer_.expires_after(interval_);
  // The pending wait keeps the ticker alive until Stop cancels it.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    self->tick_();
    self->Arm();
  });
}

void Ticker::Stop() {
  stopped_ = true;
  boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace tarnwell::mcp
