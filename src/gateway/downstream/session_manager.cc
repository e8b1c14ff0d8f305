#include "gateway/downstream/session_manager.h"

#include <mutex>
#include <utility>

#include "gateway/downstream/client_manager.h"
#include "log/field.h"

namespace tarnwell::gateway {

void SessionManager::SetClientCapabilities(const std::string& session_key, const std::string& server_name,
                                           mcp::ServerCapabilities capabilities) {
  std::unique_lock lock(mu_);
  sessions_[session_key].capabilities.insert_or_assign(server_name, std::move(capabilities));
}

std::optional<mcp::ServerCapabilities> SessionManager::GetClientCapabilities(const std::string& session_key,
                                                                             const std::string& server_name) const {
  std::shared_lock lock(mu_);
  auto session = sessions_.find(session_key);
  if (session == sessions_.end()) return std::nullopt;
  auto found = session->second.capabilities.find(server_name);
  if (found == session->second.capabilities.end()) return std::nullopt;
  return found->second;
}

mcp::Task<Result<ClientInfoPtr>> ClientManager::CheckCapabilitiesForSession(Context ctx, std::string name,
                                                                            std::string session_key) {
  ClientInfoPtr stored;
  {
    auto guard = co_await mu_.LockShared();
    auto it = clients_.find(name);
    if (it != clients_.end()) stored = it->second;
  }
  if (!stored) co_return Error("client " + name + " not found");

  if (session_manager_.GetClientCapabilities(session_key, name)) {
    logger_.Debug(ctx, "Capabilities already loaded for session", {log::Str("client", name)});
    co_return ClientInfoPtr();
  }
  logger_.Info(ctx, "Checking capabilities for session", {log::Str("request_id", session_key), log::Str("client", name)});

  // A record of this session's own: the shared connection, nothing else
  // taken from the stored record, which stays as it is.
  auto info = std::make_shared<ClientInfo>();
  info->name = stored->name;
  info->client = stored->client;
  info->config = stored->config;
  info->requires_lazy_init = stored->requires_lazy_init;
  info->starter = stored->starter;
  auto checked = co_await checkCapabilities(ctx, *info);
  if (!checked) co_return Error::Wrap(checked.error(), "failed to check capabilities for session");

  session_manager_.SetClientCapabilities(session_key, name, info->capabilities.value_or(mcp::ServerCapabilities()));
  logger_.Info(ctx, "Successfully loaded capabilities for session",
               {log::Str("request_id", session_key), log::Str("client", name),
                log::Int("tools", int64_t(info->tools.size())), log::Int("prompts", int64_t(info->prompts.size())),
                log::Int("resources", int64_t(info->resources.size()))});
  co_return ClientInfoPtr(std::move(info));
}

}  // namespace tarnwell::gateway
