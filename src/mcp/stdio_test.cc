// The stdio transports against real processes and pipes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/json.h"
#include "mcp/client.h"
#include "mcp/test_util.h"
#include "mcp/transport/stdio_client.h"
#include "mcp/transport/stdio_server.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunTask;

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so ESRCH
// means the child has been waited for, not merely that it has exited.
bool Reaped(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Runs one client against one child process per call of Run, all on io_. What Run leaves behind
// stays for the next call: io_ is stopped and log_ keeps its lines, so a test that calls Run again
// has to restart the one and, if it compares the log, clear the other.
class StdioChildTest : public ::testing::Test {
 protected:
  // Spawns `options`, starts a client on it and runs `body`; returns Close's result.
  Result<void> Run(StdioClientOptions options, std::function<Task<void>(Client&)> body) {
    // Replaces whatever logger the caller set. The text is copied into a string, so the entry
    // doesn't depend on the view after the call.
    options.logger = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    auto transport = StdioClientTransport::Spawn(io_.get_executor(), std::move(options));
    EXPECT_TRUE(transport.ok()) << transport.error();
    // Run returns a value, so the ASSERT macros, which return nothing, can't be used here; this
    // return keeps a failed spawn from being dereferenced.
    if (!transport.ok()) return transport.error();
    // The pid has to be read before the transport is moved into the client.
    pid_ = (*transport)->Pid();
    Client client(io_.get_executor(), std::move(*transport));
    // Stays empty if io_ runs out of work before the coroutine gets through Close; Run then
    // returns an error of its own instead of a result nobody set.
    std::optional<Result<void>> closed;
    // Capturing by reference works because io_.run() below blocks in this same frame while the
    // coroutine is still at work. A body that returns early still goes on to Close.
    asio::co_spawn(io_, [&]() -> Task<void> {
      {
        auto awaited = co_await client.Start(Context());
        EXPECT_TRUE(awaited.ok());
      }
      co_await body(client);
      closed = co_await client.Close();
    }, asio::detached);
    // Returns once io_ has no work left, so an operation still pending after Close would hang the
    // test here instead of passing unnoticed.
    io_.run();
    // The client is still alive at this point, so the reaping must already have happened by the
    // end of Close and can't be left to its destructor.
    EXPECT_TRUE(Reaped(pid_)) << "the child is always reaped";
    return closed ? *closed : Error("client never closed");
  }

  // Returns a copy made under the lock, so the caller can walk it without holding mu_.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  StdioClientOptions TestServer() {
    StdioClientOptions o;
    o.command = MCP_TEST_SERVER_PATH;
    return o;
  }

  asio::io_context io_;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(StdioChildTest, TalksToAChildAndClosesItByEndingItsInput) {
  auto closed = Run(TestServer(), [&](Client& client) -> Task<void> {
    auto init = co_await client.Initialize(Context(), InitializeRequest("2025-11-25", Implementation("t", "1")));
    EXPECT_TRUE(init.ok());
    auto tools = co_await client.ListTools(Context());
    EXPECT_TRUE(tools.ok() && tools->size() == 3u);
    CallToolRequest echo("echo", Json{{"text", "over a pipe"}});
    auto r = co_await client.CallTool(Context(), echo);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r->ContentItems().at(0).Text(), "over a pipe");
    }
  });
  EXPECT_TRUE(closed.ok()) << closed.error();
}

// The crash call makes the server process exit with status 3 instead of answering. The client must
// turn that into an error for the waiting call, whichever sign of the exit it notices first.
TEST_F(StdioChildTest, AChildThatDiesFailsTheCallInFlightWithItsExitStatus) {
  auto closed = Run(TestServer(), [&](Client& client) -> Task<void> {
    auto r = co_await client.CallTool(Context(), CallToolRequest("crash"));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(kConnectionClosed));
      // Whether the exit is seen before the closed pipe depends on timing.
      EXPECT_TRUE(r.error().Text() == "connection closed: server process exited with status 3" ||
                  r.error().Text() == "connection closed: server process closed its output")
          << r.error();
    }
    // The failure is lasting: a request made after the child's death fails too, rather than
    // waiting for an answer that can't come.
    auto again = co_await client.Ping(Context());
    EXPECT_FALSE(again.ok());
  });
  // Closing a client whose child has already died by itself is not an error.
  EXPECT_TRUE(closed.ok()) << closed.error();
}

// If nobody drained standard error, the child would block in a write once the pipe was full and
// would never get to answer the call.
TEST_F(StdioChildTest, AChattyStandardErrorNeverBlocksTheChild) {
  constexpr int kLines = 2048;  // 2 MiB, far beyond a pipe's buffer
  auto closed = Run(TestServer(), [&](Client& client) -> Task<void> {
    CallToolRequest spam("spam_stderr", Json{{"lines", kLines}});
    auto r = co_await client.CallTool(Context(), spam);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r->ContentItems().at(0).Text(), "done");
    }
  });
  EXPECT_TRUE(closed.ok());
  auto log = Log();
  // Each line is 1023 x's and a newline, 1024 bytes, so 2048 lines make 2 MiB. Whole entries are
  // compared, so a line that was lost, split or joined to another lowers the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string(1023, 'x')), kLines);
}

TEST_F(StdioChildTest, ChildrenThatIgnoreEndOfInputAreTerminatedThenKilled) {
  struct Case {
    std::string name;
    std::string script;
    bool killed;
  };
  // The exec puts sleep in the shell's place, so the signals go to sleep itself, which doesn't
  // read its input and so doesn't notice its end. An ignored signal stays ignored across exec,
  // which is how the second sleep withstands SIGTERM.
  for (const Case& c : std::vector<Case>{Case{"ends on SIGTERM", "exec sleep 30", false},
                                         Case{"ignores SIGTERM", "trap '' TERM; exec sleep 30", true}}) {
    SCOPED_TRACE(c.name);
    StdioClientOptions o;
    o.command = "/bin/sh";
    o.args = {"-c", c.script};
    // Both waits are far below the 30 seconds of the sleep, so the child can't simply run out
    // while Close is waiting.
    o.exit_wait = 100ms;
    o.term_wait = 100ms;
    auto closed = Run(o, [](Client&) -> Task<void> { co_return; });
    // Close reports an error only for the child that had to be killed; one that ends on SIGTERM
    // counts as closed normally.
    EXPECT_EQ(closed.ok(), !c.killed);
    if (c.killed && !closed.ok()) {
      EXPECT_EQ(closed.error().Text(), "server process did not exit after SIGTERM; killed");
    }
    // Run leaves io_ stopped. Without restart() the next case's run() would return at once and Run
    // would report that the client never closed.
    io_.restart();
  }
}

TEST_F(StdioChildTest, LooksUpThePathAndPassesTheEnvironment) {
  StdioClientOptions o;
  o.command = "sh";
  // The child's shell expands both variables. HOME is not among the options' entries, so seeing it
  // in the output shows that they are added to the inherited environment and don't replace it.
  o.args = {"-c", "echo \"$TARNWELL_TEST_VALUE $HOME\" >&2"};
  o.env = {"TARNWELL_TEST_VALUE=passed"};
  auto closed = Run(o, [](Client&) -> Task<void> { co_return; });
  EXPECT_TRUE(closed.ok());
  const char* home = getenv("HOME");
  // With HOME unset the shell prints "passed " with its trailing space, which the empty string
  // matches.
  EXPECT_EQ(Log(), std::vector<std::string>{"passed " + std::string(home ? home : "")});
}

TEST(StdioClientTest, AMissingCommandFailsAtCreation) {
  asio::io_context io;
  StdioClientOptions o;
  o.command = "tarnwell-no-such-command";
  // io is never run, so the failure has to come from Spawn itself and not from a later
  // asynchronous step.
  auto t = StdioClientTransport::Spawn(io.get_executor(), o);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "failed to start tarnwell-no-such-command: No such file or directory");
}

// Whether a process is gone: ended, or ended and waiting for whoever
// inherited it to reap it.
bool Gone(pid_t pid) {
  // Reads the process state from Linux's /proc. The file is missing once the process has been
  // reaped, which leaves the text empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  // The state letter follows the command name in parentheses, and that name may itself contain a
  // ')', hence the search from the end. In "42 (sh) S 1" the last ')' is at 6 and the state S at
  // 8.
  const size_t paren = text.rfind(')');
  // Z is a zombie and X a dead process. Text too short to hold a state counts as gone as well.
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// Polls until `pid` is gone; false after 10 s.
bool WaitGone(pid_t pid) {
  // 1000 rounds of 10 ms make up the 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Owns a fresh directory under /tmp and removes it with its contents. If it couldn't be created
// the path is empty, so tests check that before they use it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/tarnwell-stdio-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself. The condition is evaluated first, so the copy
    // taken afterwards holds the real name.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  // Writes `text` to `name` with `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& text, std::filesystem::perms mode) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Linux refuses to execute a file that is still open for writing, so a script must be
    // closed before it is spawned.
    std::ofstream(file) << text;
    std::filesystem::permissions(file, mode);
    return file;
  }

 private:
  std::string path_;
};

TEST_F(StdioChildTest, StartsInItsWorkingDirectoryWithItsEnvironmentAndPath) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto exec = std::filesystem::perms::owner_all;
  // The interpreter is given by its absolute path, and echo and pwd are built into the shell, so
  // the script also runs when PATH holds nothing but this directory. The two variables differ only
  // in case, so mixing them up would change the output.
  dir.Write("server.sh", "#!/bin/sh\necho \"$(pwd) $Mixed_Case $MIXED_CASE\" >&2\n", exec);
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> env;
    std::string cwd;
  };
  const Case cases[] = {
      // A relative command path is taken from the child's working directory.
      {"relative path in the working directory", "./server.sh", {"Mixed_Case=one", "MIXED_CASE=two"}, dir.path()},
      // A bare name is looked up in the child's PATH, not the parent's.
      {"bare name in the child's PATH", "server.sh", {"PATH=" + dir.path(), "Mixed_Case=one", "MIXED_CASE=two"},
       dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // Run appends to log_, and the comparison below expects exactly the one line of this case.
      log_.clear();
    }
    StdioClientOptions o;
    o.command = c.command;
    o.env = c.env;
    o.cwd = c.cwd;
    auto closed = Run(o, [](Client&) -> Task<void> { co_return; });
    EXPECT_TRUE(closed.ok());
    EXPECT_EQ(Log(), std::vector<std::string>{dir.path() + " one two"});
    io_.restart();
  }
}

TEST(StdioClientTest, StartFailuresSayWhatCouldNotBeUsed) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // With no execute bit set for anybody, exec fails with "Permission denied" even for root.
  const std::string file = dir.Write("plain", "not a program\n", std::filesystem::perms::owner_read);
  struct Case {
    std::string command;
    std::string cwd;
    std::string want;
  };
  // A working directory that can't be entered is named in the message along with the command; when
  // the command itself can't be executed, only the command is named. The last case finds ./plain
  // through cwd, so its error is a refused permission and not a missing file.
  const Case cases[] = {
      {"sh", "/nonexistent-dir", "failed to start sh: working directory /nonexistent-dir: No such file or directory"},
      {"sh", file, "failed to start sh: working directory " + file + ": Not a directory"},
      {file, "", "failed to start " + file + ": Permission denied"},
      {"./plain", dir.path(), "failed to start ./plain: Permission denied"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.cwd);
    StdioClientOptions o;
    o.command = c.command;
    o.cwd = c.cwd;
    auto t = StdioClientTransport::Spawn(io.get_executor(), o);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

// A child that ends on its own reports why with the last lines of its
// standard error (bounded); one that Close ends reports nothing.
TEST_F(StdioChildTest, AChildThatEndsReportsItsLastStandardErrorLines) {
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, std::vector<std::string>>> exits;
  StdioClientOptions o;
  o.command = "/bin/sh";
  o.args = {"-c", "i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo line $i >&2; done; "
                  "printf '%2000s\\n' long | tr ' ' y >&2; exit 4"};
  o.stderr_tail_lines = 5;
  o.stderr_tail_line_bytes = 100;
  // The callbacks refer to locals of the test, and o is copied into each Run, so the second run
  // below reports into the same vectors.
  o.stderr_line = [&](std::string_view line) { seen.emplace_back(line); };
  o.on_exit = [&](const Error& reason, std::vector<std::string> tail) { exits.emplace_back(reason.Text(), tail); };
  // Without waiting here the body would return and Close could end the child before its script is
  // through; an exit that Close brings about isn't reported.
  auto closed = Run(o, [](Client& client) -> Task<void> {
    // Waits for the end: the child never answers.
    auto r = co_await client.Ping(Context());
    EXPECT_FALSE(r.ok());
  });
  EXPECT_TRUE(closed.ok());
  EXPECT_EQ(seen.size(), 31u);
  EXPECT_TRUE(Log().empty()) << "lines went to stderr_line instead";
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].first, "server process exited with status 4");
  const std::string cut = std::string(100, 'y') + "...";
  // The tail keeps the last 5 of the 31 lines, oldest first. The long one is cut after 100 bytes
  // and marked with dots, so its "long" at the far end is gone.
  EXPECT_EQ(exits[0].second, (std::vector<std::string>{"line 27", "line 28", "line 29", "line 30", cut}));

  exits.clear();
  io_.restart();
  // cat reads until its input ends, so this child lives until Close ends that input, and its exit
  // is Close's doing.
  o.args = {"-c", "echo bye >&2; exec cat >/dev/null"};
  closed = Run(o, [](Client&) -> Task<void> { co_return; });
  EXPECT_TRUE(closed.ok());
  EXPECT_TRUE(exits.empty()) << exits.size();
}

// The SIGTERM and SIGKILL of Close reach what the child started, too.
TEST_F(StdioChildTest, ClosingAChildEndsWhatItStarted) {
  StdioClientOptions o;
  o.command = "/bin/sh";
  // The background sleep inherits the ignored SIGTERM, so neither it nor the shell ends before
  // SIGKILL. The shell prints the sleep's pid to standard error, from where it gets into the log.
  o.args = {"-c", "trap '' TERM; sleep 600 & echo $! >&2; wait"};
  o.exit_wait = 100ms;
  o.term_wait = 100ms;
  auto closed = Run(o, [](Client&) -> Task<void> { co_return; });
  EXPECT_FALSE(closed.ok());
  auto log = Log();
  // Looks for the entry made up of digits only. The check for empty is needed because all_of is
  // true for an empty string.
  auto pid_line = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return !l.empty() && std::all_of(l.begin(), l.end(), ::isdigit);
  });
  ASSERT_NE(pid_line, log.end());
  // Once the shell is dead the sleep belongs to another process and the test can't wait for it.
  // WaitGone accepts a zombie, which Reaped would not.
  EXPECT_TRUE(WaitGone(std::stoi(*pid_line))) << "the grandchild survived";
}

// A process that holds a child and is killed outright takes the child along,
// even a child that would otherwise run on (it reads no input).
TEST(StdioClientTest, TheChildDiesWithItsParent) {
  // Carries the pid of the spawned child from the forked process back to the test, which couldn't
  // learn it otherwise.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The forked copy stays in this block: it reports the pid, then pauses until it is killed.
  // Should pause return, _exit ends it without running the test program's exit handlers.
  if (parent == 0) {
    ::close(report[0]);
    asio::io_context io;
    StdioClientOptions o;
    o.command = "/bin/sh";
    o.args = {"-c", "exec sleep 600"};
    auto t = StdioClientTransport::Spawn(io.get_executor(), o);
    // -1 tells the test that the spawn failed, which the ASSERT_GT below catches.
    pid_t child = t.ok() ? (*t)->Pid() : -1;
    (void)!::write(report[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  // The test's own copy of the write end is closed by now, so if the forked process dies without
  // reporting, read returns 0 and the assertion fails instead of blocking.
  ASSERT_EQ(::read(report[0], &child, sizeof child), ssize_t(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  // Makes sure the child was running before its parent is killed; otherwise the last check would
  // pass for a child that had never lived.
  EXPECT_FALSE(Gone(child));
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  EXPECT_TRUE(WaitGone(child)) << "the child outlived its parent";
}

// ---- the server side, fed through pipes ----

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  // Both 0 for end of input and -1 for an error end the loop. A pipe gives 0 only when every write
  // end is closed, so the caller must close its own first.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Parses each line that ends in a newline and leaves out text after the last one: "1\n2\n3" gives
// 1 and 2.
std::vector<Json> Lines(const std::string& text) {
  std::vector<Json> out;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(Json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Serves `input` (then end of input) and returns the serve result and the output lines.
std::pair<Result<void>, std::vector<Json>> Serve(Server& server, const std::string& input, StdioServerOptions options,
                                                 Context ctx = Context()) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The whole input is written before anything reads it, so it must fit into the pipe's buffer, or
  // this write would block for good.
  EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  if (!ctx.Deadline()) close(in[1]);  // with a deadline the input stays open
  options.input_fd = in[0];
  options.output_fd = out[1];
  asio::io_context io;
  // Nobody reads the output until serving has ended, so the answers have to fit into a pipe's
  // buffer too. Tests with more to say, or with a dialogue, use LiveStdio.
  Result<void> served = RunTask(io, ServeStdio(ctx, server, options));
  close(in[0]);
  if (ctx.Deadline()) close(in[1]);
  // Must come before ReadAll, which would otherwise wait forever for the end of the output.
  close(out[1]);
  std::string text = ReadAll(out[0]);
  close(out[0]);
  return {served, Lines(text)};
}

TEST(StdioServerTest, BadInputIsAnsweredAndTheSessionStaysUp) {
  Server server(Implementation("s", "1"), ServerOptions{});
  StdioServerOptions options;
  // Only the ping padded with 100 x's is longer than this; the other JSON lines stay below 64
  // bytes.
  options.max_line_bytes = 64;
  std::vector<std::string> logged;
  options.logger = [&](std::string_view line) { logged.emplace_back(line); };
  const std::string input = std::string("this is not json\n") +
                            R"({"jsonrpc":"2.0","id":1})" "\n" +
                            R"({"jsonrpc":"2.0","id":4,"result":0,"error":0})" "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + std::string(100, 'x') +
                            "\"}}\n\r\n\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"nope"})" "\n" +
                            R"({"jsonrpc":"2.0","id":4,"method":"ping"})";  // last line without newline
  auto [served, lines] = Serve(server, input, options);
  EXPECT_TRUE(served.ok()) << "end of input ends serving without error";
  struct Want {
    Json id;
    // 0 stands for a request that succeeds with an empty object as its result.
    int code;
  };
  // The reader answers bad lines itself, in order; requests are answered by
  // the workers, in the order they finish.
  const std::vector<Want> want = {{nullptr, kParseError}, {1, kInvalidRequest}, {nullptr, kInvalidRequest},
                                  {3, kMethodNotFound}, {4, 0}};
  // Eight input lines give five answers. The two blank lines, one of them just a carriage return,
  // are passed over, and the response with both members is only logged. The overlong line is
  // answered with a null id, although it carried id 2.
  ASSERT_EQ(lines.size(), want.size());
  // Requests 3 and 4 may finish in either order; the swap puts them into the order of want.
  if (lines[3]["id"] == 4) std::swap(lines[3], lines[4]);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["id"], want[i].id);
    if (want[i].code != 0) {
      EXPECT_EQ(lines[i]["error"]["code"], want[i].code);
    } else {
      EXPECT_EQ(lines[i]["result"], Json::object());
    }
  }
  EXPECT_EQ(lines[2]["error"]["message"], "Invalid Request: message exceeds 64 bytes");
  // The response with both result and error got no answer (one under id 4
  // would have failed the client's own request 4); it was reported instead.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Dropped an invalid response: Invalid Request: a response carries both result and error"});
}

TEST(StdioServerTest, AFullQueueMakesTheReaderRunTheCallItself) {
  Server server(Implementation("s", "1"), ServerOptions{});
  // Calls block until the queue overflows, so the overflow is certain. The
  // release channel needs an executor (declared first: it must outlive the
  // channel); any will do for try_send.
  asio::io_context channel_io;
  // The handler and the logger hold this pointer by reference, so it may be filled in after they
  // are made, but it has to be set before serving starts.
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> release;
  server.AddTool(Tool("block"), [&](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    (void)co_await release->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return CallToolResult::MakeText("ok");
  });
  std::vector<std::string> log;
  StdioServerOptions options;
  // One call can be held by the worker and one by the queue, so the third finds no room at the
  // latest. If the worker hasn't fetched the first call yet, the second one already overflows.
  options.workers = 1;
  options.queue_capacity = 1;
  options.logger = [&](std::string_view line) {
    log.emplace_back(line);
    // Lets all three calls go as soon as the overflow is logged. The channel buffers three
    // signals, so none is lost if a handler begins to wait only later.
    for (int i = 0; i < 3; ++i) release->try_send(boost::system::error_code());
  };
  std::string input;
  for (int i = 1; i <= 3; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"block"}})" "\n";
  }
  release = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(channel_io, 3);
  auto [served, lines] = Serve(server, input, options);
  EXPECT_TRUE(served.ok());
  ASSERT_FALSE(log.empty());
  // Only the first entry is compared, as the number of overflows depends on timing.
  EXPECT_EQ(log[0], "Tool call queue full, processing synchronously");
  std::set<int> answered;
  for (const auto& l : lines) {
    EXPECT_EQ(l["result"]["content"][0]["text"], "ok");
    answered.insert(l["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
}

TEST(StdioServerTest, ACancelledContextEndsServingWithItsError) {
  Server server(Implementation("s", "1"), ServerOptions{});
  // The deadline only keeps the input open; the "stop" call cancels serving.
  auto [ctx, cancel] = Context().WithTimeout(1h);
  server.AddTool(Tool("stop"), [cancel = cancel](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    cancel();
    co_return CallToolResult::MakeText("stopping");
  });
  auto [served, lines] = Serve(server,
                               R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"stop"}})" "\n",
                               {}, ctx);
  cancel();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().Is(kCanceled));
  // A set, because the two answers may come in either order.
  std::set<int> answered;
  for (const auto& l : lines) answered.insert(l["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{1, 2})) << "what was read before is still answered";
}

// Stopping the reading is graceful: the call in flight runs to its end (its
// context is not cancelled) and is answered, and serving ends without error.
TEST(StdioServerTest, StopReadingLetsTheCallsInFlightFinish) {
  Server server(Implementation("s", "1"), ServerOptions{});
  auto [ctx, cancel] = Context().WithTimeout(1h);  // keeps the input open
  auto [stop_ctx, stop] = Context().WithCancel();
  // The handler sleeps on its own call context. Had stop() cancelled that as well, SleepFor would
  // fail and the answer would be an error instead of "finished".
  server.AddTool(Tool("finish"), [stop = stop](Context call, CallToolRequest) -> Task<Result<CallToolResult>> {
    stop();
    auto slept = co_await SleepFor(call, 50ms);
    if (!slept) co_return slept.error();
    co_return CallToolResult::MakeText("finished");
  });
  int input_ends = 0;
  StdioServerOptions options;
  options.stop_reading = stop_ctx;
  options.on_input_end = [&] { ++input_ends; };
  auto [served, lines] =
      Serve(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"finish"}})" "\n", options, ctx);
  cancel();
  EXPECT_TRUE(served.ok()) << served.error();
  // Stopping the reading counts as the end of input and is reported once, although the pipe itself
  // is still open.
  EXPECT_EQ(input_ends, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"]["content"][0]["text"], "finished") << lines[0].dump();
}

// A stdio server on a pair of pipes that a test talks to line by line while
// it runs (on a thread of its own).
class LiveStdio {
 public:
  // The thread gets its own copy of the options but only a reference to the server, which must
  // therefore outlive this object.
  explicit LiveStdio(Server& server, StdioServerOptions options = {}) {
    EXPECT_EQ(pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
    options.input_fd = in_[0];
    options.output_fd = out_[1];
    thread_ = std::thread([this, &server, options] { served_ = RunTask(io_, ServeStdio(Context(), server, options)); });
  }
  // Joins the thread even when a failed ASSERT leaves the test early; destroying a thread that is
  // still joinable would terminate the program. It also happens before the members the thread uses
  // are destroyed.
  ~LiveStdio() { Close(); }

  void Write(const std::string& line) {
    std::string text = line + "\n";
    // A line larger than the pipe's buffer blocks here until the server has read enough of it,
    // which works because the server runs on another thread.
    EXPECT_EQ(write(in_[1], text.data(), text.size()), ssize_t(text.size()));
  }
  // The next line the server writes (blocks until it comes); null at the end.
  Json Read() {
    size_t nl;
    // One read may bring part of a line or several lines. What follows the newline stays in buf_
    // for the next call, so the pipe is read only when no complete line is left.
    while ((nl = buf_.find('\n')) == std::string::npos) {
      char chunk[4096];
      ssize_t n = read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, size_t(n));
    }
    Json line = Json::parse(buf_.substr(0, nl));
    buf_.erase(0, nl + 1);
    return line;
  }
  // Ends the input and waits for serving to end; what the server wrote and
  // nobody read is left for Read.
  Result<void> Finish() {
    // The order matters: closing the input lets the server finish, the join waits for its last
    // writes, and only then is the output's write end closed, so that Read can come to the end.
    // Setting each descriptor to -1 allows a second call, which returns the same result.
    if (in_[1] >= 0) close(std::exchange(in_[1], -1));
    if (thread_.joinable()) thread_.join();
    if (out_[1] >= 0) close(std::exchange(out_[1], -1));
    return served_;
  }
  void Close() {
    (void)Finish();
    // The read ends go last, since unread output would be lost with them.
    for (int* fd : {&in_[0], &out_[0]}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

 private:
  asio::io_context io_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
  // Written by the thread and read only after the join in Finish, so it needs no lock.
  Result<void> served_ = Error("still serving");
  std::string buf_;
};

// Gives each kind of request a handler that runs until cancelled, and tells
// the test when it has started and how it ended.
struct SlowHandlers {
  // A promise can be set only once, so one SlowHandlers serves a single blocked request and each
  // case needs a new one.
  std::promise<void> started;
  std::promise<Error> ended;

  Task<Result<void>> Block(Context ctx) {
    started.set_value();
    auto slept = co_await SleepFor(ctx, 1h);
    // Reported before the coroutine returns, so a test learns how the wait ended without needing
    // an answer from the server, which a cancelled request doesn't get.
    ended.set_value(slept.ok() ? Error("slept an hour") : slept.error());
    co_return slept;
  }

  // The handlers hold a pointer to this object, so it must outlive the server; the tests declare
  // it first for that reason.
  std::unique_ptr<Server> MakeServer() {
    ServerOptions options;
    options.capabilities.EnableCompletions();
    auto server = std::make_unique<Server>(Implementation("s", "1"), options);
    server->AddTool(Tool("slow"), [this](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
      auto r = co_await Block(ctx);
      if (!r) co_return r.error();
      co_return CallToolResult::MakeText("done");
    });
    server->AddPrompt(Prompt("slow"), [this](Context ctx, GetPromptRequest) -> Task<Result<GetPromptResult>> {
      auto r = co_await Block(ctx);
      if (!r) co_return r.error();
      co_return GetPromptResult();
    });
    server->AddResource(Resource("slow:1", "slow"),
                        [this](Context ctx, ReadResourceRequest) -> Task<Result<std::vector<ResourceContents>>> {
                          auto r = co_await Block(ctx);
                          if (!r) co_return r.error();
                          co_return std::vector<ResourceContents>{};
                        });
    server->SetCompletionHandler([this](Context ctx, CompleteRequest) -> Task<Result<std::vector<std::string>>> {
      auto r = co_await Block(ctx);
      if (!r) co_return r.error();
      co_return std::vector<std::string>{};
    });
    return server;
  }
};

TEST(StdioServerTest, NoRequestWaitsBehindASlowOneAndCancellationsReachIt) {
  struct Case {
    std::string name;
    std::string request;  // id 1
  };
  const std::vector<Case> cases = {
      {"tools/call", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"},
      {"prompts/get", R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"slow"}})"},
      {"resources/read", R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"slow:1"}})"},
      {"completion/complete",
       R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"slow"},"argument":{"name":"a","value":""}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed in reverse order: live joins the serving thread first, then the server goes, then
    // the handlers it points to.
    SlowHandlers slow;
    auto server = slow.MakeServer();
    LiveStdio live(*server);
    live.Write(c.request);
    // The ping must not be sent before the slow handler is running, or its answer would prove
    // nothing.
    slow.started.get_future().wait();
    live.Write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(live.Read(), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"))
        << "a ping is answered while the slow request runs";
    live.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    EXPECT_TRUE(slow.ended.get_future().get().Is(kCanceled));
    // A second ping serves as a marker: an answer to request 1 written before it would be read in
    // its place.
    live.Write(R"({"jsonrpc":"2.0","id":"q","method":"ping"})");
    EXPECT_EQ(live.Read()["id"], "q") << "the cancelled request is not answered";
    EXPECT_TRUE(live.Finish().ok());
    // Finish has closed the write end, so null means that nothing else was written, not even a
    // late answer to request 1.
    EXPECT_TRUE(live.Read().is_null());
  }
}

TEST(StdioServerTest, ACancellationReachesARequestStillInTheQueue) {
  SlowHandlers slow;
  auto server = slow.MakeServer();
  StdioServerOptions options;
  options.workers = 1;
  LiveStdio live(*server, options);
  live.Write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  slow.started.get_future().wait();
  // The only worker is busy: id 2 waits in the queue when it is cancelled.
  live.Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // Request 2 is cancelled while request 1 still holds the worker. The other way round, the worker
  // could be free to answer 2 before its cancellation was read.
  live.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  live.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_TRUE(slow.ended.get_future().get().Is(kCanceled));
  live.Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(live.Read()["id"], 3) << "neither cancelled request is answered";
}

// A handler of any kind that asks the client something gets its answer, and
// one still waiting when the input ends fails at once instead of holding the
// process.
TEST(StdioServerTest, HandlersAskTheClientAndEndOfInputFailsWhatIsStillAsked) {
  ServerOptions options;
  Server server(Implementation("s", "1"), options);
  server.AddPrompt(Prompt("ask"), [&](Context ctx, GetPromptRequest) -> Task<Result<GetPromptResult>> {
    Json params = {{"messages", Json::array()}, {"maxTokens", 5}};
    // The handler is suspended until the client's response arrives on the same input, so the
    // server has to go on reading while a handler waits.
    auto answer = co_await server.SendRequest(ctx, method::kSamplingCreateMessage, std::move(params));
    if (!answer) co_return answer.error();
    GetPromptResult r;
    r.AddMessage("assistant", Content::MakeText(answer->value("text", "")));
    co_return r;
  });
  const std::string ask = R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"ask"}})";

  LiveStdio live(server);
  live.Write(ask);
  Json request = live.Read();
  ASSERT_EQ(request["method"], "sampling/createMessage");
  // The response must carry the id the server chose for its request, since that is what leads it
  // back to the waiting handler.
  live.Write(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"text", "answered"}}}}.dump());
  Json reply = live.Read();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["result"]["messages"][0]["content"]["text"], "answered");

  live.Write(ask);
  // Reading the server's request first makes sure it is open when the input ends.
  ASSERT_EQ(live.Read()["method"], "sampling/createMessage");
  EXPECT_TRUE(live.Finish().ok()) << "end of input ends serving although a request to the client is open";
  // The answer was written before serving ended and is still in the pipe after Finish.
  Json failed = live.Read();
  EXPECT_EQ(failed["id"], 1);
  EXPECT_EQ(failed["error"]["code"], kInternalError);
  EXPECT_EQ(failed["error"]["message"],
            "the input of session stdio ended before the client answered sampling/createMessage");
}

TEST(StdioServerTest, BatchesAreTakenFromSessionsWhoseRevisionHasThem) {
  struct Case {
    std::string revision;
    bool accepted;
  };
  // Batches belong to the 2025-03-26 revision of the protocol and were taken out again in
  // 2025-06-18.
  for (const Case& c : std::vector<Case>{{"2025-03-26", true}, {"2025-06-18", false}}) {
    SCOPED_TRACE(c.revision);
    Server server(Implementation("s", "1"), ServerOptions{});
    server.AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
      co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
    });
    LiveStdio live(server);
    live.Write(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", c.revision}}}}
                   .dump());
    // Waiting for this answer makes sure the revision is settled before the batch is sent.
    ASSERT_EQ(live.Read()["result"]["protocolVersion"], c.revision);
    // The three literals join into one line, as a message may not span lines. The notification
    // gets no answer, so the batch of three yields two.
    live.Write(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},)"
               R"({"jsonrpc":"2.0","id":1,"method":"ping"},)"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"b"}}}])");
    live.Write(R"([])");
    Json answer = live.Read();
    Json empty = live.Read();
    // A refused batch gets a single error object however many messages it holds, so both lines
    // look alike here and their order doesn't matter.
    if (!c.accepted) {
      EXPECT_EQ(answer["error"]["message"], "Invalid Request: batches are not supported");
      EXPECT_EQ(empty["error"]["message"], "Invalid Request: batches are not supported");
      continue;
    }
    // The empty batch is refused by the reader at once, possibly before the
    // other batch's answers are ready.
    if (answer.is_object()) std::swap(answer, empty);
    EXPECT_EQ(empty["error"]["message"], "Invalid Request: empty batch");
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    ASSERT_EQ(answer.size(), 2u);
    // The answers within a batch may come in any order, so they are looked up by id.
    std::map<int, Json> by_id;
    for (const auto& a : answer) by_id[a["id"].get<int>()] = a;
    EXPECT_EQ(by_id[1]["result"], Json::object());
    EXPECT_EQ(by_id[2]["result"]["content"][0]["text"], "b");
  }
}

// ---- hostile JSON: nesting beyond the limit, lone surrogate escapes ----

std::string NestedArrays(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

std::string ToolCall(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":)" +
         arguments + "}}";
}

TEST(StdioServerTest, NestingBeyondTheLimitIsAParseErrorAndTheSessionGoesOn) {
  Server server(Implementation("s", "1"), ServerOptions{});
  // Echoes its arguments as JSON text: the whole value goes through the
  // message, the request record, the handler and back out.
  server.AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().dump());
  });
  LiveStdio live(server);
  // The three outer levels leave kMaxJsonDepth - 3 for the arrays: with a limit of 512, 509 nested
  // arrays are accepted and 510 are refused. A refused message is answered with a null id, not its
  // own. The echoed value travels back as a string, so its nesting adds no levels to the answer.
  struct Case {
    std::string name;
    std::string line;
    Json id;        // of the answer
    int code;       // 0: a result
    std::string text;  // of the result
  };
  // The message, params and arguments take three levels.
  const std::vector<Case> cases = {
      {"50,000 levels, about 100 KB", ToolCall(1, R"({"a":)" + NestedArrays(50'000) + "}"), nullptr, kParseError, ""},
      {"a ping after it", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", 2, 0, ""},
      {"one level past the limit", ToolCall(3, R"({"a":)" + NestedArrays(kMaxJsonDepth - 2) + "}"), nullptr,
       kParseError, ""},
      {"the deepest accepted value", ToolCall(4, R"({"a":)" + NestedArrays(kMaxJsonDepth - 3) + "}"), 4, 0,
       R"({"a":)" + NestedArrays(kMaxJsonDepth - 3) + "}"},
      {"a lone surrogate", ToolCall(5, R"({"t":"a\ud800b"})"), 5, 0, "{\"t\":\"a\xef\xbf\xbd" "b\"}"},
      {"a ping at the end", R"({"jsonrpc":"2.0","id":6,"method":"ping"})", 6, 0, ""},
  };
  // Each line is sent only after the previous one was answered, so the answers come in the order
  // of the cases, and each ping shows that the session outlived the line before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live.Write(c.line);
    Json answer = live.Read();
    ASSERT_TRUE(answer.is_object()) << "the server still answers";
    EXPECT_EQ(answer["id"], c.id);
    if (c.code != 0) {
      EXPECT_EQ(answer["error"]["code"], c.code);
      EXPECT_EQ(answer["error"]["message"], "Parse error");
    } else if (!c.text.empty()) {
      EXPECT_EQ(answer["result"]["content"][0]["text"], c.text);
    } else {
      EXPECT_EQ(answer["result"], Json::object());
    }
  }
  EXPECT_TRUE(live.Finish().ok());
}

// A server's answers pass the same parser: a line nested too deep is logged
// and skipped like any other garbage, and a lone surrogate in an answer
// decodes as U+FFFD.
TEST_F(StdioChildTest, ServerLinesNestedTooDeepAreSkippedAndLoneSurrogatesDecode) {
  StdioClientOptions o;
  o.command = "/bin/sh";
  // Waits for the request, then prints 50,000 opening and 50,000 closing brackets on one line,
  // followed by the real answer. The JSON is an argument of printf and not its format, so its
  // backslashes survive. The final cat keeps the child alive until Close ends its input.
  o.args = {"-c",
            "read -r line; "
            "head -c 50000 /dev/zero | tr '\\0' '['; head -c 50000 /dev/zero | tr '\\0' ']'; echo; "
            R"(printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"text":"a\ud800b\udc00"}}'; )"
            "cat >/dev/null"};
  auto closed = Run(o, [&](Client& client) -> Task<void> {
    // The script answers id 1 without looking at the request, which fits because this is the first
    // request the client sends; no Initialize goes before it.
    auto answer = co_await client.SendRequest(Context(), "ping", Json::object());
    EXPECT_TRUE(answer.ok());
    if (answer.ok()) {
      // The b between the two escapes keeps them from forming a pair, so each becomes a U+FFFD of
      // its own, ef bf bd in UTF-8. The literal is split because a hex escape would take the
      // following b as another digit.
      EXPECT_EQ((*answer)["text"], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    }
  });
  EXPECT_TRUE(closed.ok()) << closed.error();
  const auto log = Log();
  // The bad line is logged exactly once, and the request that was waiting meanwhile still got its
  // answer.
  EXPECT_EQ(std::count(log.begin(), log.end(), "invalid JSON from server: JSON nesting exceeds 512 levels"), 1)
      << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace tarnwell::mcp
