// Prompt and resource forwarding: the handlers that pass a prompts/get or a
// resources/read from the agent to the downstream server that owns the item,
// under its own name or URI, and hand the answer back unchanged. These
// requests pass no rules, write no audit record and are not counted.
//
// The handlers are methods of Gateway (HandlePromptCall, HandleResourceCall,
// HandleResourceTemplateCall; forwarding.cc). This header names the kind
// words their error texts use.
//
// Thread-safety: constants only.
#pragma once

namespace tarnwell::gateway {

// "invalid %s URI format: %w" is filled with one of these.
inline constexpr char kResourceKind[] = "resource";
inline constexpr char kResourceTemplateKind[] = "resource template";

}  // namespace tarnwell::gateway
