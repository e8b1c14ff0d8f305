#include "log/logger.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/level.h"
#include "log/sampler.h"
#include "log/sink.h"

namespace tarnwell::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A logger over a memory sink whose clock the test moves by hand.
class LoggerTest : public ::testing::Test {
 protected:
  Logger Make(Level level, bool sampling = false) {
    LoggerOptions o;
    o.level = level;
    o.output = sink_;
    o.sampling = sampling;
    o.fixed_fields.push_back(Str("logger", "application"));
    o.clock = [this] { return now_; };
    return Logger(std::move(o));
  }
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : sink_->Lines()) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  system_clock::time_point now_ = system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

TEST(LevelTest, Parse) {
  struct Case {
    std::string text;
    Level want;
  };
  const Case ok[] = {
      {"debug", Level::kDebug}, {"INFO", Level::kInfo},     {"Warn", Level::kWarn},
      {"WARN", Level::kWarn},   {"error", Level::kError},   {"DPanic", Level::kDPanic},
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal},   {"", Level::kInfo},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    Result<Level> r = ParseLevel(c.text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    std::string text;
    std::string want;
  };
  const Bad bad[] = {
      {"verbose", "unrecognized level: \"verbose\""},
      {" info", "unrecognized level: \" info\""},
      {"warning", "unrecognized level: \"warning\""},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    Result<Level> r = ParseLevel(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(LoggerTest, ThresholdDropsLowerLevels) {
  struct Case {
    Level threshold;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::kDebug, {"debug", "info", "warn", "error"}},
      {Level::kWarn, {"warn", "error"}},
      {Level::kDPanic, {}},  // valid threshold above every level the API writes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelName(c.threshold));
    sink_ = std::make_shared<MemorySink>();
    Logger l = Make(c.threshold);
    l.Debug("m");
    l.Info("m");
    l.Warn("m");
    l.Error("m");
    std::vector<std::string> got;
    for (const auto& rec : Records()) got.push_back(rec["level"]);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(l.Enabled(Level::kInfo), c.threshold <= Level::kInfo);
  }
}

TEST_F(LoggerTest, CallerAndStacktracePointAtTheLoggingCall) {
  Logger l = Make(Level::kDebug);
  l.Info("hello", {Int("n", 1)}); const int info_line = __LINE__;
  l.Error("failed"); const int error_line = __LINE__;

  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : recs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "logger", "n"}));
  EXPECT_EQ(recs[0]["caller"], "log/logger_test.cc:" + std::to_string(info_line));
  EXPECT_EQ(recs[0]["ts"], 1700000000);

  EXPECT_EQ(recs[1]["caller"], "log/logger_test.cc:" + std::to_string(error_line));
  ASSERT_TRUE(recs[1].contains("stacktrace"));
  std::string stack = recs[1]["stacktrace"];
  // The first frame is this test body, not the logger's own machinery.
  std::string first = stack.substr(0, stack.find('\n', stack.find("\n\t") + 2));
  EXPECT_THAT(first, HasSubstr("CallerAndStacktracePointAtTheLoggingCall"));
  // Where: the program file and the offset of the call in it (addr2line
  // finds the line from it; stacktrace_test.cc checks that).
  EXPECT_THAT(first, ::testing::ContainsRegex("\n\tlog_test\\+0x[0-9a-f]+$"));
  EXPECT_THAT(stack.substr(first.size()), HasSubstr("\n"));  // outer frames follow
}

TEST_F(LoggerTest, SamplingWritesFirstHundredThenEveryHundredth) {
  Logger l = Make(Level::kDebug, /*sampling=*/true);
  for (int i = 1; i <= 350; ++i) l.Info("burst", {Int("i", i)});
  std::vector<int64_t> written;
  for (const auto& rec : Records()) written.push_back(rec["i"]);
  std::vector<int64_t> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  want.push_back(200);
  want.push_back(300);
  EXPECT_EQ(written, want);
}

TEST_F(LoggerTest, SamplingCountsPerLevelAndMessage) {
  Logger l = Make(Level::kDebug, /*sampling=*/true);
  for (int i = 0; i < 150; ++i) {
    l.Info("a", {Int("i", i)});  // fields play no part in the count
    l.Info("b");
    l.Warn("a");
  }
  EXPECT_EQ(sink_->Lines().size(), 300u);
}

TEST_F(LoggerTest, SamplingWindowOpensWithFirstRecordAfterTheLastClosed) {
  Logger l = Make(Level::kDebug, /*sampling=*/true);
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) l.Info("tick");
  };
  now_ += milliseconds(500);
  burst(100);                  // window [0.5 s, 1.5 s): all written
  now_ += milliseconds(999);
  burst(1);                    // 101st in the same window: dropped
  now_ += milliseconds(1);
  burst(100);                  // at 1.5 s the window has closed: a new one opens
  now_ += milliseconds(600);   // 2.1 s: a window aligned to whole seconds would reset here
  burst(1);
  EXPECT_EQ(sink_->Lines().size(), 200u);
}

// Sweeping closed windows out of a crowded table must not forget the counts of
// windows still open.
TEST(SamplerTest, SweepKeepsOpenWindows) {
  internal::Sampler sampler;
  const int64_t t0 = 1'000'000'000'000;
  int written = 0;
  for (int i = 0; i < 150; ++i) written += sampler.Check(Level::kInfo, "hot", t0);
  EXPECT_EQ(written, 100);
  // Enough distinct messages, later in the window, to make every stripe sweep.
  for (int i = 0; i < 40'000; ++i) {
    EXPECT_TRUE(sampler.Check(Level::kInfo, "m" + std::to_string(i), t0 + 500'000'000));
  }
  EXPECT_FALSE(sampler.Check(Level::kInfo, "hot", t0 + 600'000'000));  // the 151st
  // After the window, both old and swept messages start afresh.
  EXPECT_TRUE(sampler.Check(Level::kInfo, "hot", t0 + 1'600'000'000));
  EXPECT_TRUE(sampler.Check(Level::kInfo, "m0", t0 + 1'600'000'000));
}

// A record the output refuses is reported, with the reason, on the error
// output; the caller is not disturbed.
TEST_F(LoggerTest, WriteFailureIsReportedOnErrorOutput) {
  class FailingSink : public Sink {
   public:
    Result<void> Write(std::string_view) override { return Error("write /x/app.log: no space left on device"); }
    Result<void> Sync() override { return Ok(); }
  };
  auto errors = std::make_shared<MemorySink>();
  LoggerOptions o;
  o.output = std::make_shared<FailingSink>();
  o.error_output = errors;
  o.clock = [] { return system_clock::time_point(std::chrono::nanoseconds(1'734'262'000'120'000'000)); };
  Logger(std::move(o)).Info("lost");
  EXPECT_EQ(errors->Contents(),
            "2024-12-15 11:26:40.12 +0000 UTC write error: write /x/app.log: no space left on device\n");
}

TEST_F(LoggerTest, WithoutOutputNothingIsEnabled) {
  Logger l;
  EXPECT_FALSE(l.Enabled(Level::kError));
  l.Error("nowhere");
  EXPECT_TRUE(l.Sync().ok());
}

}  // namespace
}  // namespace tarnwell::log
