// Helpers shared by the MCP layer's unit tests (not part of the library).
//
// RunTask runs one Task to completion on a fresh one-thread io_context, which
// serialises everything it starts, as ContextCancellation requires.
// RecordingSession is a ServerSession that keeps what the core sends it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/server.h"

namespace tarnwell::mcp::testing {

template <class T>
T RunTask(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  io.restart();
  return std::move(*out);
}

inline void RunTask(boost::asio::io_context& io, Task<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
  io.restart();
}

class RecordingSession : public ServerSession {
 public:
  explicit RecordingSession(std::string id = "s1") : id_(std::move(id)) {}
  const std::string& Id() const override { return id_; }
  Result<void> Send(const Message& message) override {
    std::lock_guard lock(mu_);
    sent_.push_back(message.ToJson());
    return Ok();
  }
  std::vector<Json> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::vector<Json> sent_;
};

}  // namespace tarnwell::mcp::testing
