/*
 * Judges what a downstream server offers and keeps the decisions in memory for the call path.
 * Observe digests the items, merges them into the server's pin file through store_.Update, then
 * has decide (or failClosed, on an error) judge each one; install puts the results into verdicts_,
 * where Verdict and Visible look them up. seen_ and signatures_ hold the last discovery and file
 * version, so Reload can judge the same items again without a new discovery. mu_ guards these
 * maps.
 */
#include "gateway/pin_guard.h"

#include <algorithm>
#include <utility>

#include "gateway/pinning/canonical.h"
#include "log/log.h"

namespace tarnwell::gateway {

namespace {

// The NUL keeps the pair unambiguous, since none of the kinds contains one: "tools" and
// "srv__echo" become "tools\0srv__echo", which no prompt or template can share.
std::string verdictKey(std::string_view kind, std::string_view key) {
  std::string out(kind);
  out.push_back('\0');
  out.append(key);
  return out;
}

// The kind as a person reads it, singular.
std::string noun(const std::string& kind) {
  if (kind == "tools") return "tool";
  if (kind == "prompts") return "prompt";
  return "resource template";
}

// The top-level members in which two definitions differ, in order.
std::vector<std::string> changedMembers(const nlohmann::json& before, const nlohmann::json& after) {
  // Both values must be objects, because it.key() throws on an array or a scalar. The set merges
  // and sorts the keys of both sides, so {description, name} against {name, title}, with the same
  // name, gives "description" and "title".
  std::set<std::string> keys;
  for (auto it = before.begin(); it != before.end(); ++it) keys.insert(it.key());
  for (auto it = after.begin(); it != after.end(); ++it) keys.insert(it.key());
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    auto a = before.find(key);
    auto b = after.find(key);
    const bool in_a = a != before.end(), in_b = b != after.end();
    // Comparing canonical text, as the digest does, keeps a reordered schema or a 1.0 in place of
    // 1 from being named as a change.
    if (in_a != in_b || (in_a && pinning::CanonicalJson(*a) != pinning::CanonicalJson(*b))) out.push_back(key);
  }
  return out;
}

// Falls back to "definition" when no member differs although the digests do, as with a stored
// digest that does not belong to the stored definition.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? std::string("definition") : out;
}

}  // namespace

PinGuard::PinGuard(const config::Config& config, log::SessionLogger logger, log::SessionLogger audit_logger)
    : config_(config.pinning),
      store_(config.pinning.dir),
      logger_(std::move(logger)),
      audit_logger_(std::move(audit_logger)) {
  for (const auto& [name, server] : config.downstream_mcp_servers) {
    const std::string mode = config.pinning.ModeOf(server);
    if (mode != config::kPinningOff) modes_[name] = mode;
  }
}

// The constructor is private, hence new rather than make_shared. Null is a successful result here,
// returned before EnsureDir so that a configuration without pinning needs no pin directory.
Result<std::shared_ptr<PinGuard>> PinGuard::New(const config::Config& config, log::SessionLogger logger,
                                                log::SessionLogger audit_logger) {
  std::shared_ptr<PinGuard> guard(new PinGuard(config, std::move(logger), std::move(audit_logger)));
  if (guard->modes_.empty()) return std::shared_ptr<PinGuard>();
  if (auto r = guard->store_.EnsureDir(); !r) return r.error();
  return guard;
}

bool PinGuard::Applies(const std::string& server) const { return modes_.count(server) != 0; }

std::string PinGuard::modeOf(const std::string& server) const {
  auto it = modes_.find(server);
  return it == modes_.end() ? std::string(config::kPinningOff) : it->second;
}

// Starts from kOffer and sets the digest first, so every return carries the digest that install
// compares. A missing approval is tested before the mode, so with require_approved an unpinned
// item is hidden even under warn.
PinVerdict PinGuard::decide(const std::string& server, const std::string& mode, const Seen& seen,
                            const pinning::PinEntry* entry) const {
  PinVerdict v;
  v.digest = seen.digest;
  const std::string what = noun(seen.kind) + " \"" + seen.key + "\"";
  if (entry == nullptr || !entry->pinned) {
    if (!config_.require_approved) return v;  // pinned at its next discovery
    v.action = PinAction::kHide;
    v.reason = what + " is not approved yet (tarnwell pins approve " + server + " " + seen.name + ")";
    return v;
  }
  if (entry->pinned->digest == seen.digest) return v;
  if (mode == config::kPinningWarn) return v;
  // A read names a URI, not the template that matched it, so a changed
  // template cannot be refused by name: under deny it is hidden instead.
  v.action = mode == config::kPinningHide || seen.kind == "resourceTemplates" ? PinAction::kHide : PinAction::kDeny;
  // The text names the item by its offered key, which the agent knows, but the commands use the
  // server's own name, under which the pin file lists it. A changed description reads
  // "(description; approved sha256:..., now sha256:...)".
  v.reason = what + " changed since it was approved (" + joined(changedMembers(entry->pinned->definition, seen.definition)) +
             "; approved " + entry->pinned->digest + ", now " + seen.digest +
             "): its calls are refused until an operator reviews the change (tarnwell pins diff " + server + " " +
             seen.name + ", then tarnwell pins approve " + server + " " + seen.name + ")";
  return v;
}

// Used by Observe and Reload when the store returns an error. Without an approved digest a changed
// item cannot be told from an unchanged one, so even a warn server gets kDeny instead of kOffer.
std::map<std::string, PinVerdict> PinGuard::failClosed(const std::string& server,
                                                       const std::vector<Seen>& seen) const {
  std::map<std::string, PinVerdict> out;
  const bool hide = modeOf(server) == config::kPinningHide;
  for (const Seen& s : seen) {
    PinVerdict v;
    v.digest = s.digest;
    v.action = hide ? PinAction::kHide : PinAction::kDeny;
    v.reason = "the pin file of server " + server +
               " cannot be read, so none of its items can be checked: they are refused until an operator repairs "
               "it or resets it (tarnwell pins reset " + server + ")";
    out.emplace(verdictKey(s.kind, s.key), std::move(v));
  }
  return out;
}

// Swaps the decisions under one exclusive lock, so a lookup never meets a half-replaced set.
// Dropping a decision counts as a change: with keys {a, b} and a complete {b}, a is erased and the
// result is true.
bool PinGuard::install(const std::string& server, std::map<std::string, PinVerdict> verdicts, bool complete) {
  std::unique_lock lock(mu_);
  bool changed = false;
  std::set<std::string>& keys = keys_[server];
  if (complete) {
    for (const std::string& old : keys) {
      if (verdicts.count(old) == 0) {
        verdicts_.erase(old);
        changed = true;
      }
    }
    keys.clear();
  }
  for (auto& [key, verdict] : verdicts) {
    keys.insert(key);
    auto it = verdicts_.find(key);
    if (it == verdicts_.end()) {
      // A new item that is offered does not count as a change, because Visible already treats an
      // item without a decision as visible.
      changed = changed || verdict.action != PinAction::kOffer;
      verdicts_.emplace(key, std::move(verdict));
    } else {
      // The digest counts as well as the action: under warn a changed definition stays kOffer, yet
      // what agents are offered has changed. This must run before the verdict is moved.
      changed = changed || it->second.action != verdict.action || it->second.digest != verdict.digest;
      it->second = std::move(verdict);
    }
  }
  return changed;
}

// The file work and the digests are finished before mu_ is taken, so lookups on the call path do
// not wait for them.
bool PinGuard::Observe(const Context& ctx, const std::string& server, const std::vector<PinObservation>& items,
                       bool complete) {
  const std::string mode = modeOf(server);
  if (mode == config::kPinningOff) return false;
  std::vector<Seen> seen;
  seen.reserve(items.size());
  for (const PinObservation& o : items) {
    Seen s{o.kind, o.name, o.key, {}, pinning::PinnedDefinition(o.item ? *o.item : mcp::Json())};
    s.digest = pinning::DefinitionDigest(s.definition);
    seen.push_back(std::move(s));
  }

  // What to say once the file is written (outside its lock).
  struct Event {
    // Points into seen, so the events must be used up before seen is moved into seen_ below.
    const Seen* seen;
    std::string old_digest;
    std::vector<std::string> members;
    bool first;  // first sight (pinned, or awaiting approval)
  };
  std::vector<Event> events;
  auto updated = store_.Update(server, [&](pinning::PinFile& file) {
    bool modified = false;
    events.clear();
    for (const Seen& s : seen) {
      const std::string key = pinning::PinKey(s.kind, s.name);
      pinning::PinRecord record{s.digest, s.definition};
      auto it = file.items.find(key);
      if (it == file.items.end()) {
        pinning::PinEntry entry{s.kind, s.name, std::nullopt, std::nullopt};
        (config_.require_approved ? entry.observed : entry.pinned) = std::move(record);
        file.items.emplace(key, std::move(entry));
        events.push_back(Event{&s, {}, {}, true});
        modified = true;
        continue;
      }
      pinning::PinEntry& entry = it->second;
      if (entry.pinned && entry.pinned->digest == s.digest) {
        // Back to what was approved: nothing is pending any more.
        if (entry.observed) {
          entry.observed.reset();
          modified = true;
        }
        continue;
      }
      // The pin file remembers the changed digest, so the same change is not logged and audited
      // again at the next re-listing, even after a restart.
      if (entry.observed && entry.observed->digest == s.digest) continue;  // known already
      if (entry.pinned) {
        events.push_back(Event{&s, entry.pinned->digest, changedMembers(entry.pinned->definition, s.definition), false});
      }
      entry.observed = std::move(record);
      modified = true;
    }
    return modified;
  });

  std::map<std::string, PinVerdict> verdicts;
  if (!updated) {
    logger_.Error(ctx, "Pin file cannot be used; the server's items are refused until it is repaired or reset",
                  {log::Str("client", server), log::Err(updated.error())});
    verdicts = failClosed(server, seen);
  } else {
    for (const Event& e : events) {
      if (e.first) {
        // Logged so that a renamed item (gone, then a new one) shows.
        logger_.Info(ctx, config_.require_approved ? "New item awaiting approval" : "Pinned item on first sight",
                     {log::Str("client", server), log::Str("kind", e.seen->kind), log::Str("name", e.seen->name),
                      log::Str("digest", e.seen->digest)});
        continue;
      }
      logger_.Warn(ctx, "Downstream item definition changed",
                   {log::Str("client", server), log::Str("kind", e.seen->kind), log::Str("name", e.seen->name),
                    log::Str("old_digest", e.old_digest), log::Str("new_digest", e.seen->digest),
                    log::Str("mode", mode)});
      // An audit record of its own: what agents were offered changed here.
      mcp::Json record = mcp::Json::object();
      record["changed"] = e.members;
      record["kind"] = e.seen->kind;
      record["mode"] = mode;
      record["new_digest"] = e.seen->digest;
      record["offered_as"] = e.seen->key;
      record["old_digest"] = e.old_digest;
      record["server"] = server;
      record["status"] = "definition_changed";
      record["tool"] = e.seen->name;
      audit_logger_.Warn(ctx, "Definition change audit", {log::JsonRef("audit", record)});
    }
    for (const Seen& s : seen) {
      auto it = updated->items.find(pinning::PinKey(s.kind, s.name));
      // Judged against the file as Update returned it. emplace keeps the first of two items that
      // share a kind and an offered key.
      verdicts.emplace(verdictKey(s.kind, s.key), decide(server, mode, s, it == updated->items.end() ? nullptr : &it->second));
    }
  }
  const std::string signature = store_.Signature(server);
  bool changed = install(server, std::move(verdicts), complete);
  // install has released mu_ by now; it must not be called with the lock held, because one thread
  // cannot lock a shared_mutex twice.
  std::unique_lock lock(mu_);
  std::vector<Seen>& kept = seen_[server];
  if (complete) {
    kept = std::move(seen);
  } else {
    for (Seen& s : seen) {
      auto same = std::find_if(kept.begin(), kept.end(), [&](const Seen& k) { return k.kind == s.kind && k.key == s.key; });
      if (same != kept.end()) {
        *same = std::move(s);
      } else {
        kept.push_back(std::move(s));
      }
    }
  }
  signatures_[server] = signature;
  return changed;
}

std::optional<PinVerdict> PinGuard::Verdict(std::string_view kind, const std::string& key) const {
  const std::string k = verdictKey(kind, key);
  std::shared_lock lock(mu_);
  auto it = verdicts_.find(k);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

bool PinGuard::Visible(std::string_view kind, const std::string& key) const {
  const std::string k = verdictKey(kind, key);
  std::shared_lock lock(mu_);
  auto it = verdicts_.find(k);
  return it == verdicts_.end() || it->second.action != PinAction::kHide;
}

bool PinGuard::Reload(const Context& ctx, bool force) {
  std::map<std::string, std::vector<Seen>> seen;
  std::map<std::string, std::string> signatures;
  {
    std::shared_lock lock(mu_);
    seen = seen_;
    signatures = signatures_;
  }
  bool changed = false;
  for (const auto& [server, items] : seen) {
    // Read before Load: if the file is replaced in between, the older signature is stored and the
    // next Reload reads the file again.
    const std::string signature = store_.Signature(server);
    if (!force && signature == signatures[server]) continue;
    std::map<std::string, PinVerdict> verdicts;
    auto loaded = store_.Load(server);
    if (!loaded) {
      logger_.Error(ctx, "Pin file cannot be used; the server's items are refused until it is repaired or reset",
                    {log::Str("client", server), log::Err(loaded.error())});
      verdicts = failClosed(server, items);
    } else {
      const std::string mode = modeOf(server);
      for (const Seen& s : items) {
        const pinning::PinEntry* entry = nullptr;
        // A successful load may still hold no file contents; entry then stays null, and decide
        // offers the item or, with require_approved, hides it.
        if (*loaded) {
          auto it = (*loaded)->items.find(pinning::PinKey(s.kind, s.name));
          if (it != (*loaded)->items.end()) entry = &it->second;
        }
        verdicts.emplace(verdictKey(s.kind, s.key), decide(server, mode, s, entry));
      }
    }
    const bool server_changed = install(server, std::move(verdicts));
    logger_.Info(ctx, "Reloaded pin file", {log::Str("client", server), log::Bool("decisions_changed", server_changed)});
    changed = changed || server_changed;
    std::unique_lock lock(mu_);
    signatures_[server] = signature;
  }
  return changed;
}

}  // namespace tarnwell::gateway
