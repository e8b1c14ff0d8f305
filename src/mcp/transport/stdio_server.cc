#include "mcp/transport/stdio_server.h"

#include <atomic>
#include <deque>
#include <csignal>
#include <map>
#include <mutex>
#include <tuple>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/handoff.h"
#include "base/json.h"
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

// One request read from the peer and not yet answered.
struct Job {
  Message message;
  std::string key;      // the request id's key, to find it when the peer cancels it
  Context ctx;          // the request's own context, cancelled with it
  CancelFunc cancel;
  std::atomic<bool> cancelled{false};  // by the peer: no answer is sent
  std::shared_ptr<BatchAnswers> batch;  // the batch it came in, if any

  Job(Message m, const Context& parent, std::shared_ptr<BatchAnswers> b)
      : message(std::move(m)), key(message.id() ? message.id()->Key() : std::string()), batch(std::move(b)) {
    std::tie(ctx, cancel) = parent.WithCancel();
  }
};

// The queue between the reading task and the workers. A job for an idle
// worker goes straight to it through a Handoff, so the worker usually starts
// on the reader's thread instead of being woken on another one; other jobs
// wait here, up to `capacity`.
class JobQueue {
 public:
  JobQueue(asio::any_io_executor ex, size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}

  // False when the queue is full (or closed) and no worker is idle.
  bool TrySend(std::shared_ptr<Job> job) {
    std::shared_ptr<Handoff<std::shared_ptr<Job>>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (idle_.empty()) {
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(job));
        return true;
      }
      idle = std::move(idle_.front());
      idle_.pop_front();
    }
    idle->Set(std::move(job));
    return true;
  }

  // The next job; null once the queue is closed and empty.
  Task<std::shared_ptr<Job>> Receive() {
    std::shared_ptr<Handoff<std::shared_ptr<Job>>> wait;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        co_return job;
      }
      if (closed_) co_return nullptr;
      wait = std::make_shared<Handoff<std::shared_ptr<Job>>>(ex_);
      idle_.push_back(wait);
    }
    auto [ec, job] = co_await wait->Wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? nullptr : std::move(job);
  }

  // Workers finish what is queued, then receive null.
  void Close() {
    std::deque<std::shared_ptr<Handoff<std::shared_ptr<Job>>>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& w : idle) w->Close(asio::error::eof);
  }

 private:
  asio::any_io_executor ex_;
  const size_t capacity_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::deque<std::shared_ptr<Handoff<std::shared_ptr<Job>>>> idle_;
  bool closed_ = false;
};

// The requests read and not yet answered, by id, so that a cancellation
// reaches a request still waiting in the queue as well as a running one.
class Pending {
 public:
  void Add(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    jobs_[job->key] = job;
  }
  void Remove(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job->key);
    if (it != jobs_.end() && it->second == job) jobs_.erase(it);
  }
  void Cancel(const std::string& key) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(key);
      if (it == jobs_.end()) return;
      job = it->second;
    }
    job->cancelled = true;
    job->cancel();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

void IgnoreSigpipe() {
  // A peer that goes away must turn writes into EPIPE errors, not end the process.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
}

// Handles one message on the calling task. Only requests take time: the core
// handles notifications and responses without suspending.
Task<void> HandleOne(Context ctx, Server& server, std::shared_ptr<StdioSession> session, Message message) {
  auto reply = co_await server.HandleMessage(std::move(ctx), session, std::move(message));
  if (reply) (void)session->Send(*reply);
}

Task<void> RunJob(Server& server, std::shared_ptr<StdioSession> session, std::shared_ptr<Job> job,
                  std::shared_ptr<Pending> pending) {
  std::optional<Message> reply;
  if (!job->cancelled) reply = co_await server.HandleMessage(job->ctx, session, job->message);
  job->cancel();
  pending->Remove(job);
  // A request the peer cancelled is not answered, even when it had finished.
  if (job->cancelled) reply.reset();
  if (job->batch) {
    job->batch->Add(std::move(reply));
  } else if (reply) {
    (void)session->Send(*reply);
  }
}

Task<void> Worker(Server& server, std::shared_ptr<StdioSession> session, std::shared_ptr<JobQueue> jobs,
                  std::shared_ptr<Pending> pending, std::shared_ptr<WaitGroup> running) {
  while (true) {
    auto job = co_await jobs->Receive();
    if (!job) break;  // closed and drained
    co_await RunJob(server, session, std::move(job), pending);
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
  auto jobs = std::make_shared<JobQueue>(ex, options.queue_capacity);
  auto pending = std::make_shared<Pending>();
  for (size_t i = 0; i < options.workers; ++i) {
    workers->Add();
    asio::co_spawn(asio::make_strand(ex), Worker(server, session, jobs, pending, workers), asio::detached);
  }
  server.RegisterSession(session);

  // Every request goes to the workers, so none waits behind a slow one and
  // the reader stays free for what must not wait: cancellations, and the
  // client's answers to requests of ours that a handler is waiting for. When
  // the queue is full the reader runs the request itself, which holds back
  // further input until it is done.
  auto submit = [&](std::shared_ptr<Job> job) -> Task<void> {
    pending->Add(job);
    if (jobs->TrySend(job)) co_return;
    log("Tool call queue full, processing synchronously");
    co_await RunJob(server, session, std::move(job), pending);
  };
  // Notifications and responses are handled at once, in the order read.
  auto handle_now = [&](Message message) -> Task<void> {
    if (message.IsNotification() && message.method() == method::kCancelled && message.params().is_object()) {
      auto it = message.params().find("requestId");
      if (it != message.params().end()) {
        if (auto id = RequestId::FromJson(*it)) pending->Cancel(id->Key());
      }
    }
    co_await HandleOne(ctx, server, session, std::move(message));
  };

  Result<void> outcome = Ok();
  bool input_ended = false;  // at end of input or by stop_reading
  LineReader reader(input, options.max_line_bytes);
  {
    // Reading stops with either context; the calls derive from ctx alone, so
    // stop_reading leaves them running.
    auto [read_ctx, stop_read] = ctx.WithCancel();
    DoneRegistration stop_registration = options.stop_reading.OnDone([stop = stop_read](const Error&) { stop(); });
    ContextCancellation cancellation(read_ctx, self_ex);
    while (true) {
      // The cancellation is emitted only to a read in progress: one that
      // came while a line was being handled would be missed.
      if (auto err = ctx.Err()) {
        outcome = *err;
        break;
      }
      if (options.stop_reading.Done()) {
        input_ended = true;
        break;
      }
      auto next = co_await reader.Next(cancellation.slot());
      if (next.status == LineReader::Status::kEnd) {
        if (auto err = ctx.Err()) {
          outcome = *err;
        } else if (options.stop_reading.Done()) {
          input_ended = true;
        } else if (next.ec) {
          log("Error reading input: " + next.ec.message());
          outcome = Error("error reading input: " + next.ec.message());
        } else {
          input_ended = true;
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
      auto parsed = ParseJson<Json>(next.line);
      if (!parsed) {
        // Nothing could be read: no id to answer to, and the session goes on.
        (void)session->Send(Message::MakeError(std::nullopt, JsonRpcError{kParseError, "Parse error", std::nullopt}));
        continue;
      }
      Json& json = *parsed;
      if (json.is_array() && server.AcceptsBatches(session->Id())) {
        auto members = ParseBatch(json);
        if (!members) {
          (void)session->Send(MakeErrorResponse(members.error()));
          continue;
        }
        auto batch = std::make_shared<BatchAnswers>([writer](std::optional<Json> out) {
          if (out) writer->Enqueue(out->dump());
        });
        for (auto& member : *members) {
          if (!member && IsInvalidResponse(member.error())) {
            log("Dropped an invalid response: " + member.error().Text());
            continue;
          }
          if (!member) {
            batch->Expect();
            batch->Add(MakeErrorResponse(member.error()));
          } else if (member->IsRequest()) {
            batch->Expect();
            auto job = std::make_shared<Job>(std::move(*member), ctx, batch);
            co_await submit(std::move(job));
          } else {
            co_await handle_now(std::move(*member));
          }
        }
        batch->Seal();
        continue;
      }
      auto message = ParseMessage(json);
      if (!message) {
        if (IsInvalidResponse(message.error())) {
          log("Dropped an invalid response: " + message.error().Text());
        } else {
          (void)session->Send(MakeErrorResponse(message.error()));
        }
        continue;
      }
      if (message->IsRequest()) {
        auto job = std::make_shared<Job>(std::move(*message), ctx, nullptr);
        co_await submit(std::move(job));
        continue;
      }
      co_await handle_now(std::move(*message));
    }
    stop_read();  // releases read_ctx from ctx
  }

  if (input_ended && options.on_input_end) options.on_input_end();
  // Nothing more can arrive: requests to the client fail at once instead of
  // waiting for answers that cannot come. Let the workers finish what was
  // queued (their contexts end with ctx), then flush the answers.
  server.CloseSessionInput(session->Id());
  jobs->Close();
  co_await workers->Wait();
  server.UnregisterSession(session->Id());
  writer->Close();
  co_await running->Wait();
  co_return outcome;
}

}  // namespace tarnwell::mcp
