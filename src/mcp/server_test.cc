#include "mcp/server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/asio_context.h"
#include "mcp/test_util.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using testing::RecordingSession;
using testing::RunTask;
using namespace std::chrono_literals;

std::shared_ptr<Server> MakeServer(ServerOptions options = {}) {
  auto server = std::make_shared<Server>(Implementation("test-server", "1.2.3"), std::move(options));
  server->AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  });
  server->AddTool(Tool("fail"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return Error("boom: disk full");
  });
  Prompt greet("greet");
  server->AddPrompt(greet, [](Context, GetPromptRequest req) -> Task<Result<GetPromptResult>> {
    GetPromptResult r;
    r.AddMessage("user", Content::MakeText("Hello " + req.Arguments()["name"]));
    co_return r;
  });
  server->AddResource(Resource("notes:readme", "readme"),
                      [](Context, ReadResourceRequest req) -> Task<Result<std::vector<ResourceContents>>> {
                        co_return std::vector<ResourceContents>{ResourceContents::MakeText(req.Uri(), "exact")};
                      });
  auto added = server->AddResourceTemplate(
      ResourceTemplate("notes:{id}", "note"),
      [](Context, ReadResourceRequest req) -> Task<Result<std::vector<ResourceContents>>> {
        co_return std::vector<ResourceContents>{ResourceContents::MakeText(req.Uri(), req.Arguments().dump())};
      });
  EXPECT_TRUE(added.ok());
  return server;
}

Json Handle(Server& server, std::string_view text, std::shared_ptr<ServerSession> session = nullptr) {
  asio::io_context io;
  if (!session) session = std::make_shared<RecordingSession>();
  auto reply = RunTask(io, server.HandleMessage(Context(), session, text));
  return reply ? reply->ToJson() : Json();
}

TEST(ServerTest, DispatchesEveryMethodWithItsResultOrError) {
  struct Case {
    std::string name;
    std::string request;
    Json want_result;      // compared when set (a subset check on objects)
    int want_code = 0;     // an error with this code when non-zero
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {"initialize echoes a supported revision",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       {{"protocolVersion", "2025-06-18"}, {"serverInfo", {{"name", "test-server"}, {"version", "1.2.3"}}}}},
      {"initialize answers an unknown revision with the newest",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1.0","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       {{"protocolVersion", "2025-11-25"}}},
      {"initialize keeps the oldest supported revision",
       R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       {{"protocolVersion", "2024-11-05"}}},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", Json::object()},
      {"tools/call", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       {{"content", {{{"type", "text"}, {"text", "hi"}}}}}},
      {"tools/call unknown tool", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
       nullptr, kInvalidParams, "tool 'nope' not found: tool not found"},
      {"tools/call handler error", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fail"}})",
       nullptr, kInternalError, "boom: disk full"},
      {"tools/call name of the wrong type", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":3}})",
       nullptr, kInvalidParams, "Invalid params: name must be a string"},
      {"tools/call arguments of the wrong type",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", nullptr,
       kInvalidParams, "Invalid params: arguments must be an object"},
      {"prompts/get", R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":"greet","arguments":{"name":"Ann"}}})",
       {{"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", "Hello Ann"}}}}}}}},
      {"prompts/get unknown prompt", R"({"jsonrpc":"2.0","id":10,"method":"prompts/get","params":{"name":"x"}})",
       nullptr, kInvalidParams, "prompt 'x' not found: prompt not found"},
      {"prompts/get argument of the wrong type",
       R"({"jsonrpc":"2.0","id":11,"method":"prompts/get","params":{"name":"greet","arguments":{"name":1}}})", nullptr,
       kInvalidParams, "Invalid params: argument 'name' must be a string"},
      {"resources/read prefers the exact URI over a matching template",
       R"({"jsonrpc":"2.0","id":12,"method":"resources/read","params":{"uri":"notes:readme"}})",
       {{"contents", {{{"uri", "notes:readme"}, {"text", "exact"}}}}}},
      {"resources/read through a template replaces the arguments",
       R"({"jsonrpc":"2.0","id":13,"method":"resources/read","params":{"uri":"notes:42","arguments":{"x":1}}})",
       {{"contents", {{{"uri", "notes:42"}, {"text", R"({"id":["42"]})"}}}}}},
      {"resources/read matching nothing",
       R"({"jsonrpc":"2.0","id":14,"method":"resources/read","params":{"uri":"files:/etc"}})", nullptr,
       kResourceNotFoundCode, "handler not found for resource URI 'files:/etc': resource not found"},
      {"resources/read without a uri", R"({"jsonrpc":"2.0","id":15,"method":"resources/read","params":{}})", nullptr,
       kInvalidParams, "Invalid params: uri must be a string"},
      {"tools/list", R"({"jsonrpc":"2.0","id":16,"method":"tools/list"})",
       {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                   {{"name", "fail"}, {"inputSchema", {{"type", "object"}}}}}}}},
      {"prompts/list", R"({"jsonrpc":"2.0","id":17,"method":"prompts/list","params":{}})",
       {{"prompts", {{{"name", "greet"}}}}}},
      {"resources/list", R"({"jsonrpc":"2.0","id":18,"method":"resources/list"})",
       {{"resources", {{{"uri", "notes:readme"}, {"name", "readme"}}}}}},
      {"resources/templates/list", R"({"jsonrpc":"2.0","id":19,"method":"resources/templates/list"})",
       {{"resourceTemplates", {{{"uriTemplate", "notes:{id}"}, {"name", "note"}}}}}},
      {"logging/setLevel", R"({"jsonrpc":"2.0","id":20,"method":"logging/setLevel","params":{"level":"warning"}})",
       Json::object()},
      {"logging/setLevel with an unknown level",
       R"({"jsonrpc":"2.0","id":21,"method":"logging/setLevel","params":{"level":"loud"}})", nullptr, kInvalidParams,
       "Invalid params: level must be one of debug, info, notice, warning, error, critical, alert, emergency"},
      {"unknown method", R"({"jsonrpc":"2.0","id":22,"method":"tools/destroy"})", nullptr, kMethodNotFound,
       "Method not found"},
      {"text that is not JSON", R"({"jsonrpc":"2.0","id":23,"method":)", nullptr, kParseError, "Parse error"},
      {"no jsonrpc member", R"({"id":24,"method":"ping"})", nullptr, kInvalidRequest,
       "Invalid Request: jsonrpc must be \"2.0\""},
      {"a batch", R"([{"jsonrpc":"2.0","id":25,"method":"ping"}])", nullptr, kInvalidRequest,
       "Invalid Request: batches are not supported"},
      {"params that are not structured", R"({"jsonrpc":"2.0","id":26,"method":"ping","params":"x"})", nullptr,
       kInvalidRequest, "Invalid Request: params must be an object"},
      {"an id that is neither integer nor string", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr,
       kInvalidRequest, "Invalid Request: id must be an integer or a string"},
  };

  auto server = MakeServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = Json::parse(c.request, nullptr, false);
    Json reply = Handle(*server, c.request);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    // The answer names the request's id whenever the request had a valid one.
    if (request.is_object() && request.contains("id") && (request["id"].is_number() || request["id"].is_string())) {
      EXPECT_EQ(reply["id"], request["id"]);
    } else {
      EXPECT_TRUE(reply["id"].is_null()) << reply.dump();
    }
    if (c.want_code != 0) {
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], c.want_code);
      EXPECT_EQ(reply["error"]["message"], c.want_message);
      EXPECT_FALSE(reply.contains("result"));
      continue;
    }
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& result = reply["result"];
    if (c.want_result.is_object() && !c.want_result.empty()) {
      for (const auto& [k, v] : c.want_result.items()) EXPECT_EQ(result[k], v) << k << " in " << result.dump();
    } else {
      EXPECT_EQ(result, c.want_result);
    }
  }
}

TEST(ServerTest, NotificationsAndAnswersGetNoReply) {
  auto server = MakeServer();
  for (const char* text : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
                           R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})",
                           R"({"jsonrpc":"2.0","id":5,"result":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Handle(*server, text).is_null());
  }
}

TEST(ServerTest, AddingUnderAPresentKeyReplacesTheHandler) {
  auto server = MakeServer();
  server->AddTool(Tool("echo"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText("replaced");
  });
  EXPECT_EQ(server->Tools().size(), 2u);
  Json reply = Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(reply["result"]["content"][0]["text"], "replaced");
}

TEST(ServerTest, ListChangedNotificationsReachInitializedSessionsWhenDeclared) {
  struct Case {
    std::string name;
    ServerCapabilities caps;
    std::function<void(Server&)> add;
    std::vector<std::string> want;  // methods the initialized session receives
  };
  auto tool = [](Server& s) {
    s.AddTool(Tool("t"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> { co_return CallToolResult(); });
  };
  auto prompt = [](Server& s) {
    s.AddPrompt(Prompt("p"), [](Context, GetPromptRequest) -> Task<Result<GetPromptResult>> {
      co_return GetPromptResult();
    });
  };
  auto resources = [](Server& s) {
    auto handler = [](Context, ReadResourceRequest) -> Task<Result<std::vector<ResourceContents>>> {
      co_return std::vector<ResourceContents>{};
    };
    s.AddResource(Resource("a:b", "b"), handler);
    (void)s.AddResourceTemplate(ResourceTemplate("a:{x}", "x"), handler);
  };
  const std::vector<Case> cases = {
      {"tools declared", ServerCapabilities().EnableTools(true), tool, {"notifications/tools/list_changed"}},
      {"tools without listChanged", ServerCapabilities().EnableTools(false), tool, {}},
      {"prompts declared", ServerCapabilities().EnablePrompts(true), prompt, {"notifications/prompts/list_changed"}},
      {"resources and templates share one notification", ServerCapabilities().EnableResources(false, true), resources,
       {"notifications/resources/list_changed", "notifications/resources/list_changed"}},
      {"another kind declared", ServerCapabilities().EnablePrompts(true), tool, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(Implementation("s", "1"), ServerOptions{c.caps});
    auto ready = std::make_shared<RecordingSession>("ready");
    auto fresh = std::make_shared<RecordingSession>("fresh");
    server.RegisterSession(ready);
    server.RegisterSession(fresh);
    Handle(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ready);
    c.add(server);
    std::vector<std::string> got;
    for (const auto& m : ready->Sent()) got.push_back(m["method"]);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(fresh->Sent().empty()) << "a session that has not finished its handshake is left alone";
    server.UnregisterSession("ready");
    c.add(server);
    EXPECT_EQ(ready->Sent().size(), c.want.size()) << "an unregistered session gets nothing more";
  }
}

TEST(ServerTest, BeforeInitializeHookSeesTheRequestContextIdAndRequest) {
  constexpr ContextKey kKey{"request_id"};
  auto server = MakeServer();
  std::vector<std::string> seen;
  server->AddBeforeInitializeHook([&](Context ctx, const RequestId& id, const InitializeRequest& req) -> Task<void> {
    const auto* rid = ctx.ValueAs<std::string>(kKey);
    seen.push_back((rid ? *rid : "none") + " " + id.ToJson().dump() + " " + req.ClientInfo().Name());
    co_return;
  });
  server->AddBeforeInitializeHook([&](Context, const RequestId&, const InitializeRequest&) -> Task<void> {
    seen.push_back("second");
    throw std::runtime_error("hooks cannot fail the handshake");
    co_return;
  });
  asio::io_context io;
  auto reply = RunTask(io, server->HandleMessage(
                               Context().WithValue(kKey, std::string("req-7")), std::make_shared<RecordingSession>(),
                               R"({"jsonrpc":"2.0","id":"init-1","method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"agent","version":"1"}}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result()["protocolVersion"], "2025-06-18");
  EXPECT_EQ(seen, (std::vector<std::string>{"req-7 \"init-1\" agent", "second"}));
}

// The gateway's recovery wrapper, in the shape it takes there.
ToolMiddleware Recovery() {
  return [](ToolHandler next) -> ToolHandler {
    return [next](Context ctx, CallToolRequest req) -> Task<Result<CallToolResult>> {
      std::string name = req.Name();
      std::string what;
      try {
        co_return co_await next(ctx, std::move(req));
      } catch (const std::exception& e) {
        what = e.what();
      }
      co_return Error("panic recovered in " + name + " tool handler: " + what);
    };
  };
}

TEST(ServerTest, MiddlewareWrapsEveryToolHandlerFirstAddedOutermost) {
  std::vector<std::string> order;
  auto tag = [&](std::string label) -> ToolMiddleware {
    return [&order, label](ToolHandler next) -> ToolHandler {
      return [&order, label, next](Context ctx, CallToolRequest req) -> Task<Result<CallToolResult>> {
        order.push_back(label);
        co_return co_await next(ctx, std::move(req));
      };
    };
  };
  ServerOptions options;
  options.tool_middleware = {Recovery(), tag("outer")};
  auto server = MakeServer(std::move(options));
  server->AddToolMiddleware(tag("inner"));
  server->AddTool(Tool("files__read"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    throw std::runtime_error("index out of range");
    co_return CallToolResult();
  });

  Json crashed = Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"files__read"}})");
  EXPECT_EQ(crashed["error"]["code"], kInternalError);
  EXPECT_EQ(crashed["error"]["message"], "panic recovered in files__read tool handler: index out of range");
  Json next = Handle(*server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"ok"}}})");
  EXPECT_EQ(next["result"]["content"][0]["text"], "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer", "inner"}));
}

TEST(ServerTest, AnExceptionWithoutMiddlewareBecomesAnInternalError) {
  auto server = MakeServer();
  server->AddTool(Tool("throws"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    throw std::runtime_error("oops");
    co_return CallToolResult();
  });
  Json reply = Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"throws"}})");
  EXPECT_EQ(reply["error"]["code"], kInternalError);
  EXPECT_EQ(reply["error"]["message"], "internal error: oops");
}

// A tool that waits until its context ends, reporting why.
struct BlockingTool {
  std::optional<Error> ended_with;
  bool started = false;
  std::function<void()> on_start;
  ToolHandler handler() {
    return [this](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
      started = true;
      if (on_start) on_start();
      auto slept = co_await SleepFor(ctx, 1h);
      if (!slept) ended_with = slept.error();
      co_return CallToolResult::MakeText("finished");
    };
  }
};

TEST(ServerTest, CancelledNotificationCancelsTheNamedRequestAndSuppressesItsAnswer) {
  auto server = MakeServer();
  BlockingTool blocking;
  server->AddTool(Tool("block"), blocking.handler());
  auto session = std::make_shared<RecordingSession>();
  auto other = std::make_shared<RecordingSession>("other");
  server->RegisterSession(session);
  server->RegisterSession(other);

  asio::io_context io;
  std::optional<std::optional<Message>> reply;
  asio::co_spawn(io, [&]() -> Task<void> {
    reply = co_await server->HandleMessage(Context(), session,
                                           R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"block"}})");
  }, asio::detached);
  blocking.on_start = [&] { asio::co_spawn(io, [&]() -> Task<void> {
    // The same id from another session names another request.
    (void)co_await server->HandleMessage(Context(), other,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}})");
    EXPECT_FALSE(blocking.ended_with.has_value());
    (void)co_await server->HandleMessage(Context(), session,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"user"}})");
  }, asio::detached); };
  io.run();

  EXPECT_TRUE(blocking.started);
  ASSERT_TRUE(blocking.ended_with.has_value());
  EXPECT_TRUE(blocking.ended_with->Is(kCanceled));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value()) << "a cancelled request is not answered";
}

TEST(ServerTest, UnregisteringASessionCancelsItsRequestsInFlight) {
  auto server = MakeServer();
  BlockingTool blocking;
  server->AddTool(Tool("block"), blocking.handler());
  auto session = std::make_shared<RecordingSession>();
  server->RegisterSession(session);
  blocking.on_start = [&] { server->UnregisterSession(session->Id()); };
  asio::io_context io;
  (void)RunTask(io, server->HandleMessage(Context(), session,
                                          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})"));
  ASSERT_TRUE(blocking.ended_with.has_value());
  EXPECT_TRUE(blocking.ended_with->Is(kCanceled));
}

TEST(ServerTest, ListsArePagedWithOpaqueCursors) {
  ServerOptions options;
  options.page_size = 2;
  Server server(Implementation("s", "1"), options);
  for (const char* name : {"e", "a", "d", "c", "b"}) {
    server.AddTool(Tool(name), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> { co_return CallToolResult(); });
  }
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json request{{"jsonrpc", "2.0"}, {"id", pages}, {"method", "tools/list"}, {"params", params}};
    Json reply = Handle(server, request.dump());
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    for (const auto& t : reply["result"]["tools"]) names.push_back(t["name"]);
    cursor.reset();
    if (reply["result"].contains("nextCursor")) cursor = reply["result"]["nextCursor"].get<std::string>();
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  Json bad = Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"%%%"}})");
  EXPECT_EQ(bad["error"]["code"], kInvalidParams);
}

}  // namespace
}  // namespace tarnwell::mcp
