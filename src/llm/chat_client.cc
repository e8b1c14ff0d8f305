/*
 * Builds a JSON chat request, POSTs it through a pooled HTTP client and turns the reply into
 * either choices or an Error. The target URL is fixed at construction; each call then finds the
 * io_context it runs on, fetches or creates this client's pool there, awaits the exchange and
 * decodes the body. Pools sit in a registry owned by a service of the io_context, while the
 * ChatClient keeps only weak references to those registries, so either side may be destroyed
 * first. Errors from the exchange, the status check and the decoder go through scrub before they
 * reach the caller.
 */
#include "llm/chat_client.h"

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json.h"
#include "net/http_client.h"
#include "net/http_message.h"

namespace tarnwell::llm {

namespace asio = boost::asio;

namespace {

// Adds the trailing slash to the path of a URL (before any query), so that
// relative references resolve below it.
std::string WithTrailingSlash(std::string url) {
  size_t path_start = 0;
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    path_start = url.find('/', scheme + 3);
    if (path_start == std::string::npos) path_start = url.size();
  }
  size_t path_end = url.find_first_of("?#", path_start);
  if (path_end == std::string::npos) path_end = url.size();
  if (path_end == path_start || url[path_end - 1] != '/') url.insert(path_end, "/");
  return url;
}

// Expects a base whose path ends in a slash; standard reference resolution replaces the last path
// segment, so "/v1" without one would lose its "v1".
std::string CompletionsUrlOf(const std::string& base) {
  auto parsed = net::ParseUrl(base);
  if (!parsed) return base + "chat/completions";  // the call reports the bad URL
  auto resolved = net::ResolveUrl(*parsed, "chat/completions");
  if (!resolved) return base + "chat/completions";
  std::string host = resolved->HostPort();
  return resolved->scheme + "://" + host + resolved->target;
}

// The io_context behind a coroutine's executor: the executor itself or a
// strand of it.
asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* e = ex.target<IoEx>()) return &e->context();
  if (const auto* s = ex.target<asio::strand<IoEx>>()) return &s->get_inner_executor().context();
  // A strand made from a coroutine's own executor wraps any_io_executor, so the inner executor has
  // to be unwrapped again.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return IoContextOf(s->get_inner_executor());
  return nullptr;
}

// The service's own explanation of an error status, when its body has the
// usual {"error": {"message": ...}} shape; else a short excerpt of the body.
std::string ErrorDetail(const std::string& body) {
  constexpr size_t kMaxExcerpt = 512;
  if (auto parsed = ParseJson<Json>(body); parsed && parsed->is_object() && parsed->contains("error")) {
    const auto& e = (*parsed)["error"];
    // The service's message is returned whole; the 512-byte limit applies only to the raw excerpt
    // below.
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
  }
  std::string excerpt = body.substr(0, kMaxExcerpt);
  while (!excerpt.empty() && (excerpt.back() == '\n' || excerpt.back() == '\r')) excerpt.pop_back();
  return excerpt;
}

std::string StatusText(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 408: return "408 Request Timeout";
    case 409: return "409 Conflict";
    case 422: return "422 Unprocessable Entity";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    default: return std::to_string(status);
  }
}

// Missing or null choices give an empty success, whereas choices of another type, or content that
// is neither string nor null, fail the whole decode.
Result<ChatCompletion> DecodeCompletion(const std::string& body) {
  auto parsed = ParseJson<Json>(body);
  if (!parsed) return Error::Wrap(parsed.error(), "decode answer");
  Json j = std::move(*parsed);
  if (!j.is_object()) return Error("decode answer: not a JSON object");
  ChatCompletion out;
  auto it = j.find("choices");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Error("decode answer: choices is not a list");
  for (const auto& choice : *it) {
    ChatChoice c;
    if (choice.is_object()) {
      auto m = choice.find("message");
      if (m != choice.end() && m->is_object()) {
        auto content = m->find("content");
        if (content != m->end() && content->is_string()) {
          c.content = content->get<std::string>();
        } else if (content != m->end() && !content->is_null()) {
          return Error("decode answer: message content is not a string");
        }
      }
    }
    // An entry without a usable message is still added, with empty content, so positions match
    // those in the service's list.
    out.choices.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ResolveBaseUrl(std::string_view endpoint, const EnvLookup& env) {
  std::string base(endpoint);
  if (base.empty()) {
    auto from_env = env ? env("OPENAI_BASE_URL") : std::nullopt;
    // A variable that is set but empty counts as unset here, and so does a null env function.
    base = from_env && !from_env->empty() ? *from_env : std::string(kDefaultBaseUrl);
  }
  return WithTrailingSlash(std::move(base));
}

ChatClientOptions ChatClientOptions::FromEnvironment(std::string_view endpoint, std::string api_key,
                                                     const EnvLookup& env) {
  ChatClientOptions o;
  o.base_url = ResolveBaseUrl(endpoint, env);
  o.api_key = std::move(api_key);
  if (env) {
    o.organization = env("OPENAI_ORG_ID");
    o.project = env("OPENAI_PROJECT_ID");
  }
  return o;
}

Json ChatCompletionBody(const ChatCompletionRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    Json msg = Json::object();
    msg["role"] = m.role;
    msg["content"] = m.content;
    messages.push_back(std::move(msg));
  }
  body["messages"] = std::move(messages);
  if (request.response_format) {
    const auto& f = *request.response_format;
    Json schema = Json::object();
    schema["name"] = f.name;
    // An empty description is left out of the body instead of being sent as "".
    if (!f.description.empty()) schema["description"] = f.description;
    schema["strict"] = f.strict;
    schema["schema"] = f.schema;
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(schema);
    body["response_format"] = std::move(format);
  }
  return body;
}

// The HTTP clients (connection pools) of every ChatClient on one io_context.
// Sockets must not outlive their io_context, so the pools live in a service
// of the io_context: its shutdown drops them, and a ChatClient that goes
// first removes its own.
struct chat_detail::PoolRegistry {
  // Guards both members below; calls on several threads may share one io_context.
  std::mutex mu;
  // Set once and never cleared. From then on no pool may be added, as nothing would drop it before
  // the io_context is gone.
  bool shut_down = false;
  // The pointer serves only as a key and is never dereferenced; ~ChatClient erases its entry, so a
  // later client at the same address can't inherit it.
  std::map<const ChatClient*, std::shared_ptr<net::HttpClient>> clients;
};

namespace {

class HttpPoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit HttpPoolService(asio::execution_context& owner)
      : asio::execution_context::service(owner), registry(std::make_shared<chat_detail::PoolRegistry>()) {}
  void shutdown() override {
    // Declared outside the locked block so that the pools are destroyed after the mutex is
    // released.
    std::map<const ChatClient*, std::shared_ptr<net::HttpClient>> dropped;
    {
      std::lock_guard lock(registry->mu);
      registry->shut_down = true;
      dropped.swap(registry->clients);
    }
  }
  // This is the lasting strong reference. Once the service is destroyed, the clients' weak
  // pointers expire and their destructors skip this io_context.
  std::shared_ptr<chat_detail::PoolRegistry> registry;
};

asio::execution_context::id HttpPoolService::id;

}  // namespace

// url_ reads options_, which works because options_ is declared first in the class. Adding the
// slash again changes nothing for a base that already has one.
ChatClient::ChatClient(ChatClientOptions options)
    : options_(std::move(options)), url_(CompletionsUrlOf(WithTrailingSlash(options_.base_url))) {}

// Reads registries_ without taking mu_, so no call on this client may still be running.
ChatClient::~ChatClient() {
  for (auto& weak : registries_) {
    if (auto registry = weak.lock()) {
      // Declared before the lock, hence destroyed after it: the pool is torn down with the mutex
      // free.
      std::shared_ptr<net::HttpClient> dropped;
      std::lock_guard lock(registry->mu);
      auto it = registry->clients.find(this);
      if (it != registry->clients.end()) {
        dropped = std::move(it->second);
        registry->clients.erase(it);
      }
    }
  }
}

// Looks up under the lock, builds the pool unlocked, then locks again to insert. Returns null once
// the io_context has begun shutting down.
std::shared_ptr<net::HttpClient> ChatClient::httpClientFor(asio::io_context& ioc) {
  auto registry = asio::use_service<HttpPoolService>(ioc).registry;
  {
    std::lock_guard lock(registry->mu);
    auto it = registry->clients.find(this);
    if (it != registry->clients.end()) return it->second;
    if (registry->shut_down) return nullptr;
  }
  net::HttpClientOptions o;
  o.timeout = options_.timeout;
  o.ca_file = options_.ca_file;
  o.max_response_body_bytes = options_.max_response_bytes;
  auto fresh = std::make_shared<net::HttpClient>(ioc, std::move(o));
  {
    std::lock_guard lock(registry->mu);
    // Shutdown may have run while the pool was being built, so the earlier check no longer counts.
    if (registry->shut_down) return nullptr;
    auto [it, inserted] = registry->clients.emplace(this, fresh);
    if (!inserted) return it->second;  // another call got there first
  }
  // Only the call that inserted the pool gets here, so each live registry is listed once.
  // registry->mu is already released, so the two mutexes are never held together.
  std::lock_guard lock(mu_);
  // Forgets io_contexts that are gone, so the list doesn't grow with each short-lived one.
  std::erase_if(registries_, [](const std::weak_ptr<Registry>& w) { return w.expired(); });
  registries_.push_back(registry);
  return fresh;
}

Error ChatClient::scrub(const Error& err) const {
  const std::string& key = options_.api_key;
  std::string text = err.Text();
  // An empty key would match at every position, and the loop would never end.
  if (!key.empty()) {
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
      text.replace(pos, key.size(), "[REDACTED]");
      // Skips the 10 characters of "[REDACTED]". Searching inside them would loop forever for a
      // key such as "RED".
      pos += 10;
    }
  }
  // A fresh error, so that no cause below it still holds the key; the kinds
  // callers test for are kept.
  if (err.Is(kDeadlineExceeded)) return Error(std::move(text), kDeadlineExceeded);
  if (err.Is(kCanceled)) return Error(std::move(text), kCanceled);
  if (err.Is(net::kTimeout)) return Error(std::move(text), net::kTimeout);
  return Error(std::move(text));
}

// The request is taken by value, so the coroutine frame owns it across suspension. ctx is a
// reference, and it and the client must outlive the call.
asio::awaitable<Result<ChatCompletion>> ChatClient::CreateChatCompletion(const Context& ctx,
                                                                         ChatCompletionRequest request) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* ioc = IoContextOf(ex);
  if (ioc == nullptr) co_return Error("chat completion: the calling coroutine does not run on an io_context");
  // This local reference keeps the pool alive during the await even if shutdown drops it from the
  // registry.
  std::shared_ptr<net::HttpClient> http = httpClientFor(*ioc);
  if (!http) co_return Error("chat completion: the io_context is shutting down");

  net::HttpClientRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers.Set("Authorization", "Bearer " + options_.api_key);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (options_.organization) req.headers.Set("OpenAI-Organization", *options_.organization);
  if (options_.project) req.headers.Set("OpenAI-Project", *options_.project);
  if (!options_.user_agent.empty()) req.headers.Set("User-Agent", options_.user_agent);
  req.body = ChatCompletionBody(request).dump();

  auto response = co_await http->Do(ctx, std::move(req));
  if (!response) co_return scrub(response.error());
  // A redirect status that reaches this point is a failure too. A 429 reads "POST <url>: 429 Too
  // Many Requests: <detail>".
  if (response->status < 200 || response->status > 299) {
    std::string detail = ErrorDetail(response->body);
    std::string text = "POST " + url_ + ": " + StatusText(response->status);
    if (!detail.empty()) text += ": " + detail;
    co_return scrub(Error(std::move(text)));
  }
  auto decoded = DecodeCompletion(response->body);
  if (!decoded) co_return scrub(Error::Wrap(decoded.error(), "POST " + url_));
  co_return std::move(*decoded);
}

}  // namespace tarnwell::llm
