// The front-end transports (see front_end.h) and the gateway's start of them.
#include "gateway/front_end.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/gateway.h"
#include "gateway/inbound_auth.h"
#include "gateway/validation/caller.h"
#include "log/log.h"
#include "mcp/server.h"
#include "mcp/transport/http/sse_server.h"
#include "mcp/transport/http/streamable_http_server.h"
#include "mcp/transport/stdio_server.h"

namespace tarnwell::gateway {

namespace asio = boost::asio;

void StartupQueue::Put(Error error) {
  std::lock_guard lock(mu_);
  if (!error_ && !closed_) error_ = std::move(error);
  cv_.notify_all();
}

void StartupQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Error> StartupQueue::WaitFor(std::chrono::milliseconds window) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, window, [&] { return error_.has_value() || closed_; });
  return error_;
}

struct FrontEnd::State {
  // "STDIO", "SSE" or "HTTP", as the log lines and errors name it.
  std::string label;
  log::SessionLogger logger;
  std::chrono::milliseconds shutdown_deadline{30000};
  std::shared_ptr<mcp::Server> server;
  std::unique_ptr<mcp::SseServerTransport> sse;
  std::unique_ptr<mcp::StreamableHttpServerTransport> http;
  std::shared_ptr<InboundAuth> inbound;  // with inbound_auth only
  StartupQueue queue;
  CancelFunc cancel_serve;  // stdio: ends the serving task and cancels its calls
  CancelFunc stop_reading;  // stdio: stops reading input; the calls in flight go on
  std::function<void()> request_stop;  // stdio: asks the gateway's owner to stop
  std::unique_ptr<asio::steady_timer> hard_stop;  // stdio: cancel_serve at the deadline
  asio::io_context* io = nullptr;
  DoneRegistration on_run_done;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool shutdown_begun = false;
  bool input_ended = false;
  std::optional<Context::TimePoint> shutdown_started;

  void MarkEnded() {
    if (inbound) inbound->Stop();
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }

  // The agent closed the stdio input: the gateway stops as on SIGTERM, and
  // the shutdown deadline counts from now.
  void InputEnded() {
    {
      std::lock_guard lock(mu);
      input_ended = true;
      if (shutdown_begun) return;  // reading stopped because the shutdown began
      if (!shutdown_started) shutdown_started = Context::Clock::now();
    }
    logger.Info(Context::Background(), "STDIO input closed; stopping the gateway");
    if (request_stop) request_stop();
  }

  // The shutdown task: stop the transport, at most shutdown_deadline from the
  // start of the shutdown.
  void BeginShutdown() {
    Context::TimePoint started;
    {
      std::lock_guard lock(mu);
      if (shutdown_begun || ended) return;
      shutdown_begun = true;
      if (!shutdown_started) shutdown_started = Context::Clock::now();
      started = *shutdown_started;
    }
    const Context::TimePoint deadline = started + shutdown_deadline;
    if (cancel_serve) {
      // No further input is read; the calls in flight finish and are
      // answered, and whatever still runs at the deadline is cancelled.
      stop_reading();
      asio::post(*io, [this, deadline] {
        hard_stop->expires_at(deadline);
        hard_stop->async_wait([this](const boost::system::error_code& ec) {
          if (!ec) cancel_serve();
        });
      });
      return;
    }
    // The callbacks use a plain pointer: the gateway joins the I/O threads
    // before it destroys this state.
    auto done = [this](Result<void> r) {
      if (!r) logger.Error(Context::Background(), "Error shutting down " + label + " server", {log::Err(r.error())});
      queue.Close();
      MarkEnded();
    };
    if (http) {
      http->ShutdownAsync(deadline, std::move(done));
    } else if (sse) {
      sse->ShutdownAsync(deadline, std::move(done));
    } else {
      done(Ok());
    }
  }
};

namespace {

asio::awaitable<void> serveStdio(std::shared_ptr<FrontEnd::State> state, Context ctx,
                                 mcp::StdioServerOptions options) {
  std::shared_ptr<mcp::Server> server = state->server;
  auto served = co_await mcp::ServeStdio(ctx, *server, std::move(options));
  // The end of input is a normal end; so is the cancellation at shutdown.
  if (!served && !ctx.Done()) {
    state->logger.Error(Context::Background(), "Failed to start STDIO server", {log::Err(served.error())});
    state->queue.Put(served.error());
  }
  state->queue.Close();
  state->MarkEnded();
  asio::post(*state->io, [state] { state->hard_stop->cancel(); });
}

}  // namespace

FrontEnd::~FrontEnd() {
  if (state_) state_->on_run_done.Reset();
}

bool FrontEnd::Shutdown() {
  state_->BeginShutdown();
  return WaitForEnd(Context::Clock::now() + state_->shutdown_deadline);
}

uint16_t FrontEnd::port() const {
  if (state_->http) return state_->http->port();
  if (state_->sse) return state_->sse->port();
  return 0;
}

std::optional<Context::TimePoint> FrontEnd::shutdownStarted() const {
  std::lock_guard lock(state_->mu);
  return state_->shutdown_started;
}

bool FrontEnd::WaitForEnd(Context::TimePoint deadline) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->ended; });
}

Result<std::unique_ptr<FrontEnd>> FrontEnd::Start(Gateway& gateway, std::shared_ptr<mcp::Server> server,
                                                  const Context& run_ctx) {
  const config::ServerConfig& cfg = gateway.config_.server;
  auto state = std::make_shared<State>();
  state->logger = gateway.logger_;
  state->shutdown_deadline = gateway.options_.shutdown_deadline;
  state->server = std::move(server);
  asio::io_context& io = *gateway.io_;
  std::unique_ptr<FrontEnd> front(new FrontEnd(state));
  if (gateway.config_.inbound_auth.present) {
    auto inbound = InboundAuth::Create(io, gateway.config_, gateway.logger_);
    if (!inbound) {
      state->MarkEnded();
      return Error::Wrap(inbound.error(), "inbound authentication");
    }
    state->inbound = std::move(*inbound);
  }

  // Serving task.
  if (cfg.type == config::kServerTypeStdio) {
    state->label = "STDIO";
    // The run context's cancellation starts a graceful shutdown (see
    // BeginShutdown), so the serving context does not inherit it.
    auto [serve_ctx, cancel] = run_ctx.WithoutCancel().WithCancel();
    state->cancel_serve = cancel;
    auto [stop_reading_ctx, stop_reading] = Context::Background().WithCancel();
    state->stop_reading = stop_reading;
    state->request_stop = gateway.stop_requested_;
    state->io = &io;
    state->hard_stop = std::make_unique<asio::steady_timer>(io);
    mcp::StdioServerOptions options;
    options.input_fd = gateway.options_.stdio_input_fd;
    options.output_fd = gateway.options_.stdio_output_fd;
    options.executor = io.get_executor();
    options.stop_reading = stop_reading_ctx;
    FrontEnd::State* raw = state.get();
    options.on_input_end = [raw] { raw->InputEnded(); };
    // Diagnostics become application-log records, one per line, as a
    // line-oriented logger would hand them over.
    options.logger = [writer = log::ZapLogWriter(gateway.logger_.Logger())](std::string_view line) {
      std::string text(line);
      if (text.empty() || text.back() != '\n') text += '\n';
      writer.Write(text);
    };
    // The one agent of a stdio front end is who runs it; no token is read.
    if (state->inbound) serve_ctx = WithCaller(serve_ctx, state->inbound->StdioIdentity());
    asio::co_spawn(asio::make_strand(io), serveStdio(state, serve_ctx, std::move(options)), asio::detached);
  } else {
    const Gateway* g = &gateway;
    auto context_func = [g](const Context& ctx, const net::HttpRequest& request) {
      return g->extractAuthFromRequest(ctx, request);
    };
    net::HttpServerOptions http_options;
    http_options.listen_addr = cfg.listen_addr;
    http_options.listener = gateway.listener_;
    Result<void> started = Ok();
    if (cfg.type == config::kServerTypeSSE) {
      state->label = "SSE";
      http_options.tls_enabled = cfg.sse.tls.enabled;
      http_options.tls_cert_file = cfg.sse.tls.cert_file;
      http_options.tls_key_file = cfg.sse.tls.key_file;
      mcp::SseServerOptions options;
      options.http = std::move(http_options);
      options.context_func = std::move(context_func);
      options.gate = BuildHttpGate(gateway.config_, state->inbound, "/sse", gateway.logger_,
                                   [raw = state.get()] { return raw->sse ? raw->sse->port() : uint16_t{0}; });
      state->sse = std::make_unique<mcp::SseServerTransport>(io, state->server, std::move(options));
      started = state->sse->Start();
    } else if (cfg.type == config::kServerTypeHTTP) {
      state->label = "HTTP";
      mcp::StreamableHttpServerOptions options;
      options.http = std::move(http_options);
      options.endpoint_path = "/mcp";
      options.session_idle_timeout = gateway.options_.http_session_idle_timeout;
      options.context_func = std::move(context_func);
      options.gate = BuildHttpGate(gateway.config_, state->inbound, options.endpoint_path, gateway.logger_,
                                   [raw = state.get()] { return raw->http ? raw->http->port() : uint16_t{0}; });
      state->http = std::make_unique<mcp::StreamableHttpServerTransport>(io, state->server, std::move(options));
      started = state->http->Start();
    } else {
      state->MarkEnded();
      return Error("unsupported server type: " + cfg.type);
    }
    // The listener binds synchronously, so a failure is known at once; it
    // takes the same path as a failure reported later in the window would.
    if (!started) {
      state->logger.Error(Context::Background(), "Failed to start " + state->label + " server",
                          {log::Err(started.error())});
      state->queue.Put(started.error());
      state->queue.Close();
      state->MarkEnded();
    }
  }

  if (state->inbound) state->inbound->Start();

  // Shutdown task: begins when the run context is cancelled.
  if (!state->queue.WaitFor(std::chrono::milliseconds(0))) {
    State* raw = state.get();
    state->on_run_done = run_ctx.OnDone([raw](const Error&) { raw->BeginShutdown(); });
  }

  if (auto failed = state->queue.WaitFor(gateway.options_.startup_window)) {
    return Error::Wrap(*failed, state->label + " server startup failed");
  }
  if (state->label == "STDIO") {
    gateway.logger_.Info(Context::Background(), "STDIO server started");
  } else {
    // The bound port too: with port 0 in listen_addr it is the only place a
    // caller learns where the gateway listens.
    gateway.logger_.Info(Context::Background(), state->label + " server started",
                         {log::Str("listen_addr", cfg.listen_addr), log::Int("port", front->port())});
  }
  return front;
}

Result<void> Gateway::initServer(const Context& run_ctx) {
  const std::string& type = config_.server.type;
  if (type == config::kServerTypeStdio) return initStdioServer(run_ctx);
  if (type == config::kServerTypeSSE) return initSSEServer(run_ctx);
  if (type == config::kServerTypeHTTP) return initHTTPServer(run_ctx);
  return Error("unsupported server type: " + type);
}

// The three differ only in the transport FrontEnd::Start builds for
// `server.type`; each first builds the MCP server (which cannot fail).
Result<void> Gateway::startFrontEnd(const Context& run_ctx) {
  auto front = FrontEnd::Start(*this, initMCPServer(), run_ctx);
  if (!front) return front.error();
  front_end_ = std::move(*front);
  return Ok();
}

Result<void> Gateway::initStdioServer(const Context& run_ctx) { return startFrontEnd(run_ctx); }
Result<void> Gateway::initSSEServer(const Context& run_ctx) { return startFrontEnd(run_ctx); }
Result<void> Gateway::initHTTPServer(const Context& run_ctx) { return startFrontEnd(run_ctx); }

}  // namespace tarnwell::gateway
