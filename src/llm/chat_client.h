// ChatClient: a client for OpenAI-compatible chat-completions services.
//
// One call, CreateChatCompletion, POSTs a request to `<base URL>chat/completions`
// and returns the decoded answer. The request carries only what the caller
// sets: the model, the messages and, optionally, a `response_format` of type
// "json_schema" (structured output); no sampling settings, limits, tools or
// streaming are added.
//
// Headers: "Authorization: Bearer <key>" (also with an empty key),
// "Content-Type: application/json", "Accept: application/json", and
// "OpenAI-Organization" / "OpenAI-Project" when those are set.
//
// Base URL: the configured one, else OPENAI_BASE_URL, else
// https://api.openai.com/v1. A missing trailing slash is added to its path,
// so ".../v1" receives ".../v1/chat/completions".
//
// Transport: https verifies the server's certificate (system trust store plus
// an optional CA file); connections are kept and reused across calls. No
// retries: a failed exchange fails the call at once, so a caller that treats
// failures as refusals is never slowed down by a struggling service.
//
// Secrets: the API key never appears in an error text. Every error the client
// returns is scrubbed of the key, whatever its origin (transport errors, error
// bodies the service echoes back).
//
// Executors: the client needs no executor of its own. Each call runs its
// exchange on the io_context behind the calling coroutine's executor (an
// io_context executor or a strand of one). Kept connections are pooled per
// client and io_context, and belong to that io_context: they are closed when
// either the client or the io_context goes away, whichever comes first.
//
// Cancellation: the call ends as soon as its Context is done (deadline or
// cancellation); the error then satisfies Is(kCanceled) or Is(kDeadlineExceeded).
//
// Thread-safety: CreateChatCompletion is safe from any number of coroutines on
// any threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"

namespace boost::asio {
class io_context;
}

namespace tarnwell::net {
class HttpClient;
}

namespace tarnwell::llm {

namespace chat_detail {
struct PoolRegistry;
}

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

struct ChatMessage {
  std::string role;  // "user", "system", "assistant"
  std::string content;
};

// `response_format` {type: "json_schema", json_schema: {...}}.
struct JsonSchemaFormat {
  std::string name;
  std::string description;
  bool strict = true;
  Json schema;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<JsonSchemaFormat> response_format;
};

// The request body exactly as it is sent.
Json ChatCompletionBody(const ChatCompletionRequest& request);

struct ChatChoice {
  // The message's `content`; empty when it is absent or null.
  std::string content;
};

struct ChatCompletion {
  std::vector<ChatChoice> choices;
};

// Looks an environment variable up; nullopt when it is not set at all.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

struct ChatClientOptions {
  // Used as given (after the trailing-slash rule); see ResolveBaseUrl.
  std::string base_url = std::string(kDefaultBaseUrl);
  std::string api_key;
  std::optional<std::string> organization;  // "OpenAI-Organization"
  std::optional<std::string> project;       // "OpenAI-Project"
  // PEM file of extra trusted certificates (tests, private CAs).
  std::string ca_file;
  // Whole-exchange limit; 0 leaves it to the caller's Context.
  std::chrono::milliseconds timeout{0};
  // Largest answer accepted.
  size_t max_response_bytes = 16 * 1024 * 1024;
  // "User-Agent"; empty sends none.
  std::string user_agent;

  // Options for `endpoint` and `api_key` with everything else taken from the
  // environment: base URL (endpoint, else OPENAI_BASE_URL, else the default),
  // OPENAI_ORG_ID and OPENAI_PROJECT_ID.
  static ChatClientOptions FromEnvironment(std::string_view endpoint, std::string api_key,
                                           const EnvLookup& env = ProcessEnv);
};

// endpoint, else OPENAI_BASE_URL, else the public default; with a trailing
// slash on the path.
std::string ResolveBaseUrl(std::string_view endpoint, const EnvLookup& env = ProcessEnv);

class ChatClient {
 public:
  explicit ChatClient(ChatClientOptions options);
  ~ChatClient();
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // The URL every request goes to.
  const std::string& CompletionsUrl() const { return url_; }

  // Sends one request. Fails on a transport error, a non-2xx status (with the
  // service's error message when it gives one), or an answer that is not a
  // chat completion. An answer with no choices is a success with none.
  boost::asio::awaitable<Result<ChatCompletion>> CreateChatCompletion(const Context& ctx,
                                                                      ChatCompletionRequest request);

 private:
  using Registry = chat_detail::PoolRegistry;
  std::shared_ptr<net::HttpClient> httpClientFor(boost::asio::io_context& ioc);
  Error scrub(const Error& err) const;

  const ChatClientOptions options_;
  const std::string url_;
  std::mutex mu_;
  // The per-io_context registries this client has a connection pool in, so
  // that its destructor can release them.
  std::vector<std::weak_ptr<Registry>> registries_;
};

}  // namespace tarnwell::llm
