// MCP server assembly and session start (see server_assembly.h).
#include "gateway/server_assembly.h"

#include <exception>
#include <utility>

#include "gateway/engines/listing_rules.h"
#include "gateway/gateway.h"
#include "gateway/pin_guard.h"
#include "gateway/validation/caller.h"
#include "log/log.h"

namespace tarnwell::gateway {

// Each flag is the OR over all servers. If one server has tools without listChanged and another
// has prompts with it, the result offers tools and prompts, both with listChanged, and no
// resources.
mcp::ServerCapabilities computeCapabilities(const std::map<std::string, ClientInfoPtr>& clients) {
  bool tools = false, prompts = false, resources = false, subscribe = false, list_changed = false;
  for (const auto& [name, info] : clients) {
    if (!info || !info->capabilities) continue;
    const mcp::ServerCapabilities& caps = *info->capabilities;
    tools = tools || caps.HasTools();
    prompts = prompts || caps.HasPrompts();
    resources = resources || caps.HasResources();
    subscribe = subscribe || caps.ResourcesSubscribe();
    list_changed = list_changed || caps.ToolsListChanged() || caps.PromptsListChanged() ||
                   caps.ResourcesListChanged();
  }
  mcp::ServerCapabilities out;
  out.EnableLogging();
  if (tools) out.EnableTools(list_changed);
  if (prompts) out.EnablePrompts(list_changed);
  // `subscribe` reaches the agent only through this call, so it has no effect unless some server
  // also announces resources.
  if (resources) out.EnableResources(subscribe, list_changed);
  return out;
}

mcp::ToolMiddleware recoveryMiddleware() {
  return [](mcp::ToolHandler next) -> mcp::ToolHandler {
    // `next` lives in this handler object, not in the coroutine's frame, so the handler must stay
    // alive until the task it returned has finished.
    return [next = std::move(next)](Context ctx, mcp::CallToolRequest request) -> mcp::Task<Result<mcp::CallToolResult>> {
      // Copied first, because the request is moved into the handler below and the message still
      // needs the tool's name.
      const std::string name = request.Name();
      std::string what;
      try {
        // The await stands inside the try block, so an exception is caught whether the handler
        // throws before or after it first suspends. An Error result is not an exception and goes
        // straight through.
        auto result = co_await next(std::move(ctx), std::move(request));
        co_return result;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      // HandleToolCall audits an escaping exception and throws it again; here it becomes an
      // ordinary error. A tool "files__read" that throws "bad" yields "panic recovered in
      // files__read tool handler: bad".
      co_return Error("panic recovered in " + name + " tool handler: " + what);
    };
  };
}

// The options must be complete, capabilities included, before they are moved into the server. The
// server is then published in server_, and only after that are the clients registered. The
// callbacks hold a bare `this`, so the gateway must outlive the server's use of them.
std::shared_ptr<mcp::Server> Gateway::initMCPServer() {
  mcp::ServerOptions options;
  options.tool_middleware.push_back(recoveryMiddleware());
  options.unknown_tool = [this](const Context& ctx, const mcp::CallToolRequest& request) {
    auditUnknownTool(ctx, request);
  };
  // An agent session's downstream sessions end with it.
  options.session_ended = [this](const std::string& session_id) { client_manager_->EndSession(session_id); };
  // The hook is installed only when something can hide an item. It captures the three objects as
  // they are now: a reload inside one of them is seen, but assigning a new one to the member later
  // is not.
  if (listing_rules_ || pin_guard_ || screening_rules_) {
    // Listing rules hide items per caller, as a step of its own after the
    // tables (and whatever else narrows them) have given their items;
    // pinning hides what changed since it was approved, and screening rules
    // what reads like poisoning, for everyone.
    options.item_visibility = [rules = listing_rules_, pins = pin_guard_, screening = screening_rules_](
                                  const Context& ctx, std::string_view kind, const std::string& key,
                                  const mcp::Json& item) {
      // An item is shown only if each check present agrees, and the first refusal ends the test.
      // Pinning needs just the kind and key, so it goes before the checks that also take the item
      // itself.
      if (pins && !pins->Visible(kind, key)) return false;
      // The caller is null because screening judges the definition and gives the same answer to
      // everyone.
      if (screening && !screening->Visible(nullptr, kind, key, item)) return false;
      return !rules || rules->Visible(CallerOf(ctx), kind, key, item);
    };
  }
  options.before_initialize.push_back(
      [this](Context ctx, const mcp::RequestId& id, const mcp::InitializeRequest& request) -> mcp::Task<void> {
        return handleInitializeRequest(std::move(ctx), id, request);
      });

  // Blocks this thread until the clients are known. The same snapshot serves the capabilities and
  // the registration loop, so the two cannot disagree about which servers exist.
  std::map<std::string, ClientInfoPtr> clients = runBlocking(client_manager_->GetAllClients());
  options.capabilities = computeCapabilities(clients);

  auto server = std::make_shared<mcp::Server>(mcp::Implementation(kServerName, kServerVersion), std::move(options));
  {
    // The lock covers the assignment alone; registration runs after it is released.
    std::lock_guard lock(server_mu_);
    server_ = server;
  }

  for (const auto& [name, info] : clients) {
    // These servers are opened per agent session, so handleInitializeRequest registers them when a
    // session starts.
    if (info->requires_lazy_init) {
      logger_.Debug(Context::Background(), "Skipping registration for lazy init client", {log::Str("client", name)});
      continue;
    }
    registerClient(Context::Background(), name, *info);
  }
  return server;
}

void Gateway::notifyPinsChanged() {
  // The local pointer keeps the server alive during the broadcasts. It is null before
  // initMCPServer has published one, and then there is nobody to tell.
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  // Only where the gateway declared list changes: an agent not told it may
  // get them would not expect the notification.
  const mcp::ServerCapabilities& caps = server->Capabilities();
  // The caller does not say which kind of item changed, so each kind that declared list changes is
  // notified.
  if (caps.ToolsListChanged()) server->BroadcastNotification(mcp::method::kToolsListChanged);
  if (caps.PromptsListChanged()) server->BroadcastNotification(mcp::method::kPromptsListChanged);
  if (caps.ResourcesListChanged()) server->BroadcastNotification(mcp::method::kResourcesListChanged);
}

void Gateway::reloadPins(const Context& ctx, bool force) {
  // Reload's return value decides whether agents are notified; without a pin guard nothing
  // happens.
  if (pin_guard_ && pin_guard_->Reload(ctx, force)) notifyPinsChanged();
}

// Returns no error: a missing request id, a missing session or a failing server is logged, and the
// hook ends or moves on to the next server.
mcp::Task<void> Gateway::handleInitializeRequest(Context ctx, const mcp::RequestId& id,
                                                 const mcp::InitializeRequest& request) {
  (void)id;
  (void)request;
  const std::string* request_id = ctx.ValueAs<std::string>(log::kRequestIDKey);
  if (request_id == nullptr) {
    logger_.Warn(ctx, "No request ID found in context for initialize request");
    co_return;
  }
  const std::string rid = *request_id;
  logger_.Info(ctx, "Handling initialize request", {log::Str("request_id", rid)});
  std::shared_ptr<mcp::ServerSession> session = mcp::SessionFromContext(ctx);
  if (!session) {
    logger_.Warn(ctx, "No agent session for initialize request", {log::Str("request_id", rid)});
    co_return;
  }
  const std::string session_id = session->Id();

  std::vector<std::string> lazy = co_await client_manager_->GetLazyInitClients();
  if (lazy.empty()) co_return;
  logger_.Info(ctx, "Checking capabilities for lazy init clients",
               {log::Str("request_id", rid), log::Int("client_count", static_cast<int64_t>(lazy.size()))});

  // Each pass-through server gets a downstream session of this agent
  // session's own, and what it lists is offered to this session alone.
  for (const std::string& name : lazy) {
    auto opened = co_await client_manager_->ClientForSession(ctx, name, session_id);
    if (!opened) {
      logger_.Error(ctx, "Failed to check capabilities for client",
                    {log::Str("client", name), log::Str("request_id", rid), log::Err(opened.error())});
      // One failing server does not cost the session the others: if the second of three cannot be
      // opened, the first and third are still registered. A later tool call tries again through
      // downstreamFor.
      continue;
    }
    if (!opened->opened) continue;  // this session has it already
    registerClient(ctx, name, *opened->info, session_id);
    logger_.Info(ctx, "Dynamically registered client capabilities",
                 {log::Str("client", name), log::Str("request_id", rid)});
  }
}

// Without an agent session the session id is empty. Errors are passed on unwrapped because
// HandleToolCall tests them for kServerUnavailable to choose between an execution error and
// "client not found".
mcp::Task<Result<ClientInfoPtr>> Gateway::downstreamFor(const Context& ctx, const std::string& server) {
  std::shared_ptr<mcp::ServerSession> session = mcp::SessionFromContext(ctx);
  const std::string session_id = session ? session->Id() : std::string();
  auto found = co_await client_manager_->ClientForSession(ctx, server, session_id);
  if (!found) co_return found.error();
  // Reopened (after an idle close, an ended stream or a lost session): what
  // it lists now is this session's.
  if (found->opened) registerClient(ctx, server, *found->info, session_id);
  co_return found->info;
}

// Only replaces the session; HandleToolCall sends the request again itself, once, and only when
// the error says the server never got the call. `lost` tells the client manager which connection
// failed.
mcp::Task<Result<ClientInfoPtr>> Gateway::recoverDownstream(const Context& ctx, const std::string& server,
                                                            const ClientInfoPtr& lost, const Error& why) {
  std::shared_ptr<mcp::ServerSession> session = mcp::SessionFromContext(ctx);
  const std::string session_id = session ? session->Id() : std::string();
  auto recovered = co_await client_manager_->Recover(ctx, server, session_id, lost, why);
  if (!recovered) co_return recovered.error();
  // What the new session lists is registered before the caller repeats its request.
  if (recovered->opened) registerClient(ctx, server, *recovered->info, session_id);
  logger_.Info(ctx, "Sending the request again on a new downstream session", {log::Str("client", server)});
  co_return recovered->info;
}

}  // namespace tarnwell::gateway
