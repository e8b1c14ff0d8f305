#include "gateway/downstream/client_manager.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/gofmt.h"
#include "gateway/downstream/session_manager.h"
#include "gateway/downstream/start_once.h"
#include "log/field.h"
#include "mcp/transport/http/http_client_transports.h"
#include "mcp/transport/stdio_client.h"

namespace tarnwell::gateway {

const ErrorKind kServerUnavailable{"server unavailable"};

// Supervision of one stdio server.
struct ClientManager::Supervised {
  enum class State {
    kStarting,    // being initialized for the first time; not stored yet
    kRunning,     // stored, its child running
    kRestarting,  // its child ended; a restart is waiting or in progress
    kStopped,     // given up on after too many fast failures
  };
  State state = State::kStarting;
  // An sse or http server: reconnected when its session is lost, never
  // given up on.
  bool remote = false;
  // One reconnection after a lost session at a time.
  std::shared_ptr<AsyncRwLock> reconnect_lock = std::make_shared<AsyncRwLock>();
  uint64_t generation = 0;          // of the latest connection; its callbacks carry it
  uint64_t handled_generation = 0;  // the latest child whose end was handled
  std::chrono::steady_clock::time_point started;  // of the latest child
  int fast_failures = 0;     // in a row
  int restart_attempts = 0;  // since it last ran
  std::optional<Error> reason;  // why it ended last
  std::shared_ptr<const mcp::StderrTail> tail;  // of the latest child
};

// What the children's callbacks reach: a manager that is gone is not called.
struct ClientManager::Alive {
  std::mutex mu;
  ClientManager* self = nullptr;
};

using downstream_detail::Counted;

namespace {

std::string Duration(std::chrono::milliseconds d) { return gofmt::FormatDuration(d); }

nlohmann::ordered_json TailJson(const std::vector<std::string>& lines) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& line : lines) out.push_back(line);
  return out;
}

std::vector<std::string> ToolNamesOf(const ClientInfo& info) {
  std::vector<std::string> names;
  for (const auto& t : info.tools) names.push_back(t.Name());
  std::sort(names.begin(), names.end());
  return names;
}

// The servers InitializeClients has not finished with, for its progress
// lines. Touched only on the executor InitializeClients runs on.
struct PendingServers {
  explicit PendingServers(const boost::asio::any_io_executor& ex) : timer(ex) {}
  std::vector<std::string> names;
  bool done = false;
  boost::asio::steady_timer timer;
};

// Ends the progress lines when InitializeClients ends, however it ends.
struct PendingReportStop {
  std::shared_ptr<PendingServers> pending;
  ~PendingReportStop() {
    pending->done = true;
    pending->timer.cancel();
  }
};

// A slow server (a package download by npx, a remote one that does not
// answer) holds up the start without a word otherwise: say every `every`
// which ones the gateway still waits for, until `pending->done`.
mcp::Task<void> ReportPending(std::shared_ptr<PendingServers> pending, std::chrono::milliseconds every,
                              log::SessionLogger logger, Context ctx) {
  const auto began = std::chrono::steady_clock::now();
  while (!pending->done) {
    pending->timer.expires_after(every);
    auto [ec] = co_await pending->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
    if (pending->done) break;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& name : pending->names) names.push_back(name);
    logger.Info(ctx, "Waiting for downstream servers to start",
                {log::Json("pending", std::move(names)), log::Str("waited", Duration(waited))});
  }
}

}  // namespace

std::chrono::milliseconds RestartBackoff(const RestartPolicy& policy, int fast_failures) {
  auto wait = std::max(policy.initial_backoff, std::chrono::milliseconds(0));
  // Doubling stops at the cap, so no multiplication can overflow.
  for (int i = 1; i < fast_failures && wait < policy.max_backoff; ++i) wait *= 2;
  return std::min(wait, policy.max_backoff);
}

std::chrono::milliseconds HandshakeBackoff(int64_t base_ms, int64_t attempt) {
  constexpr int64_t kCapMs = 2000;
  int64_t wait = std::max<int64_t>(base_ms, 0);
  // Doubling stops as soon as the cap is passed, so no shift can overflow.
  for (int64_t i = 0; i < attempt && wait <= kCapMs; ++i) wait *= 2;
  return std::chrono::milliseconds(std::min(wait, kCapMs));
}

ClientManager::ClientManager(boost::asio::io_context& ioc, log::SessionLogger logger, ClientManagerOptions options)
    : ioc_(ioc), logger_(std::move(logger)), options_(std::move(options)), alive_(std::make_shared<Alive>()) {
  alive_->self = this;
  std::tie(restart_ctx_, stop_restarts_) = Context::Background().WithCancel();
}

ClientManager::~ClientManager() {
  {
    std::lock_guard lock(alive_->mu);
    alive_->self = nullptr;
  }
  stop_restarts_();
}

nlohmann::ordered_json ClientManager::stderrTail(const std::string& name) const {
  std::shared_ptr<const mcp::StderrTail> tail;
  {
    std::lock_guard lock(supervision_mu_);
    auto it = supervised_.find(name);
    if (it != supervised_.end()) tail = it->second.tail;
  }
  return TailJson(tail ? tail->Lines() : std::vector<std::string>{});
}

mcp::InitializeRequest ClientManager::HandshakeRequest() {
  return mcp::InitializeRequest("1.0", mcp::Implementation("tarnwell", "0.0.1"), mcp::Json::object());
}

Result<std::shared_ptr<mcp::Client>> ClientManager::createClient(const Context& ctx, const std::string& name,
                                                                 const config::ClientConfig& config, bool supervised) {
  const bool pass_through = config.auth.pass_through.enabled;
  std::unique_ptr<mcp::ClientTransport> transport;
  mcp::ClientOptions client_options;
  if (supervised) {
    // A server that changed what it offers says so; what agents see follows.
    client_options.on_notification = [alive = std::weak_ptr<Alive>(alive_), name](const mcp::Message& message) {
      const std::string& method = message.method();
      if (method != mcp::method::kToolsListChanged && method != mcp::method::kPromptsListChanged &&
          method != mcp::method::kResourcesListChanged) {
        return;
      }
      auto a = alive.lock();
      if (!a) return;
      std::lock_guard lock(a->mu);
      if (a->self) a->self->onListChanged(name);
    };
  }
  if (config.type == "http" || config.type == "sse") {
    const bool http = config.type == "http";
    logger_.Debug(ctx, http ? "Initializing HTTP MCP client" : "Initializing SSE MCP client",
                  {log::Str("name", name), log::Str("downstream_url", config.downstream_url)});
    if (supervised) {
      uint64_t generation;
      {
        std::lock_guard lock(supervision_mu_);
        Supervised& s = supervised_[name];
        s.remote = true;
        generation = ++s.generation;
        s.started = std::chrono::steady_clock::now();
      }
      // An sse server's event stream that ends takes the session with it.
      client_options.on_close = [alive = std::weak_ptr<Alive>(alive_), name, generation](const Error& reason) {
        auto a = alive.lock();
        if (!a) return;
        std::lock_guard lock(a->mu);
        if (a->self) a->self->onConnectionEnded(name, generation, reason, {});
      };
    }
    mcp::HttpClientTransportOptions options;
    options.url = config.downstream_url;
    // Over streamable HTTP this timeout bounds only the messages that expect
    // no answer (the transport lets a request's Context, here the agent's
    // cancellation or the start-up timeout around the handshake and
    // discovery, decide how long a tool call may run).
    options.http = options_.http;
    for (const auto& [header, value] : (http ? config.http : config.sse).headers) options.headers.Set(header, value);
    if (pass_through) options.header_func = createAuthHeaderFunc(name, config);
    if (http) {
      transport = std::make_unique<mcp::StreamableHttpClientTransport>(ioc_, std::move(options));
    } else {
      transport = std::make_unique<mcp::SseClientTransport>(ioc_, std::move(options));
    }
  } else if (config.type == "stdio") {
    // The environment's names only: its values are often credentials.
    nlohmann::ordered_json env_names = nlohmann::ordered_json::array();
    for (const auto& [var, value] : config.env) env_names.push_back(var);
    logger_.Debug(ctx, "Initializing STDIO MCP client",
                  {log::Str("name", name), log::Str("command", config.command),
                   log::Json("command_args", nlohmann::ordered_json(config.command_args)),
                   log::Json("env", std::move(env_names)), log::Str("cwd", config.cwd)});
    mcp::StdioClientOptions options;
    options.command = config.command;
    options.args = config.command_args;
    for (const auto& [var, value] : config.env) options.env.push_back(var + "=" + value);
    options.cwd = config.cwd;
    // The child's own diagnostics: in the debug log as they come, and its
    // last lines with any failure.
    options.stderr_line = [logger = logger_, name](std::string_view line) {
      logger.Debug(Context::Background(), "Downstream server stderr",
                   {log::Str("client", name), log::Str("line", std::string(line))});
    };
    options.logger = [logger = logger_, name](std::string_view line) {
      logger.Warn(Context::Background(), "Downstream server connection",
                  {log::Str("client", name), log::Str("message", std::string(line))});
    };
    uint64_t generation;
    {
      std::lock_guard lock(supervision_mu_);
      Supervised& s = supervised_[name];
      generation = ++s.generation;
      s.started = std::chrono::steady_clock::now();
      s.tail.reset();
    }
    options.on_exit = [alive = std::weak_ptr<Alive>(alive_), name, generation](const Error& reason,
                                                                               std::vector<std::string> tail) {
      auto a = alive.lock();
      if (!a) return;
      std::lock_guard lock(a->mu);
      if (a->self) a->self->onConnectionEnded(name, generation, reason, tail);
    };
    auto spawned = mcp::StdioClientTransport::Spawn(ioc_.get_executor(), std::move(options));
    if (!spawned) return spawned.error();
    {
      std::lock_guard lock(supervision_mu_);
      supervised_[name].tail = (*spawned)->Stderr();
    }
    transport = std::move(*spawned);
  } else {
    return Error("unsupported transport type: " + config.type);
  }
  return std::make_shared<mcp::Client>(ioc_.get_executor(), std::move(transport), std::move(client_options));
}

mcp::Task<Result<void>> ClientManager::InitializeClients(Context ctx,
                                                         std::map<std::string, config::ClientConfig> servers) {
  std::vector<std::string> failures;
  auto executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<PendingServers>(executor);
  for (const auto& entry : servers) {
    pending->names.push_back(entry.first);
    reportState(entry.first, DownstreamState::kInitializing);
  }
  PendingReportStop stop_report{pending};
  if (options_.pending_report_interval.count() > 0 && !servers.empty()) {
    boost::asio::co_spawn(executor, ReportPending(pending, options_.pending_report_interval, logger_, ctx),
                          boost::asio::detached);
  }
  for (auto& [name, config] : servers) {
    config::ClientConfig copy = config;
    auto initialized = co_await InitializeClient(ctx, name, std::move(copy));
    std::erase(pending->names, name);
    if (initialized) continue;
    reportState(name, DownstreamState::kFailed);
    failures.push_back("failed to initialize client " + name + ": " + initialized.error().Text());
    std::vector<log::Field> fields = {log::Str("client", name), log::Err(initialized.error())};
    // A server that fails at start usually says why on its standard error.
    if (config.type == "stdio") fields.push_back(log::Json("stderr", stderrTail(name)));
    logger_.Error(ctx, "Client initialization failed", std::move(fields));
  }
  if (failures.empty()) co_return Ok();
  std::string text = "failed to initialize " + std::to_string(failures.size()) + " client(s):\n";
  for (size_t i = 0; i < failures.size(); ++i) text += "  " + std::to_string(i + 1) + ". " + failures[i] + "\n";
  co_return Error(std::move(text));
}

mcp::Task<Result<void>> ClientManager::InitializeClient(Context ctx, std::string name, config::ClientConfig config) {
  // Held through the handshake and discovery: readers wait for at most one
  // initialization, and two initializations never interleave.
  auto guard = co_await mu_.Lock();
  if (clients_.contains(name)) co_return Error("client " + name + " already initialized");

  auto info = std::make_shared<ClientInfo>();
  info->name = name;
  info->config = config;
  if (config.type != "stdio" && config.type != "sse" && config.type != "http") {
    co_return Error("unsupported transport type: " + config.type);
  }
  // A pass-through server's own connection only checks its settings: the
  // agent sessions each get theirs.
  auto client = createClient(ctx, name, info->config, /*supervised=*/!config.auth.pass_through.enabled);
  if (!client) co_return Error::Wrap(client.error(), "failed to create MCP client");
  info->client = std::move(*client);
  info->starter = std::make_shared<downstream_detail::StartOnce>();

  if (config.auth.pass_through.enabled) {
    info->requires_lazy_init = true;
    // Said once per server, not for each agent session's connection.
    if (config.type != "stdio") {
      logger_.Info(ctx,
                   config.type == "http" ? "Enabled pass-through auth for HTTP client"
                                         : "Enabled pass-through auth for SSE client",
                   {log::Str("client", name),
                    log::Int("header_mappings", int64_t(config.auth.pass_through.headers.size()))});
    }
    // An SSE client opens its event stream at its first per-session
    // handshake, with that request's context and credentials; the other
    // transports send nothing when they start, so they start now.
    if (config.type != "sse") {
      auto started = co_await info->starter->Ensure(ctx, *info->client);
      if (!started) {
        auto closed = co_await info->client->Close();
        if (!closed) {
          logger_.Error(ctx, "failed to close client after capability check error",
                        {log::Str("name", name), log::Err(closed.error())});
        }
        co_return Error::Wrap(started.error(), "failed to create MCP client");
      }
    }
    clients_.emplace(name, info);
    reportState(name, DownstreamState::kReady);
    logger_.Info(ctx, "Initialized MCP client with lazy initialization",
                 {log::Str("name", name), log::Bool("pass_through_auth", true)});
    bool start_expiry = false;
    {
      std::lock_guard lock(sessions_mu_);
      start_expiry = !expiry_started_ && !closed_;
      if (start_expiry) {
        expiry_started_ = true;
        restarts_running_.fetch_add(1);
      }
    }
    if (start_expiry) boost::asio::co_spawn(boost::asio::make_strand(ioc_), expireIdleSessions(), boost::asio::detached);
    co_return Ok();
  }

  auto checked = co_await checkCapabilities(ctx, *info);
  if (!checked) {
    auto closed = co_await info->client->Close();
    if (!closed) {
      logger_.Error(ctx, "failed to close client after capability check error",
                    {log::Str("name", name), log::Err(closed.error())});
    }
    co_return Error::Wrap(checked.error(), "failed to check capabilities");
  }
  clients_.emplace(name, info);
  logger_.Info(ctx, "Initialized MCP client", {log::Str("name", name)});
  uint64_t generation = 0;
  {
    std::lock_guard lock(supervision_mu_);
    Supervised& s = supervised_[name];
    s.state = Supervised::State::kRunning;
    generation = s.generation;
    reportState(name, DownstreamState::kReady);
  }
  // A connection that ended before it was stored was not restarted then.
  if (info->client->Closed()) {
    onConnectionEnded(name, generation, Error("server ended during its start"), {});
  }
  co_return Ok();
}

std::optional<Error> ClientManager::unavailable(const std::string& name) const {
  std::lock_guard lock(supervision_mu_);
  auto it = supervised_.find(name);
  if (it == supervised_.end()) return std::nullopt;
  const Supervised& s = it->second;
  const std::string why = s.reason ? s.reason->Text() : "it ended";
  if (s.state == Supervised::State::kRestarting && s.remote) {
    return Error("server " + name + " is reconnecting after it lost its session (" + why + "); try again shortly",
                 kServerUnavailable);
  }
  if (s.state == Supervised::State::kRestarting) {
    return Error("server " + name + " is restarting after it ended (" + why + "); try again shortly",
                 kServerUnavailable);
  }
  if (s.state == Supervised::State::kStopped) {
    return Error("server " + name + " is stopped: it failed " + std::to_string(s.fast_failures) +
                     " times in a row within " + Duration(options_.restart.fast_failure_window) + " of starting (" +
                     why + "); fix it and restart the gateway",
                 kServerUnavailable);
  }
  return std::nullopt;
}

mcp::Task<Result<ClientInfoPtr>> ClientManager::GetClient(std::string name) const {
  if (auto refused = unavailable(name)) co_return *refused;
  auto guard = co_await mu_.LockShared();
  auto it = clients_.find(name);
  if (it == clients_.end()) co_return Error("client not found: " + name);
  co_return it->second;
}

mcp::Task<std::map<std::string, ClientInfoPtr>> ClientManager::GetAllClients() const {
  auto guard = co_await mu_.LockShared();
  co_return clients_;
}

mcp::Task<std::vector<std::string>> ClientManager::GetLazyInitClients() const {
  auto guard = co_await mu_.LockShared();
  std::vector<std::string> names;
  for (const auto& [name, info] : clients_) {
    if (info->requires_lazy_init) names.push_back(name);
  }
  co_return names;
}

mcp::Task<Result<void>> ClientManager::Close() {
  {
    // Under the lock that onConnectionEnded counts restarts under: none starts
    // after this.
    std::lock_guard lock(supervision_mu_);
    closed_ = true;
  }
  stop_restarts_();
  while (restarts_running_.load() > 0) {
    (void)co_await SleepFor(Context::Background(), std::chrono::milliseconds(5));
  }
  // The agent sessions' own downstream sessions: ending them is a courtesy
  // to the servers (which expire them anyway), so a failure is only logged.
  std::vector<std::pair<std::string, std::shared_ptr<mcp::Client>>> session_clients;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto& [key, entry] : sessions_) {
      entry->ended = true;
      if (entry->info) session_clients.emplace_back(key.first, entry->info->client);
    }
    sessions_.clear();
  }
  for (const auto& [server, client] : session_clients) {
    auto closed = co_await client->Close();
    if (!closed) {
      logger_.Debug(Context::Background(), "Failed to end a downstream session",
                    {log::Str("client", server), log::Err(closed.error())});
    }
  }
  while (closing_->load() > 0) {
    (void)co_await SleepFor(Context::Background(), std::chrono::milliseconds(5));
  }
  auto guard = co_await mu_.Lock();
  std::vector<Error> errors;
  for (const auto& [name, info] : clients_) {
    if (!info->client) continue;
    auto closed = co_await info->client->Close();
    if (!closed) errors.push_back(Error::Wrap(closed.error(), "failed to close client " + name));
  }
  if (errors.empty()) co_return Ok();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  co_return Error::WithCause(std::move(text), errors.front());
}

}  // namespace tarnwell::gateway

namespace tarnwell::gateway {

bool ClientManager::noteFailure(const Context& ctx, Supervised& s, const std::string& name, const Error& reason) {
  const RestartPolicy& policy = options_.restart;
  const bool fast = std::chrono::steady_clock::now() - s.started < policy.fast_failure_window;
  s.fast_failures = fast ? s.fast_failures + 1 : 0;
  s.reason = reason;
  // A remote server is not ours to fix: it may come back at any time.
  if (s.remote || s.fast_failures < policy.max_fast_failures) return true;
  s.state = Supervised::State::kStopped;
  reportState(name, DownstreamState::kStopped);
  logger_.Error(ctx, "Downstream server keeps failing; not restarting it",
                {log::Str("client", name), log::Int("failures", s.fast_failures),
                 log::Str("window", Duration(policy.fast_failure_window)), log::Err(reason)});
  return false;
}

std::chrono::milliseconds ClientManager::nextDelay(const Supervised& s) const {
  if (!s.remote) return RestartBackoff(options_.restart, s.fast_failures);
  // A remote server that answered (or whose stream ended) after a good run
  // is tried again at once; losses and failures in quick succession back off.
  if (s.fast_failures <= 1) return std::chrono::milliseconds(0);
  return RestartBackoff(options_.restart, s.fast_failures - 1);
}

void ClientManager::onConnectionEnded(const std::string& name, uint64_t generation, const Error& reason,
                                      const std::vector<std::string>& tail) {
  const Context ctx = Context::Background();
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(supervision_mu_);
    if (closed_) return;
    auto it = supervised_.find(name);
    if (it == supervised_.end()) return;
    Supervised& s = it->second;
    // Only the end of the running connection counts: one that fails during
    // its first start or a restart fails that start instead.
    if (s.generation != generation || s.handled_generation >= generation ||
        s.state != Supervised::State::kRunning) {
      return;
    }
    s.handled_generation = generation;
    if (s.remote) {
      logger_.Warn(ctx, "Downstream server lost its session", {log::Str("client", name), log::Err(reason)});
    } else {
      const auto ran_for =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.started);
      logger_.Warn(ctx, "Downstream server ended",
                   {log::Str("client", name), log::Err(reason), log::Str("ran_for", Duration(ran_for)),
                    log::Json("stderr", TailJson(tail))});
    }
    if (!noteFailure(ctx, s, name, reason)) return;
    s.state = Supervised::State::kRestarting;
    reportState(name, DownstreamState::kRestarting);
    delay = nextDelay(s);
    restarts_running_.fetch_add(1);
  }
  boost::asio::co_spawn(boost::asio::make_strand(ioc_), restart(name, delay), boost::asio::detached);
}

void ClientManager::onListChanged(const std::string& name) {
  if (!on_list_changed_) return;
  {
    std::lock_guard lock(supervision_mu_);
    if (closed_) return;
    restarts_running_.fetch_add(1);
  }
  logger_.Info(Context::Background(), "Downstream server changed its lists; listing them again",
               {log::Str("client", name)});
  boost::asio::co_spawn(
      boost::asio::make_strand(ioc_),
      [](ClientManager* self, std::string name) -> mcp::Task<void> {
        // Counted like a restart: Close waits for it and cancels it.
        Counted running(self->restarts_running_);
        auto relisted = co_await self->Relist(self->restart_ctx_, name);
        if (!relisted) {
          self->logger_.Error(Context::Background(), "Listing a changed downstream server again failed",
                              {log::Str("client", name), log::Err(relisted.error())});
        }
      }(this, name),
      boost::asio::detached);
}

mcp::Task<Result<void>> ClientManager::Relist(Context ctx, std::string name) {
  ClientInfoPtr current;
  {
    auto guard = co_await mu_.LockShared();
    auto it = clients_.find(name);
    if (it != clients_.end()) current = it->second;
  }
  if (!current) co_return Error("client not found: " + name);
  if (current->requires_lazy_init) co_return Ok();
  auto info = std::make_shared<ClientInfo>(*current);
  info->tools.clear();
  info->prompts.clear();
  info->resources.clear();
  info->templates.clear();
  auto discovered = co_await discoverCapabilities(ctx, *info);
  if (!discovered) co_return Error::Wrap(discovered.error(), "failed to discover capabilities");
  {
    auto guard = co_await mu_.Lock();
    auto it = clients_.find(name);
    if (closed_ || it == clients_.end() || it->second != current) co_return Ok();
    it->second = info;
  }
  // As after a reconnect: what it lists now is offered; an item it no
  // longer lists stays registered, and the server refuses its calls.
  if (on_list_changed_) on_list_changed_(ctx, *info);
  co_return Ok();
}

mcp::Task<void> ClientManager::restart(std::string name, std::chrono::milliseconds delay) {
  Counted running(restarts_running_);
  const Context ctx = restart_ctx_;
  while (true) {
    auto slept = co_await SleepFor(ctx, delay);
    if (!slept) co_return;
    auto attempt = co_await restartOnce(ctx, name, delay);
    if (attempt) co_return;  // back, or abandoned
    std::lock_guard lock(supervision_mu_);
    Supervised& s = supervised_[name];
    if (!noteFailure(ctx, s, name, attempt.error())) co_return;
    delay = nextDelay(s);
  }
}

mcp::Task<Result<ClientInfoPtr>> ClientManager::restartOnce(Context ctx, std::string name,
                                                            std::chrono::milliseconds after) {
  ClientInfoPtr old;
  {
    auto guard = co_await mu_.LockShared();
    auto it = clients_.find(name);
    if (it != clients_.end()) old = it->second;
  }
  if (!old) co_return ClientInfoPtr();
  int attempt;
  bool remote;
  {
    std::lock_guard lock(supervision_mu_);
    Supervised& s = supervised_[name];
    attempt = ++s.restart_attempts;
    remote = s.remote;
  }
  logger_.Warn(ctx, remote ? "Reconnecting to downstream server" : "Restarting downstream server",
               {log::Str("client", name), log::Int("attempt", attempt), log::Str("after", Duration(after))});

  auto info = std::make_shared<ClientInfo>();
  info->name = name;
  info->config = old->config;
  info->starter = std::make_shared<downstream_detail::StartOnce>();
  Result<void> ready = Ok();
  auto client = createClient(ctx, name, info->config);
  if (!client) {
    ready = Error::Wrap(client.error(), "failed to create MCP client");
  } else {
    info->client = std::move(*client);
    auto checked = co_await checkCapabilities(ctx, *info);
    if (!checked) {
      ready = Error::Wrap(checked.error(), "failed to check capabilities");
      (void)co_await info->client->Close();
    }
  }
  if (ctx.Done()) {
    if (ready) (void)co_await info->client->Close();
    co_return ClientInfoPtr();
  }
  if (!ready) {
    std::vector<log::Field> fields = {log::Str("client", name), log::Int("attempt", attempt), log::Err(ready.error())};
    if (!remote) fields.push_back(log::Json("stderr", stderrTail(name)));
    logger_.Error(ctx, remote ? "Downstream server reconnect failed" : "Downstream server restart failed",
                  std::move(fields));
    co_return ready.error();
  }

  bool stored = false;
  {
    auto guard = co_await mu_.Lock();
    if (!closed_) {
      clients_[name] = info;
      stored = true;
    }
  }
  if (!stored) {
    (void)co_await info->client->Close();
    co_return ClientInfoPtr();
  }
  if (remote) {
    // The server forgot the old session; ending it is only a courtesy, and
    // need not hold up the calls waiting for the new one.
    closeInBackground({old->client});
  } else {
    // The old connection ended with its child; closing it releases it.
    (void)co_await old->client->Close();
  }
  uint64_t generation;
  {
    std::lock_guard lock(supervision_mu_);
    Supervised& s = supervised_[name];
    s.state = Supervised::State::kRunning;
    s.restart_attempts = 0;
    generation = s.generation;
    reportState(name, DownstreamState::kReady);
  }
  logger_.Info(ctx, remote ? "Downstream server reconnected" : "Downstream server restarted",
               {log::Str("client", name), log::Int("attempt", attempt),
                log::Int("tools_count", int64_t(info->tools.size()))});
  // What it lists now is offered (a changed definition replaces the old
  // one); an item it no longer lists stays offered, and the server refuses
  // its calls.
  if (on_reconnected_) on_reconnected_(ctx, *info);
  if (!remote && ToolNamesOf(*info) != ToolNamesOf(*old)) {
    logger_.Warn(ctx, "Downstream server lists other tools after its restart",
                 {log::Str("client", name), log::Json("tools", TailJson(ToolNamesOf(*info))),
                  log::Json("before", TailJson(ToolNamesOf(*old)))});
  }
  // A connection that ended between its discovery and now was not handled then.
  if (info->client->Closed()) {
    onConnectionEnded(name, generation, Error("server ended during its restart"), {});
  }
  co_return ClientInfoPtr(info);
}

mcp::Task<Result<SessionClient>> ClientManager::reconnect(Context ctx, std::string name, ClientInfoPtr lost,
                                                          Error why) {
  std::shared_ptr<AsyncRwLock> one_at_a_time;
  {
    std::lock_guard lock(supervision_mu_);
    auto it = supervised_.find(name);
    if (it == supervised_.end() || !it->second.remote) co_return why;
    one_at_a_time = it->second.reconnect_lock;
  }
  auto reconnecting = co_await one_at_a_time->Lock();
  ClientInfoPtr current;
  {
    auto guard = co_await mu_.LockShared();
    auto it = clients_.find(name);
    if (it != clients_.end()) current = it->second;
  }
  if (!current) co_return Error("client not found: " + name);
  // Another call got here first and reconnected (or is still at it).
  if (current != lost) {
    if (auto refused = unavailable(name)) co_return *refused;
    co_return SessionClient{current, false};
  }
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(supervision_mu_);
    if (closed_) co_return why;
    Supervised& s = supervised_[name];
    if (s.state == Supervised::State::kRunning) {
      // The connection's own end, should it come too, is handled here.
      s.handled_generation = s.generation;
      logger_.Warn(ctx, "Downstream server lost its session", {log::Str("client", name), log::Err(why)});
      (void)noteFailure(ctx, s, name, why);
      s.state = Supervised::State::kRestarting;
      reportState(name, DownstreamState::kRestarting);
      delay = nextDelay(s);
      restarts_running_.fetch_add(1);
    } else {
      delay = std::chrono::milliseconds(-1);
    }
  }
  if (delay.count() < 0) {
    if (auto refused = unavailable(name)) co_return *refused;
    co_return why;
  }
  if (delay.count() > 0) {
    boost::asio::co_spawn(boost::asio::make_strand(ioc_), restart(name, delay), boost::asio::detached);
    co_return *unavailable(name);
  }
  // The server answered just now, so a new session is tried at once, while
  // the call waits for it.
  Result<ClientInfoPtr> attempt = ClientInfoPtr();
  {
    Counted running(restarts_running_);
    const Context restart_ctx = restart_ctx_;
    const std::chrono::milliseconds now(0);
    attempt = co_await restartOnce(restart_ctx, name, now);
  }
  if (attempt && *attempt) co_return SessionClient{*attempt, false};
  if (attempt) co_return why;  // the manager is closing
  {
    std::lock_guard lock(supervision_mu_);
    Supervised& s = supervised_[name];
    (void)noteFailure(ctx, s, name, attempt.error());
    delay = nextDelay(s);
    restarts_running_.fetch_add(1);
  }
  boost::asio::co_spawn(boost::asio::make_strand(ioc_), restart(name, delay), boost::asio::detached);
  co_return Error::Wrap(attempt.error(), "server " + name + " lost its session and a new one could not be opened")
      .WithKind(kServerUnavailable);
}

}  // namespace tarnwell::gateway
