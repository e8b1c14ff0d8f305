// PinGuard: the gateway's policy over tool pinning (`pinning` in the
// configuration). At every discovery of a downstream server's items
// (start-up, a lazy per-session discovery, a reconnect, a list-changed
// re-listing) Observe digests each tool, prompt and resource template,
// compares it with the server's pin file, records what is new or changed,
// logs and audits a change, and decides what agents get:
//   first sight     pinned (trust on first use), or with require_approved
//                   recorded as new and hidden until approved;
//   unchanged       offered;
//   changed, warn   offered as it is now (the change is logged and audited);
//   changed, hide   hidden: absent from lists, a call reads as unknown;
//   changed, deny   listed, but every call is refused naming the change.
// A pin file that cannot be read fails closed: the server's items are
// hidden (mode hide) or refused (warn, deny) until it is repaired or reset.
//
// Digests are computed in Observe only. The call path (Verdict, Visible)
// looks the decision up by the offered name and never hashes anything.
//
// Reload re-reads pin files that another process (`tarnwell pins approve`)
// replaced and recomputes the decisions from the digests last observed.
//
// Thread-safety: all methods may run from any thread; decisions are read
// under a shared lock and replaced under an exclusive one, never held across
// file I/O.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/pinning/pin_file.h"
#include "log/session_logger.h"
#include "mcp/jsonrpc.h"

namespace tarnwell::gateway {

// What the agent gets of one item.
enum class PinAction {
  kOffer,  // listed and usable
  kHide,   // absent from lists; a call names an unknown item
  kDeny,   // listed; a call is refused with `reason`
};

struct PinVerdict {
  PinAction action = PinAction::kOffer;
  std::string digest;  // of the definition the agent is offered now
  std::string reason;  // for kHide and kDeny: why, in words an agent can read
};

// One item of a discovery.
struct PinObservation {
  std::string kind;  // "tools", "prompts", "resourceTemplates"
  std::string name;  // the server's own name
  std::string key;   // as offered: prefixed name, or prefixed URI template
  const mcp::Json* item = nullptr;
};

class PinGuard {
 public:
  // Null when no server has a pinning mode other than off. Errors: the pin
  // directory cannot be created.
  static Result<std::shared_ptr<PinGuard>> New(const config::Config& config, log::SessionLogger logger,
                                               log::SessionLogger audit_logger);

  // Whether pinning applies to the server (its mode is not off).
  bool Applies(const std::string& server) const;

  // A discovery of the server's items. `complete`: these are all of them,
  // and items of the server not among them lose their decisions; a lazy
  // per-session discovery is not complete (other sessions may be offered
  // other items) and only adds or updates. Returns whether any decision
  // changed.
  bool Observe(const Context& ctx, const std::string& server, const std::vector<PinObservation>& items,
               bool complete = true);

  // The decision for an offered item; nullopt when pinning does not cover it.
  std::optional<PinVerdict> Verdict(std::string_view kind, const std::string& key) const;
  bool Visible(std::string_view kind, const std::string& key) const;

  // Re-reads the pin files replaced since they were last read (every one
  // with `force`) and recomputes the decisions. Returns whether any changed.
  bool Reload(const Context& ctx, bool force);

  const pinning::PinStore& store() const { return store_; }

 private:
  struct Seen {
    std::string kind, name, key, digest;
    nlohmann::json definition;
  };
  PinGuard(const config::Config& config, log::SessionLogger logger, log::SessionLogger audit_logger);

  std::string modeOf(const std::string& server) const;
  PinVerdict decide(const std::string& server, const std::string& mode, const Seen& seen,
                    const pinning::PinEntry* entry) const;
  // Replaces the server's decisions; returns whether any differs.
  bool install(const std::string& server, std::map<std::string, PinVerdict> verdicts, bool complete = true);
  std::map<std::string, PinVerdict> failClosed(const std::string& server, const std::vector<Seen>& seen) const;

  config::PinningConfig config_;
  std::map<std::string, std::string> modes_;  // by server; only servers whose mode is not off
  pinning::PinStore store_;
  log::SessionLogger logger_;
  log::SessionLogger audit_logger_;

  mutable std::shared_mutex mu_;
  std::map<std::string, PinVerdict, std::less<>> verdicts_;    // by kind '\0' key
  std::map<std::string, std::set<std::string>> keys_;           // server -> its verdict keys
  std::map<std::string, std::vector<Seen>> seen_;               // server -> last discovery
  std::map<std::string, std::string> signatures_;               // server -> pin file version read
};

}  // namespace tarnwell::gateway
