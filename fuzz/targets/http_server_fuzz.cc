// Fuzzes the HTTP server's request handling with raw bytes on a real
// connection.
//
// One HttpServer listens on 127.0.0.1 (port 0) for the whole run, with small
// header and body limits so the refusal paths are reached, and a trivial
// handler that reads what handlers read (path, query parameters, Origin).
// Each input is written to a fresh connection, the write side is then shut so
// the server sees the end of the input at once, and everything the server
// sends is read until it closes. Properties checked:
// - the server always closes the connection once the input has ended (a
//   connection left open is reported by libFuzzer as a hang);
// - what it sends is a sequence of complete, well-formed HTTP/1.x responses
//   and nothing else, with a status the server is known to give, and no body
//   after the head of an answer to HEAD;
// - every request the handler saw got its answer, and every answer from the
//   handler belongs to a request it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_util.h"
#include "net/http_server.h"
#include "net/origin.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace net = tarnwell::net;
using tarnwell::fuzz::Check;

// The methods of the requests the handler saw, in order (one connection at
// a time, so this is the order of their answers).
std::mutex handled_mu;
std::vector<std::string> handled;

struct Server {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<net::HttpServer> server;
  std::thread thread;

  Server() {
    net::HttpServerOptions options;
    options.listen_addr = "127.0.0.1:0";
    options.max_header_bytes = 1024;
    options.max_body_bytes = 2048;
    server = std::make_unique<net::HttpServer>(
        ioc, options, [](const tarnwell::Context&, const net::HttpRequest& req) -> asio::awaitable<net::HttpResponse> {
          {
            std::lock_guard<std::mutex> lock(handled_mu);
            handled.push_back(req.method);
          }
          std::string body = req.method + " " + req.path;
          if (auto q = req.QueryParam("sessionId")) body += " session=" + *q;
          body += net::OriginAllowed(req.headers.GetOr("Origin"), "127.0.0.1") ? " origin-ok" : " origin-refused";
          body += " " + std::to_string(req.body.size());
          auto resp = net::HttpResponse::Text(200, std::move(body));
          resp.headers.Set("X-Fuzz", "handled");
          co_return resp;
        });
    auto started = server->Start();
    Check(started.ok(), "server did not start");
    thread = std::thread([this] { ioc.run(); });
  }
};

Server& TheServer() {
  // Never destroyed: the server and its thread live as long as the process.
  static Server* s = new Server();
  return *s;
}

// Writes the input, shuts the write side, and reads until the server closes.
std::string Exchange(uint16_t port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  Check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  Check(rc == 0 || errno == EINPROGRESS, "connect");
  std::string out;
  size_t sent = 0;
  bool writing = true;
  char buf[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    ::poll(&p, 1, -1);
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (sent < input.size()) {
        ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server closed early
      }
      if (writing && sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

struct Parsed {
  unsigned status = 0;
  bool handled = false;  // carries the handler's mark
  size_t used = 0;       // bytes of `bytes` it took
};

// One complete response from the front of `bytes`, or nullopt when it is
// malformed or cut short. `head`: the answer to a HEAD request (no body).
std::optional<Parsed> ParseResponse(std::string_view bytes, bool head) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(head);
  parser.body_limit(1 << 20);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!parser.is_done()) {
    size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more && used < bytes.size()) {
      ec = {};
      continue;
    }
    if (ec == http::error::need_more) {
      // The input ended: only a body that runs to the close may end here.
      ec = {};
      if (parser.is_header_done() && !parser.chunked() && !parser.content_length()) parser.put_eof(ec);
      break;
    }
    if (ec || n == 0) break;
  }
  if (ec || !parser.is_done()) return std::nullopt;
  return Parsed{parser.get().result_int(), parser.get()["X-Fuzz"] == "handled", used};
}

bool KnownStatus(unsigned s) {
  switch (s) {
    case 100:  // an interim answer to Expect: 100-continue
    case 200:
    case 400:
    case 403:
    case 413:
    case 431:
    case 501:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The server's thread allocates while an input runs, so
// libFuzzer's per-input leak check would scan the heap after every input
// (a fifth of the speed). Leaks are still reported when the run ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tarnwell::fuzz::AddDefaultFlag(argc, argv, "-detect_leaks=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard<std::mutex> lock(handled_mu);
    handled.clear();
  }
  std::string out = Exchange(server.server->port(), input);
  std::vector<std::string> methods;
  {
    std::lock_guard<std::mutex> lock(handled_mu);
    methods.swap(handled);
  }

  // Read back what the server sent, response by response. The handler's
  // answers come in the order of its calls; one to HEAD has no body.
  std::string_view rest = out;
  size_t answered = 0;
  while (!rest.empty()) {
    const bool head = answered < methods.size() && methods[answered] == "HEAD";
    auto parsed = ParseResponse(rest, head);
    if (head && !(parsed && parsed->handled)) parsed = ParseResponse(rest, false);  // an interim or refusal
    Check(parsed.has_value(), "server sent an incomplete or malformed response");
    Check(KnownStatus(parsed->status), "server sent an unexpected status");
    rest.remove_prefix(parsed->used);
    if (parsed->handled) {
      Check(answered < methods.size(), "an answer from the handler without a call");
      ++answered;
    }
  }
  Check(answered == methods.size(), "a handler call without its answer");
  return 0;
}
