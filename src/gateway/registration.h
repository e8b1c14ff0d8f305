// Capability registration: every tool, prompt, resource and resource template
// a downstream server offers is added to the agent-facing MCP server under its
// prefixed name ("<server>__<name>", prefixed_name.h), with the gateway
// handler that serves it. The records are copied as the downstream server
// sent them (descriptions, schemas, annotations, _meta); only the name, URI
// or URI template changes. A resource's and a template's `name` keeps no
// prefix.
//
// The registration functions are methods of Gateway (registerClientTools,
// registerClientPrompts, registerClientResources; registration.cc). Given an
// agent session's id they register for that session alone (what a
// pass-through server listed for it), otherwise for every session. They
// never fail: a template whose prefixed text does not parse is logged
// ("Failed to create prefixed URI template") and skipped; a template without
// any URI template is skipped with a warning; a duplicate prefixed name
// replaces the earlier item; an agent session that ended meanwhile takes no
// more items.
//
// Thread-safety: the MCP server guards its own tables; registration only
// reads the ClientInfo it is given.
#pragma once

#include "mcp/types.h"

namespace tarnwell::gateway {

// The record as offered to the agent: a copy with the prefixed name.
mcp::Tool prefixedTool(const std::string& server, const mcp::Tool& tool);
mcp::Prompt prefixedPrompt(const std::string& server, const mcp::Prompt& prompt);
mcp::Resource prefixedResource(const std::string& server, const mcp::Resource& resource);
mcp::ResourceTemplate prefixedResourceTemplate(const std::string& server, const mcp::ResourceTemplate& tmpl);

}  // namespace tarnwell::gateway
