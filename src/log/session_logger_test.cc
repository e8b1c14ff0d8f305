/*
 * Drives the session logger, its two factory functions and the diagnostic writer, and checks the
 * JSON lines that come out. Tests of record content collect the lines in a MemorySink; tests of
 * destinations, file modes and appending use files in a temporary directory that the fixture makes
 * before each test and deletes after it. The concurrency test reads from a pipe instead. Lines are
 * parsed back with their key order kept, so the tests can compare the order of fields as well as
 * their values.
 */
#include "log/session_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"

namespace tarnwell::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison in the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ordered_json keeps the keys as they stand in the line, which the key-order checks rely on. A
// line that is not valid JSON throws and so fails the test.
std::vector<nlohmann::ordered_json> ParseLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

class SessionLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "logtest.XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real directory name
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs f with standard output and standard error sent to files; returns
  // what each received.
  std::pair<std::string, std::string> CaptureStd(const std::function<void()>& f) {
    // The same two files serve each call within a test; O_TRUNC below clears what an earlier call
    // left there.
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    // The copies keep the real outputs open while 1 and 2 point at the files, so that they can be
    // put back after f.
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    // f must not leave text in a stdio buffer: nothing is flushed before the descriptors are
    // switched back.
    f();
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    for (int fd : {fo, fe, saved_out, saved_err}) ::close(fd);
    return {ReadFile(out), ReadFile(err)};
  }

  fs::path dir_;
};

TEST_F(SessionLoggerTest, RequestIdComesFromTheContextOrIsNA) {
  auto sink = std::make_shared<MemorySink>();
  LoggerOptions o;
  o.output = sink;
  o.fixed_fields.push_back(Str("logger", "application"));
  SessionLogger logger{Logger(std::move(o))};

  Context bg = Context::Background();
  logger.Info(bg, "no id", {Str("tool", "t")});
  logger.Info(bg.WithValue(kRequestIDKey, std::string("req-7")), "with id");
  // The key is present but holds an int, so the lookup for a std::string finds nothing and the
  // record falls back to "n/a".
  logger.Info(bg.WithValue(kRequestIDKey, 7), "id of another type");
  logger.Logger().Info("plain");
  // LoggerOptions defaults to the info threshold, so this call writes nothing and the error record
  // below becomes recs[4], the last of five.
  logger.Debug(bg, "below threshold");
  logger.Error(bg, "failed");

  auto recs = ParseLines(sink->Contents());
  ASSERT_EQ(recs.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : recs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "logger", "request_id", "tool"}));
  EXPECT_EQ(recs[0]["request_id"], "n/a");
  EXPECT_EQ(recs[1]["request_id"], "req-7");
  EXPECT_EQ(recs[2]["request_id"], "n/a");
  EXPECT_FALSE(recs[3].contains("request_id"));
  // Records through the wrapper name the wrapper as their caller.
  EXPECT_THAT(std::string(recs[0]["caller"]), StartsWith("log/session_logger.cc:"));
  // The stack trace starts where "caller" points, then reaches this test.
  std::string stack = recs[4]["stacktrace"];
  // The wrapper passes skip 0, which leaves out only Logger::log itself, so the wrapper's own
  // method is the first frame.
  EXPECT_THAT(stack, StartsWith("tarnwell::log::SessionLogger::Error("));
  EXPECT_THAT(stack, HasSubstr("RequestIdComesFromTheContextOrIsNA"));
  EXPECT_EQ(&logger.Logger(), &logger.GetZapLogger());
}

TEST_F(SessionLoggerTest, ApplicationLogDestination) {
  struct Case {
    std::string path;
    std::string server_type;
    bool to_stdout;
    bool stdout_reserved = false;
  };
  const Case cases[] = {
      {"", "sse", true},
      {"", "streamable-http", true},
      {"", "stdio", false},  // standard output carries the protocol
      {"", "http", false, true},  // standard output carries a command's report
      {"stderr", "sse", false},
      {"stdout", "stdio", true},  // an explicit choice is honoured
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "/" + c.server_type);
    Result<SessionLogger> logger = GetLogger({"info", c.path, c.server_type, c.stdout_reserved});
    ASSERT_TRUE(logger.ok()) << logger.error();
    // The logger is built before the descriptors are redirected, so this also requires the sink to
    // write to whatever 1 or 2 refers to at the time of the record.
    auto [out, err] = CaptureStd([&] { logger->Info(Context::Background(), "to somewhere"); });
    const std::string& got = c.to_stdout ? out : err;
    const std::string& other = c.to_stdout ? err : out;
    EXPECT_THAT(got, HasSubstr("\"msg\":\"to somewhere\",\"logger\":\"application\""));
    // The other stream must stay empty: a record sent to both places, or a failure report, would
    // show here.
    EXPECT_EQ(other, "");
  }
}

TEST_F(SessionLoggerTest, FileIsAppendedAndCreatedWithMode0666BeforeUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // The mode is 0666 with the umask's bits cleared: 027 removes group write and all access for
  // others, which leaves 0640.
  const Case cases[] = {{0, 0666}, {027, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    fs::path p = dir_ / ("app" + std::to_string(c.umask) + ".log");
    // The umask belongs to the whole process and matters only when the file is created, so it is
    // put back right after GetLogger, before an assertion can leave the test.
    mode_t old = ::umask(c.umask);
    Result<SessionLogger> logger = GetLogger({"debug", p.string(), "stdio"});
    ::umask(old);
    ASSERT_TRUE(logger.ok()) << logger.error();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want);
  }

  fs::path p = dir_ / "existing.log";
  std::ofstream(p) << "earlier line\n";
  {
    // This logger goes out of scope before the next one opens the same file, as happens when a
    // program is restarted.
    Result<SessionLogger> logger = GetLogger({"debug", p.string(), ""});
    ASSERT_TRUE(logger.ok()) << logger.error();
    logger->Debug(Context::Background(), "appended");
    EXPECT_TRUE(logger->Sync().ok());
  }
  {
    Result<SessionLogger> logger = GetLogger({"debug", p.string(), ""});
    ASSERT_TRUE(logger.ok()) << logger.error();
    logger->Warn(Context::Background(), "again");
  }
  std::string text = ReadFile(p);
  // The old line must still be first, which rules out truncation, and the first new record must
  // follow it directly.
  EXPECT_THAT(text, StartsWith("earlier line\n{\"level\":\"debug\""));
  EXPECT_THAT(text, HasSubstr("\"msg\":\"again\""));
}

TEST_F(SessionLoggerTest, BuildErrors) {
  fs::path missing = dir_ / "no-such-dir" / "x.log";
  struct Case {
    std::function<Result<SessionLogger>()> build;
    std::string want;
  };
  // Each case holds a function, so the logger is built inside the loop under its own trace. The
  // expected texts cover both the prefix added by the factory and the reason beneath it.
  const Case cases[] = {
      {[] { return GetLogger({"verbose", "", ""}); },
       "invalid log level: unrecognized level: \"verbose\""},
      {[&] { return GetLogger({"info", missing.string(), ""}); },
       "failed to build logger: open " + missing.string() + ": no such file or directory"},
      {[&] { return GetAuditLogger(dir_.string()); },
       "failed to build audit logger: open " + dir_.string() + ": is a directory"},
      {[&] { return GetAuditLogger(missing.string()); },
       "failed to build audit logger: open " + missing.string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<SessionLogger> r = c.build();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(SessionLoggerTest, AuditLogKeepsEveryRecordAtInfoAndAbove) {
  fs::path p = dir_ / "audit.log";
  Result<SessionLogger> audit = GetAuditLogger(p.string());
  ASSERT_TRUE(audit.ok()) << audit.error();
  // The messages are identical on purpose: a sampler would keep records 1 to 100 and the 200th,
  // 101 in all, instead of 250.
  for (int i = 0; i < 250; ++i) audit->Info(Context::Background(), "Tool call audit", {Int("i", i)});
  audit->Debug(Context::Background(), "debug is below the audit threshold");

  auto recs = ParseLines(ReadFile(p));
  ASSERT_EQ(recs.size(), 250u);
  EXPECT_EQ(recs[249]["i"], 249);
  EXPECT_EQ(recs[0]["logger"], "audit");
}

TEST_F(SessionLoggerTest, ApplicationLogIsSampled) {
  fs::path p = dir_ / "app.log";
  // An empty level parses as info, so the Info calls below pass the threshold and only the sampler
  // thins them.
  Result<SessionLogger> app = GetLogger({"", p.string(), ""});
  ASSERT_TRUE(app.ok()) << app.error();
  for (int i = 0; i < 150; ++i) app->Info(Context::Background(), "same");
  // 150 records take far less than the one-second window.
  EXPECT_EQ(ParseLines(ReadFile(p)).size(), 100u);
}

// The lazily built records are the plain ones: the same lines (caller
// aside), the same sampling counts shared with the plain calls, and no field
// building for a record that is not written.
TEST_F(SessionLoggerTest, LazyFieldsAreBuiltOnlyForWrittenRecords) {
  auto sink = std::make_shared<MemorySink>();
  LoggerOptions o;
  o.level = Level::kInfo;
  o.output = sink;
  o.sampling = true;
  o.fixed_fields.push_back(Str("logger", "application"));
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  o.clock = [t0] { return t0; };  // one sampling window for the whole test
  SessionLogger logger{Logger(std::move(o))};
  const Context ctx = Context::Background().WithValue(kRequestIDKey, std::string("req-1"));

  // Below the threshold nothing is built, and nothing is counted either.
  int built = 0;
  logger.DebugWith(ctx, "burst", [&] {
    ++built;
    return std::vector<Field>{};
  });
  EXPECT_EQ(built, 0);

  // Plain and lazy calls of one message share the sampler's count: calls
  // 1..100, 200 and 300 are written whichever kind made them.
  std::vector<int64_t> built_for;
  // Odd calls build their fields lazily and even calls pass them ready made, so both kinds
  // alternate within one count.
  for (int i = 1; i <= 350; ++i) {
    if (i % 2 == 0) {
      logger.Info(ctx, "burst", {Int("i", i), Json("j", {{"b", 1}, {"a", 2}})});
    } else {
      logger.InfoWith(ctx, "burst", [&] {
        built_for.push_back(i);
        return std::vector<Field>{Int("i", i), Json("j", {{"b", 1}, {"a", 2}})};
      });
    }
  }
  auto recs = ParseLines(sink->Contents());
  std::vector<int64_t> written;
  for (const auto& rec : recs) written.push_back(rec["i"]);
  std::vector<int64_t> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  want.push_back(200);
  want.push_back(300);
  EXPECT_EQ(written, want);
  std::vector<int64_t> want_built;
  // Of the written calls, 200 and 300 are even and therefore plain, which leaves the odd numbers 1
  // to 99 for the lazy kind. An entry above 100 would mean fields were built for a dropped record.
  for (int i = 1; i <= 100; i += 2) want_built.push_back(i);
  EXPECT_EQ(built_for, want_built);

  // Record 1 (lazy) and record 2 (plain) differ only in "i": the same keys
  // in the same order, the same "caller".
  ASSERT_GE(recs.size(), 2u);
  // Takes the record by value, so blanking "i" does not change recs.
  auto strip = [](nlohmann::ordered_json r) {
    r["i"] = 0;
    return r.dump();
  };
  // Equal text also means equal "ts", which holds because the clock is fixed.
  EXPECT_EQ(strip(recs[0]), strip(recs[1]));
  // Both searches must give the same position, that of "msg". If the long fragment differs
  // anywhere, its search gives npos and the comparison fails. The keys of "j" must stay in the
  // order b, a, as they were given.
  EXPECT_EQ(recs[0].dump().find(R"("msg":"burst","logger":"application","request_id":"req-1","i":1,"j":{"b":1,"a":2})"),
            recs[0].dump().find(R"("msg")"));

  // Warn records are thinned on their own count.
  for (int i = 0; i < 150; ++i) logger.WarnWith(ctx, "other", [] { return std::vector<Field>{}; });
  // recs holds 102 records, and 100 of the 150 warnings are added, so 202 lines are expected.
  EXPECT_EQ(ParseLines(sink->Contents()).size(), recs.size() + 100);
}

TEST_F(SessionLoggerTest, ZapLogWriterTurnsTextIntoErrorRecords) {
  auto sink = std::make_shared<MemorySink>();
  LoggerOptions o;
  o.output = sink;
  o.fixed_fields.push_back(Str("logger", "application"));
  Logger plain(std::move(o));
  ZapLogWriter writer(plain);

  // The line break at the end is part of the message; JSON escapes it, so the record still takes
  // one line.
  const std::string line = "Error reading input: unexpected EOF\n";
  EXPECT_EQ(writer.Write(line), line.size());
  auto recs = ParseLines(sink->Contents());
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : recs[0].items()) keys.push_back(k);
  // "request_id" is absent because the writer holds a plain Logger, not the session wrapper.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "logger", "stacktrace"}));
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["msg"], line);
  std::string stack = recs[0]["stacktrace"];
  EXPECT_THAT(stack, StartsWith("tarnwell::log::ZapLogWriter::Write("));
  EXPECT_THAT(stack, HasSubstr("ZapLogWriterTurnsTextIntoErrorRecords"));

  // Dropped records still count as written.
  LoggerOptions quiet;
  // The fatal threshold lies above error, the level the writer uses, so the record is dropped, yet
  // Write still returns the size of its input.
  quiet.level = Level::kFatal;
  quiet.output = sink;
  EXPECT_EQ(ZapLogWriter(Logger(std::move(quiet))).Write("x"), 1u);
  EXPECT_EQ(ParseLines(sink->Contents()).size(), 1u);
}

// Lines longer than a pipe's buffer reach the pipe in several pieces; the
// output's lock must keep the pieces of one line together.
TEST_F(SessionLoggerTest, ConcurrentWritersProduceWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run while the writers do: a pipe holds a limited amount, and writers would
  // block for good once it was full.
  std::thread reader([&] {
    char buf[65536];
    // read returns 0 once the last write end is closed, which ends the loop.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4, kRecords = 40;
  constexpr size_t kSize = 100'000;
  {
    Result<SessionLogger> audit = GetAuditLogger("/dev/fd/" + std::to_string(fds[1]));
    ::close(fds[1]);  // the logger holds its own descriptor of the pipe
    // The test's write end is closed already, so on failure the reader sees the end of the pipe
    // and the join returns. Leaving with the thread unjoined would terminate the program.
    if (!audit.ok()) {
      reader.join();
      FAIL() << audit.error();
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Each writer fills its messages with one letter of its own, 'a' to 'd', so a piece of
        // another writer's line can be recognised.
        std::string msg(kSize, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) audit->Info(Context::Background(), msg);
      });
    }
    for (auto& w : writers) w.join();
  }  // the last handle closes the pipe, ending the reader
  // Only after the join may this thread use `received`, which the reader fills without a lock.
  reader.join();
  ::close(fds[0]);

  // Check line by line and report only the start of a broken line: the lines
  // are too long to print whole.
  std::istringstream in(received);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // With exceptions off, a broken line gives a discarded value, and the assertion can report its
    // number and start.
    auto rec = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(rec.is_discarded()) << "line " << lines << " is not one record: " << line.substr(0, 80);
    std::string msg = rec["msg"];
    ASSERT_EQ(msg.size(), kSize);
    // The search finds the first character that differs from the message's first one; npos means
    // that a single writer produced it all.
    ASSERT_EQ(msg.find_first_not_of(msg[0]), std::string::npos) << "line " << lines << " mixes writers";
  }
  // Four writers with 40 records each make 160 lines, so a lost line is noticed too.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace tarnwell::log
