/*
 * Drives one AuditHealth through success, failures, a quiet interval and recovery, once serving
 * and once refusing. A hand-moved clock replaces waiting, and reports are captured in a vector and
 * a memory sink. The steps build on each other: later counts include the earlier failures.
 */
#include "gateway/audit_health.h"

#include <gtest/gtest.h>

#include "log/logger.h"
#include "log/sink.h"

namespace tarnwell::gateway {
namespace {

using namespace std::chrono_literals;

// Failures are reported at once, then at most once per interval with the
// count since the last report; a success after failures is reported once.
// Only "refuse" refuses, and only while the last write failed.
TEST(AuditHealthTest, ReportsFailuresRateLimitedAndRecovery) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refuse" : "serve");
    auto app = std::make_shared<log::MemorySink>();
    log::LoggerOptions options;
    options.output = app;
    std::vector<std::string> stderr_lines;
    // The clock lambda captures this variable by reference, so adding to it moves the time
    // AuditHealth sees.
    auto now = std::chrono::steady_clock::time_point() + 1h;
    AuditHealth health(log::SessionLogger(log::Logger(options)), refuse,
                       [&](const std::string& line) { stderr_lines.push_back(line); }, [&] { return now; });
    const Result<void> full = Error("write /a/audit.log: no space left on device");

    // A success with no failure before it must stay silent.
    health.Observe(Ok());
    EXPECT_FALSE(health.Refusing());
    EXPECT_TRUE(stderr_lines.empty());

    health.Observe(full);
    EXPECT_EQ(health.Refusing(), refuse);
    ASSERT_EQ(stderr_lines.size(), 1u);
    EXPECT_EQ(stderr_lines[0].rfind("tarnwell: audit write failed: write /a/audit.log: no space left on device "
                                    "(1 since the last report, 1 in all); ",
                                    0),
              0u)
        << stderr_lines[0];
    now += 3s;
    health.Observe(full);
    health.Observe(full);
    EXPECT_EQ(stderr_lines.size(), 1u) << "within the interval: counted, not reported";
    // Now 13 seconds past the first report, beyond the 10-second interval. The next failure
    // reports 3: the two held back plus itself, 4 in all.
    now += AuditHealth::kReportInterval;
    health.Observe(full);
    ASSERT_EQ(stderr_lines.size(), 2u);
    EXPECT_NE(stderr_lines[1].find("(3 since the last report, 4 in all)"), std::string::npos) << stderr_lines[1];
    EXPECT_EQ(health.Failures(), 4);
    EXPECT_EQ(health.LastError(), "write /a/audit.log: no space left on device");

    health.Observe(Ok());
    EXPECT_FALSE(health.Refusing());
    ASSERT_EQ(stderr_lines.size(), 3u);
    EXPECT_EQ(stderr_lines[2], "tarnwell: the audit log is writable again (4 audit records could not be written so far)");
    // A second success finds the failing flag already cleared, so no further line appears.
    health.Observe(Ok());
    EXPECT_EQ(stderr_lines.size(), 3u);

    const std::string app_log = app->Contents();
    EXPECT_NE(app_log.find("\"msg\":\"Audit write failed\""), std::string::npos);
    EXPECT_NE(app_log.find("\"msg\":\"Audit log writable again\""), std::string::npos);
    // The consequence text must name the mode the object was built with.
    EXPECT_NE(app_log.find(refuse ? "audit.on_failure: refuse" : "audit.on_failure: serve"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell::gateway
