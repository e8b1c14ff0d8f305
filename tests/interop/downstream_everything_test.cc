// The gateway's client manager against the reference server
// @modelcontextprotocol/server-everything: start-up initialization over
// stdio, and a pass-through (lazy-init) server over streamable HTTP that is
// handshaken again for a second agent session, which the official SDK
// refuses ("Server already initialized") while its first session's tools
// stay usable.
//
// The environment names the peer as for interop_everything_client:
// NODE_EXECUTABLE, EVERYTHING_SERVER_DIR, LISTEN_PRELOAD.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/downstream/client_manager.h"
#include "gateway/downstream/downstream_test_util.h"
#include "gateway/downstream/request_identity.h"
#include "gateway/downstream/scripted_server_test_util.h"

// Runs the gateway's client manager against a real node server process in two gtest cases. The
// stdio case lets the manager launch the server from its configuration, then checks the discovered
// tools and a call. The HTTP case starts the server itself, learns its port through a pipe and
// opens one downstream session for each of two agent sessions. Both find the entry script through
// the package's package.json, shorten the retry settings, and drive the manager's tasks to
// completion on a test loop before closing it.
extern char** environ;

namespace tarnwell::gateway {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// An unset variable and an empty one look the same to callers, because constructing a std::string
// from null would be undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The bare name "node" works as a fallback because the HTTP case spawns with posix_spawnp, which
// searches PATH.
std::string Node() { return Env("NODE_EXECUTABLE").empty() ? "node" : Env("NODE_EXECUTABLE"); }

Result<std::string> EntryScript() {
  const std::string dir = Env("EVERYTHING_SERVER_DIR");
  std::ifstream in(dir + "/package.json");
  if (!in) return Error("cannot read " + dir + "/package.json");
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // takes the error return below.
  auto package = nlohmann::json::parse(in, nullptr, false);
  if (!package.is_object() || !package.contains("bin")) return Error("package.json has no bin entry");
  const auto& bin = package["bin"];
  if (bin.is_string()) return dir + "/" + bin.get<std::string>();
  // The default nlohmann object is sorted by key, so with several bin entries the alphabetically
  // first one is used, not the first written in the file.
  if (bin.is_object() && !bin.empty() && bin.begin()->is_string()) return dir + "/" + bin.begin()->get<std::string>();
  return Error("package.json has an unreadable bin entry");
}

// server-everything over streamable HTTP on 127.0.0.1: the preload pins the
// listener to loopback and reports the port the kernel picked on fd 3.
class HttpServerProcess {
 public:
  ~HttpServerProcess() {
    // Without a child there is nothing to stop, and kill with 0 or -1 would signal a whole group
    // of processes instead of one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits up to about 5 seconds (500 rounds of 10 ms) for the child to end. A waitpid that
    // returns the pid has also reaped it.
    for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the loop already reaped the child, this call returns -1 rather than 0, so SIGKILL goes
    // only to a child still running.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Result<uint16_t> Start(const std::string& script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    // Moving the pipe to descriptors 10 and up keeps its write end from already being 3. A dup2 of
    // 3 onto itself could leave close-on-exec set, and the server would lose the descriptor.
    const int report_read = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int report_write = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Inherited values are dropped so that the two entries appended below are the only ones with
      // these names.
      if (!entry.starts_with("PORT=") && !entry.starts_with("LISTEN_REPORT_FD=")) env.emplace_back(entry);
    }
    env.push_back("PORT=0");
    env.push_back("LISTEN_REPORT_FD=3");
    std::vector<std::string> args = {Node(), "--require", Env("LISTEN_PRELOAD"), script, "streamableHttp"};
    // The result borrows the strings' buffers and ends with the null that exec requires, so the
    // vectors must stay alive and unchanged until the spawn returns.
    auto pointers = [](std::vector<std::string>& text) {
      std::vector<char*> out;
      for (auto& t : text) out.push_back(t.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The server's stdout joins the test's stderr.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report_write, 3);
    const int spawned = ::posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report_write);
    if (spawned != 0) {
      ::close(report_read);
      // A failed spawn leaves the pid unspecified, so it is reset for the destructor's check.
      pid_ = -1;
      return Error("spawn node: " + std::string(std::strerror(spawned)));
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{report_read, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char buf[128];
      const ssize_t n = ::read(report_read, buf, sizeof buf);
      // The parent has closed its write end, so a server that exits early produces end of file
      // here instead of a full wait.
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(report_read);
    const std::string prefix = "listening 127.0.0.1:";
    if (!line.starts_with(prefix)) return Error("no listen report from the server: " + line);
    return static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
  }

 private:
  pid_t pid_ = -1;
};

config::ClientConfig Fast(config::ClientConfig c) {
  c.startup_timeout_ms = 60000;
  c.initialization_retries = 2;
  c.retry_delay_ms = 100;
  // The delay depends on the type, so callers must set type before calling: stdio gets 10 ms,
  // anything else 0.
  c.capability_discovery_delay_ms = c.type == "stdio" ? 10 : 0;
  c.capability_discovery_retries = 1;
  c.capability_retry_delay_ms = 100;
  return c;
}

std::vector<std::string> ToolNames(const ClientInfo& info) {
  std::vector<std::string> names;
  for (const auto& t : info.tools) names.push_back(t.Name());
  return names;
}

TEST(DownstreamEverythingTest, StdioServerIsInitializedAndDiscovered) {
  auto script = EntryScript();
  ASSERT_TRUE(script) << script.error();
  testing::CapturedLog log;
  testing::Loop loop;
  ClientManager manager(loop.io(), log.logger());
  std::map<std::string, config::ClientConfig> servers;
  servers["everything"].type = "stdio";
  servers["everything"].command = Node();
  servers["everything"].command_args = {*script, "stdio"};
  servers["everything"] = Fast(servers["everything"]);
  auto initialized = loop.Run(manager.InitializeClients(Context::Background(), servers));
  ASSERT_TRUE(initialized) << initialized.error();

  auto info = loop.Run(manager.GetClient("everything"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_THAT(ToolNames(**info), Contains("echo"));
  EXPECT_THAT(ToolNames(**info), Contains("get-sum"));
  ASSERT_TRUE((*info)->capabilities.has_value());
  // Prompts and resources are listed exactly when their listChanged is set.
  EXPECT_EQ((*info)->prompts.empty(), !(*info)->capabilities->PromptsListChanged());
  EXPECT_EQ((*info)->resources.empty(), !(*info)->capabilities->ResourcesListChanged());

  auto sum = loop.Run((*info)->client->CallTool(Context::Background(),
                                                mcp::CallToolRequest("get-sum", {{"a", 2}, {"b", 40}})));
  ASSERT_TRUE(sum) << sum.error();
  // Searching the serialized result for 2 + 40 avoids depending on the server's exact wording.
  EXPECT_THAT(sum->ToJson().dump(), HasSubstr("42"));
  EXPECT_TRUE(loop.Run(manager.Close()));
}

TEST(DownstreamEverythingTest, EachAgentSessionGetsASessionOfItsOwnOnTheSdkServer) {
  auto script = EntryScript();
  ASSERT_TRUE(script) << script.error();
  // Declared before the manager, so it is destroyed after it and the server outlives the client
  // side.
  HttpServerProcess process;
  auto port = process.Start(*script);
  ASSERT_TRUE(port) << port.error();

  testing::CapturedLog log;
  testing::Loop loop;
  ClientManager manager(loop.io(), log.logger());
  std::map<std::string, config::ClientConfig> servers;
  auto& c = servers["everything"];
  c.type = "http";
  c.downstream_url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  c.auth.pass_through.enabled = true;
  c.auth.pass_through.headers = {{"X-User-Token", "Authorization", "Bearer {value}"}};
  c = Fast(c);
  ASSERT_TRUE(loop.Run(manager.InitializeClients(Context::Background(), servers)));

  // Builds the context of one agent request. For "one" it carries the token "token-one" in the
  // header named by the pass-through setting above.
  auto session = [&](const std::string& id) {
    net::HttpRequest r;
    r.headers.Set("X-Request-ID", id);
    r.headers.Set("X-User-Token", "token-" + id);
    return extractAuthFromRequest(Context::Background(), r, servers, log.logger());
  };
  // The SDK's transport refuses a second initialize on a session ("Server
  // already initialized"): each agent session opens its own instead.
  std::vector<SessionClient> opened;
  for (const std::string id : {"one", "two"}) {
    SCOPED_TRACE(id);
    Context ctx = session(id);
    auto one = loop.Run(manager.ClientForSession(ctx, "everything", id));
    ASSERT_TRUE(one) << one.error();
    // Both ids must report a newly opened session; reusing the first for "two" would fail here.
    EXPECT_TRUE(one->opened);
    EXPECT_THAT(ToolNames(*one->info), Contains("echo"));
    auto echoed = loop.Run(one->info->client->CallTool(ctx, mcp::CallToolRequest("echo", {{"message", "own " + id}})));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_THAT(echoed->ToJson().dump(), HasSubstr("own " + id));
    opened.push_back(*one);
  }
  EXPECT_NE(opened[0].info->client, opened[1].info->client);
  // A refusal that was only logged would not fail the calls above, so the log is checked too.
  EXPECT_THAT(log.Text(), Not(HasSubstr("already initialized")));
  EXPECT_TRUE(loop.Run(manager.Close()));
}

}  // namespace
}  // namespace tarnwell::gateway
