// mcp_test_server: a small stdio MCP server for the layer's own process tests.
//
// Tools: "echo" (returns its "text" argument), "crash" (the process exits
// with status 3 without answering), "spam_stderr" (writes `lines` lines of
// 1 KiB to standard error, then answers "done").
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/server.h"
#include "mcp/transport/stdio_server.h"

using namespace tarnwell;
using namespace tarnwell::mcp;

int main() {
  ServerOptions options;
  options.capabilities.EnableTools(false);
  Server server(Implementation("mcp-test-server", "1"), options);
  server.AddTool(Tool("echo"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    co_return CallToolResult::MakeText(req.Arguments().value("text", ""));
  });
  server.AddTool(Tool("crash"), [](Context, CallToolRequest) -> Task<Result<CallToolResult>> {
    _exit(3);
    co_return CallToolResult();
  });
  server.AddTool(Tool("spam_stderr"), [](Context, CallToolRequest req) -> Task<Result<CallToolResult>> {
    const int lines = req.Arguments().value("lines", 0);
    const std::string line(1023, 'x');
    for (int i = 0; i < lines; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    co_return CallToolResult::MakeText("done");
  });

  boost::asio::io_context io;
  int status = 0;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    auto served = co_await ServeStdio(Context(), server);
    if (!served) {
      std::fprintf(stderr, "%s\n", served.error().Text().c_str());
      status = 1;
    }
  }, boost::asio::detached);
  io.run();
  return status;
}
