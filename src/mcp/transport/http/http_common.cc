/*
 * Stateless helpers for MCP over HTTP, plus one timer class. The helpers build session ids and
 * JSON-RPC error answers, judge Origin and Accept headers, and merge client headers; what they
 * need comes in as arguments. Ticker holds state: Start creates it and posts Arm to its strand, an
 * expiry runs the callback and arms the timer again, and Stop sets an atomic flag and posts the
 * cancellation to that strand. The timer is therefore armed and cancelled on one strand, whichever
 * thread calls Start or Stop.
 */
#include "mcp/transport/http/http_common.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>

#include "mcp/jsonrpc.h"
#include "net/origin.h"

namespace tarnwell::mcp {

Result<std::string> NewSessionId() {
  std::array<unsigned char, 16> b{};
  // Session ids are bearer secrets: never fall back to a weaker source.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Error("secure random source unavailable");
  // Bytes 6 and 8 carry the UUID version and variant, which leaves 122 random bits. A random 0xAB
  // in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}

net::HttpResponse JsonRpcErrorResponse(int http_status, int code, std::string_view message) {
  Json body = {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", nullptr}};
  return net::HttpResponse::Text(http_status, body.dump(), "application/json");
}

std::optional<net::HttpResponse> CheckOriginWithGate(const HttpGate* gate, const net::HttpRequest& request,
                                                     std::string_view listen_host) {
  // The gate can widen what is allowed but not narrow it: when its function says no,
  // net::CheckOrigin still decides.
  if (gate != nullptr && gate->origin_allowed) {
    // Only a single Origin can be allowed this way; two fall to the usual check.
    if (auto origin = request.headers.Get("Origin"); origin && CountHeader(request.headers, "Origin") == 1 &&
                                                     gate->origin_allowed(*origin)) {
      return std::nullopt;
    }
  }
  return net::CheckOrigin(request, listen_host);
}

net::HttpResponse SessionOwnerMismatchResponse() {
  return JsonRpcErrorResponse(403, kInvalidRequest, "Forbidden: the session belongs to another caller");
}

net::HttpResponse OverCapacityResponse(std::string_view message, const std::optional<RequestId>& id) {
  Json body = {{"jsonrpc", "2.0"},
               {"error", {{"code", kServerBusyCode}, {"message", message}}},
               {"id", id ? id->ToJson() : Json(nullptr)}};
  auto r = net::HttpResponse::Text(503, body.dump(), "application/json");
  r.headers.Set("Retry-After", std::to_string(kRetryAfterSeconds));
  return r;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q value of one media range's parameters ("1" when absent; a value that
// does not parse counts as 1, so a malformed header does not refuse).
double QValue(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = param.find('=');
    // Other parameters are skipped: for "level=1;q=0.5" the first pass continues and the second
    // returns 0.5.
    if (eq == std::string_view::npos || !net::EqualsIgnoreCase(Trim(param.substr(0, eq)), "q")) continue;
    std::string value(Trim(param.substr(eq + 1)));
    char* end = nullptr;
    double q = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) return 1;
    return q;
  }
  return 1;
}

}  // namespace

bool AcceptsMediaType(std::optional<std::string_view> accept, std::string_view media_type) {
  if (!accept) return true;
  const std::string_view type = media_type.substr(0, media_type.find('/'));
  int best = -1;  // specificity of the best match so far: 0 */*, 1 type/*, 2 exact
  double best_q = 0;
  std::string_view rest = *accept;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    size_t semi = range.find(';');
    std::string_view name = Trim(range.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1);
    int specificity = -1;
    if (net::EqualsIgnoreCase(name, media_type)) {
      specificity = 2;
    } else if (name.size() == type.size() + 2 && net::EqualsIgnoreCase(name.substr(0, type.size()), type) &&
               name.substr(type.size()) == "/*") {
      specificity = 1;
    } else if (name == "*/*") {
      specificity = 0;
    }
    if (specificity > best) {
      best = specificity;
      best_q = QValue(params);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return best >= 0 && best_q > 0;
}

size_t CountHeader(const net::HttpHeaders& headers, std::string_view name) {
  return size_t(std::count_if(headers.fields().begin(), headers.fields().end(),
                              [&](const auto& field) { return net::EqualsIgnoreCase(field.first, name); }));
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

// An interval of zero or less is raised to 1 ms, since a timer that expires at once would arm
// itself again without pause.
Ticker::Ticker(boost::asio::any_io_executor executor, std::chrono::milliseconds interval, std::function<void()> tick)
    : strand_(boost::asio::make_strand(std::move(executor))),
      timer_(strand_),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      tick_(std::move(tick)) {}

std::shared_ptr<Ticker> Ticker::Start(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                                      std::function<void()> tick) {
  auto ticker = std::make_shared<Ticker>(std::move(executor), interval, std::move(tick));
  // Arm needs shared_from_this, which works once make_shared has returned, so it is started here
  // and not in the constructor.
  boost::asio::post(ticker->strand_, [ticker] { ticker->Arm(); });
  return ticker;
}

void Ticker::Arm() {
  if (stopped_) return;
  timer_.expires_after(interval_);
  // The pending wait keeps the ticker alive until Stop cancels it.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Cancelling cannot recall a handler that is already queued with a success code, so the flag
    // is checked as well as ec.
    if (ec || self->stopped_) return;
    self->tick_();
    // Armed after the callback returns, so ticks do not overlap and the period is the interval
    // plus the callback's run time.
    self->Arm();
  });
}

void Ticker::Stop() {
  stopped_ = true;
  boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace tarnwell::mcp
