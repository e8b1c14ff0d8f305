/*
 * Tests the metrics registry, the strict exposition reader and the HTTP endpoints that serve the
 * registry. The registry tests mostly write through the public methods, serialize, and read the
 * text back with ParseExposition, so they check format and numbers together. The reader is itself
 * tested on malformed texts, since the other tests lean on its refusals. The endpoint tests first
 * call the handler directly, then run a listener on its own io thread and fetch from it over a
 * loopback socket.
 */
#include "telemetry/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "telemetry/endpoints.h"
#include "telemetry/exposition_test_util.h"

namespace tarnwell::telemetry {
namespace {

using testing::Exposition;
using testing::ParseExposition;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On a parse error the
// failure is recorded with the full text, and the empty Exposition makes later lookups return
// nullopt.
Exposition parseOrFail(const std::string& text) {
  std::string error;
  auto parsed = ParseExposition(text, error);
  EXPECT_TRUE(parsed) << error << "\n" << text;
  return parsed ? *parsed : Exposition{};
}

TEST(TelemetryRegistry, WritesEachKindInTheTextFormat) {
  Registry registry;
  // The references taken here stay usable while more families are added, because the registry
  // stores pointers to families and not the families themselves.
  auto& calls = registry.AddCounter("calls_total", "Calls by outcome.", {"outcome"});
  auto& open = registry.AddGauge("open_sessions", "Sessions open.", {});
  auto& latency = registry.AddHistogram("op_duration_seconds", "How long.", {"op"}, {0.1, 1});
  registry.AddCollected("state", "Kept elsewhere.", {"server", "state"}, MetricType::kGauge, [] {
    // Returned with "b" before "a" on purpose: the expected text has them sorted.
    return std::vector<CollectedFamily::Sample>{{{"b", "up"}, 1}, {{"a", "up"}, 0}};
  });
  // "denied" is created first yet is expected second, as children are written in the order of
  // their label values.
  calls.WithLabels({"denied"}).Inc();
  calls.WithLabels({"allowed"}).Inc(2);
  open.WithLabels({}).Set(3);
  latency.WithLabels({"x"}).Observe(0.1);  // the bound is inclusive
  latency.WithLabels({"x"}).Observe(0.5);
  latency.WithLabels({"x"}).Observe(7);

  // The observations 0.1, 0.5 and 7 fall into three different intervals, so the bucket lines read
  // 1, 2, 3. The sum is 7.6 and the count equals the +Inf line.
  EXPECT_EQ(registry.Serialize(),
            "# HELP calls_total Calls by outcome.\n"
            "# TYPE calls_total counter\n"
            "calls_total{outcome=\"allowed\"} 2\n"
            "calls_total{outcome=\"denied\"} 1\n"
            "# HELP open_sessions Sessions open.\n"
            "# TYPE open_sessions gauge\n"
            "open_sessions 3\n"
            "# HELP op_duration_seconds How long.\n"
            "# TYPE op_duration_seconds histogram\n"
            "op_duration_seconds_bucket{op=\"x\",le=\"0.1\"} 1\n"
            "op_duration_seconds_bucket{op=\"x\",le=\"1\"} 2\n"
            "op_duration_seconds_bucket{op=\"x\",le=\"+Inf\"} 3\n"
            "op_duration_seconds_sum{op=\"x\"} 7.6\n"
            "op_duration_seconds_count{op=\"x\"} 3\n"
            "# HELP state Kept elsewhere.\n"
            "# TYPE state gauge\n"
            "state{server=\"a\",state=\"up\"} 0\n"
            "state{server=\"b\",state=\"up\"} 1\n");
  parseOrFail(registry.Serialize());
}

// A round trip: the registry escapes the values, the reader undoes the escapes, and the lookup
// uses the original string. Each value has its own child counted once, so a value altered on the
// way would miss its lookup or merge with another.
TEST(TelemetryRegistry, LabelValuesSurviveEscaping) {
  // Tool names come from downstream servers: any text must stay one label.
  const std::vector<std::string> values = {"plain", "back\\slash", "quote\"d", "two\nlines", "\\\"\n", "ünïcode"};
  Registry registry;
  auto& family = registry.AddCounter("odd_total", "Help with a \\ and a\nline feed.", {"tool"});
  for (const auto& v : values) family.WithLabels({v}).Inc();
  Exposition parsed = parseOrFail(registry.Serialize());
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(parsed.Value("odd_total", {{"tool", v}}), 1.0);
  }
  // The reader checks HELP escapes but keeps the text as written, so the expected string still has
  // the doubled backslash and a backslash followed by n, unlike the label values above.
  EXPECT_EQ(parsed.families["odd_total"].help, "Help with a \\\\ and a\\nline feed.");
}

TEST(TelemetryRegistry, EmptyLabelValueIsLeftOut) {
  Registry registry;
  auto& family = registry.AddCounter("x_total", "x", {"a", "error_type"});
  family.WithLabels({"v", ""}).Inc();
  family.WithLabels({"v", "e"}).Inc();
  // The closing brace right after "v" is the point: a written error_type="" would break this
  // match. The two children stay distinct, each with its own count of 1.
  EXPECT_NE(registry.Serialize().find("x_total{a=\"v\"} 1\n"), std::string::npos) << registry.Serialize();
  EXPECT_NE(registry.Serialize().find("x_total{a=\"v\",error_type=\"e\"} 1\n"), std::string::npos);
}

TEST(TelemetryRegistry, HistogramBucketsAreCumulativeAtEveryBound) {
  Registry registry;
  const std::vector<double> bounds = {0.001, 0.01, 0.1};
  auto& h = registry.AddHistogram("h_seconds", "h", {}, bounds);
  struct Case {
    double value;
    std::vector<double> expected;  // le=0.001, 0.01, 0.1, +Inf after this one
  };
  // The rows build on one another, as the same histogram takes all the observations. 0.001 equals
  // a bound and counts there (2, 2, 2, 2), while 0.0011 is just past it and starts at the next one
  // (2, 3, 3, 3). 0.2 and 1e9 exceed the last bound and raise the +Inf column alone.
  const std::vector<Case> cases = {
      {0.0005, {1, 1, 1, 1}}, {0.001, {2, 2, 2, 2}}, {0.0011, {2, 3, 3, 3}},
      {0.1, {2, 3, 4, 4}},    {0.2, {2, 3, 4, 5}},   {1e9, {2, 3, 4, 6}},
  };
  double sum = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    h.WithLabels({}).Observe(c.value);
    sum += c.value;
    Exposition parsed = parseOrFail(registry.Serialize());
    // These must match the text FormatValue gives for the bounds, because the reader keeps le as a
    // string and the lookup compares it exactly.
    const char* les[] = {"0.001", "0.01", "0.1", "+Inf"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(parsed.Value("h_seconds_bucket", {{"le", les[i]}}), c.expected[i]) << les[i];
    EXPECT_EQ(parsed.Value("h_seconds_count"), c.expected[3]);
    // The sum is written as text that reads back exactly and is added up here in the same order,
    // so no rounding gap opens between the two.
    EXPECT_DOUBLE_EQ(*parsed.Value("h_seconds_sum"), sum);
  }
}

// Writers look up their child on each pass, so child creation and lookup compete with the scraper
// for the family's lock. The scraper parses whatever it catches midway, which fails if a scrape
// shows buckets out of step with the count.
TEST(TelemetryRegistry, CountsStayExactUnderConcurrentUpdatesAndScrapes) {
  Registry registry;
  auto& counter = registry.AddCounter("n_total", "n", {"t"});
  auto& hist = registry.AddHistogram("d_seconds", "d", {"t"});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      std::string error;
      ASSERT_TRUE(ParseExposition(registry.Serialize(), error)) << error;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Threads 0 and 2 share "t0", threads 1 and 3 share "t1", so each child is updated by two
      // threads and must end at 2 * 20000 = 40000.
      const std::string label = "t" + std::to_string(t % 2);
      for (int i = 0; i < kEach; ++i) {
        counter.WithLabels({label}).Inc();
        hist.WithLabels({label}).Observe(0.001 * (i % 7));
      }
    });
  }
  // The writers are joined before the flag is set, so scraping goes on for as long as they write.
  // Joining them also makes their relaxed updates visible to the final Serialize.
  for (auto& w : writers) w.join();
  done = true;
  scraper.join();
  Exposition parsed = parseOrFail(registry.Serialize());
  EXPECT_EQ(parsed.Value("n_total", {{"t", "t0"}}), 2.0 * kEach);
  EXPECT_EQ(parsed.Value("n_total", {{"t", "t1"}}), 2.0 * kEach);
  EXPECT_EQ(parsed.Value("d_seconds_count", {{"t", "t0"}}), 2.0 * kEach);
}

TEST(TelemetryRegistry, FormatValueWritesWhatTheFormatReads) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases cover each path of FormatValue: whole numbers, plain decimals, 1e-12 below the plain
  // range, and the special values. Comparing text also lets NaN be checked, which does not equal
  // itself as a double.
  const std::vector<Case> cases = {{0, "0"},         {3, "3"},       {-2, "-2"},     {0.25, "0.25"},
                                   {1e-4, "0.0001"}, {7.6, "7.6"}, {1e-12, "1e-12"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}, {NAN, "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text);
}

// The reader the gateway's tests rely on must itself refuse what is wrong.
TEST(TelemetryExpositionReader, RefusesMalformedExpositions) {
  struct Case {
    const char* what;
    const char* text;
  };
  // Each text breaks one rule and is valid otherwise. The non-cumulative case, for instance, has
  // its +Inf bucket equal to the count, so just the drop from 2 to 1 can be refused. The bucket
  // cases pass the line-by-line reading and fail in the check that follows it.
  const std::vector<Case> cases = {
      {"no TYPE", "a 1\n"},
      {"blank line", "# TYPE a gauge\n\na 1\n"},
      {"missing final newline", "# TYPE a gauge\na 1"},
      {"other comment", "# TYPE a gauge\n# hello\na 1\n"},
      {"bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n"},
      {"unterminated value", "# TYPE a gauge\na{x=\"1} 1\n"},
      {"timestamp", "# TYPE a gauge\na 1 1700000000\n"},
      {"bad number", "# TYPE a gauge\na one\n"},
      {"repeated sample", "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"counter without _total", "# TYPE a counter\na 1\n"},
      {"two TYPEs", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
      {"interleaved families", "# TYPE a gauge\n# TYPE b gauge\nb 1\na 1\n"},
      {"label twice", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n"},
      {"non-cumulative buckets",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf differs from count", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"bare histogram sample", "# TYPE h histogram\nh 1\n"},
  };
  // The loop asks for some error and does not compare its wording, so a new case must have no
  // second fault that could be refused in its place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(ParseExposition(c.text, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(TelemetryEndpoints, AnswersByPathAndMethod) {
  Registry registry;
  registry.AddCounter("x_total", "x", {}).WithLabels({}).Inc();
  Readiness waiting;
  waiting.not_ready = {{"alpha", "initializing"}, {"beta", "failed"}};
  struct Case {
    const char* method;
    const char* path;
    bool ready;
    int status;
    std::string body;  // exact, or empty to skip
  };
  // The /healthz case runs with readiness false and still expects 200, which keeps liveness apart
  // from readiness. "/metrics/" expects 404, so a trailing slash is not forgiven.
  const std::vector<Case> cases = {
      {"GET", "/healthz", false, 200, "ok"},
      {"GET", "/readyz", true, 200, "ok"},
      {"GET", "/readyz", false, 503, "not ready: alpha (initializing), beta (failed)"},
      {"GET", "/metrics", true, 200, "# HELP x_total x\n# TYPE x_total counter\nx_total 1\n"},
      {"HEAD", "/metrics", true, 200, ""},
      {"POST", "/metrics", true, 405, ""},
      {"GET", "/mcp", true, 404, ""},
      {"GET", "/metrics/", true, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    net::HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    ReadinessFunc readiness = [&] { return c.ready ? Readiness{} : waiting; };
    net::HttpResponse response = HandleEndpoint(request, registry, readiness);
    EXPECT_EQ(response.status, c.status);
    // An empty body in the table means "not checked", except for HEAD, where the answer must
    // really have none.
    if (!c.body.empty() || std::string(c.method) == "HEAD") {
      EXPECT_EQ(response.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(response.headers.GetOr("Allow"), "GET, HEAD");
    }
    // Covers HEAD as well as GET: both must announce the same content type.
    if (std::string(c.path) == "/metrics" && c.status == 200) {
      EXPECT_EQ(response.headers.GetOr("Content-Type"), kExpositionContentType);
    }
  }
}

TEST(TelemetryEndpoints, PortAloneListensOnLoopback) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {{"9464", "127.0.0.1:9464"},       {":9464", "127.0.0.1:9464"},
                                   {"0.0.0.0:9464", "0.0.0.0:9464"}, {"[::1]:9", "[::1]:9"},
                                   {"localhost:1", "localhost:1"},   {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeListenAddress(c.in), c.out) << c.in;
}

// One HTTP/1.0 GET over a real socket; the whole answer.
std::string telemetryHttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Returned as the answer, so the caller's check for a status line fails and prints this text.
    return "connect failed";
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), 0);
  // Reads until recv reports the end of the stream or an error, without looking at any length
  // header, so it relies on the server closing the connection after its answer.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  ::close(fd);
  return answer;
}

TEST(TelemetryEndpoints, ListenerServesOverASocket) {
  boost::asio::io_context ioc;
  // Without the guard, run() could return at once on the new thread, before the listener has given
  // it any work.
  auto work = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto registry = std::make_shared<Registry>();
  auto& counter = registry->AddCounter("scraped_total", "s", {});
  counter.WithLabels({}).Inc(5);
  // Atomic because the test thread changes it while the readiness callback may be running on the
  // io thread.
  std::atomic<bool> ready{false};
  // Port 0 lets the system pick a free port, so parallel test runs do not collide; port() must
  // then report the chosen one.
  MetricsListener listener(ioc, NormalizeListenAddress("0"), registry, [&] {
    Readiness r;
    if (!ready.load()) r.not_ready.push_back({"fs", "initializing"});
    return r;
  });
  ASSERT_TRUE(listener.Start());
  ASSERT_NE(listener.port(), 0);

  std::string metrics = telemetryHttpGet(listener.port(), "/metrics");
  // Must stop the test on failure: the parse below starts 4 bytes past this position, and npos + 4
  // would wrap round to 3.
  ASSERT_NE(metrics.find("\r\n\r\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.rfind("HTTP/1.0 200", 0), 0u) << metrics;
  Exposition parsed = parseOrFail(metrics.substr(metrics.find("\r\n\r\n") + 4));
  EXPECT_EQ(parsed.Value("scraped_total"), 5.0);

  std::string before = telemetryHttpGet(listener.port(), "/readyz");
  EXPECT_EQ(before.rfind("HTTP/1.0 503", 0), 0u) << before;
  EXPECT_TRUE(before.ends_with("not ready: fs (initializing)")) << before;
  // Flipping the flag between two requests to the same listener shows that readiness is asked for
  // anew and not remembered from the 503.
  ready = true;
  std::string after = telemetryHttpGet(listener.port(), "/readyz");
  EXPECT_EQ(after.rfind("HTTP/1.0 200", 0), 0u) << after;

  // The completion callback refers to this local promise, so the test waits on the future before
  // going on; the promise is still alive when the result is set.
  std::promise<Result<void>> stopped;
  listener.ShutdownAsync(Context::Clock::now() + std::chrono::seconds(5),
                         [&](Result<void> r) { stopped.set_value(std::move(r)); });
  EXPECT_TRUE(stopped.get_future().get());
  // The io thread must be joined before ioc and the thread object go out of scope, since run()
  // uses the first and destroying a joinable thread ends the program.
  work.reset();
  ioc.stop();
  io.join();
}

}  // namespace
}  // namespace tarnwell::telemetry
