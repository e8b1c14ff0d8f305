// Capability registration (see registration.h).
#include "gateway/registration.h"

#include "gateway/gateway.h"
#include "gateway/gateway_metrics.h"
#include "gateway/engines/listing_rules.h"
#include "gateway/pin_guard.h"
#include "gateway/prefixed_name.h"
#include "log/log.h"

namespace tarnwell::gateway {

// Works on a copy because the record belongs to the caller's ClientInfo and observePins and the
// logs need the downstream name. Server "fs" and tool "read" give "fs__read".
mcp::Tool prefixedTool(const std::string& server, const mcp::Tool& tool) {
  mcp::Tool copy = tool;
  copy.SetName(PrefixedName(server, tool.Name()));
  return copy;
}

mcp::Prompt prefixedPrompt(const std::string& server, const mcp::Prompt& prompt) {
  mcp::Prompt copy = prompt;
  copy.SetName(PrefixedName(server, prompt.Name()));
  return copy;
}

mcp::Resource prefixedResource(const std::string& server, const mcp::Resource& resource) {
  mcp::Resource copy = resource;
  copy.SetUri(PrefixedName(server, resource.Uri()));
  return copy;
}

// Reads the URI template text, so registerClientResources first checks that the record has one.
mcp::ResourceTemplate prefixedResourceTemplate(const std::string& server, const mcp::ResourceTemplate& tmpl) {
  mcp::ResourceTemplate copy = tmpl;
  copy.SetUriTemplate(PrefixedName(server, tmpl.UriTemplate()));
  return copy;
}

namespace {

// A session that ended while its items were being registered takes no more.
bool SessionGone(const Result<void>& added, const log::SessionLogger& logger, const Context& ctx,
                 const std::string& client) {
  // Any error handed in counts as an ended session, which is why the template loop tests for
  // kNoSuchSession before it calls this.
  if (added) return false;
  logger.Debug(ctx, "Agent session ended before its items were registered",
               {log::Str("client", client), log::Err(added.error())});
  return true;
}

}  // namespace

// Adds the tools one by one, for all sessions when session_id is empty and otherwise for that
// session. When a session add fails, the loop stops, and the tools added before it are not taken
// back here.
void Gateway::registerClientTools(const Context& ctx, const std::string& name, const ClientInfo& info,
                                  const std::string& session_id) {
  // The local shared_ptr keeps the server alive for the whole loop, even if the gateway lets go of
  // its own meanwhile. With no server there is nothing to register on, and the call does nothing.
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  for (const mcp::Tool& tool : info.tools) {
    mcp::Tool prefixed = prefixedTool(name, tool);
    // Taken before the record is moved into the server, because the log line after the move still
    // needs it.
    const std::string prefixed_name = prefixed.Name();
    if (telemetry_) telemetry_->RegisterTool(name, prefixed_name);
    // Captures the gateway pointer and no name, so the handler must learn from the request which
    // tool is meant. The gateway has to outlive the server's use of the handler.
    auto handler = [this](Context c, mcp::CallToolRequest r) {
      return handleToolCallWithErrorHandling(std::move(c), std::move(r));
    };
    if (session_id.empty()) {
      server->AddTool(std::move(prefixed), std::move(handler));
    } else if (SessionGone(server->AddSessionTool(session_id, std::move(prefixed), std::move(handler)), logger_, ctx,
                           name)) {
      return;
    }
    logger_.Debug(ctx, "Registered tool",
                  {log::Str("client", name), log::Str("original_name", tool.Name()),
                   log::Str("prefixed_name", prefixed_name)});
  }
}

// Follows the same steps as registerClientTools, without the telemetry entry.
void Gateway::registerClientPrompts(const Context& ctx, const std::string& name, const ClientInfo& info,
                                    const std::string& session_id) {
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  for (const mcp::Prompt& prompt : info.prompts) {
    mcp::Prompt prefixed = prefixedPrompt(name, prompt);
    const std::string prefixed_name = prefixed.Name();
    auto handler = [this](Context c, mcp::GetPromptRequest r) { return HandlePromptCall(std::move(c), std::move(r)); };
    if (session_id.empty()) {
      server->AddPrompt(std::move(prefixed), std::move(handler));
    } else if (SessionGone(server->AddSessionPrompt(session_id, std::move(prefixed), std::move(handler)), logger_, ctx,
                           name)) {
      return;
    }
    logger_.Debug(ctx, "Registered prompt",
                  {log::Str("client", name), log::Str("original_name", prompt.Name()),
                   log::Str("prefixed_name", prefixed_name)});
  }
}

// Registers the resources first and then the templates. A session that ends among the resources
// returns from the whole method, so its templates are not tried either.
void Gateway::registerClientResources(const Context& ctx, const std::string& name, const ClientInfo& info,
                                      const std::string& session_id) {
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  for (const mcp::Resource& resource : info.resources) {
    mcp::Resource prefixed = prefixedResource(name, resource);
    const std::string prefixed_uri = prefixed.Uri();
    auto handler = [this](Context c, mcp::ReadResourceRequest r) {
      return HandleResourceCall(std::move(c), std::move(r));
    };
    if (session_id.empty()) {
      server->AddResource(std::move(prefixed), std::move(handler));
    } else if (SessionGone(server->AddSessionResource(session_id, std::move(prefixed), std::move(handler)), logger_,
                           ctx, name)) {
      return;
    }
    logger_.Debug(ctx, "Registered resource",
                  {log::Str("client", name), log::Str("original_uri", resource.Uri()),
                   log::Str("prefixed_uri", prefixed_uri)});
  }
  for (const mcp::ResourceTemplate& tmpl : info.templates) {
    // Without a URI template the prefix has nothing to go on and the server
    // could not key the item.
    const mcp::Json& raw = tmpl.ToJson();
    // A record that is not an object takes the end iterator, so one test covers both that and a
    // missing key. The end test must stay before is_string, since end must not be dereferenced.
    auto text = raw.is_object() ? raw.find("uriTemplate") : raw.end();
    if (text == raw.end() || !text->is_string()) {
      logger_.Warn(ctx, "Skipping resource template without a URI template",
                   {log::Str("client", name), log::Str("name", tmpl.Name())});
      continue;
    }
    mcp::ResourceTemplate prefixed = prefixedResourceTemplate(name, tmpl);
    const std::string prefixed_text = prefixed.UriTemplate();
    auto handler = [this](Context c, mcp::ReadResourceRequest r) {
      return HandleResourceTemplateCall(std::move(c), std::move(r));
    };
    // Unlike the other loops, this one keeps the result for shared items too, because a template
    // text can be refused whoever it is for.
    auto added = session_id.empty()
                     ? server->AddResourceTemplate(std::move(prefixed), std::move(handler))
                     : server->AddSessionResourceTemplate(session_id, std::move(prefixed), std::move(handler));
    // Tested ahead of the general failure: an ended session would refuse the remaining templates
    // too, so the method returns, while another error concerns this template alone and the loop
    // goes on.
    if (!added && added.error().Is(mcp::kNoSuchSession)) {
      (void)SessionGone(added, logger_, ctx, name);
      return;
    }
    if (!added) {
      logger_.Error(ctx, "Failed to create prefixed URI template",
                    {log::Str("client", name), log::Str("original", tmpl.UriTemplate()),
                     log::Str("prefixed", prefixed_text), log::Err(added.error())});
      continue;
    }
    logger_.Debug(ctx, "Registered resource template", {log::Str("client", name)});
  }
}

// Hands the pin guard what the server listed, under both the downstream and the prefixed name. The
// observations hold pointers to the JSON inside info, so info must stay alive and unchanged until
// Observe returns. Resources are not among the observed items.
void Gateway::observePins(const Context& ctx, const std::string& name, const ClientInfo& info, bool complete) {
  if (!pin_guard_ || !pin_guard_->Applies(name)) return;
  std::vector<PinObservation> items;
  items.reserve(info.tools.size() + info.prompts.size() + info.templates.size());
  for (const mcp::Tool& tool : info.tools) {
    items.push_back(PinObservation{"tools", tool.Name(), PrefixedName(name, tool.Name()), &tool.ToJson()});
  }
  for (const mcp::Prompt& prompt : info.prompts) {
    items.push_back(PinObservation{"prompts", prompt.Name(), PrefixedName(name, prompt.Name()), &prompt.ToJson()});
  }
  for (const mcp::ResourceTemplate& tmpl : info.templates) {
    // A template is identified by its name, but its prefixed form comes from the URI template, the
    // text it is registered under.
    items.push_back(PinObservation{"resourceTemplates", tmpl.Name(), PrefixedName(name, tmpl.UriTemplate()),
                                   &tmpl.ToJson()});
  }
  // Sessions listed before this discovery learn that what they may use
  // changed (the items registered next notify on their own).
  if (pin_guard_->Observe(ctx, name, items, complete)) notifyPinsChanged();
}

// The order matters: pins are observed and cached decisions dropped before the items are added, so
// that an agent who sees a new item does not meet a decision about its earlier definition.
void Gateway::registerClient(const Context& ctx, const std::string& name, const ClientInfo& info,
                             const std::string& session_id) {
  // A list made for one session is passed as incomplete, since it does not speak for what the
  // server offers to others.
  observePins(ctx, name, info, /*complete=*/session_id.empty());
  // Decisions cached for items under these names may be about an earlier
  // definition (with pinning on, definitions are expected to change).
  if (listing_rules_ && pin_guard_) listing_rules_->ClearCache();
  // Cleared whether or not there is a pin guard, unlike the listing rules.
  if (screening_rules_) screening_rules_->ClearCache();
  registerClientTools(ctx, name, info, session_id);
  registerClientPrompts(ctx, name, info, session_id);
  registerClientResources(ctx, name, info, session_id);
}

}  // namespace tarnwell::gateway
