// Prompt and resource forwarding (see forwarding.h).
#include "gateway/forwarding.h"

#include <utility>

#include "gateway/gateway.h"
#include "gateway/pin_guard.h"
#include "gateway/prefixed_name.h"

namespace tarnwell::gateway {

// Forwards prompt and resource requests to the downstream server named in the prefixed name or
// URI. Both paths split that prefix off, look up the server, rebuild the request under the
// server's own name and send it. If the send fails as undelivered and the context is still live,
// the connection is recovered and the request sent once more. The two resource handlers share one
// coroutine and differ only in the kind word of an error text.
mcp::Task<Result<mcp::GetPromptResult>> Gateway::HandlePromptCall(Context ctx, mcp::GetPromptRequest request) {
  // A prompt that changed since it was approved, under pinning mode deny.
  if (pin_guard_) {
    // Looked up by the full prefixed name, before the split. No verdict, or one of kOffer, lets
    // the request go on.
    if (auto pin = pin_guard_->Verdict("prompts", request.Name()); pin && pin->action != PinAction::kOffer) {
      co_return Error(pin->reason);
    }
  }
  auto split = ParsePrefixedName(request.Name());
  if (!split) co_return Error::Wrap(split.error(), "invalid prompt name format");
  auto info = co_await downstreamFor(ctx, split->server);
  // Must precede the general check below, which would wrap this error as "client not found" too.
  if (!info && info.error().Is(kServerUnavailable)) co_return info.error();
  if (!info) co_return Error::Wrap(info.error(), "client not found");

  // Only the name and the arguments travel on; empty arguments are left out.
  mcp::GetPromptRequest forwarded(split->name, request.Arguments());
  // Copied before the first send moves from forwarded, so the second attempt has an intact
  // request.
  mcp::GetPromptRequest resend = forwarded;
  std::shared_ptr<mcp::Client> client = (*info)->client;
  auto result = co_await client->GetPrompt(ctx, std::move(forwarded));
  // Not a loop: whatever the second attempt returns, error or answer, is final.
  if (!result && IsUndelivered(result.error()) && !ctx.Done()) {
    auto again = co_await recoverDownstream(ctx, split->server, *info, result.error());
    if (!again) co_return again.error();
    std::shared_ptr<mcp::Client> fresh = (*again)->client;
    result = co_await fresh->GetPrompt(ctx, std::move(resend));
  }
  co_return result;
}

mcp::Task<Result<std::vector<mcp::ResourceContents>>> Gateway::HandleResourceCall(Context ctx,
                                                                                 mcp::ReadResourceRequest request) {
  // Not a coroutine itself; the task returned owns its by-value parameters, so nothing refers back
  // to this frame.
  return handleResourceRequest(std::move(ctx), kResourceKind, std::move(request));
}

mcp::Task<Result<std::vector<mcp::ResourceContents>>> Gateway::HandleResourceTemplateCall(
    Context ctx, mcp::ReadResourceRequest request) {
  return handleResourceRequest(std::move(ctx), kResourceTemplateKind, std::move(request));
}

mcp::Task<Result<std::vector<mcp::ResourceContents>>> Gateway::handleResourceRequest(
    Context ctx, std::string kind, mcp::ReadResourceRequest request) {
  auto split = ParsePrefixedName(request.Uri());
  // For a template read this gives "invalid resource template URI format".
  if (!split) co_return Error::Wrap(split.error(), "invalid " + kind + " URI format");
  auto info = co_await downstreamFor(ctx, split->server);
  if (!info && info.error().Is(kServerUnavailable)) co_return info.error();
  if (!info) co_return Error::Wrap(info.error(), "client not found");

  // Only the URI and the arguments (for a template read, its variables as
  // the MCP server matched them) travel on; empty arguments are left out.
  mcp::ReadResourceRequest forwarded{std::string_view(split->name)};
  const mcp::Json& arguments = request.Arguments();
  if (arguments.is_object() && !arguments.empty()) forwarded.SetArguments(arguments);
  mcp::ReadResourceRequest resend = forwarded;
  std::shared_ptr<mcp::Client> client = (*info)->client;
  auto result = co_await client->ReadResource(ctx, std::move(forwarded));
  if (!result && IsUndelivered(result.error()) && !ctx.Done()) {
    auto again = co_await recoverDownstream(ctx, split->server, *info, result.error());
    if (!again) co_return again.error();
    std::shared_ptr<mcp::Client> fresh = (*again)->client;
    result = co_await fresh->ReadResource(ctx, std::move(resend));
  }
  // The client's result type differs from this handler's, so error and contents are passed on
  // separately.
  if (!result) co_return result.error();
  co_return result->Contents();
}

}  // namespace tarnwell::gateway
