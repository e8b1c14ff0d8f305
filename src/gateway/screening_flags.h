// ScreeningFlags: what the gateway does with a screening rule of action
// "flag" that matched a definition it keeps offering. The finding is logged
// ("Screening rule flagged an item") and audited ("Definition flagged audit",
// status "definition_flagged") once per rule and definition digest: the
// same definition listed again, or registered again after a reconnect, is
// not reported again, and a changed definition that still matches is.
//
// Thread-safety: Handler's function may run on any thread at once.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gateway/engines/listing_rules.h"
#include "log/session_logger.h"

namespace tarnwell::gateway {

class ScreeningFlags {
 public:
  // Findings remembered at most; past it the memory is emptied (a finding
  // may then be reported once more), so a server that churns definitions
  // cannot grow it without bound.
  static constexpr size_t kMaxRemembered = 100'000;

  ScreeningFlags(log::SessionLogger logger, log::SessionLogger audit_logger)
      : logger_(std::move(logger)), audit_logger_(std::move(audit_logger)) {}

  // The handler to load screening rules with; it keeps `flags` alive.
  static ListingRules::FlagHandler Handler(std::shared_ptr<ScreeningFlags> flags);

  // Reports the finding unless it was reported for this digest already;
  // returns whether it reported.
  bool Report(const std::string& rule, std::string_view kind, const std::string& key, const mcp::Json& item);

 private:
  log::SessionLogger logger_;
  log::SessionLogger audit_logger_;
  std::mutex mu_;
  std::set<std::string> reported_;  // kind \0 key \0 rule \0 digest
};

}  // namespace tarnwell::gateway
