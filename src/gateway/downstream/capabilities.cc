// Handshake and capability discovery of one downstream connection.
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio_context.h"
#include "base/gofmt.h"
#include "gateway/downstream/client_manager.h"
#include "gateway/downstream/start_once.h"
#include "log/field.h"
#include "mcp/jsonrpc.h"

namespace tarnwell::gateway {

namespace {

// A server that does not implement a list method says so the same way every
// time: asking again only delays the start.
bool IsMethodNotFound(const Error& error) { return mcp::ToJsonRpcError(error).code == mcp::kMethodNotFound; }

// Stores a declared list. One the server declares but does not implement
// (method not found) stays empty with a warning; any other failure is
// returned, and fails the server as a failed tools list does.
template <class T>
Result<void> KeepDeclaredList(Result<std::vector<T>> listed, std::vector<T>& into, const Context& ctx,
                              const log::SessionLogger& logger, const std::string& client, std::string_view what) {
  // The list is moved into place only on success; on either kind of failure the target is left
  // untouched.
  if (listed) {
    into = std::move(*listed);
    return Ok();
  }
  if (!IsMethodNotFound(listed.error())) return Error::Wrap(listed.error(), "failed to discover " + std::string(what));
  logger.Warn(ctx, "Server declares " + std::string(what) + " but does not list them",
              {log::Str("client", client), log::Err(listed.error())});
  return Ok();
}

using std::chrono::milliseconds;

std::string Duration(int64_t ms) { return gofmt::FormatDuration(milliseconds(ms)); }

// "tool discovery" -> "Tool Discovery".
std::string TitleCase(std::string_view text) {
  std::string out(text);
  bool word_start = true;
  for (char& c : out) {
    // The cast matters: passing a negative char to islower or toupper is undefined behaviour, and
    // char may be signed.
    if (word_start && std::islower(static_cast<unsigned char>(c))) c = char(std::toupper(static_cast<unsigned char>(c)));
    word_start = c == ' ';
  }
  return out;
}

// The connection started (once), then one handshake under ctx.
mcp::Task<Result<mcp::InitializeResult>> Handshake(Context ctx, const ClientInfo& info,
                                                    mcp::InitializeRequest request) {
  // Every attempt goes through Ensure first, and a failed start returns its error before any
  // request is sent. info is held by reference across the suspensions, so the caller must keep it
  // alive until the task ends.
  auto started = co_await info.starter->Ensure(ctx, *info.client);
  if (!started) co_return started.error();
  auto answer = co_await info.client->Initialize(ctx, std::move(request));
  co_return answer;
}

// Takes the context on each call, so every attempt can derive a fresh deadline of its own.
template <class T>
using Fetch = std::function<mcp::Task<Result<std::vector<T>>>(Context)>;
// attempt counts from zero, while the log lines print it plus one. An empty function accepts any
// list.
template <class T>
using Accept = std::function<bool(const std::vector<T>&, int64_t attempt)>;

// Up to N + 1 attempts of `fetch`, D apart, stopping at the first list that
// `accept` (when given) takes. After the last attempt: the last fetch error
// unchanged, or an empty list when every attempt returned a refused list.
template <class T>
mcp::Task<Result<std::vector<T>>> retryWithDelay(Context ctx, log::SessionLogger logger, const ClientInfo& info,
                                                 std::string operation, Fetch<T> fetch, Accept<T> accept) {
  // Retries come on top of the first attempt: with 2 retries and a 500 ms delay there are up to
  // three fetches and two waits, 1000 ms of waiting in all. With 0 there is one fetch and no wait.
  const int64_t retries = info.config.capability_discovery_retries;
  const int64_t delay_ms = info.config.capability_retry_delay_ms;
  // Compared with the exact text that discoverToolsWithRetry passes; rewording it there would
  // silently drop these per-attempt lines.
  const bool per_attempt_lines = operation == "tool discovery";
  logger.Debug(ctx, "Starting " + operation + " with retry logic",
               {log::Str("client", info.name), log::Int("max_retries", retries),
                log::Str("retry_delay", Duration(delay_ms))});
  std::optional<Error> last_error;
  for (int64_t attempt = 0; attempt <= retries; ++attempt) {
    // The context passed on is the caller's, without a per-attempt limit; the fetch built by
    // Bounded adds that itself.
    auto fetched = co_await fetch(ctx);
    if (fetched) {
      const bool accepted = !accept || accept(*fetched, attempt);
      if (accepted) {
        if (per_attempt_lines) {
          logger.Debug(ctx, TitleCase(operation) + " successful",
                       {log::Str("client", info.name), log::Int("attempt", attempt + 1)});
        }
        co_return std::move(*fetched);
      }
      if (per_attempt_lines) {
        logger.Debug(ctx, "Tool discovery returned empty list, retrying",
                     {log::Str("client", info.name), log::Int("attempt", attempt + 1)});
      }
    } else {
      // A later list that is refused does not clear this, so once any attempt has failed and none
      // was accepted, the result is an error and not an empty list.
      last_error = fetched.error();
      // Leaves the loop with the error in last_error, skipping the remaining attempts and waits.
      if (IsMethodNotFound(*last_error)) break;
      if (per_attempt_lines) {
        logger.Debug(ctx, TitleCase(operation) + " attempt failed",
                     {log::Str("client", info.name), log::Int("attempt", attempt + 1), log::Err(fetched.error())});
      }
    }
    // No wait follows the last attempt, as nothing would come after it.
    if (attempt < retries) {
      auto slept = co_await SleepFor(ctx, milliseconds(delay_ms));
      // A context that ends during the wait stops the retries at once, and its error is returned
      // in place of the last fetch error.
      if (!slept) co_return Error::Wrap(slept.error(), "context cancelled during " + operation + " retry");
    }
  }
  // Returned without wrapping, so KeepDeclaredList can still examine the fetch error itself for
  // method not found.
  if (last_error) co_return *last_error;
  co_return std::vector<T>{};
}

// A pointer to one of the client's list methods, which lets tools, prompts, resources and
// templates share the same timeout and retry code.
template <class T>
using ListFn = mcp::Task<Result<std::vector<T>>> (mcp::Client::*)(Context);

// The parameters are taken by value because this is a coroutine: its frame then owns a share of
// the client and its own context for as long as the call is suspended.
template <class T>
mcp::Task<Result<std::vector<T>>> ListWithin(std::shared_ptr<mcp::Client> client, milliseconds timeout, ListFn<T> list,
                                             Context ctx) {
  auto [bounded, cancel] = ctx.WithTimeout(timeout);
  auto listed = co_await ((*client).*list)(bounded);
  // Called after the await, whatever the outcome, to release the timeout as soon as the list call
  // is over; calling it earlier would cancel the request.
  cancel();
  co_return listed;
}

// One whole list (all its pages) under the server's start-up timeout, so a
// server that never answers cannot hold discovery up.
template <class T>
Fetch<T> Bounded(const ClientInfo& info, ListFn<T> list) {
  // The lambda copies the client pointer and timeout and does not keep the reference to info. It
  // is an ordinary function that calls a coroutine: were it a coroutine itself, its captures would
  // live in the lambda object and could be gone when it resumed.
  return [client = info.client, timeout = milliseconds(info.config.startup_timeout_ms), list](Context ctx) {
    return ListWithin<T>(client, timeout, list, std::move(ctx));
  };
}

}  // namespace

// Runs handshake, optional delay and discovery in that order, filling info as it goes. After an
// error info may be partly filled, for example with capabilities but no lists, so callers must go
// by the result.
mcp::Task<Result<void>> ClientManager::checkCapabilities(Context ctx, ClientInfo& info) const {
  logger_.Debug(ctx, "Checking MCP server capabilities", {log::Str("client", info.name)});
  mcp::InitializeRequest request = HandshakeRequest();
  std::optional<mcp::InitializeResult> answer;
  // Only stdio servers get repeated handshakes. Any other type has a single attempt under the same
  // start-up timeout, and its failure is final.
  if (info.config.type == "stdio") {
    auto initialized = co_await initializeWithRetry(ctx, info, std::move(request));
    if (!initialized) co_return Error::Wrap(initialized.error(), "failed to initialize MCP server after retries");
    answer = std::move(*initialized);
  } else {
    auto [bounded, cancel] = ctx.WithTimeout(milliseconds(info.config.startup_timeout_ms));
    auto initialized = co_await Handshake(bounded, info, std::move(request));
    cancel();
    if (!initialized) co_return Error::Wrap(initialized.error(), "failed to initialize MCP server");
    answer = std::move(*initialized);
  }
  // Must be stored before discoverCapabilities runs, which reads it to decide what to list.
  info.capabilities = answer->Capabilities();
  logger_.Debug(ctx, "MCP server capabilities",
                {log::Str("client", info.name), log::Json("capabilities", info.capabilities->ToJson())});

  const int64_t delay_ms = info.config.capability_discovery_delay_ms;
  // A delay of zero or less skips the wait.
  if (delay_ms > 0) {
    logger_.Debug(ctx, "Waiting before capability discovery",
                  {log::Str("client", info.name), log::Str("delay", Duration(delay_ms))});
    // Sleeps under the caller's context, not the start-up timeout, which covered only the
    // handshake; each list call later gets a timeout of its own.
    auto slept = co_await SleepFor(ctx, milliseconds(delay_ms));
    if (!slept) co_return Error::Wrap(slept.error(), "context cancelled during capability discovery delay");
  }
  auto discovered = co_await discoverCapabilities(ctx, info);
  if (!discovered) co_return Error::Wrap(discovered.error(), "failed to discover capabilities");
  co_return Ok();
}

// Repeats the handshake until it succeeds, the attempts run out or the shared deadline passes. The
// request is kept intact here and copied for each attempt.
mcp::Task<Result<mcp::InitializeResult>> ClientManager::initializeWithRetry(Context ctx, const ClientInfo& info,
                                                                            mcp::InitializeRequest request) const {
  const int64_t retries = info.config.initialization_retries;
  const int64_t base_ms = info.config.retry_delay_ms;
  const int64_t timeout_ms = info.config.startup_timeout_ms;
  logger_.Debug(ctx, "Starting MCP initialization with retry logic",
                {log::Str("client", info.name), log::Int("max_retries", retries),
                 log::Str("base_delay", Duration(base_ms)), log::Str("timeout", Duration(timeout_ms))});
  // One deadline spans all attempts and the waits between them. With a 30 s timeout, a first
  // handshake that hangs can use up the whole 30 s and leave no time for a retry.
  auto [deadline_ctx, cancel] = ctx.WithTimeout(milliseconds(timeout_ms));
  // Cancels from a destructor because the function has several exits; each co_return, and an
  // exception too, then releases the deadline.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  std::optional<Error> last_error;
  for (int64_t attempt = 0; attempt <= retries; ++attempt) {
    if (attempt == 0) {
      logger_.Debug(ctx, "Attempting MCP initialization", {log::Str("client", info.name), log::Int("attempt", 1)});
    } else {
      logger_.Debug(ctx, "Retrying MCP initialization",
                    {log::Str("client", info.name), log::Int("attempt", attempt + 1),
                     log::Int("max_attempts", retries + 1)});
    }
    // Handshake consumes its request, so each attempt sends a copy and the original stays usable
    // for the next one.
    mcp::InitializeRequest this_request = request;
    auto answer = co_await Handshake(deadline_ctx, info, std::move(this_request));
    if (answer) {
      logger_.Debug(ctx, "MCP initialization successful",
                    {log::Str("client", info.name), log::Int("attempt", attempt + 1)});
      co_return std::move(*answer);
    }
    last_error = answer.error();
    // Tested before the deadline: when the last attempt fails because time ran out, the result
    // still reads as exhausted attempts and carries the handshake's own error.
    if (attempt == retries) {
      logger_.Error(ctx, "MCP initialization failed after all retries",
                    {log::Str("client", info.name), log::Int("attempts", attempt + 1), log::Err(answer.error())});
      break;
    }
    // Once the deadline has passed, another attempt could not succeed. The error returned wraps
    // the deadline's, so the handshake error of this attempt is not passed on.
    if (auto done = deadline_ctx.Err()) {
      logger_.Error(ctx, "MCP initialization timed out",
                    {log::Str("client", info.name), log::Str("timeout", Duration(timeout_ms)), log::Err(*done)});
      co_return Error::Wrap(*done, "initialization timed out after " + Duration(timeout_ms));
    }
    // The wait is computed from the base delay and the zero-based number of the attempt that just
    // failed.
    const milliseconds wait = HandshakeBackoff(base_ms, attempt);
    logger_.Debug(ctx, "Waiting before retry",
                  {log::Str("client", info.name), log::Str("delay", Duration(wait.count())),
                   log::Err(answer.error())});
    // Sleeping under the deadline context counts the wait against the start-up timeout and ends
    // the retries if time runs out meanwhile.
    auto slept = co_await SleepFor(deadline_ctx, wait);
    if (!slept) co_return Error::Wrap(slept.error(), "initialization timed out during retry delay");
  }
  // Reached only through the break on the last attempt, so last_error is set. With 3 retries the
  // text says 4 attempts.
  co_return Error::Wrap(*last_error, "initialization failed after " + std::to_string(retries + 1) + " attempts");
}

// Lists only what the server declared: tools, then prompts, resources and resource templates. The
// first failure that counts ends discovery, and lists stored before it remain in info.
mcp::Task<Result<void>> ClientManager::discoverCapabilities(Context ctx, ClientInfo& info) const {
  const mcp::ServerCapabilities caps = info.capabilities.value_or(mcp::ServerCapabilities());
  if (caps.HasTools()) {
    auto tools = co_await discoverToolsWithRetry(ctx, info);
    // Tools do not go through KeepDeclaredList: a server that declares tools but answers method
    // not found fails here, where prompts or resources would only produce a warning.
    if (!tools) co_return Error::Wrap(tools.error(), "failed to discover tools");
    info.tools = std::move(*tools);
    logger_.Debug(ctx, "Tool discovery completed",
                  {log::Str("client", info.name), log::Int("tools_count", int64_t(info.tools.size()))});
  }
  // A declared capability is enough: listChanged only promises notifications,
  // and most servers declare plain "prompts": {} / "resources": {}.
  if (caps.HasPrompts()) {
    auto prompts = co_await discoverPromptsWithRetry(ctx, info);
    auto kept = KeepDeclaredList(std::move(prompts), info.prompts, ctx, logger_, info.name, "prompts");
    if (!kept) co_return kept.error();
  }
  // One declared capability covers two lists. Templates are requested even when the resources list
  // turned out not to be implemented, since that case returns Ok.
  if (caps.HasResources()) {
    auto resources = co_await discoverResourcesWithRetry(ctx, info);
    auto kept = KeepDeclaredList(std::move(resources), info.resources, ctx, logger_, info.name, "resources");
    if (!kept) co_return kept.error();
    auto templates = co_await discoverResourceTemplatesWithRetry(ctx, info);
    kept = KeepDeclaredList(std::move(templates), info.templates, ctx, logger_, info.name, "resource templates");
    if (!kept) co_return kept.error();
  }
  co_return Ok();
}

// An empty tool list is treated as a server that may not be ready yet and is asked for again. With
// 2 retries, empty lists on attempts 0 and 1 are refused, and one on attempt 2 is accepted, so the
// result is a success with no tools.
mcp::Task<Result<std::vector<mcp::Tool>>> ClientManager::discoverToolsWithRetry(Context ctx,
                                                                                const ClientInfo& info) const {
  const int64_t last_attempt = info.config.capability_discovery_retries;
  // Captures info and ctx by reference, which holds because this coroutine awaits the retries and
  // so outlives every call of the lambda. It also logs the tool count, so it should run once per
  // fetched list.
  Accept<mcp::Tool> accept = [this, &info, &ctx, last_attempt](const std::vector<mcp::Tool>& tools,
                                                              int64_t attempt) {
    if (tools.empty() && attempt != last_attempt) return false;
    logger_.Debug(ctx, "Tool discovery successful",
                  {log::Str("client", info.name), log::Int("attempt", attempt + 1),
                   log::Int("tools_count", int64_t(tools.size()))});
    return true;
  };
  Fetch<mcp::Tool> fetch = Bounded<mcp::Tool>(info, &mcp::Client::ListTools);
  std::string operation = "tool discovery";
  auto tools = co_await retryWithDelay<mcp::Tool>(ctx, logger_, info, operation, fetch, accept);
  co_return tools;
}

// With no acceptance test, retries happen only after errors; an empty list is taken on the first
// attempt.
mcp::Task<Result<std::vector<mcp::Prompt>>> ClientManager::discoverPromptsWithRetry(Context ctx,
                                                                                    const ClientInfo& info) const {
  Accept<mcp::Prompt> accept_any;  // any list, an empty one included
  Fetch<mcp::Prompt> fetch = Bounded<mcp::Prompt>(info, &mcp::Client::ListPrompts);
  std::string operation = "prompt discovery";
  auto prompts = co_await retryWithDelay<mcp::Prompt>(ctx, logger_, info, operation, fetch, accept_any);
  co_return prompts;
}

mcp::Task<Result<std::vector<mcp::Resource>>> ClientManager::discoverResourcesWithRetry(
    Context ctx, const ClientInfo& info) const {
  Accept<mcp::Resource> accept_any;  // any list, an empty one included
  Fetch<mcp::Resource> fetch = Bounded<mcp::Resource>(info, &mcp::Client::ListResources);
  std::string operation = "resource discovery";
  // An error comes back as fetched, leaving the caller to decide between a warning and a failure.
  auto resources = co_await retryWithDelay<mcp::Resource>(ctx, logger_, info, operation, fetch, accept_any);
  co_return resources;
}

// Has its own full set of retries, separate from those spent on the resources list, so slow
// failures of both add up.
mcp::Task<Result<std::vector<mcp::ResourceTemplate>>> ClientManager::discoverResourceTemplatesWithRetry(
    Context ctx, const ClientInfo& info) const {
  Accept<mcp::ResourceTemplate> accept_any;  // any list, an empty one included
  Fetch<mcp::ResourceTemplate> fetch = Bounded<mcp::ResourceTemplate>(info, &mcp::Client::ListResourceTemplates);
  std::string operation = "resource template discovery";
  auto templates = co_await retryWithDelay<mcp::ResourceTemplate>(ctx, logger_, info, operation, fetch, accept_any);
  co_return templates;
}

}  // namespace tarnwell::gateway
