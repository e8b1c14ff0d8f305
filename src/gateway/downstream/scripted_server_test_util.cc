/*
 * Plays a downstream MCP server over real HTTP on a loopback port. Each request is recorded under
 * the lock before its answer is chosen, so a test also sees the requests that were refused. The
 * same locked step settles the session state, and the answer is then built from the fixed script
 * options without the lock. Waiting tests are woken after every recorded request.
 */
#include "gateway/downstream/scripted_server_test_util.h"

#include <algorithm>
#include <utility>

#include "base/asio_context.h"

namespace tarnwell::gateway::testing {

namespace {

// An empty session id leaves the header out; only the answer to initialize passes one.
net::HttpResponse JsonAnswer(int status, const mcp::Json& body, const std::string& session_id = {}) {
  auto response = net::HttpResponse::Text(status, body.dump(), "application/json");
  if (!session_id.empty()) response.headers.Set("Mcp-Session-Id", session_id);
  return response;
}

mcp::Json ResultOf(const mcp::Json& id, mcp::Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

// Port 0 lets the system pick a free port, so servers in parallel tests do not collide. The
// handler captures this, which holds because http_ is the last member: it is destroyed first,
// while the lock and the records the handler uses still exist. A failed start throws, as a
// constructor has no result to return.
ScriptedMcpServer::ScriptedMcpServer(boost::asio::io_context& io, ScriptOptions options)
    : options_(std::move(options)) {
  net::HttpServerOptions http;
  http.listen_addr = "127.0.0.1:0";
  http_ = std::make_unique<net::HttpServer>(io, http, [this](const Context& ctx, const net::HttpRequest& request) {
    return Handle(ctx, request);
  });
  if (auto started = http_->Start(); !started) throw std::runtime_error(started.error().Text());
}

// The deadline of 200 ms bounds how long a test waits here for handlers that are still running.
ScriptedMcpServer::~ScriptedMcpServer() {
  (void)http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

// The port is read from the running server, because the configured one is 0.
std::string ScriptedMcpServer::Url() const { return "http://127.0.0.1:" + std::to_string(http_->port()) + "/mcp"; }

// Returns a copy, since handlers on the loop's threads may append to the list as soon as the lock
// is released.
std::vector<RecordedRequest> ScriptedMcpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ScriptedMcpServer::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (!r.rpc_method.empty()) out.push_back(r.rpc_method);
  }
  return out;
}

bool ScriptedMcpServer::WaitForMethod(const std::string& method, size_t count,
                                      std::chrono::milliseconds timeout) const {
  // The count covers everything recorded so far, so a request that arrived before this call
  // satisfies it at once. The wait releases the lock while it sleeps, which lets handlers record.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return size_t(std::count_if(requests_.begin(), requests_.end(),
                                [&](const RecordedRequest& r) { return r.rpc_method == method; })) >= count;
  });
}

// The session counter is left alone, so an id issued later never equals a forgotten one.
void ScriptedMcpServer::ForgetSessions() {
  std::lock_guard lock(mu_);
  initialized_sessions_.clear();
}

mcp::Task<net::HttpResponse> ScriptedMcpServer::Handle(const Context& ctx, const net::HttpRequest& request) {
  RecordedRequest recorded{request.method, request.headers, "", nullptr};
  mcp::Json body;
  if (request.method == "POST") {
    // With exceptions turned off, bad JSON yields a discarded value: the record then keeps a null
    // body, and the sender gets a 400 further down.
    body = mcp::Json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("method") && body["method"].is_string()) {
      recorded.rpc_method = body["method"].get<std::string>();
    }
    if (!body.is_discarded()) recorded.body = body;
  }
  std::string session(request.headers.GetOr("Mcp-Session-Id"));
  bool repeat = false;
  bool unknown = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(recorded);
    const bool known = std::find(initialized_sessions_.begin(), initialized_sessions_.end(), session) !=
                       initialized_sessions_.end();
    // A first initialize without a session gets "session-1"; a second one that names "session-1"
    // is a repeat and is not listed again. An initialize naming an id not in the list is accepted
    // and listed under that id.
    if (recorded.rpc_method == "initialize") {
      repeat = !session.empty() && known;
      if (session.empty()) session = "session-" + std::to_string(++sessions_);
      if (!repeat) initialized_sessions_.push_back(session);
    } else if (options_.enforce_sessions && !session.empty()) {
      // Looked up before the erase, so the DELETE that ends a session is itself answered 200 and
      // only later requests get the 404.
      unknown = !known;
      if (known && request.method == "DELETE") std::erase(initialized_sessions_, session);
    }
  }
  cv_.notify_all();

  if (unknown) {
    co_return JsonAnswer(404, {{"jsonrpc", "2.0"}, {"error", {{"code", -32001}, {"message", "Session not found"}}},
                               {"id", nullptr}});
  }
  if (request.method == "DELETE") co_return net::HttpResponse::Text(200, "");
  if (request.method != "POST") co_return net::HttpResponse::Text(405, "method not allowed");
  if (!body.is_object()) co_return net::HttpResponse::Text(400, "bad json");
  // A message without an id is a notification: it is accepted with an empty body, as JSON-RPC
  // allows no reply to it.
  if (!body.contains("id")) co_return net::HttpResponse::Text(202, "");
  const mcp::Json id = body["id"];
  const std::string& method = recorded.rpc_method;

  if (method == "initialize") {
    if (options_.never_answer_initialize) {
      // Held until the server shuts down and cancels the handler.
      (void)co_await SleepFor(ctx, std::chrono::hours(1));
      co_return net::HttpResponse::Text(503, "");
    }
    if (repeat && options_.refuse_repeat_initialize) {
      mcp::Json error = {{"jsonrpc", "2.0"},
                         {"error", {{"code", -32600}, {"message", "Bad Request: Server already initialized"}}},
                         {"id", nullptr}};
      co_return JsonAnswer(400, error);
    }
    co_return JsonAnswer(200,
                         ResultOf(id, {{"protocolVersion", options_.protocol_version},
                                       {"capabilities", options_.capabilities},
                                       {"serverInfo", {{"name", "scripted"}, {"version", "1.0.0"}}}}),
                         session);
  }
  // Tested after the handshake branch, so listing "initialize" among these methods has no effect.
  if (std::find(options_.not_implemented.begin(), options_.not_implemented.end(), method) !=
      options_.not_implemented.end()) {
    co_return JsonAnswer(200,
                         {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }
  if (method == "tools/list") co_return JsonAnswer(200, ResultOf(id, {{"tools", options_.tools}}));
  if (method == "prompts/list") co_return JsonAnswer(200, ResultOf(id, {{"prompts", options_.prompts}}));
  if (method == "resources/list") co_return JsonAnswer(200, ResultOf(id, {{"resources", options_.resources}}));
  if (method == "resources/templates/list") {
    co_return JsonAnswer(200, ResultOf(id, {{"resourceTemplates", options_.templates}}));
  }
  if (method == "tools/call") {
    // Answers with the credentials the call arrived with, so a test can tell
    // which session's headers reached the server; `whereami` with the
    // downstream session it named.
    mcp::Json text = std::string(request.headers.GetOr("Authorization"));
    // The session is the one named in the request header, or empty when the call named none.
    if (body["params"].value("name", "") == "whereami") text = session;
    co_return JsonAnswer(200, ResultOf(id, {{"content", {{{"type", "text"}, {"text", text}}}}}));
  }
  co_return JsonAnswer(200, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no"}}}});
}

}  // namespace tarnwell::gateway::testing
