// mcp_http_load: load and memory driver for an MCP server in another process,
// over HTTP or over stdio (bench/mcp/http_bench.sh and
// bench/gateway/gateway_bench.sh start the servers and call this once per
// measured point).
//
// Load (the default): --clients sessions are opened and initialised, then each
// calls the --tool (default `echo`, arguments {"message": "hello"}) in a loop,
// one call at a time. Calls that end in the
// first --warmup seconds are not counted; the next --seconds are measured. One
// JSON line reports calls per second and the p50/p99 latency of the calls that
// ended inside the measured window, and the CPU time per call of the driver
// and (with --cpu-pid) of the server's processes over the same window.
//
//   --transport sse        the layer's SseClientTransport (HTTP+SSE)
//   --transport http       the layer's StreamableHttpClientTransport
//   --transport http-ka    streamable HTTP spoken directly over net::HttpClient
//                          with keep-alive connections (see below)
//   --transport stdio      the layer's StdioClientTransport: the driver starts
//                          the command given after "--" as its child and
//                          speaks over its standard input and output. A
//                          stdio server has one session, so the --clients
//                          callers share it, each with one call in flight.
//                          The child and all its descendants (a gateway's own
//                          downstream servers) are added to the --cpu-pid
//                          processes.
//
// The streamable HTTP client transport opens a fresh connection for every
// POST (it reads each answer as a stream, and streams never go back to the
// keep-alive pool), so with --transport http every call also pays a TCP
// connect and accept on both sides. http-ka reuses one connection per session
// and so measures the server's request path alone.
//
// --header-file FILE adds the headers it lists ("Name: value", one a line) to
// every HTTP request, for servers that authenticate their clients; a file
// keeps a credential off the command line, where `ps` and the benchmark
// scripts' echo of the command would show it.
//
// Memory (--idle-sessions N --rss-pid PID): N HTTP+SSE sessions are opened and
// initialised and left idle; the server's VmRSS (from /proc/PID/status) is read
// before and after, and the difference per session is reported. The message
// POSTs of these sessions do not keep their connections, so what stays open
// per session is its event stream alone.
//
// The driver runs its own io_context on --threads threads; each session runs
// on its own strand.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/client.h"
#include "mcp/transport/http/http_client_transports.h"
#include "mcp/transport/stdio_client.h"
#include "net/http_client.h"
#include "net/sse.h"

namespace tarnwell::mcp {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  std::string transport = "http";
  std::string label;
  int clients = 1;
  double seconds = 3;
  double warmup = 1;
  int threads = 1;
  int idle_sessions = 0;
  int rss_pid = 0;
  std::vector<int> cpu_pids;
  std::string tool = "echo";
  std::string command;
  std::vector<std::string> args;
  int open_concurrency = 32;
  double settle = 2;
  net::HttpHeaders headers;  // sent with every HTTP request (--header-file)
};

// Reads "Name: value" lines (blank lines and lines starting with '#' skipped)
// into headers. The error names the file and line, never a value.
bool ReadHeaderFile(const std::string& path, net::HttpHeaders& headers, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) {
      error = path + ":" + std::to_string(n) + ": not a \"Name: value\" line";
      return false;
    }
    size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    headers.Add(line.substr(0, colon), line.substr(start));
  }
  return true;
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Raises the open-file limit to its hard maximum: a thousand sessions need two
// thousand descriptors while they are being opened.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// VmRSS of a process in KiB, or -1.
long ReadRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time (user + system, all threads) of a process in microseconds, or -1.
int64_t ProcessCpuUs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are positional.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1'000'000 / sysconf(_SC_CLK_TCK);
}

// The command name of a process ("?" when it is gone).
std::string ProcessName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return "?";
  return name;
}

// The process and all its descendants, parents first. A child started by
// any thread of a process is listed in that thread's "children" file.
std::vector<int> ProcessTree(int pid) {
  std::vector<int> tree{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(tree[i]) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream children(task.path() / "children");
      for (int child; children >> child;) {
        if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
      }
    }
  }
  return tree;
}

int64_t SelfCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (int64_t(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1'000'000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// ------------------------------------------------------------------ sessions

// One MCP session as the load loop sees it: open, call echo, close.
class Session {
 public:
  virtual ~Session() = default;
  virtual Task<Result<void>> Open(Context ctx) = 0;
  virtual Task<Result<void>> CallEcho(Context ctx) = 0;
  virtual Task<void> Close() = 0;
};

// Through the layer's client core and one of its HTTP client transports.
class TransportSession : public Session {
 public:
  TransportSession(asio::io_context& io, asio::any_io_executor executor, const Options& options, bool keep_alive)
      : request_(options.tool, Json{{"message", "hello"}}) {
    HttpClientTransportOptions topts;
    topts.url = options.url;
    topts.headers = options.headers;
    if (!keep_alive) topts.http.max_idle_per_host = 0;
    std::unique_ptr<ClientTransport> transport;
    if (options.transport == "sse") {
      transport = std::make_unique<SseClientTransport>(io, std::move(topts));
      version_ = "2024-11-05";
    } else {
      transport = std::make_unique<StreamableHttpClientTransport>(io, std::move(topts));
      version_ = std::string(kLatestProtocolVersion);
    }
    client_ = std::make_unique<Client>(executor, std::move(transport));
  }

  Task<Result<void>> Open(Context ctx) override {
    auto started = co_await client_->Start(ctx);
    if (!started) co_return started.error();
    InitializeRequest request(version_, Implementation("mcp-http-load", "1"));
    auto init = co_await client_->Initialize(ctx, std::move(request));
    if (!init) co_return init.error();
    co_return Ok();
  }

  Task<Result<void>> CallEcho(Context ctx) override {
    auto result = co_await client_->CallTool(ctx, request_);
    if (!result) co_return result.error();
    co_return Ok();
  }

  Task<void> Close() override { (void)co_await client_->Close(); }

 private:
  std::string version_;
  std::unique_ptr<Client> client_;
  CallToolRequest request_;
};

// Through the layer's client core and its stdio client transport, with the
// server as the driver's child process.
class StdioSession : public Session {
 public:
  StdioSession(asio::any_io_executor executor, const Options& options)
      : request_(options.tool, Json{{"message", "hello"}}) {
    StdioClientOptions sopts;
    sopts.command = options.command;
    sopts.args = options.args;
    auto spawned = StdioClientTransport::Spawn(executor, std::move(sopts));
    if (!spawned) {
      spawn_error_ = spawned.error();
      return;
    }
    pid_ = (*spawned)->Pid();
    client_ = std::make_unique<Client>(executor, std::move(*spawned));
  }

  pid_t Pid() const { return pid_; }

  Task<Result<void>> Open(Context ctx) override {
    if (!client_) co_return *spawn_error_;
    auto started = co_await client_->Start(ctx);
    if (!started) co_return started.error();
    InitializeRequest request(std::string(kLatestProtocolVersion), Implementation("mcp-load", "1"));
    auto init = co_await client_->Initialize(ctx, std::move(request));
    if (!init) co_return init.error();
    co_return Ok();
  }

  Task<Result<void>> CallEcho(Context ctx) override {
    auto result = co_await client_->CallTool(ctx, request_);
    if (!result) co_return result.error();
    co_return Ok();
  }

  Task<void> Close() override {
    if (client_) (void)co_await client_->Close();
  }

 private:
  std::optional<Error> spawn_error_;
  pid_t pid_ = -1;
  std::unique_ptr<Client> client_;
  CallToolRequest request_;
};

// One caller's view of a session that several callers share (a stdio
// server's single session): opening and closing are the owner's business.
class SharedSession : public Session {
 public:
  explicit SharedSession(Session& shared) : shared_(shared) {}
  Task<Result<void>> Open(Context) override { co_return Ok(); }
  Task<Result<void>> CallEcho(Context ctx) override { return shared_.CallEcho(std::move(ctx)); }
  Task<void> Close() override { co_return; }

 private:
  Session& shared_;
};

// Streamable HTTP spoken directly over net::HttpClient, whose Do() keeps the
// connection for the next request. Handles answers sent as JSON and as an
// event stream.
class KeepAliveStreamableSession : public Session {
 public:
  KeepAliveStreamableSession(asio::io_context& io, const Options& options)
      : url_(options.url), tool_(options.tool), headers_(options.headers), http_(io) {}

  Task<Result<void>> Open(Context ctx) override {
    Json init = {{"jsonrpc", "2.0"},
                 {"id", next_id_++},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", std::string(kLatestProtocolVersion)},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "mcp-http-load"}, {"version", "1"}}}}}};
    std::string init_body = init.dump();
    auto answer = co_await Post(ctx, std::move(init_body), true);
    if (!answer) co_return answer.error();
    if (session_id_.empty()) co_return Error("initialize: no Mcp-Session-Id in the answer");
    if (answer->contains("result")) {
      version_ = (*answer)["result"].value("protocolVersion", std::string(kLatestProtocolVersion));
    }
    Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    std::string initialized_body = initialized.dump();
    auto acked = co_await Post(ctx, std::move(initialized_body), false);
    if (!acked) co_return acked.error();
    co_return Ok();
  }

  Task<Result<void>> CallEcho(Context ctx) override {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", next_id_++},
                 {"method", "tools/call"},
                 {"params", {{"name", tool_}, {"arguments", {{"message", "hello"}}}}}};
    std::string body = call.dump();
    auto answer = co_await Post(ctx, std::move(body), true);
    if (!answer) co_return answer.error();
    if (!answer->contains("result")) co_return Error("tools/call: " + answer->dump());
    co_return Ok();
  }

  Task<void> Close() override {
    if (session_id_.empty()) co_return;
    net::HttpClientRequest req{.method = "DELETE", .url = url_};
    AddHeaders(req);
    req.headers.Set("Mcp-Session-Id", session_id_);
    const Context ctx = Context::Background();
    (void)co_await http_.Do(ctx, std::move(req));
    http_.CloseIdleConnections();
  }

 private:
  // POSTs one message; for a request, returns its answer.
  Task<Result<Json>> Post(const Context& ctx, std::string body, bool expect_answer) {
    net::HttpClientRequest req{.method = "POST", .url = url_, .body = std::move(body)};
    AddHeaders(req);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    if (!session_id_.empty()) req.headers.Set("Mcp-Session-Id", session_id_);
    if (!version_.empty()) req.headers.Set("MCP-Protocol-Version", version_);
    auto res = co_await http_.Do(ctx, std::move(req));
    if (!res) co_return res.error();
    if (res->status < 200 || res->status >= 300) {
      co_return Error("POST " + url_ + ": status " + std::to_string(res->status) + ": " + res->body.substr(0, 300));
    }
    if (auto sid = res->headers.Get("Mcp-Session-Id"); sid && !sid->empty()) session_id_ = std::string(*sid);
    if (!expect_answer) co_return Json();
    if (res->headers.GetOr("Content-Type").find("text/event-stream") != std::string_view::npos) {
      net::SseParser parser;
      std::vector<net::SseEvent> events;
      if (auto fed = parser.Feed(res->body, events); !fed) co_return fed.error();
      for (auto& e : events) {
        if (e.event != "message") continue;
        Json json = Json::parse(e.data, nullptr, false);
        if (!json.is_discarded() && json.contains("id")) co_return json;
      }
      co_return Error("POST " + url_ + ": event stream ended without an answer");
    }
    Json json = Json::parse(res->body, nullptr, false);
    if (json.is_discarded()) co_return Error("POST " + url_ + ": answer is not JSON");
    co_return json;
  }

  void AddHeaders(net::HttpClientRequest& req) const {
    for (const auto& [name, value] : headers_.fields()) req.headers.Add(name, value);
  }

  std::string url_;
  std::string tool_;
  net::HttpHeaders headers_;
  net::HttpClient http_;
  std::string session_id_;
  std::string version_;
  int64_t next_id_ = 1;
};

std::unique_ptr<Session> MakeSession(asio::io_context& io, asio::any_io_executor executor, const Options& options,
                                     bool keep_alive = true) {
  if (options.transport == "http-ka") return std::make_unique<KeepAliveStreamableSession>(io, options);
  return std::make_unique<TransportSession>(io, std::move(executor), options, keep_alive);
}

// ------------------------------------------------------------------ runner

// Runs an io_context on a few threads until destroyed.
class Runner {
 public:
  explicit Runner(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Counts finished tasks; the main thread waits on it.
class Latch {
 public:
  void CountDown() {
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  bool WaitFor(int n, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// ------------------------------------------------------------------ load

struct ClientStats {
  std::vector<int64_t> latencies_ns;  // of calls that ended inside the window
  int64_t errors = 0;
  std::string first_error;
};

int RunLoad(const Options& options) {
  Runner runner(options.threads);
  auto& io = runner.io();
  auto [life, cancel] = Context::Background().WithCancel();

  std::atomic<int64_t> window_start{INT64_MAX}, window_end{INT64_MAX};
  std::atomic<bool> stop{false};
  std::vector<ClientStats> stats(options.clients);
  Latch ready, finished;
  const auto guard = std::chrono::seconds(60);
  std::vector<int> cpu_pids = options.cpu_pids;

  // Over stdio, one child process and its one session serve every caller.
  std::unique_ptr<StdioSession> shared;
  if (options.transport == "stdio") {
    auto strand = asio::make_strand(io);
    shared = std::make_unique<StdioSession>(strand, options);
    Latch opened_latch;
    std::optional<Error> open_error;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          auto opened = co_await shared->Open(life);
          if (!opened) open_error = opened.error();
          opened_latch.CountDown();
        },
        asio::detached);
    const bool in_time = opened_latch.WaitFor(1, guard);
    if (!in_time || open_error) {
      std::fprintf(stderr, "mcp_http_load: %s: %s\n", options.command.c_str(),
                   in_time ? open_error->Text().c_str() : "no answer to initialize");
      cancel();
      Latch closed;
      asio::co_spawn(
          strand,
          [&]() -> Task<void> {
            co_await shared->Close();
            closed.CountDown();
          },
          asio::detached);
      closed.WaitFor(1, guard);
      return 1;
    }
    // By now the child has started whatever it runs (a gateway its
    // downstream servers), so the tree is complete.
    for (int pid : ProcessTree(shared->Pid())) cpu_pids.push_back(pid);
  }

  for (int i = 0; i < options.clients; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, i, strand, ctx = life]() -> Task<void> {
          ClientStats& st = stats[i];
          std::unique_ptr<Session> session;
          if (shared) {
            session = std::make_unique<SharedSession>(*shared);
          } else {
            session = MakeSession(io, strand, options);
          }
          auto opened = co_await session->Open(ctx);
          ready.CountDown();
          if (!opened) {
            ++st.errors;
            st.first_error = "open: " + opened.error().Text();
          } else {
            while (!stop.load(std::memory_order_relaxed)) {
              const int64_t begin = NowNs();
              auto r = co_await session->CallEcho(ctx);
              const int64_t end = NowNs();
              if (!r) {
                // A broken session would only fail fast from here on.
                ++st.errors;
                st.first_error = r.error().Text();
                break;
              }
              if (end >= window_end.load(std::memory_order_relaxed)) break;
              if (end >= window_start.load(std::memory_order_relaxed)) st.latencies_ns.push_back(end - begin);
            }
          }
          co_await session->Close();
          finished.CountDown();
        },
        asio::detached);
  }

  if (!ready.WaitFor(options.clients, guard)) {
    std::fprintf(stderr, "mcp_http_load: sessions did not open within %llds\n", (long long)guard.count());
    cancel();
    finished.WaitFor(options.clients, guard);
    return 1;
  }
  const int64_t start = NowNs() + int64_t(options.warmup * 1e9);
  const int64_t end = start + int64_t(options.seconds * 1e9);
  window_start.store(start);
  window_end.store(end);
  std::this_thread::sleep_for(std::chrono::nanoseconds(start - NowNs()));
  std::vector<int64_t> cpu0, cpu1;
  for (int pid : cpu_pids) cpu0.push_back(ProcessCpuUs(pid));
  const int64_t driver_cpu0 = SelfCpuUs();
  std::this_thread::sleep_for(std::chrono::nanoseconds(end - NowNs()));
  for (int pid : cpu_pids) cpu1.push_back(ProcessCpuUs(pid));
  const int64_t driver_cpu1 = SelfCpuUs();
  stop.store(true);
  if (!finished.WaitFor(options.clients, guard)) {
    cancel();
    finished.WaitFor(options.clients, guard);
  }
  if (shared) {
    Latch closed;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> Task<void> {
          co_await shared->Close();
          closed.CountDown();
        },
        asio::detached);
    closed.WaitFor(1, guard);
  }
  bool cpu_known = !cpu_pids.empty();
  int64_t server_cpu = 0;
  for (size_t k = 0; k < cpu_pids.size(); ++k) {
    if (cpu0[k] < 0 || cpu1[k] < 0) cpu_known = false;
    server_cpu += cpu1[k] - cpu0[k];
  }

  std::vector<int64_t> all;
  int64_t errors = 0;
  std::string first_error;
  for (auto& st : stats) {
    all.insert(all.end(), st.latencies_ns.begin(), st.latencies_ns.end());
    errors += st.errors;
    if (first_error.empty()) first_error = st.first_error;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) -> double {
    if (all.empty()) return 0;
    size_t idx = std::min(all.size() - 1, size_t(q * double(all.size())));
    return double(all[idx]) / 1000.0;
  };
  Json out = {{"mode", "load"},
              {"label", options.label},
              {"transport", options.transport},
              {"clients", options.clients},
              {"seconds", options.seconds},
              {"calls", all.size()},
              {"rps", double(all.size()) / options.seconds},
              {"p50_us", pct(0.50)},
              {"p99_us", pct(0.99)},
              {"errors", errors}};
  // CPU per call: less disturbed than calls per second by whatever else
  // runs on the machine.
  if (!all.empty()) {
    out["driver_cpu_us_per_call"] = double(driver_cpu1 - driver_cpu0) / double(all.size());
    if (cpu_known) {
      out["server_cpu_us_per_call"] = double(server_cpu) / double(all.size());
      out["server_cores"] = double(server_cpu) / (options.seconds * 1e6);
      // Each process on its own, to tell a gateway's share from its
      // downstream server's.
      Json by_process = Json::array();
      for (size_t k = 0; k < cpu_pids.size(); ++k) {
        by_process.push_back({{"pid", cpu_pids[k]},
                              {"name", ProcessName(cpu_pids[k])},
                              {"cpu_us_per_call", double(cpu1[k] - cpu0[k]) / double(all.size())}});
      }
      out["server_cpu_by_process"] = std::move(by_process);
    }
  }
  if (!first_error.empty()) out["first_error"] = first_error;
  std::printf("%s\n", out.dump().c_str());
  return errors == 0 && !all.empty() ? 0 : 1;
}

// ------------------------------------------------------------------ memory

int RunIdleSessions(const Options& options) {
  if (options.transport != "sse") {
    std::fprintf(stderr, "mcp_http_load: --idle-sessions needs --transport sse\n");
    return 2;
  }
  Runner runner(options.threads);
  auto& io = runner.io();
  auto life = Context::Background();
  const int n = options.idle_sessions;
  std::vector<std::unique_ptr<Session>> sessions(n);
  std::atomic<int> errors{0};
  std::mutex error_mu;
  std::string first_error;

  // Opens sessions [from, to) with a few workers, each on its own strand (a
  // session's calls are made from the strand it was built with).
  auto open_range = [&](int from, int to) {
    std::atomic<int> next{from};
    const int workers = std::min(options.open_concurrency, to - from);
    Latch done;
    for (int w = 0; w < workers; ++w) {
      auto strand = asio::make_strand(io);
      asio::co_spawn(
          strand,
          [&, strand]() -> Task<void> {
            for (int i; (i = next.fetch_add(1)) < to;) {
              auto session = MakeSession(io, strand, options, /*keep_alive=*/false);
              auto opened = co_await session->Open(life);
              if (!opened) {
                ++errors;
                std::lock_guard lock(error_mu);
                if (first_error.empty()) first_error = opened.error().Text();
              }
              sessions[i] = std::move(session);
            }
            done.CountDown();
          },
          asio::detached);
    }
    done.WaitFor(workers, std::chrono::minutes(5));
  };
  auto close_all = [&](int from, int to) {
    Latch done;
    for (int i = from; i < to; ++i) {
      asio::co_spawn(
          asio::make_strand(io),
          [&, i]() -> Task<void> {
            if (sessions[i]) co_await sessions[i]->Close();
            done.CountDown();
          },
          asio::detached);
    }
    done.WaitFor(to - from, std::chrono::minutes(2));
  };
  auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(options.settle * 1000))); };

  // A few sessions first, opened and closed, so that what the server
  // allocates once (buffers, thread caches) is not charged to the sessions.
  const int warm = std::min(n, 16);
  open_range(0, warm);
  close_all(0, warm);
  settle();
  const long before = ReadRssKb(options.rss_pid);
  open_range(0, n);
  settle();
  const long after = ReadRssKb(options.rss_pid);
  close_all(0, n);
  // Sessions close asynchronously on the server; give the reads a moment.
  settle();
  const long closed = ReadRssKb(options.rss_pid);
  sessions.clear();

  Json out = {{"mode", "idle"},
              {"label", options.label},
              {"transport", options.transport},
              {"sessions", n},
              {"rss_before_kb", before},
              {"rss_after_kb", after},
              {"rss_closed_kb", closed},
              {"kb_per_session", n > 0 ? double(after - before) / n : 0.0},
              {"errors", errors.load()}};
  if (!first_error.empty()) out["first_error"] = first_error;
  std::printf("%s\n", out.dump().c_str());
  return errors == 0 && before > 0 && after > 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarnwell::mcp

int main(int argc, char** argv) {
  tarnwell::mcp::Options options;
  CLI::App app{"Load and memory driver for an MCP server over HTTP or stdio."};
  app.add_option("--url", options.url, "Server URL (the /sse stream or the streamable HTTP endpoint)");
  app.add_option("--transport", options.transport,
                 "sse, http (client transport), http-ka (keep-alive POSTs) or stdio (a child process)")
      ->check(CLI::IsMember({"sse", "http", "http-ka", "stdio"}));
  std::vector<std::string> server_command;
  app.add_option("server", server_command, "stdio: the server's command and its arguments, after --");
  app.add_option("--tool", options.tool, "Load mode: the tool called with {\"message\": \"hello\"}");
  app.add_option("--label", options.label, "Copied into the output line");
  app.add_option("--clients", options.clients, "Concurrent sessions, each making one call at a time")
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", options.seconds, "Measured window")->check(CLI::PositiveNumber);
  app.add_option("--warmup", options.warmup, "Unmeasured calls before the window, in seconds")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--threads", options.threads, "Threads running the driver's io_context")->check(CLI::PositiveNumber);
  app.add_option("--idle-sessions", options.idle_sessions, "Memory mode: open this many idle SSE sessions")
      ->check(CLI::PositiveNumber);
  app.add_option("--rss-pid", options.rss_pid, "Memory mode: the server process to read VmRSS from");
  app.add_option("--cpu-pid", options.cpu_pids, "Load mode: server processes whose CPU time is reported per call");
  app.add_option("--open-concurrency", options.open_concurrency, "Memory mode: sessions opened at once")
      ->check(CLI::PositiveNumber);
  app.add_option("--settle", options.settle, "Memory mode: seconds to wait before each RSS reading")
      ->check(CLI::NonNegativeNumber);
  std::string header_file;
  app.add_option("--header-file", header_file,
                 "HTTP: headers (\"Name: value\" lines) sent with every request, e.g. a credential");
  CLI11_PARSE(app, argc, argv);
  if (!header_file.empty()) {
    std::string error;
    if (!tarnwell::mcp::ReadHeaderFile(header_file, options.headers, error)) {
      std::fprintf(stderr, "mcp_http_load: --header-file %s\n", error.c_str());
      return 2;
    }
  }

  if (!server_command.empty()) {
    options.command = server_command.front();
    options.args.assign(server_command.begin() + 1, server_command.end());
  }
  if (options.transport == "stdio" ? options.command.empty() : options.url.empty()) {
    std::fprintf(stderr, "mcp_http_load: %s\n",
                 options.transport == "stdio" ? "--transport stdio needs the server's command after --"
                                              : "--url is required");
    return 2;
  }
  tarnwell::mcp::RaiseFileLimit();
  if (options.idle_sessions > 0) {
    if (options.rss_pid <= 0) {
      std::fprintf(stderr, "mcp_http_load: --idle-sessions needs --rss-pid\n");
      return 2;
    }
    return tarnwell::mcp::RunIdleSessions(options);
  }
  return tarnwell::mcp::RunLoad(options);
}
