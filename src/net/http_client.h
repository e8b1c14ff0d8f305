// HttpClient: asynchronous HTTP/1.1 requests over http and https.
//
// Do() sends one request and reads the whole response under a timeout;
// Stream() returns as soon as the response head has arrived and hands out the
// body piece by piece (for event streams that stay open indefinitely).
// https verifies the server's certificate against the system trust store
// (plus an optional extra CA file), sends SNI and checks the host name.
//
// Cancellation: every call stops as soon as its Context is done and returns
// the Context's error (wrapped, so Is(kCanceled) / Is(kDeadlineExceeded) hold);
// the connection it used is closed. A timeout fails with an error of kind
// kTimeout. Connections whose response was read to its end are kept for reuse
// (keep-alive), a few per host; a kept connection the server has closed in the
// meantime is noticed before use.
//
// Requests are checked before anything is sent (see http_rules.h): a method
// that is not a token, a URL whose host or target carries controls, spaces
// or non-ASCII bytes, a header whose name is not a token or whose value
// carries CR, LF, NUL or another control, and the framing fields Host,
// Content-Length and Transfer-Encoding (which the client sets itself) fail
// the call with an error saying which field broke which rule; nothing is
// sent and no connection is made.
//
// Proxies: unless the options say otherwise, the client takes http_proxy,
// https_proxy and no_proxy (and their upper-case forms) from the
// environment, read once per process; see proxy.h for the rules. https goes
// through a CONNECT tunnel and the origin's certificate is still verified
// against the origin's name.
//
// Thread-safety: HttpClient is safe to use from any number of coroutines on
// any executors at once (each exchange runs on the strand of its connection).
// An HttpBodyReader is read by one coroutine at a time; Close() is safe from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/result.h"
#include "net/http_message.h"
#include "net/proxy.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::net {

// The kind of the error of a request that ran out of time.
extern const ErrorKind kTimeout;

struct HttpClientOptions {
  // Do(): the whole exchange, connection included. Stream(): until the
  // response head has arrived. 0 means no timeout (the Context still applies).
  std::chrono::milliseconds timeout{30'000};
  // PEM file of extra trusted certificates, besides the system store.
  std::string ca_file;
  size_t max_response_header_bytes = 64 * 1024;
  // Do() only; a streamed body has no limit of its own.
  size_t max_response_body_bytes = 64 * 1024 * 1024;
  // Idle keep-alive connections kept per host; 0 disables reuse.
  size_t max_idle_per_host = 8;
  // Proxy settings; unset means those of the process environment.
  std::optional<ProxySettings> proxy;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // This request's own timeout, with the meaning of HttpClientOptions::timeout
  // (0 = none); unset means the client's. Lets one client bound some requests
  // tightly while others, bounded by their Context, wait as long as they must.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The body of a streamed response, read piece by piece.
class HttpBodyReader {
 public:
  struct Impl;
  explicit HttpBodyReader(std::shared_ptr<Impl> impl);
  // Closes the connection if the body was not read to its end.
  ~HttpBodyReader();
  HttpBodyReader(const HttpBodyReader&) = delete;
  HttpBodyReader& operator=(const HttpBodyReader&) = delete;

  int status() const;
  const HttpHeaders& headers() const;

  // The next piece of the body (never empty), or nullopt at its end.
  // Cancelling ctx fails the read and closes the connection for good.
  boost::asio::awaitable<Result<std::optional<std::string>>> Next(const Context& ctx);
  // Closes the connection; a pending Next fails. Safe from any thread.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::io_context& ioc, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is a successful exchange; errors are transport failures
  // ("POST http://host/mcp: connect: Connection refused").
  boost::asio::awaitable<Result<HttpClientResponse>> Do(const Context& ctx, HttpClientRequest request);
  boost::asio::awaitable<Result<std::unique_ptr<HttpBodyReader>>> Stream(const Context& ctx,
                                                                         HttpClientRequest request);

  // Idle connections kept for reuse, for tests.
  size_t idle_connections() const;
  // Closes the kept idle connections (requests in flight are not affected).
  void CloseIdleConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell::net
