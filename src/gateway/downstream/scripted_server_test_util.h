// Helpers for the downstream tests (not part of the library).
//
// ScriptedMcpServer: a small streamable-HTTP MCP server on 127.0.0.1 whose
// answers the test decides (protocol revision, capabilities, lists, a
// handshake that is never answered, a repeated handshake refused the way the
// official SDK refuses it) and which records every HTTP request it receives,
// headers included, so that tests can see exactly what the gateway sent.
//
// Loop: an io_context run by two threads, and Run(), which awaits one task on
// a strand of it from the test's thread.
//
// Thread-safety: the recorder's accessors are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "mcp/jsonrpc.h"
#include "mcp/task.h"
#include "net/http_message.h"
#include "net/http_server.h"

namespace tarnwell::gateway::testing {

class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Awaits `task` on a fresh strand and returns its value.
  template <class T>
  T Run(mcp::Task<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(io_),
        [&done, t = std::move(task)]() mutable -> mcp::Task<void> {
          auto value = co_await std::move(t);
          done.set_value(std::move(value));
        },
        boost::asio::detached);
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

struct ScriptOptions {
  std::string protocol_version = "2025-06-18";
  mcp::Json capabilities = {{"tools", mcp::Json::object()}};
  std::vector<mcp::Json> tools;
  std::vector<mcp::Json> prompts;
  std::vector<mcp::Json> resources;
  std::vector<mcp::Json> templates;
  // Reads initialize requests and never answers them.
  bool never_answer_initialize = false;
  // A second initialize on a session is refused with HTTP 400 and the
  // JSON-RPC error "Bad Request: Server already initialized".
  bool refuse_repeat_initialize = false;
  // Methods answered with JSON-RPC "method not found" (-32601).
  std::vector<std::string> not_implemented;
  // A request naming a session the server did not issue, or forgot
  // (ForgetSessions, DELETE), is answered 404 "Session not found".
  bool enforce_sessions = false;
};

struct RecordedRequest {
  std::string http_method;
  net::HttpHeaders headers;
  std::string rpc_method;  // "" for requests without a JSON-RPC method
  mcp::Json body;          // the parsed JSON-RPC message, or null
};

class ScriptedMcpServer {
 public:
  ScriptedMcpServer(boost::asio::io_context& io, ScriptOptions options);
  ~ScriptedMcpServer();

  std::string Url() const;
  std::vector<RecordedRequest> Requests() const;
  // The JSON-RPC methods received, in order, notifications included.
  std::vector<std::string> Methods() const;
  // Blocks until a request with this JSON-RPC method arrived `count` times,
  // or the timeout passed; returns whether it did.
  bool WaitForMethod(const std::string& method, size_t count, std::chrono::milliseconds timeout) const;
  // Forgets every session issued so far, as a restarted server does.
  void ForgetSessions();

 private:
  mcp::Task<net::HttpResponse> Handle(const Context& ctx, const net::HttpRequest& request);

  const ScriptOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  int sessions_ = 0;
  std::vector<std::string> initialized_sessions_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tarnwell::gateway::testing
