#include "gateway/downstream/client_manager.h"

#include <algorithm>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "gateway/downstream/start_once.h"
#include "log/field.h"
#include "mcp/transport/http/http_client_transports.h"
#include "mcp/transport/stdio_client.h"

namespace tarnwell::gateway {

std::chrono::milliseconds HandshakeBackoff(int64_t base_ms, int64_t attempt) {
  constexpr int64_t kCapMs = 2000;
  int64_t wait = std::max<int64_t>(base_ms, 0);
  // Doubling stops as soon as the cap is passed, so no shift can overflow.
  for (int64_t i = 0; i < attempt && wait <= kCapMs; ++i) wait *= 2;
  return std::chrono::milliseconds(std::min(wait, kCapMs));
}

ClientManager::ClientManager(boost::asio::io_context& ioc, log::SessionLogger logger, ClientManagerOptions options)
    : ioc_(ioc), logger_(std::move(logger)), options_(std::move(options)) {}

ClientManager::~ClientManager() = default;

mcp::InitializeRequest ClientManager::HandshakeRequest() {
  return mcp::InitializeRequest("1.0", mcp::Implementation("tarnwell", "0.0.1"), mcp::Json::object());
}

Result<std::shared_ptr<mcp::Client>> ClientManager::createClient(const Context& ctx, const std::string& name,
                                                                 const config::ClientConfig& config) const {
  const bool pass_through = config.auth.pass_through.enabled;
  std::unique_ptr<mcp::ClientTransport> transport;
  if (config.type == "http" || config.type == "sse") {
    const bool http = config.type == "http";
    logger_.Debug(ctx, http ? "Initializing HTTP MCP client" : "Initializing SSE MCP client",
                  {log::Str("name", name), log::Str("downstream_url", config.downstream_url)});
    mcp::HttpClientTransportOptions options;
    options.url = config.downstream_url;
    // Over streamable HTTP this timeout bounds only the messages that expect
    // no answer (the transport lets a request's Context, here the agent's
    // cancellation or the start-up timeout around the handshake and
    // discovery, decide how long a tool call may run).
    options.http = options_.http;
    for (const auto& [header, value] : (http ? config.http : config.sse).headers) options.headers.Set(header, value);
    if (pass_through) {
      options.header_func = createAuthHeaderFunc(name, config);
      logger_.Info(ctx, http ? "Enabled pass-through auth for HTTP client" : "Enabled pass-through auth for SSE client",
                   {log::Str("client", name),
                    log::Int("header_mappings", int64_t(config.auth.pass_through.headers.size()))});
    }
    if (http) {
      transport = std::make_unique<mcp::StreamableHttpClientTransport>(ioc_, std::move(options));
    } else {
      transport = std::make_unique<mcp::SseClientTransport>(ioc_, std::move(options));
    }
  } else if (config.type == "stdio") {
    logger_.Debug(ctx, "Initializing STDIO MCP client",
                  {log::Str("name", name), log::Str("command", config.command),
                   log::Json("command_args", nlohmann::ordered_json(config.command_args))});
    mcp::StdioClientOptions options;
    options.command = config.command;
    options.args = config.command_args;
    // The child's standard error is drained by the transport and dropped: it
    // is the child's own diagnostics, not part of the gateway's logs.
    auto spawned = mcp::StdioClientTransport::Spawn(ioc_.get_executor(), std::move(options));
    if (!spawned) return spawned.error();
    transport = std::move(*spawned);
  } else {
    return Error("unsupported transport type: " + config.type);
  }
  return std::make_shared<mcp::Client>(ioc_.get_executor(), std::move(transport));
}

mcp::Task<Result<void>> ClientManager::InitializeClients(Context ctx,
                                                         std::map<std::string, config::ClientConfig> servers) {
  std::vector<std::string> failures;
  for (auto& [name, config] : servers) {
    config::ClientConfig copy = config;
    auto initialized = co_await InitializeClient(ctx, name, std::move(copy));
    if (initialized) continue;
    failures.push_back("failed to initialize client " + name + ": " + initialized.error().Text());
    logger_.Error(ctx, "Client initialization failed", {log::Str("client", name), log::Err(initialized.error())});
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
  auto client = createClient(ctx, name, info->config);
  if (!client) co_return Error::Wrap(client.error(), "failed to create MCP client");
  info->client = std::move(*client);
  info->starter = std::make_shared<downstream_detail::StartOnce>();

  if (config.auth.pass_through.enabled) {
    info->requires_lazy_init = true;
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
    logger_.Info(ctx, "Initialized MCP client with lazy initialization",
                 {log::Str("name", name), log::Bool("pass_through_auth", true)});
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
  co_return Ok();
}

mcp::Task<Result<ClientInfoPtr>> ClientManager::GetClient(std::string name) const {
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
