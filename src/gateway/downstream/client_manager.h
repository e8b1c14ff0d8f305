// ClientManager: the gateway's connections to its downstream MCP servers.
//
// At start-up InitializeClients creates one MCP client connection per entry of
// `downstream_mcp_servers`, over the transport the entry names ("stdio",
// "sse" or "http"), runs the handshake and capability discovery for it
// (checkCapabilities) and keeps the result as an immutable ClientInfo under
// the server's name. Servers are initialized one after another; one that
// fails is logged, closed and left out, and the others go on.
//
// A server with credential pass-through enabled is a lazy-init client: it
// gets one downstream MCP session per agent session, never shared. The
// session is opened (a connection of its own, handshake, discovery) with the
// context of the agent request that first needs it (the agent's `initialize`,
// or a later call once the earlier one was closed or lost), so its handshake,
// and for an SSE server its event stream, carry that agent's credentials; its
// downstream session id is never sent for another agent session. Every
// request on it still carries the credentials of the request it belongs to.
// It is closed when the agent session ends (EndSession), when it was unused
// for session_idle_timeout, and when the manager closes; at most
// max_sessions_per_server are open per server. The stored record of a
// lazy-init server keeps no capabilities and empty lists; its own connection
// sends nothing (at start it checks the URL and static headers).
//
// Lost sessions: when a call fails undelivered (IsUndelivered: the server
// answered 404 for the session the call named, or the connection had ended
// before the call), Recover opens a new session for the caller to send the
// call once more: for a pass-through server the agent session's own, with
// the caller's credentials; for an sse or http server a new connection with
// handshake and discovery, whose record replaces the stored one (and is
// handed to the reconnect callback so the gateway registers its items). An
// sse server whose event stream ends is reconnected the same way at once,
// without waiting for a call. A first loss is reconnected immediately; a
// loss soon after the last connect, and every failed attempt, waits
// RestartBackoff (0.5 s doubling, at most 30 s), in the background; remote
// servers are never given up on. Until then GetClient says the server is
// reconnecting.
//
// Deadlines: a stdio handshake runs under `startup_timeout_ms` with retries
// and back-off; the single handshake of an sse or http server and every
// discovery list request (all pages of one attempt) each get
// `startup_timeout_ms` too, so a server that accepts a request and never
// answers cannot hold up start-up or a session start. After that, a request
// to an http (streamable HTTP) server lasts as long as its Context allows:
// such a server may send its response head only with the result, so its
// transport applies the HTTP client's timeout only to messages that expect
// no answer. An sse server answers every POST at once and keeps the HTTP
// client's timeout for all of them.
//
// Stdio servers are supervised: the child's standard error is logged at
// debug level line by line, and its last lines (bounded) are logged with any
// failure. A stdio server that ends on its own after it was stored (it
// crashed, exited, closed its output) is restarted with back-off (restart
// policy below): a new child, a new handshake and discovery, a new stored
// record; each step is logged with the server's name. Until the restart
// succeeds GetClient fails with kServerUnavailable, naming the server and
// saying it is restarting. After max_fast_failures ends or failed restarts in
// a row, each within fast_failure_window of its start, the server is left
// stopped and GetClient says so. The agent keeps the tools, prompts and
// resources it was given at start-up; a server that comes back with other
// lists is logged.
//
// Locking: InitializeClient and Close hold the manager's asynchronous lock
// exclusively for their whole run, handshakes included; the readers
// (GetClient, GetAllClients, GetLazyInitClients and the lookup step of
// ClientForSession) hold it shared for the lookup only, and wait, without
// blocking a thread, at most as long as one initialization or Close. Opening
// one agent session's downstream session holds only that pair's own
// asynchronous lock. Stored records are never changed, so callers use them
// without a lock.
//
// Every coroutine here must be awaited from a coroutine whose executor
// serialises it (a strand, or an io_context run by one thread), as the MCP
// client requires. The io_context passed at construction must run for as
// long as connections are open.
//
// Thread-safety: all methods may be called concurrently from any number of
// coroutines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "gateway/downstream/async_rw_lock.h"
#include "gateway/downstream/downstream_state.h"
#include "log/session_logger.h"
#include "mcp/client.h"
#include "mcp/task.h"
#include "mcp/transport/http/http_common.h"
#include "mcp/types.h"
#include "net/http_client.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::gateway {

namespace downstream_detail {
struct StartOnce;
}  // namespace downstream_detail

// One downstream server: its connection, configuration, capabilities and
// discovered lists. Shared read-only once stored.
struct ClientInfo {
  // The server's key in `downstream_mcp_servers`; also the prefix of its
  // capabilities towards the agent.
  std::string name;
  // The connection: shared by every session and call, except on the records
  // of a lazy-init server's agent sessions, which have one each.
  std::shared_ptr<mcp::Client> client;
  // A copy of the server's configuration, defaults filled in.
  config::ClientConfig config;
  // From the handshake's answer; absent until a handshake succeeded, and
  // always absent on the stored record of a lazy-init server.
  std::optional<mcp::ServerCapabilities> capabilities;
  bool requires_lazy_init = false;
  // Found by discovery; empty for a lazy-init server's stored record and for
  // a kind that was not listed.
  std::vector<mcp::Tool> tools;
  std::vector<mcp::Prompt> prompts;
  std::vector<mcp::Resource> resources;
  std::vector<mcp::ResourceTemplate> templates;

  // Starts the connection's transport once, before its first request
  // (shared by the records of one connection). Internal to the manager.
  std::shared_ptr<downstream_detail::StartOnce> starter;
};

using ClientInfoPtr = std::shared_ptr<const ClientInfo>;

// The wait before handshake retry `attempt` (0-based): base × 2^attempt,
// capped at 2 s.
std::chrono::milliseconds HandshakeBackoff(int64_t base_ms, int64_t attempt);

// The kind of GetClient's error for a server that is restarting or was
// given up on.
extern const ErrorKind kServerUnavailable;  // "server unavailable"

// How a stdio server that ended on its own is restarted.
struct RestartPolicy {
  // The wait before the first restart, doubled for each further one in a
  // row (fast failures), up to max_backoff.
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{30000};
  // An end within this long of the child's start, and a restart that fails,
  // count as fast failures; a child that ran longer starts the count anew.
  std::chrono::milliseconds fast_failure_window{60000};
  // Fast failures in a row after which the server is not restarted again.
  int max_fast_failures = 5;
};

// The wait before a restart after `fast_failures` fast failures in a row
// (at least 1): initial × 2^(fast_failures-1), capped.
std::chrono::milliseconds RestartBackoff(const RestartPolicy& policy, int fast_failures);

// Settings of the connections a ClientManager creates.
struct ClientManagerOptions {
  // HTTP settings of the sse and http transports; over http the timeout
  // bounds only messages that expect no answer (see above).
  net::HttpClientOptions http;
  RestartPolicy restart;
  // While InitializeClients runs, how often it logs the servers still
  // pending; zero logs none.
  std::chrono::milliseconds pending_report_interval{5000};
  // Downstream sessions of a pass-through server kept open at once (one per
  // agent session); as many as the HTTP front ends keep agent sessions.
  size_t max_sessions_per_server = 10000;
  // A pass-through server's downstream session unused for this long is
  // closed; the agent session's next request opens a new one.
  std::chrono::milliseconds session_idle_timeout{std::chrono::minutes(30)};
};

// What a request uses for one server, and whether the record is new: a
// downstream session opened just now for the agent session, whose items the
// caller registers for that session.
struct SessionClient {
  ClientInfoPtr info;
  bool opened = false;
};

// True for a call's error that says the server never received the call (it
// answered 404 for the session the call named, or the connection had ended
// before the call): sending it once more on a new session cannot run it
// twice.
bool IsUndelivered(const Error& error);

class ClientManager {
 public:
  // `ioc` runs the connections' I/O; `logger` is the application logger.
  ClientManager(boost::asio::io_context& ioc, log::SessionLogger logger, ClientManagerOptions options = {});
  ~ClientManager();
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Initializes every server, one after another; every
  // pending_report_interval until the last one is up or has failed, an info
  // line "Waiting for downstream servers to start" names those still pending
  // ("pending", in start order) and the time waited ("waited"). Fails with
  // "failed to initialize %d client(s):\n" followed by one line
  // "  %d. failed to initialize client %s: %v\n" per failed server; the
  // servers that succeeded are stored either way.
  mcp::Task<Result<void>> InitializeClients(Context ctx, std::map<std::string, config::ClientConfig> servers);
  // Creates the connection, then stores it as lazy-init or runs
  // checkCapabilities and stores it. Errors: "client %s already initialized",
  // "unsupported transport type: %s", "failed to create MCP client: %w",
  // "failed to check capabilities: %w" (the connection is closed first).
  mcp::Task<Result<void>> InitializeClient(Context ctx, std::string name, config::ClientConfig config);

  // The stored record, or "client not found: %s", or, for a stdio server
  // between its end and its restart, or given up on, an error of kind
  // kServerUnavailable: "server %s is restarting after it ended (%v); try
  // again shortly" or "server %s is stopped: it failed %d times in a row
  // within %v of starting (%v); fix it and restart the gateway".
  mcp::Task<Result<ClientInfoPtr>> GetClient(std::string name) const;
  // A snapshot of every stored record (the records are shared).
  mcp::Task<std::map<std::string, ClientInfoPtr>> GetAllClients() const;
  // The names of the lazy-init servers, in no particular order.
  mcp::Task<std::vector<std::string>> GetLazyInitClients() const;

  // Stops the restarts (waiting for one in progress to end), then closes
  // every connection (records stay). Fails with the joined "failed to close
  // client %s: %w" errors, one per line. Call it before destroying a manager
  // that has stdio servers.
  mcp::Task<Result<void>> Close();

  // The record a request of agent session `session_id` uses for server
  // `name`: the stored one, or for a lazy-init server the session's own
  // downstream session, opened now with `ctx` (the request's credentials)
  // when it has none, or its connection ended, or it was closed as idle.
  // Errors: GetClient's; "server %s passes the caller's credentials through
  // and needs an agent session" (no session id); and, of kind
  // kServerUnavailable, "server %s already has %d agent sessions open, the
  // most it keeps; try again when one ends", "failed to open a session on
  // server %s: %w" (then, for the back-off's time, "server %s could not open
  // a session for this agent (%v); next attempt in %v"), "the agent session
  // ended". The request id of ctx is logged, never the session id.
  mcp::Task<Result<SessionClient>> ClientForSession(Context ctx, std::string name, std::string session_id);

  // After a call on `lost` (a record ClientForSession returned) failed with
  // `why` and IsUndelivered(why): the record to send it once more on, as
  // described at the top. A stdio server is not reconnected here (its
  // supervision restarts it): `why` comes back. Errors of kind
  // kServerUnavailable when no new session could be opened now.
  mcp::Task<Result<SessionClient>> Recover(Context ctx, std::string name, std::string session_id,
                                           ClientInfoPtr lost, Error why);

  // Agent session `session_id` ended: its downstream sessions are closed, in
  // the background. Safe from any thread; does not block.
  void EndSession(const std::string& session_id);
  // Downstream sessions of pass-through servers currently kept (tests).
  size_t SessionClientCount() const;

  // Called with each record that replaced a stored server's record: an sse
  // or http server's after its session was lost, a stdio server's after its
  // restart (see above), from the manager's task. Set it before
  // InitializeClients.
  // Called with a server's new record after it announced that its tools,
  // prompts or resources changed ("notifications/tools/list_changed" and
  // the like) and was listed again on its stored connection. Set before
  // InitializeClients; runs on an I/O thread. Without it such
  // notifications are ignored.
  void OnListChanged(std::function<void(const Context&, const ClientInfo&)> callback) {
    on_list_changed_ = std::move(callback);
  }
  // Lists the server's items again on its stored connection and stores the
  // new record (what a list-changed notification starts). A lazy-init
  // server's lists belong to its agent sessions and are left alone; a
  // record replaced meanwhile (a restart) keeps what its own discovery found.
  mcp::Task<Result<void>> Relist(Context ctx, std::string name);

  void OnReconnected(std::function<void(const Context&, const ClientInfo&)> callback) {
    on_reconnected_ = std::move(callback);
  }

  // Called at each change of a server's state: every server as
  // initializing when InitializeClients begins, then ready or failed; later
  // restarting, ready again, or stopped, as its supervision goes. Runs on
  // the thread that made the change, sometimes under the manager's own
  // locks: it must be quick and must not call the manager. Set before
  // InitializeClients.
  void OnStateChanged(std::function<void(const std::string&, DownstreamState)> callback) {
    on_state_changed_ = std::move(callback);
  }

  // The header function of a pass-through server: for each outgoing request,
  // the server's credentials found in that request's context, each under its
  // mapping's target header, formatted by the mapping's format.
  mcp::HeaderFunc createAuthHeaderFunc(std::string name, config::ClientConfig config) const;

  // Handshake and discovery for one record (with `name`, `client` and
  // `config` set); fills `capabilities` and the lists.
  mcp::Task<Result<void>> checkCapabilities(Context ctx, ClientInfo& info) const;
  // The stdio handshake: retries with back-off under `startup_timeout_ms`.
  mcp::Task<Result<mcp::InitializeResult>> initializeWithRetry(Context ctx, const ClientInfo& info,
                                                               mcp::InitializeRequest request) const;
  // Lists the kinds the record's capabilities call for.
  mcp::Task<Result<void>> discoverCapabilities(Context ctx, ClientInfo& info) const;
  mcp::Task<Result<std::vector<mcp::Tool>>> discoverToolsWithRetry(Context ctx, const ClientInfo& info) const;
  mcp::Task<Result<std::vector<mcp::Prompt>>> discoverPromptsWithRetry(Context ctx, const ClientInfo& info) const;
  mcp::Task<Result<std::vector<mcp::Resource>>> discoverResourcesWithRetry(Context ctx,
                                                                           const ClientInfo& info) const;
  mcp::Task<Result<std::vector<mcp::ResourceTemplate>>> discoverResourceTemplatesWithRetry(
      Context ctx, const ClientInfo& info) const;

  // The handshake request sent to every downstream server: protocol version
  // "1.0", client "tarnwell" "0.0.1", no client capabilities.
  static mcp::InitializeRequest HandshakeRequest();

 private:
  struct Supervised;
  struct Alive;
  struct SessionDownstream;

  // `supervised`: the server's stored connection, whose end (a stdio child's
  // exit, an sse stream's end) starts its restart; an agent session's own
  // connection is not (it is reopened when next needed).
  Result<std::shared_ptr<mcp::Client>> createClient(const Context& ctx, const std::string& name,
                                                    const config::ClientConfig& config, bool supervised = true);
  // The last standard-error lines of a stdio server's latest child (empty
  // JSON array otherwise), for the log line of a failure.
  nlohmann::ordered_json stderrTail(const std::string& name) const;
  // The stored connection of `generation` ended on its own (a stdio child
  // exited, an sse stream ended): log it and, when the server is stored and
  // running, start its restart.
  void onConnectionEnded(const std::string& name, uint64_t generation, const Error& reason,
                         const std::vector<std::string>& tail);
  // Counts a fast failure or not; true when the server is to be restarted,
  // false when it was given up on (logged; stdio servers only).
  bool noteFailure(const Context& ctx, Supervised& s, const std::string& name, const Error& reason);
  // The wait before the next attempt for a server with `fast_failures`.
  std::chrono::milliseconds nextDelay(const Supervised& s) const;
  // The background restart: waits, then attempts until one succeeds, the
  // server is given up on, or the manager closes.
  mcp::Task<void> restart(std::string name, std::chrono::milliseconds delay);
  // One attempt: a new connection, handshake, discovery, stored in place of
  // the old record. The new record; a null one when the attempt was
  // abandoned (the manager closed, the server is gone); an error when it
  // failed (logged).
  mcp::Task<Result<ClientInfoPtr>> restartOnce(Context ctx, std::string name, std::chrono::milliseconds after);
  // The error GetClient gives for a server being restarted or stopped.
  std::optional<Error> unavailable(const std::string& name) const;
  // Recover for a stored sse or http server.
  mcp::Task<Result<SessionClient>> reconnect(Context ctx, std::string name, ClientInfoPtr lost, Error why);

  // The pair's record, opened when missing, ended or equal to `lost`.
  mcp::Task<Result<SessionClient>> openSession(Context ctx, std::shared_ptr<SessionDownstream> entry,
                                               ClientInfoPtr stored, ClientInfoPtr lost);
  // The pair's entry, created when missing; fails beyond the bound.
  Result<std::shared_ptr<SessionDownstream>> sessionEntry(const std::string& name, const std::string& session_id);
  // Closes connections from a task of their own, counted for Close.
  void closeInBackground(std::vector<std::shared_ptr<mcp::Client>> clients);
  // Closes the downstream sessions unused for session_idle_timeout, until
  // the manager closes.
  mcp::Task<void> expireIdleSessions();

  boost::asio::io_context& ioc_;
  log::SessionLogger logger_;
  ClientManagerOptions options_;
  mutable AsyncRwLock mu_;
  std::map<std::string, ClientInfoPtr> clients_;

  // Supervision of the stdio servers, by name.
  mutable std::mutex supervision_mu_;
  std::map<std::string, Supervised> supervised_;  // guarded by supervision_mu_
  std::atomic<bool> closed_{false};
  Context restart_ctx_;  // cancelled by Close: ends the restarts
  CancelFunc stop_restarts_;
  std::atomic<int> restarts_running_{0};
  // Background closes of connections taken out of the tables; shared with
  // their tasks, which may outlive a manager that Close has not waited for.
  std::shared_ptr<std::atomic<int>> closing_ = std::make_shared<std::atomic<int>>(0);
  // What the children's callbacks reach; cleared when the manager goes.
  std::shared_ptr<Alive> alive_;
  std::function<void(const Context&, const ClientInfo&)> on_reconnected_;
  std::function<void(const Context&, const ClientInfo&)> on_list_changed_;
  std::function<void(const std::string&, DownstreamState)> on_state_changed_;
  void reportState(const std::string& name, DownstreamState state) const {
    if (on_state_changed_) on_state_changed_(name, state);
  }
  // Starts Relist for a list-changed notification of the stored connection.
  void onListChanged(const std::string& name);

  // The downstream sessions of pass-through servers, by (server, agent
  // session id).
  mutable std::mutex sessions_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SessionDownstream>> sessions_;  // guarded
  bool expiry_started_ = false;  // guarded by sessions_mu_
};

}  // namespace tarnwell::gateway
