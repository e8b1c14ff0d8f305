// This layer's MCP client against the reference server
// @modelcontextprotocol/server-everything (run with node, without npx), over
// each transport the server offers: stdio, HTTP+SSE and streamable HTTP.
//
// The environment names the peer: NODE_EXECUTABLE, EVERYTHING_SERVER_DIR (the
// installed package's directory; its package.json names the entry script)
// and LISTEN_PRELOAD (a script preloaded into the HTTP servers that pins
// their listening socket to 127.0.0.1 and reports the port the kernel picked
// for PORT=0). Each test starts its own server process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "mcp/client.h"
#include "mcp/transport/http/http_client_transports.h"
#include "mcp/transport/stdio_client.h"

extern char** environ;

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The entry script of the installed server-everything package.
Result<std::string> EverythingEntryScript() {
  const std::string dir = EnvOrEmpty("EVERYTHING_SERVER_DIR");
  if (dir.empty()) return Error("EVERYTHING_SERVER_DIR is not set");
  std::ifstream in(dir + "/package.json");
  if (!in) return Error("cannot read " + dir + "/package.json");
  auto package = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!package.is_object() || !package.contains("bin")) return Error("package.json has no bin entry");
  const auto& bin = package["bin"];
  if (bin.is_string()) return dir + "/" + bin.get<std::string>();
  if (bin.is_object() && !bin.empty() && bin.begin()->is_string()) return dir + "/" + bin.begin()->get<std::string>();
  return Error("package.json has an unreadable bin entry");
}

// The reference server run over HTTP by node, listening on 127.0.0.1 at the
// port the kernel picked. The destructor stops it (SIGTERM, then SIGKILL)
// and reaps it, so no test leaves a server behind.
class HttpEverythingServer {
 public:
  // `transport` is the server's own name for it: "sse" or "streamableHttp".
  static Result<std::unique_ptr<HttpEverythingServer>> Start(const std::string& node, const std::string& script,
                                                             const std::string& transport) {
    const std::string preload = EnvOrEmpty("LISTEN_PRELOAD");
    if (preload.empty()) return Error("LISTEN_PRELOAD is not set");
    // The report pipe sits above the standard descriptors, so the dup2 onto
    // descriptor 3 in the child always makes a fresh, inheritable copy.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    const int report_read = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int report_write = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    if (report_read < 0 || report_write < 0) return Error("cannot move the report pipe");

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PORT=") || entry.starts_with("LISTEN_REPORT_FD=")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("PORT=0");
    env_text.push_back("LISTEN_REPORT_FD=3");
    std::vector<std::string> arg_text = {node, "--require", preload, script, transport};
    auto pointers = [](std::vector<std::string>& text) {
      std::vector<char*> out;
      for (auto& t : text) out.push_back(t.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(arg_text);
    auto envp = pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The server's chatter (on both streams) goes to the test's log.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report_write, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, node.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report_write);
    if (spawned != 0) {
      ::close(report_read);
      return Error("spawn " + node + ": " + std::strerror(spawned));
    }
    auto server = std::unique_ptr<HttpEverythingServer>(new HttpEverythingServer(pid));
    auto port = ReadReportedPort(report_read);
    ::close(report_read);
    if (!port) return port.error();
    server->port_ = *port;
    return server;
  }

  ~HttpEverythingServer() {
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  uint16_t port() const { return port_; }

 private:
  explicit HttpEverythingServer(pid_t pid) : pid_(pid) {}

  // Reads the preload's "listening 127.0.0.1:PORT" line; fails when the
  // server ends (or stays silent for a minute) before listening.
  static Result<uint16_t> ReadReportedPort(int fd) {
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error("the server did not report its port within a minute");
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buf[128];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error("the server ended before listening (see its output above)");
      line.append(buf, size_t(n));
    }
    const std::string prefix = "listening 127.0.0.1:";
    if (!line.starts_with(prefix)) return Error("unexpected listen report: " + line);
    const int port = std::atoi(line.c_str() + prefix.size());
    if (port <= 0 || port > 65535) return Error("unexpected listen report: " + line);
    return static_cast<uint16_t>(port);
  }

  pid_t pid_;
  uint16_t port_ = 0;
};

template <class T>
Task<void> Deliver(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(task));
}

template <class T>
std::vector<std::string> Names(const std::vector<T>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.Name());
  return names;
}

// The first text item of a tool result, or "".
std::string FirstText(const CallToolResult& result) {
  for (const auto& item : result.ContentItems()) {
    if (item.IsText()) return item.Text();
  }
  return "";
}

// The parameter is the server's name for the transport: "stdio", "sse" or
// "streamableHttp".
class EverythingServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    io_thread_ = std::thread([this] { io_.run(); });

    auto script = EverythingEntryScript();
    ASSERT_TRUE(script) << script.error();
    const std::string node_env = EnvOrEmpty("NODE_EXECUTABLE");
    const std::string node = node_env.empty() ? "node" : node_env;
    std::unique_ptr<ClientTransport> transport;
    if (GetParam() == "stdio") {
      StdioClientOptions options;
      options.command = node;
      options.args = {*script, "stdio"};
      options.logger = [](std::string_view line) { std::cerr << "[everything] " << line << "\n"; };
      auto stdio = StdioClientTransport::Spawn(io_.get_executor(), std::move(options));
      ASSERT_TRUE(stdio) << stdio.error();
      pid_ = (*stdio)->Pid();
      transport = std::move(*stdio);
    } else {
      auto server = HttpEverythingServer::Start(node, *script, GetParam());
      ASSERT_TRUE(server) << server.error();
      http_server_ = std::move(*server);
      const std::string base = "http://127.0.0.1:" + std::to_string(http_server_->port());
      if (GetParam() == "sse") {
        transport = std::make_unique<SseClientTransport>(io_, HttpClientTransportOptions{.url = base + "/sse"});
      } else {
        transport =
            std::make_unique<StreamableHttpClientTransport>(io_, HttpClientTransportOptions{.url = base + "/mcp"});
      }
    }
    client_ = std::make_unique<Client>(io_.get_executor(), std::move(transport));
    auto started = Run(client_->Start(Context::Background()));
    ASSERT_TRUE(started) << started.error();

    auto init = Run(client_->Initialize(
        Context::Background(), InitializeRequest("2025-11-25", Implementation("tarnwell-interop", "0.0.1"))));
    ASSERT_TRUE(init) << init.error();
    init_ = *init;
  }

  void TearDown() override {
    if (client_ && !client_->Closed()) (void)Run(client_->Close());
    work_.reset();
    io_thread_.join();
    http_server_.reset();
  }

  // Runs a task on the client's one-thread io_context and waits for it.
  template <class T>
  T Run(Task<T> task) {
    return Start(std::move(task)).get();
  }
  template <class T>
  std::future<T> Start(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, Deliver(std::move(task), promise), asio::detached);
    return future;
  }

  Result<CallToolResult> Call(std::string_view name, Json arguments, Context ctx = Context::Background()) {
    return Run(client_->CallTool(ctx, CallToolRequest(name, std::move(arguments))));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread io_thread_;
  std::unique_ptr<Client> client_;
  std::optional<InitializeResult> init_;
  pid_t pid_ = -1;  // the stdio child
  std::unique_ptr<HttpEverythingServer> http_server_;
};

TEST_P(EverythingServerTest, HandshakeAtLatestRevision) {
  EXPECT_EQ(init_->ProtocolVersion(), "2025-11-25");
  EXPECT_EQ(init_->ServerInfo().Name(), "mcp-servers/everything");
  EXPECT_FALSE(init_->ServerInfo().Version().empty());
  const auto caps = init_->Capabilities();
  EXPECT_TRUE(caps.HasTools());
  EXPECT_TRUE(caps.HasPrompts());
  EXPECT_TRUE(caps.HasResources());
  EXPECT_TRUE(caps.HasLogging());
  EXPECT_TRUE(caps.ResourcesSubscribe());
  // Capabilities this layer does not model (tasks, completions) pass through.
  EXPECT_TRUE(caps.ToJson().contains("completions"));
  ASSERT_TRUE(client_->ServerInitializeResult());
  EXPECT_EQ(client_->ServerInitializeResult()->ToJson(), init_->ToJson());
  EXPECT_TRUE(Run(client_->Ping(Context::Background())));
}

// Whole lists agree with a walk over single pages that follows nextCursor,
// and hold the reference server's known items with their fields intact.
TEST_P(EverythingServerTest, ListsFollowPages) {
  const Context ctx = Context::Background();

  auto tools = Run(client_->ListTools(ctx));
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> paged;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = Run(client_->ListToolsPage(ctx, cursor));
    ASSERT_TRUE(page) << page.error();
    for (const auto& t : page->items) paged.push_back(t.Name());
    cursor = page->next_cursor;
    ASSERT_LT(++pages, 100) << "nextCursor never ends";
  } while (cursor);
  EXPECT_EQ(paged, Names(*tools));
  EXPECT_THAT(Names(*tools), IsSupersetOf({"echo", "get-sum", "get-tiny-image", "get-structured-content"}));
  for (const auto& tool : *tools) {
    SCOPED_TRACE(tool.Name());
    EXPECT_TRUE(tool.InputSchema().is_object());
    if (tool.Name() == "get-structured-content") {
      EXPECT_TRUE(tool.OutputSchema().is_object());
      // A field this layer does not model arrives unchanged.
      EXPECT_EQ(tool.InputSchema().value("$schema", ""), "http://json-schema.org/draft-07/schema#");
    }
  }

  auto prompts = Run(client_->ListPrompts(ctx));
  ASSERT_TRUE(prompts) << prompts.error();
  EXPECT_THAT(Names(*prompts), IsSupersetOf({"simple-prompt", "args-prompt"}));
  for (const auto& prompt : *prompts) {
    if (prompt.Name() != "args-prompt") continue;
    std::vector<std::pair<std::string, bool>> args;
    for (const auto& a : prompt.Arguments()) args.emplace_back(a.Name(), a.Required());
    EXPECT_THAT(args, Contains(std::pair<std::string, bool>("city", true)));
  }

  auto resources = Run(client_->ListResources(ctx));
  ASSERT_TRUE(resources) << resources.error();
  std::vector<std::string> uris;
  for (const auto& r : *resources) uris.push_back(r.Uri());
  EXPECT_THAT(uris, Contains("demo://resource/static/document/features.md"));

  auto templates = Run(client_->ListResourceTemplates(ctx));
  ASSERT_TRUE(templates) << templates.error();
  std::vector<std::string> texts;
  for (const auto& t : *templates) texts.push_back(t.UriTemplate());
  EXPECT_THAT(texts, IsSupersetOf({"demo://resource/dynamic/text/{resourceId}", "demo://resource/dynamic/blob/{resourceId}"}));
}

TEST_P(EverythingServerTest, ToolCalls) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string text;  // expected first text item
  };
  const std::vector<Case> cases = {
      {"echo", {{"message", "hello from tarnwell"}}, "Echo: hello from tarnwell"},
      {"echo", {{"message", "ünïcode ✓ \"quoted\"\nnewline"}}, "Echo: ünïcode ✓ \"quoted\"\nnewline"},
      {"get-sum", {{"a", 2}, {"b", 3}}, "The sum of 2 and 3 is 5."},
      {"get-sum", {{"a", -1.5}, {"b", 0.5}}, "The sum of -1.5 and 0.5 is -1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto result = Call(c.tool, c.arguments);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->IsError());
    EXPECT_EQ(FirstText(*result), c.text);
  }

  auto structured = Call("get-structured-content", {{"location", "Chicago"}});
  ASSERT_TRUE(structured) << structured.error();
  ASSERT_TRUE(structured->StructuredContent().is_object());
  EXPECT_TRUE(structured->StructuredContent().contains("temperature"));
  EXPECT_EQ(Json::parse(FirstText(*structured)), structured->StructuredContent());

  auto image = Call("get-tiny-image", Json::object());
  ASSERT_TRUE(image) << image.error();
  std::vector<std::string> types;
  for (const auto& item : image->ContentItems()) {
    types.push_back(item.Type());
    if (item.Type() == "image") {
      EXPECT_EQ(item.MimeType(), "image/png");
      EXPECT_THAT(item.Data(), StartsWith("iVBORw0KGgo"));  // base64 of the PNG signature
    }
  }
  EXPECT_THAT(types, Contains("image"));

  // The reference server answers an unknown tool with a tool error result.
  auto unknown = Call("no-such-tool", Json::object());
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->IsError());
  EXPECT_THAT(FirstText(*unknown), HasSubstr("no-such-tool"));
}

TEST_P(EverythingServerTest, PromptsAndResources) {
  const Context ctx = Context::Background();
  auto prompt = Run(client_->GetPrompt(ctx, GetPromptRequest("args-prompt", {{"city", "Oslo"}})));
  ASSERT_TRUE(prompt) << prompt.error();
  ASSERT_EQ(prompt->Messages().size(), 1u);
  EXPECT_EQ(prompt->Messages()[0]["role"], "user");
  EXPECT_EQ(prompt->Messages()[0]["content"]["text"], "What's weather in Oslo?");

  // A JSON-RPC error keeps its code on the error.
  auto missing = Run(client_->GetPrompt(ctx, GetPromptRequest("no-such-prompt")));
  ASSERT_FALSE(missing);
  const auto* rpc = missing.error().As<JsonRpcError>();
  ASSERT_NE(rpc, nullptr) << missing.error();
  EXPECT_EQ(rpc->code, kInvalidParams);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no-such-prompt"));

  struct Case {
    std::string uri;
    bool blob;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"demo://resource/static/document/features.md", false, "# Everything Server - Features"},
      {"demo://resource/dynamic/text/3", false, "Resource 3:"},
      {"demo://resource/dynamic/blob/2", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto read = Run(client_->ReadResource(ctx, ReadResourceRequest(std::string_view(c.uri))));
    ASSERT_TRUE(read) << read.error();
    auto contents = read->Contents();
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].Uri(), c.uri);
    if (c.blob) {
      ASSERT_TRUE(contents[0].Blob());
      EXPECT_FALSE(contents[0].Blob()->empty());
    } else {
      ASSERT_TRUE(contents[0].Text());
      EXPECT_THAT(*contents[0].Text(), StartsWith(c.text_prefix));
    }
  }
}

// Many calls in flight at once on one connection each get their own answer.
TEST_P(EverythingServerTest, ConcurrentCallsMatchTheirAnswers) {
  constexpr int kCalls = 16;
  std::vector<std::future<Result<CallToolResult>>> futures;
  for (int i = 0; i < kCalls; ++i) {
    futures.push_back(Start(client_->CallTool(Context::Background(),
                                              CallToolRequest("get-sum", {{"a", i}, {"b", 100}}))));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto result = futures[size_t(i)].get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(FirstText(*result),
              "The sum of " + std::to_string(i) + " and 100 is " + std::to_string(i + 100) + ".");
  }
}

// A call whose context ends stops waiting, and the connection goes on
// serving: the answer the server may still send for it is not mistaken for
// a later request's.
TEST_P(EverythingServerTest, ExpiredCallLeavesConnectionUsable) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto slow = Call("trigger-long-running-operation", {{"duration", 30}, {"steps", 3}}, ctx);
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kDeadlineExceeded)) << slow.error();

  EXPECT_TRUE(Run(client_->Ping(Context::Background())));
  auto echo = Call("echo", {{"message", "still here"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(FirstText(*echo), "Echo: still here");
}

// Over stdio the child exits and is reaped; over streamable HTTP the session
// is ended with DELETE, which the server accepts; over HTTP+SSE the stream
// is closed. Either way later calls fail at once.
TEST_P(EverythingServerTest, CloseEndsTheConnectionCleanly) {
  auto closed = Run(client_->Close());
  // Close fails only when the child had to be killed or the DELETE failed.
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_TRUE(client_->Closed());
  if (GetParam() == "stdio") {
    ASSERT_GT(pid_, 0);
    // The child is gone and reaped: its pid no longer exists.
    EXPECT_EQ(::kill(pid_, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }

  auto after = Call("echo", {{"message", "too late"}});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kConnectionClosed)) << after.error();
}

INSTANTIATE_TEST_SUITE_P(Transports, EverythingServerTest, ::testing::Values("stdio", "sse", "streamableHttp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tarnwell::mcp
