// Capability registration (see registration.h).
#include "gateway/registration.h"

#include "gateway/gateway.h"
#include "gateway/prefixed_name.h"
#include "log/log.h"

namespace tarnwell::gateway {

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

mcp::ResourceTemplate prefixedResourceTemplate(const std::string& server, const mcp::ResourceTemplate& tmpl) {
  mcp::ResourceTemplate copy = tmpl;
  copy.SetUriTemplate(PrefixedName(server, tmpl.UriTemplate()));
  return copy;
}

void Gateway::registerClientTools(const Context& ctx, const std::string& name, const ClientInfo& info) {
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  for (const mcp::Tool& tool : info.tools) {
    mcp::Tool prefixed = prefixedTool(name, tool);
    const std::string prefixed_name = prefixed.Name();
    server->AddTool(std::move(prefixed), [this](Context c, mcp::CallToolRequest r) {
      return handleToolCallWithErrorHandling(std::move(c), std::move(r));
    });
    logger_.Debug(ctx, "Registered tool",
                  {log::Str("client", name), log::Str("original_name", tool.Name()),
                   log::Str("prefixed_name", prefixed_name)});
  }
}

void Gateway::registerClientPrompts(const Context& ctx, const std::string& name, const ClientInfo& info) {
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  for (const mcp::Prompt& prompt : info.prompts) {
    mcp::Prompt prefixed = prefixedPrompt(name, prompt);
    const std::string prefixed_name = prefixed.Name();
    server->AddPrompt(std::move(prefixed), [this](Context c, mcp::GetPromptRequest r) {
      return HandlePromptCall(std::move(c), std::move(r));
    });
    logger_.Debug(ctx, "Registered prompt",
                  {log::Str("client", name), log::Str("original_name", prompt.Name()),
                   log::Str("prefixed_name", prefixed_name)});
  }
}

void Gateway::registerClientResources(const Context& ctx, const std::string& name, const ClientInfo& info) {
  std::shared_ptr<mcp::Server> server = this->server();
  if (!server) return;
  for (const mcp::Resource& resource : info.resources) {
    mcp::Resource prefixed = prefixedResource(name, resource);
    const std::string prefixed_uri = prefixed.Uri();
    server->AddResource(std::move(prefixed), [this](Context c, mcp::ReadResourceRequest r) {
      return HandleResourceCall(std::move(c), std::move(r));
    });
    logger_.Debug(ctx, "Registered resource",
                  {log::Str("client", name), log::Str("original_uri", resource.Uri()),
                   log::Str("prefixed_uri", prefixed_uri)});
  }
  for (const mcp::ResourceTemplate& tmpl : info.templates) {
    // Without a URI template the prefix has nothing to go on and the server
    // could not key the item.
    const mcp::Json& raw = tmpl.ToJson();
    auto text = raw.is_object() ? raw.find("uriTemplate") : raw.end();
    if (text == raw.end() || !text->is_string()) {
      logger_.Warn(ctx, "Skipping resource template without a URI template",
                   {log::Str("client", name), log::Str("name", tmpl.Name())});
      continue;
    }
    mcp::ResourceTemplate prefixed = prefixedResourceTemplate(name, tmpl);
    const std::string prefixed_text = prefixed.UriTemplate();
    auto added = server->AddResourceTemplate(std::move(prefixed), [this](Context c, mcp::ReadResourceRequest r) {
      return HandleResourceTemplateCall(std::move(c), std::move(r));
    });
    if (!added) {
      logger_.Error(ctx, "Failed to create prefixed URI template",
                    {log::Str("client", name), log::Str("original", tmpl.UriTemplate()),
                     log::Str("prefixed", prefixed_text), log::Err(added.error())});
      continue;
    }
    logger_.Debug(ctx, "Registered resource template", {log::Str("client", name)});
  }
}

void Gateway::registerClient(const Context& ctx, const std::string& name, const ClientInfo& info) {
  registerClientTools(ctx, name, info);
  registerClientPrompts(ctx, name, info);
  registerClientResources(ctx, name, info);
}

}  // namespace tarnwell::gateway
