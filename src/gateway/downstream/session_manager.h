// SessionManager: which server capabilities each agent session has already
// loaded from each lazy-init (credential pass-through) downstream server.
//
// The session key is whatever the caller passes; the session start passes the
// request id of the agent's own `initialize` request. Entries are created on
// first use and live as long as the manager: a key once recorded for a server
// suppresses every later per-session check of that server for that key (see
// ClientManager::CheckCapabilitiesForSession in client_manager.h).
//
// Thread-safety: all methods are safe from any thread; a read-write lock
// guards the map and is never held across a wait.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "mcp/types.h"

namespace tarnwell::gateway {

// The capabilities the downstream servers answered in one session, by server
// name.
struct SessionCapabilities {
  std::map<std::string, mcp::ServerCapabilities> capabilities;
};

class SessionManager {
 public:
  // Stores the server's capabilities for the session (under the exclusive
  // lock), creating the session's entry when missing; replaces an earlier
  // value for the same pair.
  void SetClientCapabilities(const std::string& session_key, const std::string& server_name,
                             mcp::ServerCapabilities capabilities);
  // The stored capabilities, or nullopt when this session has none from this
  // server (under the shared lock).
  std::optional<mcp::ServerCapabilities> GetClientCapabilities(const std::string& session_key,
                                                               const std::string& server_name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SessionCapabilities> sessions_;
};

}  // namespace tarnwell::gateway
