// Helpers for the validation and rule-engine tests (not part of the library):
// running a Task to completion, and a logger whose lines a test can read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "log/level.h"
#include "log/logger.h"
#include "log/session_logger.h"
#include "log/sink.h"
#include "mcp/task.h"

namespace tarnwell::gateway::testing {

// Runs the task on a fresh one-thread io_context until it completes.
template <class T>
T RunTask(mcp::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> mcp::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// A SessionLogger writing to memory at the given threshold.
struct MemoryLogger {
  explicit MemoryLogger(log::Level level = log::Level::kDebug, const char* name = "application")
      : sink(std::make_shared<log::MemorySink>()) {
    log::LoggerOptions o;
    o.level = level;
    o.output = sink;
    o.fixed_fields.push_back(log::Str("logger", name));
    logger = log::SessionLogger(log::Logger(std::move(o)));
  }
  // Every record, parsed.
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& line : sink->Lines()) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
  // The "msg" of every record, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r["msg"].get<std::string>());
    return out;
  }

  std::shared_ptr<log::MemorySink> sink;
  log::SessionLogger logger;
};

}  // namespace tarnwell::gateway::testing
