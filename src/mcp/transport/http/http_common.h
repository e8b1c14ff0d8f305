// Pieces shared by the MCP HTTP transports (HTTP+SSE and streamable HTTP),
// server and client side: the request-context hook, the header function,
// session ids and JSON-RPC error answers.
//
// Thread-safety: pure functions, SessionTable and Ticker are safe from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.h"
#include "base/result.h"
#include "mcp/jsonrpc.h"
#include "net/http_message.h"

namespace tarnwell::mcp {

// Called once for every POST that carries an MCP message, before the message
// is handled: given the message's context and the HTTP request (headers,
// remote address), returns the context the message is handled under. Not
// called for the requests that open event streams.
using HttpContextFunc = std::function<Context(const Context& ctx, const net::HttpRequest& request)>;

// What an HttpGate decided about one request on an MCP route.
struct HttpAdmission {
  // Set: the request is answered with this and goes no further.
  std::optional<net::HttpResponse> refusal;
  // Who is calling, as a string that differs between callers (empty without
  // a gate). A session keeps the principal it was opened with; a later
  // request on it from another principal is refused with 403, so a session
  // id alone never stands in for a credential.
  std::string principal;
  // Derives the context the request's messages are handled under (adds the
  // caller); empty leaves it as it is. Runs before the HttpContextFunc.
  std::function<Context(const Context&)> bind;
};

// An optional gate in front of a server transport's routes, for what the
// transport does not decide itself: who the caller is, documents served
// beside the MCP routes, and browser access from other origins. Every member
// may be empty. Shared by all requests; the functions must be safe from any
// thread.
struct HttpGate {
  // Every request first, before the Origin check and routing: a response
  // answers the request (a public document, a CORS preflight).
  std::function<std::optional<net::HttpResponse>(const net::HttpRequest&)> intercept;
  // Origins allowed besides loopback and the listen host.
  std::function<bool(std::string_view origin)> origin_allowed;
  // Every request on an MCP route, after the Origin check.
  std::function<boost::asio::awaitable<HttpAdmission>(const Context&, const net::HttpRequest&)> admit;
  // Every response before it is sent (CORS headers); also the gate's own.
  std::function<void(const net::HttpRequest&, net::HttpResponse&)> decorate;
};

// The 403 for an Origin that is neither loopback, the listen host, nor one
// the gate allows; nullopt when the request may go on.
std::optional<net::HttpResponse> CheckOriginWithGate(const HttpGate* gate, const net::HttpRequest& request,
                                                     std::string_view listen_host);

// The refusal of a request whose session was opened by another principal.
net::HttpResponse SessionOwnerMismatchResponse();

// Client side: given the context of the message about to be sent, returns
// headers to send with it. They are set after the static headers and replace
// static ones of the same name (names compared case-insensitively).
using HeaderFunc = std::function<std::map<std::string, std::string>(const Context& ctx)>;

// A fresh random UUID (version 4) from the system's secure random source;
// fails only when that source does.
Result<std::string> NewSessionId();

// The comment line an event stream carries to keep idle connections (and the
// proxies on their way) open, and to find peers that vanished without a word:
// a write to a dead connection fails and ends the stream.
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

// An HTTP response whose body is a JSON-RPC error with a null id.
net::HttpResponse JsonRpcErrorResponse(int http_status, int code, std::string_view message);

// The JSON-RPC code of a refusal because one of the server's limits is full.
inline constexpr int kServerBusyCode = -32000;
// Seconds a refused client is told to wait before trying again.
inline constexpr int kRetryAfterSeconds = 10;

// The answer when a server-wide limit (live sessions, open event streams) is
// full: 503 with Retry-After, since the server is at capacity rather than
// the caller at fault, and a JSON-RPC error carrying the refused request's id
// (null when the request was not a JSON-RPC request).
net::HttpResponse OverCapacityResponse(std::string_view message, const std::optional<RequestId>& id = std::nullopt);

// Whether an Accept header admits `media_type` ("type/subtype"): the most
// specific range that matches it (exact, then "type/*", then "*/*") decides,
// and q=0 refuses. An absent header (nullopt) admits everything, as HTTP has
// it; a present one that names nothing matching admits nothing.
bool AcceptsMediaType(std::optional<std::string_view> accept, std::string_view media_type);

// How many fields of this name the headers hold (names compared
// case-insensitively); a header that must appear once is refused otherwise.
size_t CountHeader(const net::HttpHeaders& headers, std::string_view name);

// "/" + path without leading or trailing slashes ("mcp/" -> "/mcp").
std::string NormalizeEndpointPath(std::string_view path);

// Static headers, then the header function's for ctx, replacing by name.
net::HttpHeaders MergeHeaders(const net::HttpHeaders& static_headers, const HeaderFunc& func, const Context& ctx);

// The live sessions of one server transport by id. Removal hands the session
// back so the caller ends it outside the table's lock.
template <class Session>
class SessionTable {
 public:
  void Add(const std::string& id, std::shared_ptr<Session> session) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[id] = std::move(session);
  }
  // Adds the session unless `limit` sessions are live already (false then,
  // adding nothing): the check and the insertion are one step, so sessions
  // opened at the same moment cannot overshoot the limit.
  bool TryAdd(const std::string& id, std::shared_ptr<Session> session, size_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sessions_.size() >= limit) return false;
    sessions_[id] = std::move(session);
    return true;
  }
  std::shared_ptr<Session> Find(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Removes and returns the session, or null when there is none.
  std::shared_ptr<Session> Take(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto session = std::move(it->second);
    sessions_.erase(it);
    return session;
  }
  std::map<std::string, std::shared_ptr<Session>> TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(sessions_, {});
  }
  std::vector<std::shared_ptr<Session>> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (const auto& entry : sessions_) all.push_back(entry.second);
    return all;
  }
  std::vector<std::string> Ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ids;
    ids.reserve(sessions_.size());
    for (const auto& entry : sessions_) ids.push_back(entry.first);
    return ids;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// Places held against a fixed maximum (open event streams, requests in
// flight), counted exactly when many threads take them at once.
class SlotCounter {
 public:
  explicit SlotCounter(size_t max) : max_(max) {}
  // Takes a place; false, taking nothing, when all of them are held.
  bool TryAcquire() {
    size_t held = held_.load();
    do {
      if (held >= max_) return false;
    } while (!held_.compare_exchange_weak(held, held + 1));
    return true;
  }
  // Gives back a place taken by a successful TryAcquire.
  void Release() { held_.fetch_sub(1); }
  size_t held() const { return held_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

// Calls `tick` every `interval` on a strand of its own until Stop(). The
// server transports use it for keep-alive comments and idle-session expiry.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> Start(boost::asio::any_io_executor executor, std::chrono::milliseconds interval,
                                       std::function<void()> tick);
  // No tick starts after Stop returns; one already running finishes.
  void Stop();

  Ticker(boost::asio::any_io_executor executor, std::chrono::milliseconds interval, std::function<void()> tick);

 private:
  void Arm();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> tick_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarnwell::mcp
