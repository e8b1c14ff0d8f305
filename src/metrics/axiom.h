// The report's one HTTP exchange with the ingest service. Internal to the
// metrics module.
//
// Thread-safety: each call uses its own HTTP client; calls are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::metrics::internal {

// The record sent to the service; encoded with its keys in this order.
struct MetricsPayload {
  std::string timestamp;
  std::string installation_id;
  std::string version;
  int64_t tool_invocations = 0;
  int64_t gateway_starts = 0;
  int64_t unique_request_count = 0;
  int64_t mcp_server_count = 0;
  bool ai_rules_enabled = false;
  bool cel_rules_enabled = false;
  bool ai_response_enabled = false;
  bool cel_response_enabled = false;
};

// A compact JSON array holding the one payload object.
std::string EncodePayloadBatch(const MetricsPayload& payload);

struct IngestTarget {
  std::string base_url;  // the datasets endpoint
  std::string dataset;
  std::string api_token;
  std::chrono::milliseconds timeout{10'000};
  std::string ca_file;
};

// POSTs the payload to "<base_url>/<dataset>/ingest" with a fresh client.
// Errors: "failed to create request: %w", "failed to send request: %w",
// "unexpected status code: %d" (the body is logged at error). The token
// appears only in the Authorization header.
boost::asio::awaitable<Result<void>> sendToAxiom(const Context& ctx, boost::asio::io_context& ioc,
                                                 const IngestTarget& target, const MetricsPayload& payload,
                                                 const log::Logger& logger);

}  // namespace tarnwell::metrics::internal
