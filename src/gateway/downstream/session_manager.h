// The downstream sessions of pass-through servers, one per agent session
// (internal to the client manager; see ClientManager in client_manager.h).
//
// Thread-safety: an entry's open_lock serialises the opening of its session;
// the fields below it are guarded by the manager's sessions_mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "gateway/downstream/async_rw_lock.h"
#include "gateway/downstream/client_manager.h"

namespace tarnwell::gateway {

namespace downstream_detail {

// Counts a task that Close waits for, from its start to its end (the count
// was raised before the task was started).
struct Counted {
  explicit Counted(std::atomic<int>& n) : count(n) {}
  ~Counted() { count.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::atomic<int>& count;
};

}  // namespace downstream_detail

struct ClientManager::SessionDownstream {
  // One open (handshake, discovery) at a time; later requests of the session
  // wait for it and use its record.
  AsyncRwLock open_lock;

  // Guarded by the manager's sessions_mu_.
  ClientInfoPtr info;  // null until opened, and after it was lost
  std::chrono::steady_clock::time_point last_used;
  bool ended = false;  // taken out of the table: opens no more
  // Opens that failed in a row, and the back-off they set.
  int failures = 0;
  std::chrono::steady_clock::time_point retry_after;
  std::optional<Error> last_error;
};

}  // namespace tarnwell::gateway
