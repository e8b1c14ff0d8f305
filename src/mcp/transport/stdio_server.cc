#include "mcp/transport/stdio_server.h"

#include <csignal>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "mcp/transport/line_io.h"

namespace tarnwell::mcp {

namespace asio = boost::asio;
using transport_detail::LineReader;
using transport_detail::LineWriter;
using transport_detail::WaitGroup;

namespace {

class StdioSession : public ServerSession {
 public:
  explicit StdioSession(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}
  const std::string& Id() const override { return id_; }
  Result<void> Send(const Message& message) override {
    if (!writer_->Enqueue(message.Serialize())) return Error("stdio session is closed");
    return Ok();
  }

 private:
  std::string id_{kStdioSessionId};
  std::shared_ptr<LineWriter> writer_;
};

using JobChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Message>)>;

void IgnoreSigpipe() {
  // A peer that goes away must turn writes into EPIPE errors, not end the process.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
}

Task<void> HandleOne(Context ctx, Server& server, std::shared_ptr<StdioSession> session, Message message) {
  auto reply = co_await server.HandleMessage(std::move(ctx), session, std::move(message));
  if (reply) (void)session->Send(*reply);
}

Task<void> Worker(Context ctx, Server& server, std::shared_ptr<StdioSession> session,
                  std::shared_ptr<JobChannel> jobs, std::shared_ptr<WaitGroup> running) {
  while (true) {
    auto [ec, job] = co_await jobs->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // closed and drained
    co_await HandleOne(ctx, server, session, std::move(*job));
  }
  running->Done();
}

}  // namespace

Task<Result<void>> ServeStdio(Context ctx, Server& server, StdioServerOptions options) {
  IgnoreSigpipe();
  auto self_ex = co_await asio::this_coro::executor;
  asio::any_io_executor ex = options.executor ? *options.executor : self_ex;
  auto log = [&](std::string_view line) {
    if (options.logger) options.logger(line);
  };

  auto in_fd = transport_detail::DuplicateDescriptor(options.input_fd);
  if (!in_fd) co_return in_fd.error();
  auto out_fd = transport_detail::DuplicateDescriptor(options.output_fd);
  if (!out_fd) {
    ::close(*in_fd);
    co_return out_fd.error();
  }
  asio::posix::stream_descriptor input(self_ex, *in_fd);
  auto writer_strand = asio::make_strand(ex);
  auto writer = std::make_shared<LineWriter>(asio::posix::stream_descriptor(writer_strand, *out_fd),
                                             [log](const boost::system::error_code& ec) {
                                               log("Error writing output: " + ec.message());
                                             });
  auto session = std::make_shared<StdioSession>(writer);
  auto running = std::make_shared<WaitGroup>(self_ex);
  running->Add();
  asio::co_spawn(writer_strand, [writer, running]() -> Task<void> {
    co_await writer->Run();
    running->Done();
  }, asio::detached);

  auto workers = std::make_shared<WaitGroup>(self_ex);
  auto jobs = std::make_shared<JobChannel>(ex, options.queue_capacity);
  for (size_t i = 0; i < options.workers; ++i) {
    workers->Add();
    asio::co_spawn(asio::make_strand(ex), Worker(ctx, server, session, jobs, workers), asio::detached);
  }
  server.RegisterSession(session);

  Result<void> outcome = Ok();
  LineReader reader(input, options.max_line_bytes);
  {
    ContextCancellation cancellation(ctx, self_ex);
    while (true) {
      auto next = co_await reader.Next(cancellation.slot());
      if (next.status == LineReader::Status::kEnd) {
        if (auto err = ctx.Err()) {
          outcome = *err;
        } else if (next.ec) {
          log("Error reading input: " + next.ec.message());
          outcome = Error("error reading input: " + next.ec.message());
        }
        break;
      }
      if (next.status == LineReader::Status::kTooLong) {
        (void)session->Send(Message::MakeError(
            std::nullopt, JsonRpcError{kInvalidRequest,
                                       "Invalid Request: message exceeds " + std::to_string(options.max_line_bytes) +
                                           " bytes",
                                       std::nullopt}));
        continue;
      }
      auto message = ParseMessage(std::string_view(next.line));
      if (!message) {
        (void)session->Send(MakeErrorResponse(message.error()));
        continue;
      }
      if (message->IsRequest() && message->method() == method::kToolsCall) {
        auto job = std::make_shared<Message>(std::move(*message));
        if (jobs->try_send(boost::system::error_code(), job)) continue;
        log("Tool call queue full, processing synchronously");
        co_await HandleOne(ctx, server, session, std::move(*job));
        continue;
      }
      co_await HandleOne(ctx, server, session, std::move(*message));
    }
  }

  // Let the workers finish what was queued (their contexts end with ctx),
  // then flush the answers.
  jobs->close();
  co_await workers->Wait();
  server.UnregisterSession(session->Id());
  writer->Close();
  co_await running->Wait();
  co_return outcome;
}

}  // namespace tarnwell::mcp
