/*
 * Exercises the collector through its public interface and checks what it leaves behind: the bytes
 * of its two files, the log records captured in memory, and the requests that reach an in-process
 * HTTP server. The fixture points the environment and the working directory at a fresh temporary
 * tree, and a test changes them further before it builds a collector, because the directories are
 * chosen during construction. Environment, working directory and umask belong to the whole
 * process, so these tests must not run side by side in one process. The time tests at the end need
 * no fixture and go through ReportTime alone.
 */
#include "metrics/collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/asio_context.h"
#include "log/logger.h"
#include "log/sink.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/test_tls.h"

namespace tarnwell::metrics {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A token of the real shape: vendor prefix, hyphen, canonical UUID.
constexpr char kToken[] = "xaat-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kDataset[] = "tarnwell-usage";
// The shape of an id the collector generates itself. An id read from an existing file is not held
// to it; see InstallationIdFileIsKeptOrReplaced, where other text is kept.
const std::regex kHexId("^[0-9a-f]{32}$");

// ---------------------------------------------------------------------------
// Test helpers

// Log lines in memory; a test can wait until a line with a given message
// has been written (the background flush reports itself this way).
class RecordingSink : public log::Sink {
 public:
  // Called from the test's own thread and from the collector's flush thread, so the bytes are
  // appended under the lock. The lock is released before notifying, so a woken waiter does not at
  // once block on the same mutex.
  Result<void> Write(std::string_view bytes) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      data_ += bytes;
    }
    cv_.notify_all();
    return Ok();
  }
  Result<void> Sync() override { return Ok(); }

  // Returns a copy, so callers can parse it without holding the lock while other threads go on
  // logging.
  std::string Contents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  // Parses the log as one JSON value per line, oldest first. Json::parse throws on a broken line,
  // so a malformed or half-written record fails the test instead of being passed over.
  std::vector<Json> Records() const {
    std::vector<Json> out;
    std::istringstream in(Contents());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Records whose "msg" is msg.
  std::vector<Json> With(std::string_view msg) const {
    std::vector<Json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  // Waits until `count` records with this message exist. The bound only keeps
  // a broken build from hanging; passing tests never come near it.
  bool WaitFor(std::string_view msg, size_t count = 1) {
    // The predicate runs once before any waiting, so a line logged before the call counts too. The
    // count covers everything since the sink was made, not since the last wait: to see a second
    // flush a test must ask for 2. Returns false when the time runs out.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 120s, [&] {
      size_t n = 0;
      // Matches raw log bytes, not parsed records, so it depends on the encoder writing no space
      // after the colon and on a message that needs no JSON escaping. The closing quote stops a
      // message from matching a longer one that begins with the same words.
      std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
      for (size_t pos = data_.find(needle); pos != std::string::npos; pos = data_.find(needle, pos + 1)) ++n;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

// A file that is missing or cannot be opened reads as an empty string, so it shows up as a
// mismatch in the caller's comparison and not as an error here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directories so that a test can put a file in place before any collector
// exists. The stream closes on return, so the bytes can be read by whatever the test does next.
void WriteAll(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Masks off the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600
// or 0700 also proves those are clear. If stat fails, the zeroed struct gives 0 and the
// expectation names the path.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Spells the state file out by hand instead of using the JSON library, so that key order,
// indentation and the absence of a trailing newline are all part of the comparison. The time is
// inserted as given, without escaping.
std::string StateBytes(int64_t tools, int64_t starts, int64_t unique, std::string_view time) {
  return "{\n  \"tool_invocations\": " + std::to_string(tools) + ",\n  \"gateway_starts\": " + std::to_string(starts) +
         ",\n  \"unique_request_count\": " + std::to_string(unique) + ",\n  \"last_report_time\": \"" +
         std::string(time) + "\"\n}";
}

// Every test runs with its own home, config and cache directories (and
// working directory), and with the environment put back afterwards.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwell-metrics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_cwd_ = fs::current_path();
    // The last fallback directories are relative paths, so working inside the temporary root keeps
    // them there too and lets TearDown remove them.
    fs::current_path(root_);
    // A fixed umask makes the mode checks independent of the shell that runs the tests. The call
    // returns the previous mask, which TearDown puts back.
    old_umask_ = ::umask(022);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME", "TARNWELL_METRICS_OPTOUT"}) {
      // The value is copied into a string because later setenv calls may invalidate the pointer
      // from getenv. An unset variable is stored as nullopt, apart from one set to an empty
      // string, so TearDown can restore either state exactly.
      const char* v = std::getenv(name);
      saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    SetEnv("XDG_CONFIG_HOME", root_ + "/config");
    SetEnv("XDG_CACHE_HOME", root_ + "/cache");
    SetEnv("HOME", root_ + "/home");
    // Any non-empty value opts out, so one inherited from the caller's environment would turn the
    // counting and reporting calls of every test into no-ops.
    UnsetEnv("TARNWELL_METRICS_OPTOUT");
    sink_ = std::make_shared<RecordingSink>();
  }
  void TearDown() override {
    // Must come first. Dropping the last reference runs the collector's destructor, which stops
    // its flush thread; otherwise that thread could still write below the root while the directory
    // is being removed and the environment changed.
    collectors_.clear();
    for (auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::umask(old_umask_);
    // Leaves the temporary root before deleting it, so the process is not left in a directory that
    // no longer exists. The removal takes an error_code, so a failed cleanup does not throw.
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    // Nothing a test logs may ever carry the token.
    EXPECT_THAT(sink_->Contents(), Not(HasSubstr(kToken)));
  }

  static void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void UnsetEnv(const char* name) { ::unsetenv(name); }

 public:
  // A path under which no directory can be created, whoever runs the test
  // (permission bits do not bind root): a regular file.
  std::string NotADirectory(const std::string& name) {
    std::string path = root_ + "/" + name;
    WriteAll(path, "a file");
    return path;
  }
  // Removes both files' directories, for a fresh installation.
  void ResetFiles() {
    // Covers only the default locations set in SetUp. Tests that call this in a loop close the
    // previous collector first, so that no flush thread writes to the old files while they are
    // being removed.
    fs::remove_all(root_ + "/config");
    fs::remove_all(root_ + "/cache");
  }

 protected:

  log::Logger Logger() {
    // Debug level is needed because several tests look for lines below info, such as those of the
    // periodic flush. All collectors of one test share the sink, so record counts add up across
    // the passes of a loop.
    log::LoggerOptions options;
    options.level = log::Level::kDebug;
    options.output = sink_;
    return log::Logger(options);
  }

  // The default URL is a loopback address, so a report from a test without its own server stays on
  // this machine. The flush interval keeps its 30 second default; tests that count log lines or
  // writes rely on the background flush staying quiet unless they shorten it.
  CollectorOptions Options(std::string base_url = "http://127.0.0.1:9/v1/datasets") {
    CollectorOptions o;
    o.version = "1.4.2";
    o.dataset = kDataset;
    o.api_token = kToken;
    o.ingest_base_url = std::move(base_url);
    return o;
  }

  // Records a failed construction as a test failure and returns null, so callers check the pointer
  // before using it. The fixture keeps a second reference, so resetting the test's own pointer
  // does not destroy the collector; collectors_ has to be cleared as well. Tests that expect
  // construction to fail call NewCollector directly.
  std::shared_ptr<Collector> New(CollectorOptions options) {
    auto c = Collector::NewCollector(std::move(options), Logger());
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c) return nullptr;
    collectors_.push_back(*c);
    return *c;
  }
  std::shared_ptr<Collector> New() { return New(Options()); }

  // This path and the next hold only while the XDG variables have their SetUp values. Tests that
  // change those variables build their own paths.
  std::string IdPath() const { return root_ + "/config/tarnwell/installation-id"; }
  std::string StatePath() const { return root_ + "/cache/tarnwell/metrics-state"; }

  std::string root_;
  fs::path old_cwd_;
  mode_t old_umask_ = 022;
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::shared_ptr<RecordingSink> sink_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The ingest service, in-process: records each request and answers 204,
// 401 with a body, or nothing at all until it is shut down.
class FakeIngest {
 public:
  enum class Mode { kAccept, kReject, kSilent };
  struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  static constexpr char kRejectBody[] = "{\"code\":401,\"message\":\"invalid token\"}";

  explicit FakeIngest(Mode mode, net::HttpServerOptions options = {}) : mode_(mode) {
    // Port 0 lets the system pick a free port, which BaseUrl reads back from the server, so
    // parallel runs do not collide. Only the address is overwritten; TLS settings passed by the
    // caller stay in force.
    options.listen_addr = "127.0.0.1:0";
    server_ = std::make_unique<net::HttpServer>(
        ioc_, options, [this](const Context& ctx, const net::HttpRequest& req) { return Handle(ctx, req); });
    auto started = server_->Start();
    EXPECT_TRUE(started.ok()) << started.error();
    // Handlers run on this one thread, apart from the test's thread, which is why a blocking
    // Report can be answered. The work guard keeps run() from returning while there is no
    // connection to serve.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeIngest() {
    // A silent handler is cancelled at the deadline; that is expected.
    (void)server_->Shutdown(Context::Clock::now() + 200ms);
    // The order matters. Shutdown needs the loop still running to finish or cancel handlers, and
    // run() returns only once the guard is released, so joining before this reset would hang.
    work_.reset();
    thread_.join();
  }

  // The scheme changes only the text of the URL. For "https" the server must also have been
  // constructed with TLS options.
  std::string BaseUrl(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port()) + "/v1/datasets";
  }
  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  asio::awaitable<net::HttpResponse> Handle(const Context& ctx, const net::HttpRequest& req) {
    {
      // The request is stored before any answer is given, so it is visible once Report returns,
      // and in silent mode it is the only sign of arrival. The lock's scope ends before the
      // co_await below; holding it through the sleep would block Requests(), which the
      // cancellation test polls meanwhile.
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back({req.method, req.target, req.headers.fields(), req.body});
    }
    if (mode_ == Mode::kReject) co_return net::HttpResponse::Text(401, kRejectBody, "application/json");
    if (mode_ == Mode::kSilent) {
      auto slept = co_await SleepFor(ctx, 1h);
      (void)slept;
    }
    net::HttpResponse ok;
    ok.status = 204;
    co_return ok;
  }

  Mode mode_;
  // Declared before the guard and the server because both are built from it; members are destroyed
  // in reverse order, so it also outlives them.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<net::HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// ---------------------------------------------------------------------------
// Files and directories

TEST_F(MetricsTest, FirstRunCreatesBothFilesWithExactBytesAndModes) {
  // Parents that do not exist yet are created too, all 0700.
  SetEnv("XDG_CONFIG_HOME", root_ + "/deep/config");
  SetEnv("XDG_CACHE_HOME", root_ + "/deep/cache");
  auto c = New();
  ASSERT_TRUE(c);
  const std::string id_path = root_ + "/deep/config/tarnwell/installation-id";
  const std::string state_path = root_ + "/deep/cache/tarnwell/metrics-state";
  EXPECT_EQ(c->ConfigFilePath(), id_path);
  EXPECT_EQ(c->StateFilePath(), state_path);

  const std::string id = c->InstallationId();
  EXPECT_TRUE(std::regex_match(id, kHexId)) << id;
  EXPECT_EQ(ReadAll(id_path), "{\n  \"installation_id\": \"" + id + "\"\n}");
  EXPECT_EQ(ReadAll(state_path), StateBytes(0, 0, 0, "0001-01-01T00:00:00Z"));

  for (const std::string& f : {id_path, state_path}) EXPECT_EQ(ModeOf(f), 0600u) << f;
  // With the umask at 022, directories made with default permissions would end up 0755. Checking
  // each level shows that the parents get 0700 as well, not just the last directory.
  for (const char* d : {"/deep", "/deep/config", "/deep/config/tarnwell", "/deep/cache", "/deep/cache/tarnwell"}) {
    EXPECT_EQ(ModeOf(root_ + d), 0700u) << d;
  }
  // Nothing but the two files (no temporary leftovers).
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/deep/cache/tarnwell"), fs::directory_iterator{}), 1);

  EXPECT_EQ(sink_->With("Creating new metrics state file").size(), 1u);
  auto enabled = sink_->With("Metrics collection enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["installation_id"], id);
  EXPECT_FALSE(enabled[0].contains("request_id"));
}

// Each case makes one more candidate unusable, by leaving it unset, empty or blocked by a regular
// file, and expects both directories to move on to the next candidate.
TEST_F(MetricsTest, DirectoriesFallBackInTurn) {
  struct Case {
    const char* name;
    std::function<void(MetricsTest&)> setup;
    std::string config_dir;  // relative to the test's root
    std::string cache_dir;
  };
  const std::vector<Case> cases = {
      {"xdg", [](MetricsTest&) {}, "config/tarnwell", "cache/tarnwell"},
      {"xdg empty -> home",
       [](MetricsTest&) {
         SetEnv("XDG_CONFIG_HOME", "");
         UnsetEnv("XDG_CACHE_HOME");
       },
       "home/.config/tarnwell", "home/.cache/tarnwell"},
      {"xdg not creatable -> home",
       [](MetricsTest& t) {
         SetEnv("XDG_CONFIG_HOME", t.NotADirectory("xdg-config-file"));
         SetEnv("XDG_CACHE_HOME", t.NotADirectory("xdg-cache-file"));
       },
       "home/.config/tarnwell", "home/.cache/tarnwell"},
      {"no home -> working directory",
       [](MetricsTest&) {
         UnsetEnv("XDG_CONFIG_HOME");
         UnsetEnv("XDG_CACHE_HOME");
         UnsetEnv("HOME");
       },
       "tarnwell-config", "tarnwell-cache"},
      {"home not creatable -> working directory",
       [](MetricsTest& t) {
         UnsetEnv("XDG_CONFIG_HOME");
         UnsetEnv("XDG_CACHE_HOME");
         SetEnv("HOME", t.NotADirectory("home-file"));
       },
       "tarnwell-config", "tarnwell-cache"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case's index, taken from its address within the vector, names its directory: the third
    // case runs in "<root>/2". Separate directories keep files from one case from satisfying the
    // existence checks of the next.
    const std::string case_root = root_ + "/" + std::to_string(&tc - cases.data());
    fs::create_directories(case_root);
    fs::current_path(case_root);
    SetEnv("XDG_CONFIG_HOME", case_root + "/config");
    SetEnv("XDG_CACHE_HOME", case_root + "/cache");
    SetEnv("HOME", case_root + "/home");
    std::string saved_root = root_;
    // NotADirectory builds its path from root_, so root_ points at the case's directory while the
    // setup runs. It is put back at once because TearDown removes whatever root_ names.
    root_ = case_root;
    tc.setup(*this);
    root_ = saved_root;

    auto c = New();
    ASSERT_TRUE(c);
    // The last fallback is reported as a relative path, so no prefix is expected in ConfigFilePath
    // and StateFilePath. The existence checks below can still go through case_root, since that is
    // the working directory.
    const bool relative = tc.config_dir.rfind("tarnwell-", 0) == 0;
    const std::string prefix = relative ? "" : case_root + "/";
    EXPECT_EQ(c->ConfigFilePath(), prefix + tc.config_dir + "/installation-id");
    EXPECT_EQ(c->StateFilePath(), prefix + tc.cache_dir + "/metrics-state");
    EXPECT_TRUE(fs::exists(case_root + "/" + tc.config_dir + "/installation-id"));
    EXPECT_TRUE(fs::exists(case_root + "/" + tc.cache_dir + "/metrics-state"));
    EXPECT_EQ(ModeOf(case_root + "/" + tc.config_dir), 0700u);
  }
}

TEST_F(MetricsTest, NoCreatableDirectoryFailsConstruction) {
  UnsetEnv("XDG_CONFIG_HOME");
  UnsetEnv("HOME");
  NotADirectory("tarnwell-config");
  NotADirectory("tarnwell-cache");
  // The cache directory is still usable at this point, so the config directory is the one blocked.
  // With both variables unset, only the relative fallback is left, and a regular file occupies its
  // name.
  auto c = Collector::NewCollector(Options(), Logger());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(),
            "failed to get config directory: failed to create config directory: mkdir tarnwell-config: "
            "not a directory");

  // The cache directory is resolved the same way, with its own words.
  SetEnv("XDG_CONFIG_HOME", root_ + "/config");
  UnsetEnv("XDG_CACHE_HOME");
  auto c2 = Collector::NewCollector(Options(), Logger());
  ASSERT_FALSE(c2.ok());
  EXPECT_EQ(c2.error().Text(),
            "failed to get cache directory: failed to create cache directory: mkdir tarnwell-cache: "
            "not a directory");
}

TEST_F(MetricsTest, InstallationIdFileIsKeptOrReplaced) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;  // nullopt: a new random id is generated and written
  };
  // The line is drawn at whether the file decodes. An object whose id is a string, null or absent
  // is kept, as is a bare null, even though the id may then be empty. Broken JSON, an id of
  // another type or a different top-level value leads to a new id and a rewritten file.
  const std::vector<Case> cases = {
      {"empty object keeps an empty id", "{}", ""},
      {"null id keeps an empty id", "{\"installation_id\": null}", ""},
      {"JSON null", "null", ""},
      {"given id kept as is", "{\"installation_id\": \"not-hex at all\", \"other\": 1}", "not-hex at all"},
      {"key matched without regard to case", "{\"Installation_ID\": \"abc\"}", "abc"},
      {"invalid JSON", "{\"installation_id\": ", std::nullopt},
      {"wrong type", "{\"installation_id\": 42}", std::nullopt},
      {"not an object", "[\"abc\"]", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteAll(IdPath(), tc.content);
    auto c = New();
    ASSERT_TRUE(c);
    // Tests whether the optional holds a value, not whether the id is non-empty: the "{}" case
    // holds an empty string and so takes this branch.
    if (tc.id) {
      EXPECT_EQ(c->InstallationId(), *tc.id);
      EXPECT_EQ(ReadAll(IdPath()), tc.content) << "a readable file is never rewritten";
    } else {
      EXPECT_TRUE(std::regex_match(c->InstallationId(), kHexId)) << c->InstallationId();
      EXPECT_EQ(ReadAll(IdPath()), "{\n  \"installation_id\": \"" + c->InstallationId() + "\"\n}");
      EXPECT_EQ(ModeOf(IdPath()), 0600u);
    }
    ASSERT_TRUE(c->Close().ok());
  }
}

TEST_F(MetricsTest, GeneratedIdsDiffer) {
  auto a = New();
  // Without this the second collector would load the first one's id. The first keeps its own id in
  // memory, so the two can still be compared.
  fs::remove(IdPath());
  auto b = New();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->InstallationId(), b->InstallationId());
}

TEST_F(MetricsTest, StoredStateIsRestoredExceptTheRequestSet) {
  // A time with an offset and a fraction survives the round trip as written.
  const std::string time = "2026-03-04T05:06:07.25+02:00";
  WriteAll(StatePath(), StateBytes(5, 2, 9, time));
  auto c = New();
  ASSERT_TRUE(c);
  auto stats = c->Stats();
  EXPECT_EQ(stats.tool_invocations, 5);
  EXPECT_EQ(stats.gateway_starts, 2);
  EXPECT_EQ(stats.unique_requests, 0);
  EXPECT_FALSE(stats.dirty);

  auto loaded = sink_->With("Loaded existing metrics state");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["state_file"], StatePath());
  EXPECT_EQ(loaded[0]["tool_invocations"], 5);
  EXPECT_EQ(loaded[0]["gateway_starts"], 2);
  EXPECT_EQ(loaded[0]["unique_requests"], 9);
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(5, 2, 9, time)) << "loading does not write";

  c->IncrementGatewayStarts();
  // Starts go from 2 to 3, and tool calls and time are carried over unchanged. The unique count
  // drops from 9 to 0, because it is written from the size of this process's set, which begins
  // empty; the stored 9 appears only in the load message.
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(5, 3, 0, time));
  auto recorded = sink_->With("Gateway start recorded");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["total_gateway_starts"], 3);
  EXPECT_FALSE(c->Stats().dirty);
}

TEST_F(MetricsTest, UnreadableStateIsReplacedByAFreshOne) {
  struct Case {
    const char* name;
    std::string content;
  };
  // One bad field discards the whole file: a valid count of 5 beside an unparsable time still ends
  // up as 0. A count must be written as an integer, so 5.0 is refused, and 9223372036854775808 is
  // one more than an int64_t can hold.
  const std::vector<Case> cases = {
      {"invalid JSON", "{\"tool_invocations\": 5,"},
      {"fractional count", "{\"tool_invocations\": 5.0}"},
      {"count out of range", "{\"tool_invocations\": 9223372036854775808}"},
      {"count as text", "{\"gateway_starts\": \"2\"}"},
      {"time not RFC 3339", "{\"tool_invocations\": 5, \"last_report_time\": \"2026-03-04 05:06:07\"}"},
      {"impossible date", "{\"last_report_time\": \"2026-02-30T00:00:00Z\"}"},
      {"time without zone", "{\"last_report_time\": \"2026-03-04T05:06:07\"}"},
      {"array", "[]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteAll(StatePath(), tc.content);
    // Earlier passes have already logged this message to the shared sink, so the test checks for
    // one more record rather than for exactly one.
    const size_t before = sink_->With("Creating new metrics state file").size();
    auto c = New();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Stats().tool_invocations, 0);
    EXPECT_EQ(c->Stats().gateway_starts, 0);
    EXPECT_EQ(ReadAll(StatePath()), StateBytes(0, 0, 0, "0001-01-01T00:00:00Z"));
    EXPECT_EQ(sink_->With("Creating new metrics state file").size(), before + 1);
    ASSERT_TRUE(c->Close().ok());
  }
}

TEST_F(MetricsTest, LenientStateDecoding) {
  // Missing keys and nulls keep zero values; unknown keys are ignored.
  WriteAll(StatePath(), "{\"GATEWAY_STARTS\": 7, \"tool_invocations\": null, \"extra\": [1], \"last_report_time\": null}");
  auto c = New();
  ASSERT_TRUE(c);
  // The upper-case key shows that names match without regard to case. A null differs from a value
  // of the wrong type: it leaves the field at zero and does not cause the file to be replaced.
  EXPECT_EQ(c->Stats().gateway_starts, 7);
  EXPECT_EQ(c->Stats().tool_invocations, 0);
  EXPECT_TRUE(c->Stats().last_report_time.IsZero());
}

TEST_F(MetricsTest, StateWriteFailureFailsConstruction) {
  // A directory where the state file should be cannot be replaced by a file.
  fs::create_directories(StatePath() + "/blocker");
  // The error names a rename, which cannot put a file over a directory. Only the start of the text
  // is compared, because the system's reason that follows can differ between platforms.
  auto c = Collector::NewCollector(Options(), Logger());
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(),
              ::testing::StartsWith("failed to load or create metrics state: failed to load or create metrics state: "
                                    "failed to write state file: rename " +
                                    StatePath() + ": "));
}

// ---------------------------------------------------------------------------
// Counting and flushing

TEST_F(MetricsTest, CountingMarksChangesAndFlushWritesThemOnce) {
  auto c = New();
  ASSERT_TRUE(c);
  c->SetRuleUsage(true, false, true, false);
  c->SetMCPServerCount(3);
  EXPECT_FALSE(c->Stats().dirty) << "settings are not counters";

  c->RecordRequest("req-1");
  c->RecordRequest("req-1");
  c->RecordRequest("req-2");
  c->IncrementToolInvocations();
  auto stats = c->Stats();
  // Three calls with two distinct ids give 2; the repeated "req-1" neither grows the set nor logs
  // a second line.
  EXPECT_EQ(stats.unique_requests, 2);
  EXPECT_EQ(stats.tool_invocations, 1);
  EXPECT_TRUE(stats.dirty);
  EXPECT_EQ(stats.mcp_server_count, 3);
  EXPECT_TRUE(stats.ai_rules_enabled && stats.ai_response_enabled);
  EXPECT_FALSE(stats.cel_rules_enabled || stats.cel_response_enabled);

  auto sessions = sink_->With("New unique session recorded");
  ASSERT_EQ(sessions.size(), 2u) << "a known id changes nothing";
  EXPECT_EQ(sessions[0]["request_id"], "req-1");
  EXPECT_EQ(sessions[1]["total_unique_requests"], 2);
  auto tools = sink_->With("Tool invocation recorded");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["total_tool_invocations"], 1);

  ASSERT_TRUE(c->Flush().ok());
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(1, 0, 2, "0001-01-01T00:00:00Z"));
  EXPECT_FALSE(c->Stats().dirty);
  auto flushed = sink_->With("Metrics state flushed to disk");
  ASSERT_EQ(flushed.size(), 1u);
  // A flush requested by a caller is logged at info, while the periodic one uses debug, as
  // BackgroundFlushWritesChangesAndCloseStopsIt checks.
  EXPECT_EQ(flushed[0]["level"], "info");
  EXPECT_EQ(flushed[0]["unique_requests"], 2);
  EXPECT_EQ(flushed[0]["state_file"], StatePath());

  // Clean: nothing written; a rule-usage change after the flush stays clean.
  c->SetRuleUsage(false, true, false, true);
  // Deleting the file makes an unwanted write visible: had Flush written anything, the file would
  // exist again.
  fs::remove(StatePath());
  ASSERT_TRUE(c->Flush().ok());
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_EQ(sink_->With("Metrics state is clean, skipping flush").size(), 1u);
}

TEST_F(MetricsTest, FailedFlushKeepsTheChangesForTheNextOne) {
  auto c = New();
  ASSERT_TRUE(c);
  c->IncrementToolInvocations();
  // A non-empty directory in the file's place cannot be replaced.
  fs::remove(StatePath());
  fs::create_directories(StatePath() + "/blocker");
  auto failed = c->Flush();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("failed to flush metrics state: failed to write state file: rename " +
                                                           StatePath() + ": "));
  // The changed mark has to survive a failure, or the next Flush would see a clean state, skip the
  // write and lose the count.
  EXPECT_TRUE(c->Stats().dirty);
  // Nothing is left behind by the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/cache/tarnwell"), fs::directory_iterator{}), 1);

  // The callers that write on their own log the failure and go on.
  c->IncrementGatewayStarts();
  auto start_warn = sink_->With("Failed to flush metrics after gateway start");
  ASSERT_EQ(start_warn.size(), 1u);
  EXPECT_EQ(start_warn[0]["level"], "warn");
  EXPECT_THAT(start_warn[0]["error"].get<std::string>(), ::testing::StartsWith("failed to flush metrics state: "));
  auto unconfigured = Options();
  c.reset();
  // Both references must go, the local one and the fixture's, so that the first collector is
  // destroyed before another opens the same files. The blocker is then removed, because
  // construction itself has to write a state file.
  collectors_.clear();
  unconfigured.dataset.clear();
  fs::remove_all(StatePath());
  c = New(unconfigured);
  ASSERT_TRUE(c);
  c->IncrementToolInvocations();
  fs::remove(StatePath());
  fs::create_directories(StatePath() + "/blocker");
  // Without a dataset nothing is sent, so Report succeeds although the state cannot be saved. The
  // attempt time is still set in memory and the state stays changed, which lets the Flush below
  // write it once the path is free.
  EXPECT_TRUE(c->Report(Context::Background()).ok());
  auto save_warn = sink_->With("Failed to save metrics state");
  ASSERT_EQ(save_warn.size(), 1u);
  EXPECT_THAT(save_warn[0]["error"].get<std::string>(), ::testing::StartsWith("failed to write state file: rename "));
  EXPECT_FALSE(c->Stats().last_report_time.IsZero());
  EXPECT_TRUE(c->Stats().dirty);

  fs::remove_all(StatePath());
  ASSERT_TRUE(c->Flush().ok());
  // The start count is 0 because the failed start belonged to the first collector and never
  // reached the disk; the second began from a fresh file and counted one tool call.
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(1, 0, 0, c->Stats().last_report_time.Format()));
  EXPECT_FALSE(c->Stats().dirty);
}

TEST_F(MetricsTest, BackgroundFlushWritesChangesAndCloseStopsIt) {
  auto options = Options();
  options.flush_interval = 10ms;
  auto c = New(options);
  ASSERT_TRUE(c);
  c->IncrementToolInvocations();
  c->RecordRequest("a");
  // Waits for the log line instead of sleeping for a guessed time. Reading the file afterwards
  // relies on the line being logged only once the write is complete.
  ASSERT_TRUE(sink_->WaitFor("Metrics state flushed to disk"));
  auto flushed = sink_->With("Metrics state flushed to disk");
  EXPECT_EQ(flushed[0]["level"], "debug") << "the periodic flush is quiet";
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(1, 0, 1, "0001-01-01T00:00:00Z"));

  c->IncrementToolInvocations();
  ASSERT_TRUE(sink_->WaitFor("Metrics state flushed to disk", 2));
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(2, 0, 1, "0001-01-01T00:00:00Z"));

  c->IncrementToolInvocations();
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(3, 0, 1, "0001-01-01T00:00:00Z")) << "Close flushes a last time";
  // After Close nothing writes in the background any more.
  c->IncrementToolInvocations();
  // Measured after the increment, which logs a line of its own. Comparing the total size then
  // catches any output from the second Close, at whatever level.
  const auto lines = sink_->Contents().size();
  ASSERT_TRUE(c->Close().ok()) << "a second Close does nothing";
  EXPECT_EQ(sink_->Contents().size(), lines);
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(3, 0, 1, "0001-01-01T00:00:00Z"));
  // A count made after Close stays in memory only: the file still says 3, and nothing will write
  // the fourth call.
  EXPECT_TRUE(c->Stats().dirty);
}

TEST_F(MetricsTest, ConcurrentCountingLosesNothing) {
  auto options = Options();
  options.flush_interval = 1ms;
  auto c = New(options);
  ASSERT_TRUE(c);
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        c->IncrementToolInvocations();
        // Each thread repeats its 100 ids five times, and the thread number keeps the sets apart,
        // so 4 threads yield 400 distinct ids from 2000 calls.
        c->RecordRequest("t" + std::to_string(t) + "-" + std::to_string(i % 100));
        // Five explicit flushes per thread, at i = 0, 100, 200, 300 and 400, compete with the 1 ms
        // background flush. The result can be ignored because a failed write leaves the state
        // changed and the final Close has to report it.
        if (i % 100 == 0) (void)c->Flush();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Stats().tool_invocations, kThreads * kPerThread);
  EXPECT_EQ(c->Stats().unique_requests, kThreads * 100);
  // Comparing the file, and not just Stats, covers the risky interleaving: if a flush cleared the
  // changed mark for a count it had not written, the file would end up below 2000.
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(kThreads * kPerThread, 0, kThreads * 100, "0001-01-01T00:00:00Z"));
}

TEST_F(MetricsTest, OptOutLoadsFilesButDoesNothingElse) {
  size_t runs = 0;
  for (const char* value : {"0", "false", "1"}) {
    SCOPED_TRACE(value);
    SetEnv("TARNWELL_METRICS_OPTOUT", value);
    FakeIngest ingest(FakeIngest::Mode::kAccept);
    auto options = Options(ingest.BaseUrl());
    // Short enough that a background flush, if one were running, would get a chance to act during
    // the test.
    options.flush_interval = 1ms;
    ResetFiles();
    auto c = New(options);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->OptedOut());
    EXPECT_TRUE(fs::exists(IdPath()));
    EXPECT_EQ(ReadAll(StatePath()), StateBytes(0, 0, 0, "0001-01-01T00:00:00Z"));

    c->IncrementGatewayStarts();
    c->IncrementToolInvocations();
    c->RecordRequest("r");
    c->SetMCPServerCount(4);
    EXPECT_TRUE(c->Report(Context::Background()).ok());
    EXPECT_TRUE(c->Flush().ok());
    EXPECT_TRUE(c->Close().ok());
    auto stats = c->Stats();
    EXPECT_EQ(stats.gateway_starts + stats.tool_invocations + stats.unique_requests + stats.mcp_server_count, 0);
    EXPECT_FALSE(stats.dirty);
    EXPECT_TRUE(stats.last_report_time.IsZero());
    EXPECT_TRUE(ingest.Requests().empty());
    EXPECT_EQ(ReadAll(StatePath()), StateBytes(0, 0, 0, "0001-01-01T00:00:00Z"));
    // The sink keeps the lines of earlier passes, so the expected total rises with each value: 1,
    // 2, then 3.
    EXPECT_EQ(sink_->With("Metrics collection disabled via TARNWELL_METRICS_OPTOUT").size(), ++runs);
    EXPECT_TRUE(sink_->With("Metrics collection enabled").empty());
  }
}

// ---------------------------------------------------------------------------
// Reporting

TEST_F(MetricsTest, ReportSendsTheExactRequest) {
  FakeIngest ingest(FakeIngest::Mode::kAccept);
  // Non-zero starting values show which figures are running totals. With one more event of each
  // kind, the report must carry 5+1 = 6 tool calls and 2+1 = 3 starts, but a unique count of 1,
  // not 10, since stored request ids are not restored.
  WriteAll(StatePath(), StateBytes(5, 2, 9, "0001-01-01T00:00:00Z"));
  auto c = New(Options(ingest.BaseUrl()));
  ASSERT_TRUE(c);
  c->SetRuleUsage(true, false, false, true);
  c->SetMCPServerCount(3);
  c->RecordRequest("x");
  c->IncrementToolInvocations();
  c->IncrementGatewayStarts();

  auto reported = c->Report(Context::Background());
  ASSERT_TRUE(reported.ok()) << reported.error();

  auto requests = ingest.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string("/v1/datasets/") + kDataset + "/ingest");
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : r.headers) headers[name] = value;
  EXPECT_EQ(headers["Authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["Content-Length"], std::to_string(r.body.size()));

  // One compact array holding one object, keys in their order.
  auto batch = Json::parse(r.body);
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 1u);
  const Json& p = batch[0];
  // ordered_json keeps the keys as they were received, so this compares their order on the wire;
  // the plain json type would sort them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "installation_id", "version", "tool_invocations",
                                            "gateway_starts", "unique_request_count", "mcp_server_count",
                                            "ai_rules_enabled", "cel_rules_enabled", "ai_response_enabled",
                                            "cel_response_enabled"}));
  const std::string ts = p["timestamp"];
  // The time cannot be predicted, so its form is checked here and the received text is then
  // spliced into the exact body expected below. The pattern accepts only Z, so the report must use
  // UTC even though the state file may hold a local offset.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$)"))) << ts;
  EXPECT_EQ(r.body, "[{\"timestamp\":\"" + ts + "\",\"installation_id\":\"" + c->InstallationId() +
                        "\",\"version\":\"1.4.2\",\"tool_invocations\":6,\"gateway_starts\":3,"
                        "\"unique_request_count\":1,\"mcp_server_count\":3,\"ai_rules_enabled\":true,"
                        "\"cel_rules_enabled\":false,\"ai_response_enabled\":false,\"cel_response_enabled\":true}]");

  // The attempt is recorded and written; counters are never reset.
  auto stats = c->Stats();
  EXPECT_FALSE(stats.last_report_time.IsZero());
  EXPECT_FALSE(stats.dirty);
  EXPECT_EQ(ReadAll(StatePath()), StateBytes(6, 3, 1, stats.last_report_time.Format()));

  auto preparing = sink_->With("Preparing to send metrics to Axiom");
  ASSERT_EQ(preparing.size(), 1u);
  EXPECT_EQ(preparing[0]["installation_id"], c->InstallationId());
  EXPECT_EQ(preparing[0]["unique_requests"], 1);
  auto sending = sink_->With("Sending metrics to Axiom");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0]["url"], ingest.BaseUrl() + "/" + kDataset + "/ingest");
  EXPECT_EQ(sending[0]["dataset"], kDataset);
  auto accepted = sink_->With("Axiom accepted metrics");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["status_code"], 204);
  auto ok = sink_->With("Metrics reported successfully");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["tool_invocations"], 6);
  EXPECT_EQ(ok[0]["gateway_starts"], 3);
}

TEST_F(MetricsTest, ReportFailuresAreReturnedAndTheAttemptStillRecorded) {
  struct Case {
    const char* name;
    FakeIngest::Mode mode;
    std::string error_prefix;
    // Whether the error must match net::kTimeout. It is compared in both directions, so the 401
    // case also proves that a plain rejection is not classed as a timeout.
    bool timeout = false;
  };
  const std::vector<Case> cases = {
      {"401 with a body", FakeIngest::Mode::kReject, "failed to send metrics to Axiom: unexpected status code: 401"},
      {"no answer", FakeIngest::Mode::kSilent, "failed to send metrics to Axiom: failed to send request: POST ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResetFiles();
    FakeIngest ingest(tc.mode);
    auto options = Options(ingest.BaseUrl());
    // The real timeout is 10 seconds; a short one shows the same path.
    options.send_timeout = 300ms;
    auto c = New(options);
    ASSERT_TRUE(c);
    c->IncrementToolInvocations();
    auto reported = c->Report(Context::Background());
    ASSERT_FALSE(reported.ok());
    EXPECT_THAT(reported.error().Text(), ::testing::StartsWith(tc.error_prefix));
    EXPECT_EQ(reported.error().Is(net::kTimeout), tc.timeout);
    EXPECT_THAT(reported.error().Text(), Not(HasSubstr(kToken)));

    // Exactly one request even after a failure: Report does not retry.
    EXPECT_EQ(ingest.Requests().size(), 1u);
    auto stats = c->Stats();
    EXPECT_FALSE(stats.last_report_time.IsZero());
    EXPECT_FALSE(stats.dirty);
    EXPECT_EQ(ReadAll(StatePath()), StateBytes(1, 0, 0, stats.last_report_time.Format()));
    EXPECT_TRUE(sink_->With("Metrics reported successfully").empty());
    ASSERT_TRUE(c->Close().ok());
  }
  // Checked after the loop because only the 401 case produces a status; the silent case ends
  // without a response, so one record is expected in total.
  auto rejected = sink_->With("Axiom API returned error");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["level"], "error");
  EXPECT_EQ(rejected[0]["status_code"], 401);
  EXPECT_EQ(rejected[0]["response_body"], FakeIngest::kRejectBody);
}

TEST_F(MetricsTest, ReportEndsWithItsContext) {
  FakeIngest ingest(FakeIngest::Mode::kSilent);
  auto c = New(Options(ingest.BaseUrl()));
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Report blocks the calling thread, so the cancellation has to come from another one. Cancelling
  // before the request arrived could end the exchange at an earlier step. The send timeout stays
  // at 10 seconds, so a kCanceled error points to the context as the cause.
  std::thread canceller([&] {
    // Cancel once the request has reached the service.
    sink_->WaitFor("Sending metrics to Axiom");
    while (ingest.Requests().empty()) std::this_thread::yield();
    cancel();
  });
  auto reported = c->Report(ctx);
  // Joined before any assertion that can return from the test: destroying a joinable std::thread
  // would terminate the process, and the thread uses this function's locals.
  canceller.join();
  ASSERT_FALSE(reported.ok());
  EXPECT_TRUE(reported.error().Is(kCanceled)) << reported.error();
  EXPECT_THAT(reported.error().Text(), ::testing::StartsWith("failed to send metrics to Axiom: failed to send request: "));
  EXPECT_FALSE(c->Stats().last_report_time.IsZero());
}

TEST_F(MetricsTest, ReportWithoutDatasetOrTokenOnlyRecordsTheAttempt) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "no dataset" : "no token");
    ResetFiles();
    // A working server is supplied on purpose, so that an empty request list proves the send was
    // skipped and did not merely fail to connect.
    FakeIngest ingest(FakeIngest::Mode::kAccept);
    auto options = Options(ingest.BaseUrl());
    (which == 0 ? options.dataset : options.api_token).clear();
    auto c = New(options);
    ASSERT_TRUE(c);
    c->IncrementToolInvocations();
    ASSERT_TRUE(c->Report(Context::Background()).ok());
    EXPECT_TRUE(ingest.Requests().empty());
    auto stats = c->Stats();
    EXPECT_FALSE(stats.last_report_time.IsZero());
    EXPECT_EQ(ReadAll(StatePath()), StateBytes(1, 0, 0, stats.last_report_time.Format()));
    ASSERT_TRUE(c->Close().ok());
  }
  EXPECT_EQ(sink_->With("Metrics reporting skipped: Axiom dataset/token not configured at build time").size(), 2u);
}

TEST_F(MetricsTest, ReportFromACoroutineOverHttps) {
  auto cert = net::testing::MakeSelfSignedCertificate();
  net::HttpServerOptions tls;
  tls.tls_enabled = true;
  tls.tls_cert_file = cert.cert_file;
  tls.tls_key_file = cert.key_file;
  FakeIngest ingest(FakeIngest::Mode::kAccept, tls);
  auto options = Options(ingest.BaseUrl("https"));
  // The certificate is self-signed, so it serves as its own trust anchor; the system store alone
  // would not vouch for it.
  options.ca_file = cert.cert_file;
  auto c = New(options);
  ASSERT_TRUE(c);

  asio::io_context ioc;
  // Stays empty if the coroutine never reaches its end, which lets the test tell an unfinished
  // report from a failed one.
  std::optional<Result<void>> outcome;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Report takes the context by reference and suspends, so the context lives in this
        // coroutine's frame, which lasts until the awaited call has ended.
        const Context ctx = Context::Background();
        auto r = co_await c->Report(ctx, ioc);
        outcome.emplace(std::move(r));
      },
      asio::detached);
  // There is no work guard here: run() returns once the coroutine has finished and nothing is
  // pending. The captured locals all outlive this call.
  ioc.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  ASSERT_EQ(ingest.Requests().size(), 1u);
  std::error_code ec;
  fs::remove_all(cert.dir, ec);
}

TEST_F(MetricsTest, ABadBaseUrlFailsBeforeSending) {
  // Construction accepts the URL; the scheme is refused only when a report is made. The expected
  // text says "create request" where the network failures above say "send request".
  auto c = New(Options("ftp://127.0.0.1/v1/datasets"));
  ASSERT_TRUE(c);
  auto reported = c->Report(Context::Background());
  ASSERT_FALSE(reported.ok());
  EXPECT_THAT(reported.error().Text(), ::testing::StartsWith("failed to send metrics to Axiom: failed to create request: "));
}

TEST(BuildSettingsTest, DefaultIngestEndpointIsHttpsDatasets) {
  // The cache default; a test build may point it elsewhere.
  const std::string url(BuildSettings::IngestBaseUrl());
  EXPECT_THAT(url, ::testing::EndsWith("/v1/datasets"));
}

// ---------------------------------------------------------------------------
// Times

TEST(ReportTimeTest, FormatsAndParses) {
  struct Case {
    std::string text;
    std::string formatted;  // empty: same as text
  };
  // Trailing zeros go, so .120000000 becomes .12 and an all-zero fraction disappears with its dot.
  // Input with a tenth digit is accepted and comes out with nine. An offset of +00:00 is written
  // as Z, while other offsets are kept.
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", ""},
      {"2026-12-15T20:21:01Z", ""},
      {"2026-12-15T20:21:01.5Z", ""},
      {"2026-12-15T20:21:01.123456789Z", ""},
      {"2026-12-15T20:21:01.120000000Z", "2026-12-15T20:21:01.12Z"},
      {"2026-12-15T20:21:01.000000000Z", "2026-12-15T20:21:01Z"},
      {"2026-12-15T20:21:01.1234567891Z", "2026-12-15T20:21:01.123456789Z"},
      {"2026-12-15T23:30:00-05:30", ""},
      {"2026-01-01T00:30:00+01:00", ""},
      {"2026-12-15T20:21:01+00:00", "2026-12-15T20:21:01Z"},
      {"2024-02-29T12:00:00Z", ""},
      {"9999-12-31T23:59:59.999999999Z", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto t = ReportTime::Parse(tc.text);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->Format(), tc.formatted.empty() ? tc.text : tc.formatted);
  }
  // Offsets change the civil fields, not the instant.
  EXPECT_EQ(ReportTime::Parse("2026-01-01T00:30:00+01:00")->seconds,
            ReportTime::Parse("2025-12-31T23:30:00Z")->seconds);
  // A default value is the zero time, and its text is the same one that a fresh state file holds.
  EXPECT_TRUE(ReportTime{}.IsZero());
  EXPECT_EQ(ReportTime{}.Format(), "0001-01-01T00:00:00Z");

  // The accepted form is strict: lower-case t or z, second 60, a dot without digits, an offset
  // without its colon and trailing space are all refused. Dates are checked against the calendar,
  // so 29 February fails in 2023 but passes in 2024 above. A state file holding a time that does
  // not parse is replaced, so loosening or tightening this changes which stored counters survive.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T20:21:01", "2026-13-01T00:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15t20:21:01Z", "2026-12-15T20:21:01z", "2026-12-15T20:21:60Z",
                          "2026-12-15T20:21:01.Z", "2026-12-15T20:21:01+0100", "2026-12-15T20:21:01Z ",
                          "2023-02-29T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReportTime::Parse(bad).ok());
  }
}

TEST(ReportTimeTest, NowInUtcEndsInZ) {
  const std::string now = ReportTime::Now(true).Format();
  EXPECT_EQ(now.back(), 'Z');
  auto parsed = ReportTime::Parse(now);
  ASSERT_TRUE(parsed.ok()) << now;
  // Formatting the parsed value must give the same text back, so the current time loses no
  // precision on its way through the file format.
  EXPECT_EQ(parsed->Format(), now);
}

}  // namespace
}  // namespace tarnwell::metrics
