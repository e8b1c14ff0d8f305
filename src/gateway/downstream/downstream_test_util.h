// Log capture for the downstream tests (not part of the library).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "log/session_logger.h"
#include "log/sink.h"

namespace tarnwell::gateway::testing {

// A debug-level application logger whose records stay in memory.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<log::MemorySink>()) {
    log::LoggerOptions options;
    options.level = log::Level::kDebug;
    options.output = sink_;
    options.fixed_fields = {log::Str("logger", "application")};
    logger_ = log::SessionLogger(log::Logger(options));
  }

  const log::SessionLogger& logger() const { return logger_; }
  std::string Text() const { return sink_->Contents(); }

  // Every record, parsed.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink_->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The records with this message.
  std::vector<nlohmann::json> WithMsg(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  // Waits until a record with this message was written (bounded, for
  // records another thread writes); returns whether one was.
  bool WaitForMsg(const std::string& msg, std::chrono::seconds bound = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!WithMsg(msg).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  log::SessionLogger logger_;
};

}  // namespace tarnwell::gateway::testing
