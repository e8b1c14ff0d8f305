// What the in-process gateway tests share: a gateway built from configuration
// files written into a temporary directory, loaded as `tarnwell start` loads
// them, a way to hand it MCP messages as the front end would, and a raw
// HTTP/1.1 agent for its listeners.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "config/loader.h"
#include "config/testing.h"
#include "gateway/gateway.h"
#include "log/log.h"
#include "mcp/test_util.h"

namespace tarnwell::gateway::testing {

// Every JSON line of a log file, parsed.
inline std::vector<mcp::Json> ReadJsonLines(const std::string& path) {
  std::vector<mcp::Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(mcp::Json::parse(line));
  }
  return out;
}

struct GatewaySetup {
  // File name -> contents; gateway-config.yaml among them. Its audit log is
  // audit.log and its application log app.log in the same directory.
  std::map<std::string, std::string> files;
  std::string log_level = "info";
  GatewayOptions options;
  // Changes to the loaded configuration before the gateway is built.
  std::function<void(config::Config&)> adjust;
};

// The gateway of `setup`, built (not started). Destroying it cancels the run
// context; stopping it is the owner's choice.
class TestGateway {
 public:
  explicit TestGateway(const GatewaySetup& setup) {
    for (const auto& [name, text] : setup.files) dir_.Write(name, text);
    auto cfg = config::LoadConfig(dir_.path());
    if (!cfg) throw std::runtime_error(cfg.error().Text());
    cfg->audit.path = dir_.Path("audit.log");
    if (setup.adjust) setup.adjust(*cfg);
    auto logger = log::GetLogger({.level = setup.log_level, .path = dir_.Path("app.log"), .server_type = "http"});
    if (!logger) throw std::runtime_error(logger.error().Text());
    std::tie(run_ctx_, cancel_) = Context::Background().WithCancel();
    auto gw = Gateway::New(run_ctx_, *cfg, *logger, setup.options);
    if (!gw) throw std::runtime_error(gw.error().Text());
    gateway_ = std::move(*gw);
  }
  ~TestGateway() { cancel_(); }
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  void Start() {
    auto started = gateway_->Start(run_ctx_);
    if (!started) throw std::runtime_error(started.error().Text());
  }
  void Cancel() { cancel_(); }

  Gateway& gateway() { return *gateway_; }
  const config::testing::TempDir& dir() const { return dir_; }
  std::string auditPath() const { return dir_.Path("audit.log"); }
  std::string appLogPath() const { return dir_.Path("app.log"); }

  // Sends one message to the gateway's MCP server, in one agent session, and
  // returns the answer (null for a notification).
  mcp::Json Send(mcp::Json message, Context ctx = Context::Background()) {
    std::promise<mcp::Json> done;
    auto answer = done.get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(gateway_->io_context()),
        [](std::shared_ptr<mcp::Server> s, std::shared_ptr<mcp::ServerSession> sess, Context c, mcp::Json m,
           std::promise<mcp::Json>& p) -> mcp::Task<void> {
          const std::string text = m.dump();
          auto reply = co_await s->HandleMessage(c, sess, std::string_view(text));
          p.set_value(reply ? reply->ToJson() : mcp::Json());
        }(gateway_->server(), session_, std::move(ctx), std::move(message), done),
        boost::asio::detached);
    return answer.get();
  }

 private:
  config::testing::TempDir dir_;
  Context run_ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Gateway> gateway_;
  std::shared_ptr<mcp::testing::RecordingSession> session_ = std::make_shared<mcp::testing::RecordingSession>();
};

// A blocking HTTP/1.1 client on a raw socket: the test decides when the
// connection ends, as an agent that crashes or loses its network would.
// Reads give up after ten seconds, so a fault fails the test, not hangs it.
class RawAgent {
 public:
  struct Reply {
    int status = 0;  // 0: the connection ended first
    std::string head;
    std::string body;
    std::string Header(const std::string& name) const {
      const std::string key = "\r\n" + name + ": ";
      const size_t at = head.find(key);
      if (at == std::string::npos) return "";
      const size_t from = at + key.size();
      return head.substr(from, head.find("\r\n", from) - from);
    }
  };

  explicit RawAgent(uint16_t port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }
  void Post(const std::string& target, const mcp::Json& message, const std::string& session = "") {
    const std::string body = message.dump();
    Send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Accept: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") + "\r\n" + body);
  }
  // One response with a Content-Length body.
  Reply Read() {
    Reply r;
    if (!ReadUntil("\r\n\r\n")) return r;
    const size_t end = buffered_.find("\r\n\r\n");
    r.head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    const size_t length = static_cast<size_t>(std::atoll(r.Header("Content-Length").c_str()));
    while (buffered_.size() < length && ReadMore()) {
    }
    r.body = buffered_.substr(0, length);
    buffered_.erase(0, std::min(length, buffered_.size()));
    return r;
  }
  // Reads until `text` has arrived (true) or the connection ends.
  bool ReadUntil(const std::string& text) {
    while (buffered_.find(text) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    return true;
  }
  const std::string& buffered() const { return buffered_; }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  bool ReadMore() {
    char buf[4096];
    boost::system::error_code ec;
    const size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    buffered_.append(buf, n);
    return !ec;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffered_;
};

inline mcp::Json RpcRequest(int id, const std::string& method, mcp::Json params) {
  return mcp::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

inline mcp::Json InitializeParams() {
  return mcp::Json{{"protocolVersion", "2025-06-18"},
              {"capabilities", mcp::Json::object()},
              {"clientInfo", {{"name", "raw-agent"}, {"version", "1"}}}};
}

// Polls `done` until it holds or `limit` passes (a failure then, never a
// measure of speed); returns its last value.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One request on a connection of its own ("Connection: close"), its answer
// read; status 0 when the connection could not be made or ended first.
inline RawAgent::Reply HttpExchange(uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body = "", const std::string& extra_headers = "") {
  try {
    RawAgent agent(port);
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
    if (!body.empty()) {
      request += "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    agent.Send(request + "\r\n" + body);
    return agent.Read();
  } catch (const boost::system::system_error&) {
    return {};
  }
}

}  // namespace tarnwell::gateway::testing
