// Speed of the MCP layer's hot paths.
//
//   BM_ToolCallRoundTrip   one tools/call through Client -> pipe -> ServeStdio
//                          -> Server -> handler and back, on one I/O thread
//                          (so the figure is the whole CPU path plus the pipe
//                          system calls, with no thread hand-off).
//   BM_ParseCallResult10KB a JSON-RPC response carrying a 10 KB tool result:
//                          text to a classified Message and a CallToolResult.
//   BM_WriteCallResult10KB the same result back to text.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/transport/stdio_client.h"
#include "mcp/transport/stdio_server.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;

void BM_ToolCallRoundTrip(benchmark::State& state) {
  asio::io_context io;
  Server server(Implementation("bench", "1"), ServerOptions{});
  server.AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  });
  int to_server[2], to_client[2];
  if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(to_client, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  StdioServerOptions options;
  options.input_fd = to_server[0];
  options.output_fd = to_client[1];
  asio::co_spawn(io, [&]() -> Task<void> {
    (void)co_await ServeStdio(Context(), server, options);
    close(to_server[0]);
    close(to_client[1]);
  }, asio::detached);
  Client client(io.get_executor(), StdioClientTransport::FromDescriptors(io.get_executor(), to_client[0], to_server[1]));
  asio::co_spawn(io, [&]() -> Task<void> {
    (void)co_await client.Start(Context());
    InitializeRequest init(kLatestProtocolVersion, Implementation("bench-client", "1"));
    (void)co_await client.Initialize(Context(), init);
    CallToolRequest request("echo", Json{{"text", "hello"}});
    for (auto _ : state) {
      auto r = co_await client.CallTool(Context(), request);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    (void)co_await client.Close();
  }, asio::detached);
  io.run();
}
BENCHMARK(BM_ToolCallRoundTrip)->UseRealTime();

// A response whose result is about 10 KB: a few text items, an image, and
// structured content, as real tools return them.
std::string TenKilobyteResponse() {
  CallToolResult result;
  std::vector<Content> items;
  for (int i = 0; i < 8; ++i) {
    items.push_back(Content::MakeText("line " + std::to_string(i) + ": " + std::string(900, char('a' + i))));
  }
  items.push_back(Content::MakeImage(std::string(1200, 'Q'), "image/png"));
  result.SetContent(items);
  Json rows = Json::array();
  for (int i = 0; i < 20; ++i) rows.push_back(Json{{"id", i}, {"name", "row" + std::to_string(i)}, {"score", i * 1.5}});
  result.MutableJson()["structuredContent"] = Json{{"rows", rows}};
  result.MutableMeta()["progressToken"] = "t-1";
  return Message::MakeResult(RequestId(42), result.ToJson()).Serialize();
}

void BM_ParseCallResult10KB(benchmark::State& state) {
  const std::string text = TenKilobyteResponse();
  for (auto _ : state) {
    auto message = ParseMessage(std::string_view(text));
    CallToolResult result(message->result());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_ParseCallResult10KB);

void BM_WriteCallResult10KB(benchmark::State& state) {
  const std::string text = TenKilobyteResponse();
  CallToolResult result(ParseMessage(std::string_view(text))->result());
  for (auto _ : state) {
    std::string out = Message::MakeResult(RequestId(42), result.ToJson()).Serialize();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_WriteCallResult10KB);

}  // namespace
}  // namespace tarnwell::mcp

BENCHMARK_MAIN();
