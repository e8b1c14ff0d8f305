// MCP server assembly: the identity and capabilities the agent-facing server
// announces, and the safety net around its tool handlers. The assembly itself
// (Gateway::initMCPServer) and the session-start hook
// (Gateway::handleInitializeRequest) live in server_assembly.cc.
//
// Thread-safety: pure functions; the middleware is safe from many calls.
#pragma once

#include <map>
#include <string>

#include "gateway/downstream/client_manager.h"
#include "mcp/server.h"
#include "mcp/types.h"

namespace tarnwell::gateway {

// The identity announced in every initialize result, whatever the build's
// version.
inline constexpr char kServerName[] = "tarnwell";
inline constexpr char kServerVersion[] = "0.0.1";

// The capabilities announced to the agent, from the downstream servers known
// at that moment (servers without a capability record contribute nothing):
// logging always; tools, prompts and resources when any server announces
// them; one shared listChanged flag, true when any server sets listChanged
// on any of the three; resources.subscribe when any server's does.
mcp::ServerCapabilities computeCapabilities(const std::map<std::string, ClientInfoPtr>& clients);

// Wraps every tool handler: an exception escaping it becomes the error
// "panic recovered in <tool> tool handler: <what>", answered to the agent
// with -32603 for that call only. Results and errors pass unchanged.
mcp::ToolMiddleware recoveryMiddleware();

}  // namespace tarnwell::gateway
