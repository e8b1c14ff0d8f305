/*
 * Exercises the MCP server core without a transport: raw JSON-RPC text goes into HandleMessage, or
 * a parsed array into HandleBatch, and the reply plus whatever a RecordingSession captured is
 * compared with expected JSON. Most tests start from the small registry built by MakeServer and go
 * through Handle, which drives one message on an io_context of its own. Tests about cancelling,
 * timeouts or asking the client keep one io_context and put the competing work on it. Per-session
 * state hangs on the session's id, so the order is register, do the handshake where it matters,
 * then act.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "base/asio_context.h"
#include "mcp/test_util.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using testing::RecordingSession;
using testing::RunTask;
using namespace std::chrono_literals;

// Several tests count or list what is registered here: two tools, one prompt, one resource and one
// template. Adding an item changes expectations elsewhere, such as Tools().size() being 2 and the
// merged lists of the session item test.
std::shared_ptr<Server> MakeServer(ServerOptions options = {}) {
  auto server = std::make_shared<Server>(Implementation("test-server", "1.2.3"), std::move(options));
  server->AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  });
  // Returns an Error instead of throwing. The text reaches the client unchanged, as "boom: disk
  // full", whereas a thrown "oops" comes back as "internal error: oops".
  server->AddTool(Tool("fail"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return Error("boom: disk full");
  });
  // One required and one optional argument, so a request that gives just mood can show that a
  // missing name is refused.
  Prompt greet(Json{{"name", "greet"}, {"arguments", {{{"name", "name"}, {"required", true}},
                                                       {{"name", "mood"}}}}});
  server->AddPrompt(greet, [](Context, GetPromptRequest req) -> Task<Result<GetPromptResult>> {
    GetPromptResult r;
    r.AddMessage("user", Content::MakeText("Hello " + req.Arguments()["name"]));
    co_return r;
  });
  // This URI also fits the template "notes:{id}" below. The different texts, "exact" here and the
  // dumped arguments there, tell which of the two handlers answered.
  server->AddResource(Resource("notes:readme", "readme"),
                      [](Context, ReadResourceRequest req) -> Task<Result<std::vector<ResourceContents>>> {
                        co_return std::vector<ResourceContents>{ResourceContents::MakeText(req.Uri(), "exact")};
                      });
  // The handler returns its arguments as text, which makes the variables taken from the URI
  // visible: reading notes:42 gives {"id":["42"]}, each variable holding a list of strings.
  auto added = server->AddResourceTemplate(
      ResourceTemplate("notes:{id}", "note"),
      [](Context, ReadResourceRequest req) -> Task<Result<std::vector<ResourceContents>>> {
        co_return std::vector<ResourceContents>{ResourceContents::MakeText(req.Uri(), req.Arguments().dump())};
      });
  // An ASSERT macro returns void from the enclosing function and so would not compile in one that
  // returns a server; EXPECT records the failure and carries on.
  EXPECT_TRUE(added.ok());
  return server;
}

// A null Json stands for "no reply", which is how callers check that a message went unanswered.
// Without a session argument the message comes from a throwaway session that is not registered, so
// tests that depend on session state must register one and pass it in.
Json Handle(Server& server, std::string_view text, std::shared_ptr<ServerSession> session = nullptr) {
  asio::io_context io;
  if (!session) session = std::make_shared<RecordingSession>();
  auto reply = RunTask(io, server.HandleMessage(Context(), session, text));
  return reply ? reply->ToJson() : Json();
}

// One row per method or refusal, all sent to the same server, each from a new unregistered
// session. A row expects either a result or an error, and a non-zero want_code decides which.
TEST(ServerTest, DispatchesEveryMethodWithItsResultOrError) {
  struct Case {
    std::string name;
    std::string request;
    Json want_result;      // compared when set (a subset check on objects)
    int want_code = 0;     // an error with this code when non-zero
    std::string want_message;
  };
  // In nlohmann brace lists, a list made up purely of two-item lists that begin with a string
  // becomes an object, and other lists become arrays. The extra brace level around content,
  // messages or tools is therefore what makes them arrays of objects.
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
       {{"prompts", {{{"name", "greet"}, {"arguments", {{{"name", "name"}, {"required", true}},
                                                        {{"name", "mood"}}}}}}}}},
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
      {"prompts/get without a required argument",
       R"({"jsonrpc":"2.0","id":27,"method":"prompts/get","params":{"name":"greet","arguments":{"mood":"calm"}}})",
       nullptr, kInvalidParams, "Invalid params: missing required argument 'name'"},
      {"a cursor that decodes but was never issued",
       R"({"jsonrpc":"2.0","id":28,"method":"tools/list","params":{"cursor":"Zm9v"}})", nullptr, kInvalidParams,
       "Invalid params: invalid cursor"},
  };

  auto server = MakeServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The false argument turns off parse exceptions, so the truncated row gives a discarded value
    // instead of ending the test. That value is not an object and falls into the null id branch
    // below.
    Json request = Json::parse(c.request, nullptr, false);
    Json reply = Handle(*server, c.request);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    // The answer names the request's id whenever the request had a valid one.
    if (request.is_object() && request.contains("id") && (request["id"].is_number() || request["id"].is_string())) {
      EXPECT_EQ(reply["id"], request["id"]);
    } else {
      // Reached by three rows: the truncated text, the batch, and the id that is an object. The
      // row without a jsonrpc member still has a usable id, 24, and must get it back although the
      // request is invalid.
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
    // Just the top-level keys a row names are compared, but their values must match in full. A row
    // giving only protocolVersion thus ignores the rest of the initialize result, while serverInfo
    // must hold exactly name and version.
    if (c.want_result.is_object() && !c.want_result.empty()) {
      for (const auto& [k, v] : c.want_result.items()) EXPECT_EQ(result[k], v) << k << " in " << result.dump();
    } else {
      // An expected empty object is compared whole; the loop above would have no keys to visit and
      // would accept any result for ping.
      EXPECT_EQ(result, c.want_result);
    }
  }
}

// The rows include a cancel for request 99, which is not running, a notification with an unknown
// name, and an answer to a request the server did not send. None of them is an error the sender
// hears about.
TEST(ServerTest, NotificationsAndAnswersGetNoReply) {
  auto server = MakeServer();
  for (const char* text : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
                           R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})",
                           R"({"jsonrpc":"2.0","id":5,"result":{}})",
                           // Malformed responses are not answered either.
                           R"({"jsonrpc":"2.0","id":5,"result":{},"error":{"code":-1,"message":"m"}})",
                           R"({"jsonrpc":"2.0","id":5,"error":{"message":"no code"}})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Handle(*server, text).is_null());
  }
}

TEST(ServerTest, AddingUnderAPresentKeyReplacesTheHandler) {
  auto server = MakeServer();
  server->AddTool(Tool("echo"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText("replaced");
  });
  // Still echo and fail: the name is the key, so the second echo takes the first one's place
  // instead of standing beside it.
  EXPECT_EQ(server->Tools().size(), 2u);
  Json reply = Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(reply["result"]["content"][0]["text"], "replaced");
}

// Two sessions are registered but one alone sends notifications/initialized. An added item must be
// announced to that session, and only if the capability of the item's own kind was enabled with
// listChanged.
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
  // Adds a resource and a template, which is why the matching row expects the same notification
  // twice. In EnableResources the first flag is for subscriptions and the second for list changes.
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
    // This notification alone marks the session as ready; no initialize request has to come before
    // it here. Leaving it out would make ready behave like fresh and receive nothing.
    Handle(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ready);
    c.add(server);
    std::vector<std::string> got;
    for (const auto& m : ready->Sent()) got.push_back(m["method"]);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(fresh->Sent().empty()) << "a session that has not finished its handshake is left alone";
    // Sessions are removed by id, while the test still holds the object, so its recorded messages
    // can be counted after the second round of adding. The count must stay at what the first round
    // produced.
    server.UnregisterSession("ready");
    c.add(server);
    EXPECT_EQ(ready->Sent().size(), c.want.size()) << "an unregistered session gets nothing more";
  }
}

// Items added for one session: listed, called and read by that session only,
// gone with it; another session naming them gets the unknown-item answers.
TEST(ServerTest, SessionItemsAreSeenByTheirSessionAlone) {
  // Both lists are filled by hooks that capture them by reference. They are declared before the
  // server so that they outlive it.
  std::vector<std::string> ended;
  ServerOptions options;
  // List changes are enabled for tools but not for prompts or resources. Alice's prompt, resource
  // and template below must therefore go unannounced.
  options.capabilities = ServerCapabilities().EnableTools(true).EnablePrompts(false).EnableResources(false, false);
  options.session_ended = [&ended](const std::string& id) { ended.push_back(id); };
  std::vector<std::string> unknown_calls;
  options.unknown_tool = [&unknown_calls](const Context&, const CallToolRequest& r) { unknown_calls.push_back(r.Name()); };
  auto server = MakeServer(options);
  auto alice = std::make_shared<RecordingSession>("alice");
  auto bob = std::make_shared<RecordingSession>("bob");
  server->RegisterSession(alice);
  server->RegisterSession(bob);
  // Bob stays registered without this step. He can still be given items and call them, but he is
  // not notified about them.
  Handle(*server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", alice);

  auto said = [](std::string who) {
    return [who](Context, CallToolRequest) -> Task<Result<CallToolResult>> { co_return CallToolResult::MakeText(who); };
  };
  // The prefix "own " marks an answer from a session's handler, and the dumped arguments show the
  // route: "own null" for the exact resource, an id list for the template.
  auto read = [](Context, ReadResourceRequest req) -> Task<Result<std::vector<ResourceContents>>> {
    co_return std::vector<ResourceContents>{ResourceContents::MakeText(req.Uri(), "own " + req.Arguments().dump())};
  };
  ASSERT_TRUE(server->AddSessionTool("alice", Tool("mine"), said("alice")));
  // Shares its name with a tool of the common table, to show that a session's own item shadows the
  // shared one for that session and leaves it in place for the others.
  ASSERT_TRUE(server->AddSessionTool("alice", Tool("echo"), said("alice's echo")));
  ASSERT_TRUE(server->AddSessionTool("bob", Tool("mine"), said("bob")));
  ASSERT_TRUE(server->AddSessionTool("bob", Tool("bobs"), said("bob")));
  ASSERT_TRUE(server->AddSessionPrompt("alice", Prompt("secret"), [](Context, GetPromptRequest) -> Task<Result<GetPromptResult>> {
    co_return GetPromptResult();
  }));
  ASSERT_TRUE(server->AddSessionResource("alice", Resource("vault:key", "key"), read));
  ASSERT_TRUE(server->AddSessionResourceTemplate("alice", ResourceTemplate("vault:{id}/x", "doc"), read));
  // The brace is never closed, so the template cannot be parsed and adding it reports false.
  // Nothing of it may show up in alice's template list.
  EXPECT_FALSE(server->AddSessionResourceTemplate("alice", ResourceTemplate("vault:{", "bad"), read));
  EXPECT_FALSE(server->AddSessionTool("carol", Tool("x"), said("carol"))) << "no such session";

  struct Case {
    std::string name;
    std::shared_ptr<RecordingSession> session;
    std::string request;
    std::string pointer;  // into the reply
    Json want;
  };
  // Going through a vector makes the value an array whatever the number of names, including the
  // single "greet".
  auto names = [](std::initializer_list<std::string> n) { return Json(std::vector<std::string>(n)); };
  // The lists join shared and own items, with a shadowed name appearing once. Alice has mine and
  // echo beside the shared echo and fail, which gives three names; bob has mine and bobs, which
  // gives four. Refusals use the same codes as items that exist nowhere.
  const std::vector<Case> cases = {
      {"alice calls her own tool", alice, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mine"}})",
       "/result/content/0/text", "alice"},
      {"bob calls his tool of the same name", bob, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mine"}})",
       "/result/content/0/text", "bob"},
      {"a session's own tool wins over a shared one", alice,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
       "/result/content/0/text", "alice's echo"},
      {"the shared tool for the other session", bob,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
       "/result/content/0/text", "x"},
      {"alice calling bob's tool is refused as unknown", alice,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bobs"}})", "/error/code", kInvalidParams},
      {"bob getting alice's prompt is refused", bob,
       R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"secret"}})", "/error/code", kInvalidParams},
      {"alice reads her resource", alice, R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"vault:key"}})",
       "/result/contents/0/text", "own null"},
      {"alice reads through her template", alice,
       R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"vault:7/x"}})", "/result/contents/0/text",
       R"(own {"id":["7"]})"},
      {"bob cannot read alice's resource", bob,
       R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"vault:key"}})", "/error/code",
       kResourceNotFoundCode},
      {"alice's tool list", alice, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "/result/tools",
       names({"echo", "fail", "mine"})},
      {"bob's tool list", bob, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "/result/tools",
       names({"bobs", "echo", "fail", "mine"})},
      {"bob's prompt list", bob, R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", "/result/prompts", names({"greet"})},
      {"alice's template list", alice, R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
       "/result/resourceTemplates", names({"note", "doc"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = Handle(*server, c.request, c.session);
    // at() throws when the path is absent, so a reply of the wrong shape, such as an error where a
    // result was expected, fails the test instead of comparing with null.
    Json got = reply.at(Json::json_pointer(c.pointer));
    // List entries carry schemas and other members that do not matter here, so a list is cut down
    // to its names, in order, before the comparison.
    if (got.is_array()) {
      Json listed = Json::array();
      for (const auto& item : got) listed.push_back(item["name"]);
      got = listed;
    }
    EXPECT_EQ(got, c.want) << reply.dump();
  }
  // Checked before alice's later call to "mine", which is unknown by then and would add an entry.
  // The refused prompt and resource are not in the list, as the hook concerns tool calls.
  EXPECT_EQ(unknown_calls, std::vector<std::string>{"bobs"});
  // Two of bob's own and the two shared ones: SessionTools reports what the session can see, not
  // what was added for it.
  EXPECT_EQ(server->SessionTools("bob").size(), 4u);
  EXPECT_EQ(server->Tools().size(), 2u) << "the shared table holds no session's items";

  // Only the initialized session that got an item hears of it.
  std::vector<std::string> heard;
  for (const auto& m : alice->Sent()) heard.push_back(m["method"]);
  // One announcement for mine and one for echo; the parentheses build a vector of two equal
  // strings. A replaced shared name is announced like a new one.
  EXPECT_EQ(heard, std::vector<std::string>(2, "notifications/tools/list_changed"));
  EXPECT_TRUE(bob->Sent().empty());

  // The second call finds no session under this id and must do nothing. A second entry in ended
  // would mean that clean-up hung on the hook could run twice.
  server->UnregisterSession("alice");
  server->UnregisterSession("alice");
  EXPECT_EQ(ended, std::vector<std::string>{"alice"}) << "the hook runs once per registered session";
  EXPECT_FALSE(server->AddSessionTool("alice", Tool("late"), said("late"))) << "an ended session takes no items";
  // The same object registers again under its old id. State is dropped with the registration, so
  // just echo and fail of the shared table remain visible to it.
  server->RegisterSession(alice);
  Json again = Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mine"}})", alice);
  EXPECT_EQ(again["error"]["code"], kInvalidParams) << "a new session of the same id starts without the old items";
  EXPECT_EQ(server->SessionTools("alice").size(), 2u);
}

// Two hooks run in the order they were added, before the answer is returned. The second throws,
// and the handshake must still succeed with the requested revision.
TEST(ServerTest, BeforeInitializeHookSeesTheRequestContextIdAndRequest) {
  constexpr ContextKey kKey{"request_id"};
  auto server = MakeServer();
  std::vector<std::string> seen;
  // The context is the one given to HandleMessage, so a value stored by the caller can be read
  // here. ValueAs gives a pointer that is null when the value is missing, hence the "none"
  // fallback. Dumping the id keeps its quotes, which shows that a string id stays a string.
  server->AddBeforeInitializeHook([&](Context ctx, const RequestId& id, const InitializeRequest& req) -> Task<void> {
    const auto* rid = ctx.ValueAs<std::string>(kKey);
    seen.push_back((rid ? *rid : "none") + " " + id.ToJson().dump() + " " + req.ClientInfo().Name());
    co_return;
  });
  server->AddBeforeInitializeHook([&](Context, const RequestId&, const InitializeRequest&) -> Task<void> {
    seen.push_back("second");
    throw std::runtime_error("hooks cannot fail the handshake");
    // Not reached, but it is what makes this lambda a coroutine. Without it the exception would
    // leave the call itself instead of coming out of the awaited task.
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
  // The outer lambda takes the next handler and returns one that wraps it. next is captured by
  // copy, so the wrapper stays usable after the middleware call has returned.
  return [](ToolHandler next) -> ToolHandler {
    return [next](Context ctx, CallToolRequest req) -> Task<Result<CallToolResult>> {
      // Copied before req is moved into next, because the error text needs the name after the
      // request is gone.
      std::string name = req.Name();
      std::string what;
      try {
        // The await has to happen inside the try block. Passing on the unawaited task would let
        // the handler's exception surface later, outside the catch.
        co_return co_await next(ctx, std::move(req));
      } catch (const std::exception& e) {
        // The message is copied out, as the exception object does not outlive the catch block.
        // Exceptions that do not derive from std::exception pass through.
        what = e.what();
      }
      co_return Error("panic recovered in " + name + " tool handler: " + what);
    };
  };
}

// Each tag notes its label on the way in, so the order of the log shows the nesting. For one call
// the chain is Recovery, outer, inner, then the tool.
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
  // Middleware from the options comes before what AddToolMiddleware adds. Recovery stands first
  // and is therefore outermost, where it can catch what the other wrappers throw as well as the
  // tool.
  options.tool_middleware = {Recovery(), tag("outer")};
  auto server = MakeServer(std::move(options));
  // Added after MakeServer has registered echo and before files__read exists. Both calls below
  // still log "inner", so middleware covers tools whether they were registered before or after it.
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
  // Two calls, two labels each. The first pair is there even though its tool threw, since the
  // labels are written before next is awaited.
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer", "inner"}));
}

TEST(ServerTest, UnknownToolHookSeesTheCallAndTheAnswerStays) {
  constexpr ContextKey kKey{"request_id"};
  std::vector<std::string> seen;
  ServerOptions options;
  // The hook is told of the call but returns nothing, so it cannot change the answer: the client
  // still gets the usual "not found" error. The later echo call adds nothing to seen, as that tool
  // exists.
  options.unknown_tool = [&](const Context& ctx, const CallToolRequest& req) {
    const auto* rid = ctx.ValueAs<std::string>(kKey);
    seen.push_back((rid ? *rid : "none") + " " + req.Name() + " " + req.Arguments().dump());
  };
  auto server = MakeServer(std::move(options));
  asio::io_context io;
  auto reply = RunTask(io, server->HandleMessage(
                               Context().WithValue(kKey, std::string("req-9")), std::make_shared<RecordingSession>(),
                               R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nosuch","arguments":{"a":1}}})"));
  ASSERT_TRUE(reply);
  const Json answer = reply->ToJson();
  EXPECT_EQ(answer["error"]["code"], kInvalidParams);
  EXPECT_EQ(answer["error"]["message"], "tool 'nosuch' not found: tool not found");
  Json known = Handle(*server, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"ok"}}})");
  EXPECT_EQ(known["result"]["content"][0]["text"], "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"req-9 nosuch {\"a\":1}"}));
}

// Hidden items leave the lists before paging and answer calls, gets and
// reads exactly as items that do not exist; the decision sees the request's
// context (here a caller name).
TEST(ServerTest, ItemVisibilityHidesPerRequest) {
  constexpr ContextKey kWho{"who"};
  ServerOptions options;
  // One item per page makes the order of filtering and paging visible. If hidden items were
  // removed after paging, the guest's first page would be empty, with a cursor to a second page
  // holding "fail".
  options.page_size = 1;
  options.item_visibility = [&](const Context& ctx, std::string_view kind, const std::string& key, const Json&) {
    const auto* who = ctx.ValueAs<std::string>(kWho);
    // Requests without a caller name, or with one other than "guest", see everything.
    if (who == nullptr || *who != "guest") return true;
    // For a guest this is false for the echo tool, every prompt, the notes:readme resource and
    // every template. The fail tool stays visible.
    return !(kind == "tools" && key == "echo") && kind != "prompts" && !(kind == "resources" && key == "notes:readme") &&
           kind != "resourceTemplates";
  };
  auto server = MakeServer(std::move(options));
  // The caller is carried by the context alone; the session is new each time. The same server can
  // thus give two callers different answers, which a decision stored at registration could not do.
  auto ask = [&](const std::string& who, const std::string& body) {
    asio::io_context io;
    auto reply = RunTask(io, server->HandleMessage(Context().WithValue(kWho, who), std::make_shared<RecordingSession>(),
                                                   body));
    return reply ? reply->ToJson() : Json();
  };
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Paging counts visible items only: the guest's single page is "fail".
  Json guest_tools = ask("guest", list);
  ASSERT_EQ(guest_tools["result"]["tools"].size(), 1u);
  EXPECT_EQ(guest_tools["result"]["tools"][0]["name"], "fail");
  EXPECT_FALSE(guest_tools["result"].contains("nextCursor"));
  Json owner_tools = ask("owner", list);
  EXPECT_EQ(owner_tools["result"]["tools"][0]["name"], "echo");
  // The owner has two tools on pages of one, so after echo there is still a page to fetch.
  EXPECT_TRUE(owner_tools["result"].contains("nextCursor"));
  for (const char* method : {"prompts/list", "resources/templates/list"}) {
    SCOPED_TRACE(method);
    Json r = ask("guest", std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + method + "\"}");
    // The list's key differs between the two methods, so the check takes the first member of the
    // result, which is the list itself.
    EXPECT_TRUE(r["result"].begin().value().empty()) << r.dump();
  }

  struct Case {
    // The second request names something that does not exist and sets the answer a hidden item has
    // to match. Codes are compared and messages are not, since the message repeats the requested
    // name.
    std::string body, hidden_like;
  };
  // The resource rows compare with "other:" URIs because these match no template. For
  // notes:readme, hiding the resource would not be enough by itself: the read could fall through
  // to "notes:{id}", which is why that template is hidden from the guest too.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nosuch","arguments":{"text":"x"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"greet","arguments":{"name":"a"}}})",
       R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"nosuch","arguments":{"name":"a"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"notes:readme"}})",
       R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"other:readme"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"notes:7"}})",
       R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"other:7"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json hidden = ask("guest", c.body);
    Json missing = ask("guest", c.hidden_like);
    ASSERT_TRUE(hidden.contains("error")) << hidden.dump();
    EXPECT_EQ(hidden["error"]["code"], missing["error"]["code"]);
    // The control for the row: the same request works for the owner, so the guest's error comes
    // from visibility and not from a bad request.
    EXPECT_TRUE(ask("owner", c.body).contains("result"));
  }
}

// With no Recovery in the chain the server itself must contain the exception. The prefix "internal
// error: " tells this path from a returned Error, whose text is sent as it is.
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
  // Set only if the wait was cut short, and then holds the reason. It stays empty while the tool
  // is waiting or if the full hour passes.
  std::optional<Error> ended_with;
  bool started = false;
  // Runs inside the call just before the wait, at a point where the request is known to be in
  // flight. Tests use it to cancel or to end the session at that moment.
  std::function<void()> on_start;
  ToolHandler handler() {
    // Captures this, so the BlockingTool must outlive any call still running through the handler.
    return [this](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
      started = true;
      if (on_start) on_start();
      // An hour is far longer than a test run, so the tool gets past this line in practice only
      // when its context ends.
      auto slept = co_await SleepFor(ctx, 1h);
      if (!slept) ended_with = slept.error();
      // A normal result even after cancelling. If the client receives no answer, that is the
      // server's doing and not a consequence of a failed tool.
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
  // The outer optional says whether HandleMessage has returned, the inner one whether it produced
  // a reply. The test needs the first set and the second empty; a single optional could not tell a
  // silent finish from a call that hangs.
  std::optional<std::optional<Message>> reply;
  // co_spawn receives the lambda itself, not the task it returns, and keeps the closure alive
  // while the coroutine runs. A lambda coroutine reaches its captures through the closure, so that
  // lifetime matters.
  asio::co_spawn(io, [&]() -> Task<void> {
    reply = co_await server->HandleMessage(Context(), session,
                                           R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"block"}})");
  }, asio::detached);
  // The callback is an ordinary function and cannot await, so the notifications are sent from a
  // coroutine spawned on the same io_context as the blocked call.
  blocking.on_start = [&] { asio::co_spawn(io, [&]() -> Task<void> {
    // The same id from another session names another request.
    (void)co_await server->HandleMessage(Context(), other,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}})");
    EXPECT_FALSE(blocking.ended_with.has_value());
    (void)co_await server->HandleMessage(Context(), session,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"user"}})");
  }, asio::detached); };
  // Returns once nothing is pending. A cancel that did not reach the tool would leave it on its
  // one-hour timer and hold the test here.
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
  // Called directly from the handler, so the session is gone before SleepFor is entered. The wait
  // has to notice a context that is already over, not just one that ends later.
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
  // Registered out of order on purpose. With pages of two, the five names must come back sorted as
  // a b, c d, e: three pages, the last without a cursor.
  for (const char* name : {"e", "a", "d", "c", "b"}) {
    server.AddTool(Tool(name), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> { co_return CallToolResult(); });
  }
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    // The first request carries no cursor; later ones send back the string from the previous page
    // unchanged, without looking inside it.
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json request{{"jsonrpc", "2.0"}, {"id", pages}, {"method", "tools/list"}, {"params", params}};
    Json reply = Handle(server, request.dump());
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    for (const auto& t : reply["result"]["tools"]) names.push_back(t["name"]);
    // Cleared before the reply is examined, so a page without nextCursor ends the loop. The limit
    // of ten stops a cursor that leads nowhere from looping forever.
    cursor.reset();
    if (reply["result"].contains("nextCursor")) cursor = reply["result"]["nextCursor"].get<std::string>();
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  server.AddPrompt(Prompt("a"), [](Context, GetPromptRequest) -> Task<Result<GetPromptResult>> {
    co_return GetPromptResult();
  });
  Json first = Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // A genuine cursor, taken from the first page of the tools. It is valid for tools/list, and the
  // last row below shows that a cursor is tied to the list it was issued for.
  const Json tools_cursor = first["result"]["nextCursor"];
  ASSERT_TRUE(tools_cursor.is_string());
  struct Case {
    std::string name;
    std::string method;
    Json cursor;
  };
  // Whatever is wrong with the cursor, the client gets the same code and message, so it cannot
  // tell a damaged cursor from a misplaced one.
  const std::vector<Case> refused = {
      {"not base64", "tools/list", "%%%"},
      {"not a string", "tools/list", 7},
      {"base64 of something else", "tools/list", "Zm9v"},
      {"a cursor of another list", "prompts/list", tools_cursor},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", c.method}, {"params", {{"cursor", c.cursor}}}};
    Json bad = Handle(server, request.dump());
    EXPECT_EQ(bad["error"]["code"], kInvalidParams) << bad.dump();
    EXPECT_EQ(bad["error"]["message"], "Invalid params: invalid cursor");
  }
}

// Batches exist in revisions up to 2025-03-26 only; a session is judged by
// the revision its initialize settled on.
TEST(ServerTest, BatchesAreAnsweredOnlyForRevisionsThatHaveThem) {
  struct Case {
    std::string revision;  // empty: the session never initialized
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"2024-11-05", true}, {"2025-03-26", true}, {"2025-06-18", false}, {"2025-11-25", false}, {"", false}};
  // Eight entries, five answers. The notification, the response with id 5 and the malformed
  // response with id 6 get none; the empty array, which is not a message, gets an error without an
  // id. The initialize entry is refused inside a batch even though the session may send batches.
  const Json batch = Json::parse(R"([
      {"jsonrpc":"2.0","id":1,"method":"ping"},
      {"jsonrpc":"2.0","method":"notifications/initialized"},
      {"jsonrpc":"2.0","id":"e","method":"tools/call","params":{"name":"echo","arguments":{"text":"in a batch"}}},
      {"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},
      {"jsonrpc":"2.0","id":4},
      [],
      {"jsonrpc":"2.0","id":5,"result":{}},
      {"jsonrpc":"2.0","id":6,"result":{},"error":{"code":-1,"message":"m"}}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    auto server = MakeServer();
    auto session = std::make_shared<RecordingSession>();
    server->RegisterSession(session);
    if (!c.revision.empty()) {
      Json init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", c.revision}}}};
      Handle(*server, init.dump(), session);
    }
    // "s1" is the id a RecordingSession has when none is given. The answer is kept per session,
    // and the one without an initialize counts as not having batches.
    EXPECT_EQ(server->AcceptsBatches("s1"), c.accepted);
    asio::io_context io;
    auto answer = RunTask(io, server->HandleBatch(Context(), session, batch));
    ASSERT_TRUE(answer.has_value());
    if (!c.accepted) {
      // A refused batch gets one error object with a null id, not an array with an error per
      // entry.
      EXPECT_EQ(*answer, Message::MakeError(std::nullopt, {kInvalidRequest, "Invalid Request: batches are not supported",
                                                           std::nullopt}).ToJson());
      continue;
    }
    ASSERT_TRUE(answer->is_array()) << answer->dump();
    // Answers come in any order: index them by id (the ones without an id by message).
    std::map<std::string, Json> by_id;
    for (const auto& a : *answer) {
      // dump() keeps the quotes of a string id, so the call with id "e" is found under "\"e\""
      // while the number 1 is found under "1".
      by_id[a["id"].is_null() ? a["error"]["message"].get<std::string>() : a["id"].dump()] = a;
    }
    ASSERT_EQ(by_id.size(), 5u) << answer->dump();  // no answer to either response
    EXPECT_EQ(by_id["1"]["result"], Json::object());
    EXPECT_EQ(by_id["\"e\""]["result"]["content"][0]["text"], "in a batch");
    EXPECT_EQ(by_id["3"]["error"]["message"], "Invalid Request: initialize must not be part of a batch");
    EXPECT_EQ(by_id["4"]["error"]["code"], kInvalidRequest);
    EXPECT_EQ(by_id["Invalid Request: a message must be a JSON object"]["error"]["code"], kInvalidRequest);
  }

  // An empty batch, and one of notifications only.
  auto server = MakeServer();
  auto session = std::make_shared<RecordingSession>();
  server->RegisterSession(session);
  Handle(*server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", session);
  asio::io_context io;
  // An empty array is refused as a whole with a single error object, although this session's
  // revision does allow batches.
  auto empty = RunTask(io, server->HandleBatch(Context(), session, Json::array()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)["error"]["message"], "Invalid Request: empty batch");
  auto quiet = RunTask(io, server->HandleBatch(Context(), session,
                                               Json::parse(R"([{"jsonrpc":"2.0","method":"notifications/x"}])")));
  EXPECT_FALSE(quiet.has_value()) << "a batch without requests is not answered";
}

// One handler serves prompt arguments and template variables alike. The server turns the plain
// list it returns into values, total and hasMore.
TEST(ServerTest, CompletionAnswersWithTheHandlersSuggestionsCappedAtAHundred) {
  struct Case {
    std::string name;
    std::string params;
    // A null expectation together with a zero code marks the row about the limit, which is checked
    // by counts instead of by listing a hundred values.
    Json want_completion;  // compared when set
    int want_code = 0;
  };
  const std::vector<Case> cases = {
      {"prompt argument by prefix", R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"city","value":"par"}})",
       {{"values", {"paris", "park"}}, {"total", 2}, {"hasMore", false}}},
      {"template variable by its uri",
       R"({"ref":{"type":"ref/resource","uri":"notes:{id}"},"argument":{"name":"id","value":""}})",
       {{"values", {"notes:{id}/id"}}, {"total", 1}, {"hasMore", false}}},
      {"more than a hundred are cut", R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"many","value":""}})",
       nullptr},
      {"argument without a value", R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"city"}})", nullptr,
       kInvalidParams},
      {"no ref", R"({"argument":{"name":"city","value":"x"}})", nullptr, kInvalidParams},
      {"handler error", R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"broken","value":""}})", nullptr,
       kInternalError},
  };
  auto server = MakeServer();
  // The params are empty as well, yet the answer is "method not found": whether a handler exists
  // is settled before the params are examined.
  EXPECT_EQ(Handle(*server, R"({"jsonrpc":"2.0","id":0,"method":"completion/complete","params":{}})")["error"]["code"],
            kMethodNotFound)
      << "without a handler the method is unknown";

  server->SetCompletionHandler([](Context, CompleteRequest req) -> Task<Result<std::vector<std::string>>> {
    if (req.ArgumentName() == "broken") co_return Error("no suggestions today");
    // 150 suggestions: the reply must hold 100 values, a total of 150 and hasMore true. The cut is
    // made by the server, so a handler may return more than fits.
    if (req.ArgumentName() == "many") co_return std::vector<std::string>(150, "x");
    if (req.RefType() == "ref/resource") co_return std::vector<std::string>{req.RefName() + "/" + req.ArgumentName()};
    std::vector<std::string> out;
    for (std::string c : {"paris", "park", "rome"}) {
      // rfind with position 0 matches only at the start, so it is a prefix test: "par" keeps paris
      // and park and drops rome. An empty value would keep all three.
      if (c.rfind(req.ArgumentValue(), 0) == 0) out.push_back(c);
    }
    co_return out;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":)" + c.params + "}");
    if (c.want_code != 0) {
      EXPECT_EQ(reply["error"]["code"], c.want_code) << reply.dump();
      continue;
    }
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& completion = reply["result"]["completion"];
    if (c.want_completion.is_null()) {
      EXPECT_EQ(completion["values"].size(), 100u);
      EXPECT_EQ(completion["total"], 150);
      EXPECT_EQ(completion["hasMore"], true);
    } else {
      EXPECT_EQ(completion, c.want_completion);
    }
  }
}

TEST(ServerTest, ResourceUpdatesReachOnlyTheSessionsSubscribedToTheUri) {
  const char* subscribe_a = R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"notes:a"}})";
  {
    auto server = MakeServer();  // resources.subscribe not declared
    // Without the declared capability the method is treated as unknown, even though the server
    // does have resources to subscribe to.
    EXPECT_EQ(Handle(*server, subscribe_a)["error"]["code"], kMethodNotFound);
  }
  ServerOptions options;
  options.capabilities.EnableResources(true, false);
  auto server = MakeServer(std::move(options));
  auto watcher = std::make_shared<RecordingSession>("watcher");
  auto bystander = std::make_shared<RecordingSession>("bystander");
  server->RegisterSession(watcher);
  server->RegisterSession(bystander);

  // The watcher subscribes to notes:a and notes:b and then drops notes:a. The request without a
  // uri is refused and must leave the remaining subscription as it was.
  EXPECT_EQ(Handle(*server, subscribe_a, watcher)["result"], Json::object());
  Handle(*server, R"({"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":"notes:b"}})", watcher);
  Handle(*server, R"({"jsonrpc":"2.0","id":3,"method":"resources/unsubscribe","params":{"uri":"notes:a"}})", watcher);
  EXPECT_EQ(Handle(*server, R"({"jsonrpc":"2.0","id":4,"method":"resources/subscribe","params":{}})", watcher)["error"]["code"],
            kInvalidParams);
  EXPECT_EQ(server->SessionSubscriptions("watcher"), std::vector<std::string>{"notes:b"});

  // Two updates, one delivery, because notes:a is no longer subscribed. The watcher has not sent
  // notifications/initialized, so unlike a list change, an update depends on the subscription and
  // not on the finished handshake.
  server->NotifyResourceUpdated("notes:a");
  server->NotifyResourceUpdated("notes:b");
  const auto sent = watcher->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "notifications/resources/updated");
  EXPECT_EQ(sent[0]["params"]["uri"], "notes:b");
  EXPECT_TRUE(bystander->Sent().empty());

  server->UnregisterSession("watcher");
  server->NotifyResourceUpdated("notes:b");
  EXPECT_EQ(watcher->Sent().size(), 1u) << "an ended session's subscriptions go with it";
}

TEST(ServerTest, HandlersLogAtTheSessionsLevelAndReportProgressForATokenOnly) {
  auto server = MakeServer();
  // Collects the calls that report an error. A message below the session's level and progress
  // without a token must not appear here: both are dropped quietly and count as success.
  std::vector<std::string> failures;
  server->AddTool(Tool("work"), [&](Context ctx, CallToolRequest req) -> Task<Result<CallToolResult>> {
    for (const char* level : {"debug", "info", "error"}) {
      if (auto r = server->Log(ctx, level, "work", std::string("at ") + level); !r) failures.push_back(r.error().Text());
    }
    if (auto r = server->Log(ctx, "loud", "work", "x"); !r) failures.push_back(r.error().Text());
    // A fresh Context carries no session, so there is nobody to send to and Log returns an error,
    // even at a level that would pass.
    if (auto r = server->Log(Context(), "error", "work", "x"); !r) failures.push_back(r.error().Text());
    for (double p : {25.0, 100.0}) {
      if (auto r = NotifyProgress(ctx, req, p, 100.0, "step"); !r) failures.push_back(r.error().Text());
    }
    co_return CallToolResult::MakeText("done");
  });
  auto session = std::make_shared<RecordingSession>();
  server->RegisterSession(session);
  // The level applies from here on for this session: "debug" is held back, "info" and "error" go
  // out.
  Handle(*server, R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"info"}})", session);
  Handle(*server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"work","_meta":{"progressToken":"tok"}}})",
         session);
  Handle(*server, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"work"}})", session);

  std::vector<std::string> got;
  for (const auto& m : session->Sent()) {
    const Json& p = m["params"];
    // Log messages have a data member and progress messages do not, which is what picks the form:
    // level, logger and text for the former, the whole params for the latter.
    got.push_back(m["method"].get<std::string>() + " " +
                  (p.contains("data") ? p["level"].get<std::string>() + " " + p["logger"].get<std::string>() + " " +
                                            p["data"].get<std::string>()
                                      : p.dump()));
  }
  const std::vector<std::string> once = {
      "notifications/message info work at info",
      "notifications/message error work at error",
  };
  std::vector<std::string> want = once;
  want.push_back(R"(notifications/progress {"progressToken":"tok","progress":25.0,"total":100.0,"message":"step"})");
  want.push_back(R"(notifications/progress {"progressToken":"tok","progress":100.0,"total":100.0,"message":"step"})");
  want.insert(want.end(), once.begin(), once.end());  // the second call carries no token
  // Six messages in order: two logs and two progress steps for the first call, then the two logs
  // of the second.
  EXPECT_EQ(got, want);
  // The unknown level and the missing session fail once per call, and there are two calls.
  EXPECT_EQ(failures, (std::vector<std::string>{"unknown log level 'loud'", "no session to log to",
                                                "unknown log level 'loud'", "no session to log to"}));
}

// A session whose client answers each request of the server with `answer`
// (given the request), sent back through the core as the client would.
class AnsweringSession : public RecordingSession {
 public:
  // The io_context and the server pointer are taken by reference, so both variables must outlive
  // the session.
  AnsweringSession(std::string id, asio::io_context& io, std::shared_ptr<Server>& server,
                   std::function<std::optional<std::string>(const Json&)> answer)
      : RecordingSession(std::move(id)), io_(io), server_(server), answer_(std::move(answer)) {}
  std::shared_ptr<ServerSession> answer_as;  // the session the answer arrives on (this one when null)

  // Everything sent is recorded first, so tests can inspect it, but only requests are answered; a
  // notification such as notifications/cancelled ends here.
  Result<void> Send(const Message& message) override {
    (void)RecordingSession::Send(message);
    if (!message.IsRequest()) return Ok();
    auto text = answer_(message.ToJson());
    // No text means that the client stays silent, which leaves the server waiting until something
    // else ends the wait.
    if (!text) return Ok();
    std::shared_ptr<ServerSession> from = answer_as ? answer_as : self_.lock();
    // Send is not a coroutine and cannot await HandleMessage, so the answer travels in one of its
    // own. It captures copies of the server pointer, the session and the text, because the locals
    // are gone once Send returns.
    asio::co_spawn(io_, [server = server_, from, text = *text]() -> Task<void> {
      Context ctx;
      auto none = co_await server->HandleMessage(ctx, from, text);
      EXPECT_FALSE(none.has_value()) << "an answer is not answered";
    }, asio::detached);
    return Ok();
  }
  // Has to be set by the test right after make_shared; until then lock() gives null and the answer
  // would have no session to arrive on. A weak pointer is needed because a shared one to itself
  // would keep the session alive for good.
  std::weak_ptr<ServerSession> self_;

 private:
  asio::io_context& io_;
  // Refers to the test's variable and does not own the server, so a server that holds this session
  // does not form an ownership cycle with it.
  std::shared_ptr<Server>& server_;
  std::function<std::optional<std::string>(const Json&)> answer_;
};

TEST(ServerTest, SendRequestAwaitsTheClientsAnswerOnTheSameSession) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const Json&)> answer;
    bool answer_from_other_session = false;
    bool cancel_after_send = false;
    std::string want;  // the tool's text: the result, or "error <code> <message>"
    // A value below the default also marks the timeout row: the checks at the end of the loop
    // compare with 60s.
    std::chrono::milliseconds timeout = 60s;
  };
  // Copies the id out of the server's own request, since the server picks it and finds the waiting
  // call by it.
  auto reply = [](std::string body) {
    return [body](const Json& request) -> std::optional<std::string> {
      return R"({"jsonrpc":"2.0","id":)" + request["id"].dump() + "," + body + "}";
    };
  };
  // In the third row a well-formed answer with the right id arrives on session s2. It must not
  // complete the wait, so that row also needs the cancel to finish, and expects the same text as
  // the row where nobody answers.
  const std::vector<Case> cases = {
      {"result", reply(R"("result":{"role":"assistant","content":{"type":"text","text":"hi"}})"), false, false,
       R"({"role":"assistant","content":{"type":"text","text":"hi"}})"},
      {"error response", reply(R"("error":{"code":-1,"message":"user declined"})"), false, false,
       "error -1 sampling/createMessage: user declined"},
      {"an answer from another session is not ours", reply(R"("result":{})"), true, true, "error -32603 context canceled"},
      {"cancelled while waiting", [](const Json&) { return std::nullopt; }, false, true,
       "error -32603 context canceled"},
      {"no answer within the timeout", [](const Json&) { return std::nullopt; }, false, false,
       "error -32603 sampling/createMessage: the client did not answer within 20ms: context deadline exceeded", 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ServerOptions options;
    options.request_timeout = c.timeout;
    std::shared_ptr<Server> server = MakeServer(options);
    std::string got;
    std::optional<Error> failure;
    CancelFunc cancel_call;
    server->AddTool(Tool("ask"), [&](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
      // The call gets its own cancellable context, and the cancel function is handed to the test.
      // This ends the wait for the client while the surrounding tool call goes on and can return
      // its text.
      auto [call_ctx, cancel] = ctx.WithCancel();
      cancel_call = cancel;
      Json params = {{"messages", Json::array()}, {"maxTokens", 10}};
      auto answer = co_await server->SendRequest(call_ctx, method::kSamplingCreateMessage, std::move(params));
      if (answer) {
        got = answer->dump();
      } else {
        // The code shows where the failure arose: -1 is the client's own and is passed through,
        // while a cancel or timeout on this side becomes -32603.
        got = "error " + std::to_string(ToJsonRpcError(answer.error()).code) + " " + answer.error().Text();
        failure = answer.error();
      }
      co_return CallToolResult::MakeText(got);
    });
    auto session = std::make_shared<AnsweringSession>("s1", io, server, c.answer);
    session->self_ = session;
    auto other = std::make_shared<RecordingSession>("s2");
    if (c.answer_from_other_session) session->answer_as = other;
    server->RegisterSession(session);
    server->RegisterSession(other);
    if (c.cancel_after_send) {
      // post() queues behind work that is already waiting, and nesting it gives the call several
      // turns to start and send. If cancel_call were still empty by then, nothing would be
      // cancelled and the wait would run into the 60 second timeout.
      asio::post(io, [&] {
        // By now the request is out and the answer, if any, on its way.
        asio::post(io, [&] { asio::post(io, [&] { if (cancel_call) cancel_call(); }); });
      });
    }
    auto result = RunTask(io, server->HandleMessage(Context(), session,
                                                    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ask"}})"));
    EXPECT_EQ(got, c.want);
    ASSERT_TRUE(result.has_value());
    const auto sent = session->Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["method"], "sampling/createMessage");
    EXPECT_EQ(sent[0]["params"]["maxTokens"], 10);
    // The text alone could be imitated, so the error is also checked by kind: callers can test for
    // kDeadlineExceeded without reading the message.
    if (c.timeout < 60s) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_TRUE(failure->Is(kDeadlineExceeded));
    }
    // Giving up obliges the server to tell the client, with a notification naming the id of the
    // request it had sent. Rows that were answered must show the request and nothing else.
    if (c.cancel_after_send || c.timeout < 60s) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1]["method"], "notifications/cancelled");
      EXPECT_EQ(sent[1]["params"]["requestId"], sent[0]["id"]);
    } else {
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

TEST(ServerTest, SendRequestFailsWhenTheSessionEndsAndRemembersClientCapabilities) {
  asio::io_context io;
  std::shared_ptr<Server> server = MakeServer();
  std::optional<Error> failed;
  auto session = std::make_shared<AnsweringSession>("s1", io, server, [&](const Json&) -> std::optional<std::string> {
    // Posted, so the session ends on a later turn, after Send has returned and not in the middle
    // of it.
    asio::post(io, [&] { server->UnregisterSession("s1"); });
    return std::nullopt;
  });
  session->self_ = session;
  server->RegisterSession(session);
  Handle(*server,
         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"sampling":{}},"clientInfo":{"name":"c","version":"1"}}})",
         session);
  // Taken from the initialize request and kept under the session's id; an id that is not
  // registered gives null.
  EXPECT_EQ(server->SessionClientCapabilities("s1"), (Json{{"sampling", Json::object()}}));
  EXPECT_TRUE(server->SessionClientCapabilities("nobody").is_null());

  // Asked outside any request of the session, so that ending the session is
  // the only thing that can end the wait.
  auto ask = [&]() -> Task<void> {
    // HandleMessage is not involved here, so the session must be put into the context by hand for
    // SendRequest to find it.
    Context ctx = Context().WithValue(kSessionContextKey, std::shared_ptr<ServerSession>(session));
    Json params = Json::object();
    auto answer = co_await server->SendRequest(ctx, method::kElicitationCreate, std::move(params));
    if (!answer) failed = answer.error();
  };
  RunTask(io, ask());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Text(), "session s1 ended before the client answered elicitation/create");

  failed.reset();
  // The session is already gone this time, so the request fails at once. The different text
  // separates "ended while waiting" from "had ended before asking".
  RunTask(io, ask());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Text(), "session s1 has ended");
}

TEST(ServerTest, RequestsToTheClientFailAtOnceWhenItsInputHasEnded) {
  asio::io_context io;
  std::shared_ptr<Server> server = MakeServer();
  auto session = std::make_shared<AnsweringSession>("s1", io, server, [&](const Json&) -> std::optional<std::string> {
    // Ends just the input side: the session stays registered and can still be sent to, but no
    // answer can come from it. Posted for the same reason as above, so that the first request is
    // already waiting.
    asio::post(io, [&] { server->CloseSessionInput("s1"); });
    return std::nullopt;
  });
  session->self_ = session;
  server->RegisterSession(session);
  std::vector<std::string> failures;
  auto ask = [&]() -> Task<void> {
    Context ctx = Context().WithValue(kSessionContextKey, std::shared_ptr<ServerSession>(session));
    Json params = Json::object();
    auto answer = co_await server->SendRequest(ctx, method::kElicitationCreate, std::move(params));
    failures.push_back(answer ? "answered" : answer.error().Text());
  };
  RunTask(io, ask());
  // The second request must fail before anything is sent. Together with the count of one below,
  // this shows that a client which cannot answer is not asked.
  RunTask(io, ask());
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "the input of session s1 ended before the client answered elicitation/create",
                          "the input of session s1 has ended: no answer can arrive"}));
  EXPECT_EQ(session->Sent().size(), 1u) << "nothing is asked once no answer can come";
}

}  // namespace
}  // namespace tarnwell::mcp
