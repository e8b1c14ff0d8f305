#include "log/sink.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwell::log {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "sinktest.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  std::string dir_;
};

// Log rotation renames the file and either signals (ReopenFileSinks) or not
// (the sink notices at a write a second or more later): either way the lines
// after it go to a new file at the path, and none is lost.
TEST_F(FileSinkTest, FollowsItsPathAfterRotation) {
  auto sink = OpenSink(Path("audit.log"));
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE((*sink)->Write("one\n"));

  fs::rename(Path("audit.log"), Path("audit.log.1"));
  EXPECT_TRUE(ReopenFileSinks().empty());
  ASSERT_TRUE((*sink)->Write("two\n"));
  EXPECT_EQ(ReadAll(Path("audit.log.1")), "one\n");
  EXPECT_EQ(ReadAll(Path("audit.log")), "two\n");

  // Without a signal: the path is looked at again at most once a second.
  fs::rename(Path("audit.log"), Path("audit.log.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE((*sink)->Write("three\n"));
  EXPECT_EQ(ReadAll(Path("audit.log.2")), "two\n");
  EXPECT_EQ(ReadAll(Path("audit.log")), "three\n");

  // Deleted, with its directory: a write fails (a line written to a
  // deleted file is lost) until the path can be opened again.
  fs::remove_all(dir_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto lost = (*sink)->Write("four\n");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "open " + Path("audit.log") + ": no such file or directory");
  EXPECT_FALSE((*sink)->Write("five\n"));
  fs::create_directories(dir_);
  ASSERT_TRUE((*sink)->Write("six\n"));
  EXPECT_EQ(ReadAll(Path("audit.log")), "six\n");
}

// A write the file system takes only in part (a full disk; here a file size
// limit) leaves no partial line behind to merge with the next one.
TEST_F(FileSinkTest, AFailedWriteLeavesNoPartialLine) {
  auto sink = OpenSink(Path("audit.log"));
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE((*sink)->Write("{\"n\":1}\n"));

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 20;  // room for 12 more bytes
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = (*sink)->Write("{\"n\":2,\"padding\":\"xxxxxxxxxxxxxxxx\"}\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "write " + Path("audit.log") + ": file too large");
  ASSERT_TRUE((*sink)->Write("{\"n\":3}\n"));
  EXPECT_EQ(ReadAll(Path("audit.log")), "{\"n\":1}\n{\"n\":3}\n");
}

TEST_F(FileSinkTest, DevFullFailsEveryWrite) {
  auto sink = OpenSink("/dev/full");
  ASSERT_TRUE(sink) << sink.error();
  auto r = (*sink)->Write("x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace tarnwell::log
