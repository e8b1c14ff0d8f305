// The client core against the server core, over pipes: the real stdio server
// transport on one side, the stdio client transport on descriptors on the
// other. Scripted peers stand in for servers that misbehave.
#include "mcp/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_context.h"
#include "mcp/server.h"
#include "mcp/test_util.h"
#include "mcp/transport/line_io.h"
#include "mcp/transport/stdio_client.h"
#include "mcp/transport/stdio_server.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Returns {read end, write end}, the order in which pipe2 fills the array. The callers' structured
// bindings depend on it: the first name reads and the second writes.
std::pair<int, int> Pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

ToolHandler Echo() {
  return [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  };
}

// Holds a real Server with five tools and the one io_context on which server, client and test body
// all run. Run drives that context on the calling thread until no work is left, so a test can
// capture its locals by reference and check them once Run returns.
class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.capabilities.EnableTools(true);
    // Five tools at two per page make pages of 2, 2 and 1, so ListTools has to follow two cursors
    // to see them all.
    options.page_size = 2;
    server_ = std::make_shared<Server>(Implementation("s", "1"), options);
    for (const char* name : {"echo", "e2", "e3", "e4", "e5"}) server_->AddTool(Tool(name), Echo());
  }

  // Runs `body` with a started client wired to server_ through ServeStdio.
  void Run(std::function<Task<void>(Client&)> body, ClientOptions client_options = {}) {
    // The pipes cross over: what the client writes to client_out the server reads from server_in,
    // and server_out feeds client_in in the same way.
    auto [server_in, client_out] = Pipe();
    auto [client_in, server_out] = Pipe();
    StdioServerOptions options;
    options.input_fd = server_in;
    options.output_fd = server_out;
    std::optional<Result<void>> served;
    // The references to Run's locals stay valid because io_.run() below blocks until the
    // coroutines have finished.
    asio::co_spawn(io_, [&, options]() -> Task<void> {
      served = co_await ServeStdio(Context(), *server_, options);
      close(server_in);
      close(server_out);
    }, asio::detached);
    auto client = std::make_shared<Client>(
        io_.get_executor(), StdioClientTransport::FromDescriptors(io_.get_executor(), client_in, client_out),
        std::move(client_options));
    asio::co_spawn(io_, [&, client]() -> Task<void> {
      auto started = co_await client->Start(Context());
      // EXPECT rather than ASSERT inside the coroutines: ASSERT_* expands to a plain return, which
      // a coroutine may not contain. A body that must stop early does so with its own co_return.
      EXPECT_TRUE(started.ok());
      co_await body(*client);
      // Close must come last: the end of the client's output is what lets ServeStdio return, and
      // until then io_.run() still has work and would not come back.
      auto closed = co_await client->Close();
      EXPECT_TRUE(closed.ok());
    }, asio::detached);
    io_.run();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->ok()) << "the server ends cleanly when the client closes its side";
  }

  asio::io_context io_;
  std::shared_ptr<Server> server_;
};

TEST_F(ClientServerTest, SpeaksEveryCallAndReceivesNotifications) {
  std::vector<std::string> notes;
  ClientOptions options;
  options.on_notification = [&](const Message& m) { notes.push_back(m.method()); };
  int ends = 0;
  options.on_close = [&ends](const Error&) { ++ends; };
  Run([&](Client& client) -> Task<void> {
    auto init = co_await client.Initialize(Context(), InitializeRequest("2025-06-18", Implementation("c", "1")));
    EXPECT_TRUE(init.ok());
    if (!init.ok()) co_return;
    EXPECT_EQ(init->ProtocolVersion(), "2025-06-18");
    EXPECT_EQ(init->ServerInfo().Name(), "s");
    EXPECT_TRUE(init->Capabilities().ToolsListChanged());

    auto tools = co_await client.ListTools(Context());
    EXPECT_TRUE(tools.ok());
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.Name());
    EXPECT_EQ(names, (std::vector<std::string>{"e2", "e3", "e4", "e5", "echo"})) << "all pages, in order";
    auto page = co_await client.ListToolsPage(Context(), std::nullopt);
    EXPECT_EQ(page->items.size(), 2u);
    EXPECT_TRUE(page->next_cursor.has_value());

    // (Brace-initialised JSON stays outside co_await expressions: GCC 12
    // miscompiles string literals in initializer lists there.)
    CallToolRequest echo("echo", Json{{"text", "hi"}});
    auto result = co_await client.CallTool(Context(), echo);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result->ContentItems().at(0).Text(), "hi");

    auto missing = co_await client.CallTool(Context(), CallToolRequest("nope"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(), "tool 'nope' not found: tool not found");
    const auto* rpc = missing.error().As<JsonRpcError>();
    EXPECT_TRUE(rpc != nullptr && rpc->code == kInvalidParams);

    {

      auto awaited = co_await client.Ping(Context());

      EXPECT_TRUE(awaited.ok());

    }
    // The handshake completed with "notifications/initialized", so the
    // session now hears about additions.
    server_->AddTool(Tool("late"), Echo());
    {
      // The round trip gives the list_changed notification time to reach on_notification before
      // the body ends and the client closes.
      auto awaited = co_await client.Ping(Context());
      EXPECT_TRUE(awaited.ok());
    }
  }, options);
  // Exactly one entry: the tools from SetUp were added before there was a session, so only "late"
  // is announced.
  EXPECT_EQ(notes, (std::vector<std::string>{"notifications/tools/list_changed"}));
  EXPECT_EQ(ends, 0) << "a Close of our own is no end to report";
}

TEST_F(ClientServerTest, ManyRequestsInFlightAreMatchedById) {
  // "slow" waits until "release" runs, so its answer arrives after a later request's.
  auto gate = std::make_shared<Signal>(io_, 1);
  server_->AddTool(Tool("slow"), [gate](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    (void)co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return CallToolResult::MakeText("slow");
  });
  server_->AddTool(Tool("release"), [gate](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    // With a capacity of 1 the channel keeps the signal when "slow" is not yet receiving, so
    // either handler may start first.
    gate->try_send(boost::system::error_code());
    co_return CallToolResult::MakeText("release");
  });
  Run([&](Client& client) -> Task<void> {
    std::vector<std::string> finished;
    auto group = std::make_shared<transport_detail::WaitGroup>(io_.get_executor());
    // Arguments are taken by value because the coroutine needs them after the temporaries at the
    // call are gone. The captures live in `call` itself, so it has to outlast the coroutines it
    // starts; group->Wait() below holds the body, and `call` with it, until each has reported
    // Done.
    auto call = [&](std::string name, Json args) -> Task<void> {
      auto r = co_await client.CallTool(Context(), CallToolRequest(name, args));
      EXPECT_TRUE(r.ok());
      std::string text = r.ok() ? r->ContentItems().at(0).Text() : r.error().Text();
      if (name == "echo") {
        // A mix-up of ids shows here: if the call that sent "n7" were handed the answer to "n8",
        // the texts would differ.
        EXPECT_EQ(text, args["text"]);
      } else {
        EXPECT_EQ(text, name);
      }
      finished.push_back(name == "echo" ? "echo" : text);
      group->Done();
    };
    group->Add(2);
    asio::co_spawn(io_, call("slow", Json::object()), asio::detached);
    asio::co_spawn(io_, call("release", Json::object()), asio::detached);
    constexpr int kEchoes = 40;
    group->Add(kEchoes);
    for (int i = 0; i < kEchoes; ++i) {
      asio::co_spawn(io_, call("echo", {{"text", "n" + std::to_string(i)}}), asio::detached);
    }
    co_await group->Wait();
    EXPECT_EQ(finished.size(), size_t(kEchoes + 2));
    auto slow = std::find(finished.begin(), finished.end(), "slow");
    auto release = std::find(finished.begin(), finished.end(), "release");
    EXPECT_LT(release, slow);
  });
}

TEST_F(ClientServerTest, CancellingTheContextStopsTheWaitAndCancelsTheServerHandler) {
  auto handler_done = std::make_shared<Signal>(io_, 1);
  std::optional<Error> handler_ended_with;
  CancelFunc cancel_call;
  server_->AddTool(Tool("block"), [&, handler_done](Context ctx, CallToolRequest) -> Task<Result<CallToolResult>> {
    cancel_call();  // the client gives up once the server is working on it
    // The sleep ends early with an error when ctx is cancelled; if the client's cancellation did
    // not reach the server, the handler would sit here for the hour.
    auto slept = co_await SleepFor(ctx, 1h);
    if (!slept) handler_ended_with = slept.error();
    // The body waits for this signal before it goes on to close the client, so the recorded error
    // comes from cancelling the call and not from the session ending.
    handler_done->try_send(boost::system::error_code());
    co_return CallToolResult::MakeText("too late");
  });
  Run([&](Client& client) -> Task<void> {
    auto [ctx, cancel] = Context().WithCancel();
    cancel_call = cancel;
    auto r = co_await client.CallTool(ctx, CallToolRequest("block"));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(kCanceled)) << r.error();
    }
    (void)co_await handler_done->async_receive(asio::as_tuple(asio::use_awaitable));
    // The connection is still good for the next request.
    {
      auto awaited = co_await client.Ping(Context());
      EXPECT_TRUE(awaited.ok());
    }
  });
  ASSERT_TRUE(handler_ended_with.has_value());
  EXPECT_TRUE(handler_ended_with->Is(kCanceled));
}

// A server played by the test: it reads the client's lines and writes
// whatever the test wants.
struct ScriptedPeer {
  ScriptedPeer(asio::io_context& io, int read_fd, int write_fd) : in(io, read_fd), out(io, write_fd), reader(in, 1 << 20) {}
  Task<Json> Read() {
    auto next = co_await reader.Next();
    // End of input, or any status other than a whole line, gives a null Json. A test can use that
    // to see that the client sent nothing more.
    co_return next.status == transport_detail::LineReader::Status::kLine ? Json::parse(next.line) : Json();
  }
  Task<void> Write(const Json& message) {
    // One message per line: dump() without an indent puts out no line breaks and escapes those
    // inside strings, so the added "\n" is the one terminator. `line` lives in the coroutine
    // frame, which keeps the buffer valid until the write is over.
    std::string line = message.dump() + "\n";
    (void)co_await asio::async_write(out, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  }
  // Must stay ahead of `reader`, which is constructed from `in`: members are initialised in the
  // order of declaration.
  asio::posix::stream_descriptor in, out;
  transport_detail::LineReader reader;
};

// Runs `script` (the peer) and `body` (the client) against each other.
void RunScripted(std::function<Task<void>(ScriptedPeer&)> script, std::function<Task<void>(Client&)> body,
                 ClientOptions options = {}) {
  asio::io_context io;
  auto [peer_in, client_out] = Pipe();
  auto [client_in, peer_out] = Pipe();
  ScriptedPeer peer(io, peer_in, peer_out);
  Client client(io.get_executor(), StdioClientTransport::FromDescriptors(io.get_executor(), client_in, client_out),
                std::move(options));
  asio::co_spawn(io, [&]() -> Task<void> { co_await script(peer); }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    {
      auto awaited = co_await client.Start(Context());
      EXPECT_TRUE(awaited.ok());
    }
    co_await body(client);
    (void)co_await client.Close();
    boost::system::error_code ignored;
    // The script may still be waiting in Read; closing the descriptor cancels that read, so that
    // io.run() can run out of work. A descriptor the script closed itself may be closed again here
    // without effect.
    peer.in.close(ignored);
    peer.out.close(ignored);
  }, asio::detached);
  io.run();
}

TEST(ClientScriptedTest, IdsCountFromOneAndADeadPeerFailsEveryCall) {
  std::vector<Json> seen;
  std::vector<std::string> ends;  // what on_close reported
  ClientOptions options;
  options.on_close = [&ends](const Error& reason) { ends.push_back(reason.Text()); };
  RunScripted(
      [&](ScriptedPeer& peer) -> Task<void> {
        // Both requests are read before the peer goes away; that is why the calls below must not
        // report kNotSent.
        for (int i = 0; i < 2; ++i) {
          Json line = co_await peer.Read();
          seen.push_back(line);
        }
        // Only the peer's output is closed, so the client learns of the end by reading, while its
        // own writes still have an open pipe.
        peer.out.close();  // the server dies with both requests unanswered
      },
      [&](Client& client) -> Task<void> {
        std::vector<Result<CallToolResult>> results;
        // (No co_await inside a larger expression: GCC 12 mishandles the
        // temporaries of such full-expressions.)
        auto ex = co_await asio::this_coro::executor;
        auto group = std::make_shared<transport_detail::WaitGroup>(ex);
        group->Add(2);
        for (const char* name : {"a", "b"}) {
          asio::co_spawn(ex, [&, name, group]() -> Task<void> {
            CallToolRequest request(name);
            auto result = co_await client.CallTool(Context(), request);
            results.push_back(std::move(result));
            group->Done();
          }, asio::detached);
        }
        co_await group->Wait();
        for (const auto& r : results) {
          EXPECT_FALSE(r.ok());
          if (!r.ok()) {
            EXPECT_TRUE(r.error().Is(kConnectionClosed)) << r.error();
            EXPECT_FALSE(r.error().Is(kNotSent)) << "the peer had read these requests";
            EXPECT_EQ(r.error().Text(), "connection closed: server closed its output");
          }
        }
        auto later = co_await client.Ping(Context());
        EXPECT_FALSE(later.ok());
        if (!later.ok()) {
          // Same text and same kConnectionClosed as the two calls above; kNotSent is what tells a
          // caller that this request never left.
          EXPECT_TRUE(later.error().Is(kConnectionClosed));
          EXPECT_TRUE(later.error().Is(kNotSent)) << "nothing of a call after the end is sent";
          EXPECT_EQ(later.error().Text(), "connection closed: server closed its output");
        }
        EXPECT_TRUE(client.Closed());
      },
      options);
  EXPECT_EQ(ends, std::vector<std::string>{"connection closed: server closed its output"})
      << "the end is reported once, and the Close that followed is not";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["id"], 1);
  EXPECT_EQ(seen[1]["id"], 2);
  EXPECT_EQ(seen[0]["method"], "tools/call");
}

TEST(ClientScriptedTest, InitializeAcceptsOnlySupportedRevisionsThenSendsInitialized) {
  struct Case {
    std::string answered;
    bool accepted;
  };
  // The client asks for "1.0" in every case, so no accepted answer equals the requested version:
  // what counts is whether the client supports the revision the server names.
  for (const Case& c : std::vector<Case>{Case{"2025-11-25", true}, Case{"2024-11-05", true}, Case{"1999-01-01", false}}) {
    SCOPED_TRACE(c.answered);
    Json after;
    Json request;
    RunScripted(
        [&](ScriptedPeer& peer) -> Task<void> {
          request = co_await peer.Read();
          Json answer{{"jsonrpc", "2.0"}, {"id", request["id"]},
                      {"result", {{"protocolVersion", c.answered}, {"capabilities", Json::object()},
                                  {"serverInfo", {{"name", "p"}, {"version", "1"}}}}}};
          co_await peer.Write(answer);
          // After an accepted answer this reads the initialized notification. After a refused one
          // nothing is sent, and the read ends with null once the connection closes.
          after = co_await peer.Read();
        },
        [&](Client& client) -> Task<void> {
          auto r = co_await client.Initialize(Context(), InitializeRequest("1.0", Implementation("tarnwell", "0.0.1")));
          EXPECT_EQ(r.ok(), c.accepted);
          if (!r.ok()) {
            EXPECT_EQ(r.error().Text(), "unsupported protocol version: " + c.answered);
          }
        });
    EXPECT_EQ(request["params"]["protocolVersion"], "1.0") << "the client sends what its caller asks for";
    if (c.accepted) {
      EXPECT_EQ(after["method"], "notifications/initialized");
    } else {
      EXPECT_TRUE(after.is_null()) << after.dump();
    }
  }
}

TEST(ClientScriptedTest, ARepeatedCursorEndsTheListInsteadOfLooping) {
  RunScripted(
      [&](ScriptedPeer& peer) -> Task<void> {
        // The first answer hands out the cursor "same" and the second, for the request that used
        // it, names it again. The script answers no third request, so a client that kept paging
        // would wait without end.
        for (int i = 0; i < 2; ++i) {
          Json req = co_await peer.Read();
          Json answer{{"jsonrpc", "2.0"}, {"id", req["id"]},
                      {"result", {{"prompts", {{{"name", "p" + std::to_string(i)}}}}, {"nextCursor", "same"}}}};
          co_await peer.Write(answer);
        }
      },
      [&](Client& client) -> Task<void> {
        auto r = co_await client.ListPrompts(Context());
        // The whole call fails, so the prompts "p0" and "p1" already received are not passed off
        // as a complete list.
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
          EXPECT_EQ(r.error().Text(), "server repeated the prompts/list cursor \"same\"");
        }
      });
}

}  // namespace
}  // namespace tarnwell::mcp
