// The downstream sessions of pass-through servers: one per agent session,
// opened with that session's credentials, closed when it ends or idles (see
// client_manager.h).
#include "gateway/downstream/session_manager.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/asio_context.h"
#include "base/gofmt.h"
#include "gateway/downstream/start_once.h"
#include "log/field.h"
#include "log/log.h"
#include "mcp/transport/http/http_client_transports.h"

namespace tarnwell::gateway {

using downstream_detail::Counted;

namespace {

using Clock = std::chrono::steady_clock;

// Returns an empty string when the context carries no id, so log calls need no null check.
std::string RequestIdOf(const Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(log::kRequestIDKey);
  return id ? *id : std::string();
}

// Cuts to whole milliseconds first: a wait of 1500.7 ms is formatted as 1500 ms.
std::string Duration(Clock::duration d) {
  return gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

// Recover acts only on these two errors; any other one is handed back to the caller unchanged.
bool IsUndelivered(const Error& error) { return error.Is(mcp::kSessionNotFound) || error.Is(mcp::kNotSent); }

// Finds or reserves the table entry for one server and agent session without connecting. A
// reserved entry counts towards the limit even while it is still opening or after its opening
// failed, so a burst of new sessions cannot exceed the limit. An existing entry is returned before
// the limit is checked, so a full table never locks out a session that is already in it.
Result<std::shared_ptr<ClientManager::SessionDownstream>> ClientManager::sessionEntry(const std::string& name,
                                                                                      const std::string& session_id) {
  std::lock_guard lock(sessions_mu_);
  if (closed_) return Error("the gateway is shutting down", kServerUnavailable);
  const std::pair<std::string, std::string> key{name, session_id};
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  size_t open = 0;
  // The key sorts by server name and then by session id, and the empty string sorts before all
  // others, so this start visits exactly the entries of one server. With a limit of 2 and two
  // entries, open reaches 2 and the next session is refused.
  for (auto it = sessions_.lower_bound({name, std::string()}); it != sessions_.end() && it->first.first == name; ++it) {
    ++open;
  }
  if (open >= options_.max_sessions_per_server) {
    logger_.Warn(Context::Background(), "Too many downstream sessions",
                 {log::Str("client", name), log::Int("limit", int64_t(options_.max_sessions_per_server))});
    return Error("server " + name + " already has " + std::to_string(options_.max_sessions_per_server) +
                     " agent sessions open, the most it keeps; try again when one ends",
                 kServerUnavailable);
  }
  auto entry = std::make_shared<SessionDownstream>();
  entry->last_used = Clock::now();
  sessions_.emplace(key, entry);
  return entry;
}

// The arguments are taken by value because the coroutine suspends and may outlive the caller's
// strings. A server that does not need lazy init shares its stored client among all sessions; only
// the others get a connection for each agent session. The flag in the result is true only when
// this call opened the connection.
mcp::Task<Result<SessionClient>> ClientManager::ClientForSession(Context ctx, std::string name,
                                                                 std::string session_id) {
  auto stored = co_await GetClient(name);
  if (!stored) co_return stored.error();
  if (!(*stored)->requires_lazy_init) co_return SessionClient{*stored, false};
  if (session_id.empty()) {
    co_return Error("server " + name + " passes the caller's credentials through and needs an agent session");
  }
  auto entry = sessionEntry(name, session_id);
  if (!entry) co_return entry.error();
  auto opened = co_await openSession(ctx, std::move(*entry), *stored, ClientInfoPtr());
  co_return opened;
}

// Replaces a client that failed with an undelivered request. Shared HTTP clients go through
// reconnect, while pass-through ones get a new session in their table entry. The caller passes the
// client it used as lost, so a replacement made meanwhile by another request can be recognised and
// reused.
mcp::Task<Result<SessionClient>> ClientManager::Recover(Context ctx, std::string name, std::string session_id,
                                                        ClientInfoPtr lost, Error why) {
  if (!lost || !IsUndelivered(why)) co_return why;
  if (!lost->requires_lazy_init) {
    if (lost->config.type == "stdio") co_return why;  // its supervision restarts it
    auto reconnected = co_await reconnect(ctx, name, lost, why);
    co_return reconnected;
  }
  auto stored = co_await GetClient(name);
  if (!stored) co_return stored.error();
  auto entry = sessionEntry(name, session_id);
  if (!entry) co_return entry.error();
  bool first_to_see_it = false;
  {
    std::lock_guard lock(sessions_mu_);
    // Several requests can fail on the same lost client. The entry points to it only until the
    // first of them has replaced it, so those that come later skip the warning.
    first_to_see_it = (*entry)->info == lost;
  }
  if (first_to_see_it) {
    logger_.Warn(ctx, "Downstream session lost; opening a new one",
                 {log::Str("client", name), log::Str("request_id", RequestIdOf(ctx)), log::Err(why)});
  }
  auto opened = co_await openSession(ctx, std::move(*entry), *stored, lost);
  co_return opened;
}

// Returns the entry's live client or opens a new one. Two locks share the work: open_lock is held
// throughout and lets one caller at a time open this entry, while sessions_mu_ guards the fields
// and is released before every co_await, so a slow handshake does not block other sessions.
mcp::Task<Result<SessionClient>> ClientManager::openSession(Context ctx, std::shared_ptr<SessionDownstream> entry,
                                                            ClientInfoPtr stored, ClientInfoPtr lost) {
  const std::string name = stored->name;
  // A caller that waited here normally finds the client its predecessor opened and returns it
  // below, instead of opening a second one.
  auto opening = co_await entry->open_lock.Lock();
  ClientInfoPtr old;
  {
    std::lock_guard lock(sessions_mu_);
    // The entry may have been ended and removed from the table while this caller waited for the
    // lock.
    if (entry->ended) co_return Error("the agent session ended", kServerUnavailable);
    const auto now = Clock::now();
    entry->last_used = now;
    // A client equal to lost is refused even if it does not report itself closed, because the
    // caller has just seen it fail.
    if (entry->info && entry->info != lost && !entry->info->client->Closed()) {
      co_return SessionClient{entry->info, false};
    }
    // After a failure, calls before retry_after are answered from the stored error without
    // contacting the server.
    if (entry->failures > 0 && now < entry->retry_after) {
      co_return Error("server " + name + " could not open a session for this agent (" +
                          (entry->last_error ? entry->last_error->Text() : std::string("failed")) +
                          "); next attempt in " + Duration(entry->retry_after - now),
                      kServerUnavailable);
    }
    // Taken out under the lock but closed after it is released. The entry holds no client from
    // here until the new one is ready.
    old = std::move(entry->info);
    entry->info.reset();
  }
  if (old) closeInBackground({old->client});

  const std::string request_id = RequestIdOf(ctx);
  logger_.Info(ctx, "Checking capabilities for session", {log::Str("request_id", request_id), log::Str("client", name)});
  // A connection of the session's own: its handshake (and an sse server's
  // event stream) carries this request's credentials, and its downstream
  // session id is never sent for another agent session.
  auto info = std::make_shared<ClientInfo>();
  info->name = name;
  info->config = stored->config;
  info->requires_lazy_init = true;
  info->starter = std::make_shared<downstream_detail::StartOnce>();
  Result<void> ready = Ok();
  auto client = createClient(ctx, name, info->config, /*supervised=*/false);
  if (!client) {
    ready = Error::Wrap(client.error(), "failed to create MCP client");
  } else {
    info->client = std::move(*client);
    // The new record is not in the entry yet, so no other request can see it and it is filled
    // without the lock.
    auto checked = co_await checkCapabilities(ctx, *info);
    if (!checked) {
      ready = checked.error();
      (void)co_await info->client->Close();
    }
  }
  if (!ready) {
    // An agent that gave up did not show the server to be failing.
    if (!ctx.Done()) {
      std::lock_guard lock(sessions_mu_);
      // The count is raised before the backoff is computed, so the first failure asks for the
      // delay of attempt 1. A successful opening sets it back to zero.
      ++entry->failures;
      entry->retry_after = Clock::now() + RestartBackoff(options_.restart, entry->failures);
      entry->last_error = ready.error();
    }
    co_return Error::Wrap(ready.error(), "failed to open a session on server " + name).WithKind(kServerUnavailable);
  }
  bool kept = false;
  {
    std::lock_guard lock(sessions_mu_);
    // The session may have ended during the handshake. Its entry has then left the table, and a
    // client stored in it would be found by neither EndSession nor the idle check, so it is closed
    // here instead.
    kept = !entry->ended;
    if (kept) {
      entry->info = info;
      entry->failures = 0;
      entry->last_error.reset();
      entry->last_used = Clock::now();
    }
  }
  if (!kept) {
    (void)co_await info->client->Close();
    co_return Error("the agent session ended", kServerUnavailable);
  }
  logger_.Info(ctx, "Successfully loaded capabilities for session",
               {log::Str("request_id", request_id), log::Str("client", name),
                log::Int("tools", int64_t(info->tools.size())), log::Int("prompts", int64_t(info->prompts.size())),
                log::Int("resources", int64_t(info->resources.size()))});
  co_return SessionClient{ClientInfoPtr(std::move(info)), true};
}

// The table is sorted by server first, so the entries of one session are scattered and the whole
// table is scanned. The entry is marked ended before it is erased, because an opener may still
// hold it and learns only from the mark that its client is no longer wanted.
void ClientManager::EndSession(const std::string& session_id) {
  std::vector<std::shared_ptr<mcp::Client>> clients;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->first.second != session_id) {
        ++it;
        continue;
      }
      it->second->ended = true;
      // An entry that is still opening has no client to collect; its opener closes the new one
      // itself.
      if (it->second->info) clients.push_back(it->second->info->client);
      it = sessions_.erase(it);
    }
  }
  if (clients.empty()) return;
  logger_.Debug(Context::Background(), "Closing the downstream sessions of an ended agent session",
                {log::Int("count", int64_t(clients.size()))});
  closeInBackground(std::move(clients));
}

// Counts table entries, including those that are still opening or whose opening failed.
size_t ClientManager::SessionClientCount() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

void ClientManager::closeInBackground(std::vector<std::shared_ptr<mcp::Client>> clients) {
  if (clients.empty()) return;
  // Raised before the task is spawned, so a close that is queued but has not started is already
  // counted.
  closing_->fetch_add(1);
  // Touches nothing of the manager: the task may outlive it.
  boost::asio::co_spawn(
      boost::asio::make_strand(ioc_),
      [](std::vector<std::shared_ptr<mcp::Client>> all, std::shared_ptr<std::atomic<int>> count) -> mcp::Task<void> {
        // The clients and the counter arrive as parameters, not captures: parameters are kept in
        // the coroutine's frame, while the lambda object is gone once the spawn call ends.
        Counted running(*count);
        for (const auto& client : all) (void)co_await client->Close();
      }(std::move(clients), closing_),
      boost::asio::detached);
}

// Runs until its sleep returns an error, which is how cancelling the restart context ends it.
mcp::Task<void> ClientManager::expireIdleSessions() {
  Counted running(restarts_running_);
  const Context ctx = restart_ctx_;
  // With a timeout of 10 minutes the check runs every 2.5 minutes. The floor of 1 ms matters for
  // timeouts under 4 ms, where the integer division gives zero and the loop would spin.
  const auto idle = options_.session_idle_timeout;
  // Checked four times per timeout: a session outlives it by a quarter at most.
  const auto every = std::max(idle / 4, std::chrono::milliseconds(1));
  while (true) {
    auto slept = co_await SleepFor(ctx, every);
    if (!slept) co_return;
    std::vector<std::shared_ptr<mcp::Client>> clients;
    {
      std::lock_guard lock(sessions_mu_);
      const auto now = Clock::now();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& entry = it->second;
        // Only the table holds an entry (and its record) that no request is
        // opening or using.
        const bool unused = entry.use_count() == 1 && (!entry->info || entry->info.use_count() == 1);
        // The use counts can be relied on under the lock, because a new reference to an entry is
        // taken from the table only while sessions_mu_ is held. A long call keeps its client
        // referenced and so is not cut off, however old last_used is.
        if (!unused || now - entry->last_used < idle) {
          ++it;
          continue;
        }
        entry->ended = true;
        // An entry whose opening failed has no client; it is dropped without a log line if nothing
        // else expired.
        if (entry->info) clients.push_back(entry->info->client);
        it = sessions_.erase(it);
      }
    }
    if (clients.empty()) continue;
    logger_.Debug(ctx, "Closed idle downstream sessions", {log::Int("count", int64_t(clients.size()))});
    closeInBackground(std::move(clients));
  }
}

}  // namespace tarnwell::gateway
