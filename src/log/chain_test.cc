/*
 * Exercises the hash chain from both ends: records are written through a chaining sink or the
 * audit logger, then checked either by parsing them and recomputing digests or by feeding them to
 * ChainVerifier. MakeChain builds chains in memory and VerifyChainFiles replays lists of lines as
 * if they were files, so damage can be staged by editing vectors of strings. Tests that need real
 * files, for restarts, rotation and reading the head back, use a fixture with a temporary
 * directory. Expected digests come from Sha256Hex itself, which is pinned separately to fixed
 * values.
 */
#include "log/chain.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "log/session_logger.h"

namespace tarnwell::log {
namespace {

namespace fs = std::filesystem;

// getline drops the line break, so each string holds the bytes a digest covers. A last line
// without a break comes back like a complete one, so the result cannot tell the two apart.
std::vector<std::string> ChainFileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `n` chained records {"n":1}, {"n":2}, ... as a ChainedSink writes them.
std::vector<std::string> MakeChain(int n, ChainHead head = {}) {
  auto memory = std::make_shared<MemorySink>();
  auto chained = NewChainedSink(memory, std::move(head));
  // EXPECT rather than ASSERT: a fatal assertion returns void and would not compile in a function
  // that returns a value.
  for (int i = 1; i <= n; ++i) EXPECT_TRUE(chained->Write("{\"n\":" + std::to_string(i) + "}\n"));
  return memory->Lines();
}

struct ChainFile {
  std::string name;
  std::vector<std::string> lines;
  // Stands for the line break at the end of the file. Cases that give only a name and lines get
  // true.
  bool complete = true;
};

struct ChainOutcome {
  std::optional<ChainVerifier::Problem> problem;
  uint64_t records = 0;
  std::vector<std::string> notes;
};

// Feeds the files to one verifier in the order given, so the chain has to run on from one file to
// the next. Records and notes are copied out even after a problem, because the verifier ends with
// this function.
ChainOutcome VerifyChainFiles(const std::vector<ChainFile>& files) {
  ChainVerifier v;
  ChainOutcome out;
  for (const ChainFile& f : files) {
    v.BeginFile(f.name);
    for (const std::string& line : f.lines) {
      out.problem = v.CheckLine(line);
      if (out.problem) break;
    }
    // Runs only when every line passed: an unconditional assignment would overwrite the problem
    // CheckLine found. The break above leaves just the inner loop, so the check below is needed to
    // stop before the next file.
    if (!out.problem) out.problem = v.EndFile(f.complete);
    if (out.problem) break;
  }
  out.records = v.Records();
  out.notes = v.Notes();
  return out;
}

class ChainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "chaintest.XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs the string's own
    // writable buffer, and dir_ is set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  // Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
  // closed before the function returns and can be read at once.
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  std::string dir_;
};

// The other tests compute their expected digests with Sha256Hex, so a wrong but consistent hash
// would pass them. These fixed values rule that out.
TEST(Sha256HexTest, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each record names the digest of the line written before it, exactly as
// written (its own seq and prev_sha256 included); the first names genesis.
// The record is otherwise the logger's line, with the two members at its end.
TEST_F(ChainFileTest, AuditLoggerChainsItsRecords) {
  auto logger = GetAuditLogger(Path("audit.log"), {}, /*chain=*/true);
  ASSERT_TRUE(logger) << logger.error();
  for (int i = 0; i < 3; ++i) logger->Info(Context::Background(), "Tool call audit", {Int("i", i)});
  auto lines = ChainFileLines(Path("audit.log"));
  ASSERT_EQ(lines.size(), 3u);
  std::string prev(kChainGenesis);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["seq"], i + 1);
    EXPECT_EQ(j["prev_sha256"], prev);
    EXPECT_EQ(j["i"], i);
    EXPECT_EQ(j["msg"], "Tool call audit");
    // The two members come last, after everything the logger wrote.
    const std::string tail = ",\"seq\":" + std::to_string(i + 1) + ",\"prev_sha256\":\"" + prev + "\"}";
    // Guards the subtraction below: with a line shorter than the tail it would wrap around and
    // substr would throw.
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    // Hashes the whole line, chain members included, so the next record vouches for this one's seq
    // and prev_sha256 too.
    prev = Sha256Hex(lines[i]);
  }
}

// Without chain the audit logger writes exactly what it always wrote.
TEST_F(ChainFileTest, UnchainedRecordsCarryNoChainMembers) {
  auto logger = GetAuditLogger(Path("audit.log"));
  ASSERT_TRUE(logger) << logger.error();
  logger->Info(Context::Background(), "Tool call audit", {Int("i", 1)});
  auto lines = ChainFileLines(Path("audit.log"));
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_FALSE(j.contains("seq"));
  EXPECT_FALSE(j.contains("prev_sha256"));
}

// A restart continues from the file's last line; a rotation (rename, then
// the reopen a SIGHUP triggers) starts the new file with the digest of the
// old file's last record; a restart on an existing unchained log links the
// first chained record to its last line. Verified as one chain throughout.
TEST_F(ChainFileTest, ChainContinuesAcrossRestartAndRotation) {
  // The file ends up with this line plus seq 1 and 2 from the first run and seq 3 from the second.
  // After the rename, the new file holds seq 4 and 5.
  WriteFile("audit.log", "{\"msg\":\"before chaining\"}\n");
  {
    auto logger = GetAuditLogger(Path("audit.log"), {}, true);
    ASSERT_TRUE(logger) << logger.error();
    logger->Info(Context::Background(), "first run");
    logger->Info(Context::Background(), "first run");
  }
  {
    auto logger = GetAuditLogger(Path("audit.log"), {}, true);
    ASSERT_TRUE(logger) << logger.error();
    logger->Info(Context::Background(), "second run");
    // The rename has to come before the reopen: an open file follows its inode, so reopening first
    // would just open the old file again under the same name.
    fs::rename(Path("audit.log"), Path("audit.log.1"));
    EXPECT_TRUE(ReopenFileSinks().empty());
    logger->Info(Context::Background(), "after rotation");
    logger->Info(Context::Background(), "after rotation");
  }
  auto old_lines = ChainFileLines(Path("audit.log.1"));
  auto new_lines = ChainFileLines(Path("audit.log"));
  ASSERT_EQ(old_lines.size(), 4u);
  ASSERT_EQ(new_lines.size(), 2u);
  // The first chained record, at index 1, names the digest of a line that has no chain members of
  // its own.
  EXPECT_EQ(nlohmann::json::parse(old_lines[1])["prev_sha256"], Sha256Hex(old_lines[0]));
  EXPECT_EQ(nlohmann::json::parse(old_lines[3])["seq"], 3);
  EXPECT_EQ(nlohmann::json::parse(new_lines[0])["seq"], 4);
  EXPECT_EQ(nlohmann::json::parse(new_lines[0])["prev_sha256"], Sha256Hex(old_lines[3]));

  auto outcome = VerifyChainFiles({{"audit.log.1", old_lines}, {"audit.log", new_lines}});
  // The message dereferences the optional, which is fine because gtest evaluates the streamed
  // operands only when the assertion fails, that is, when there is a problem.
  EXPECT_FALSE(outcome.problem) << outcome.problem->message;
  // Three records from the old file and two from the new one. The line from before chaining is not
  // counted here but shows up in the note.
  EXPECT_EQ(outcome.records, 5u);
  ASSERT_EQ(outcome.notes.size(), 1u);
  EXPECT_NE(outcome.notes[0].find("skipped 1 record"), std::string::npos) << outcome.notes[0];
}

// Records from many threads form one chain: no two share a seq, and each
// names the line written before it in the file.
TEST_F(ChainFileTest, ConcurrentWritersKeepOneChain) {
  auto logger = GetAuditLogger(Path("audit.log"), {}, true);
  ASSERT_TRUE(logger) << logger.error();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The logger is captured by reference, which holds because the threads are joined before it
    // goes out of scope; t changes with the loop, so it is copied.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 250; ++i) logger->Info(Context::Background(), "Tool call audit", {Int("t", t), Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  auto outcome = VerifyChainFiles({{"audit.log", ChainFileLines(Path("audit.log"))}});
  EXPECT_FALSE(outcome.problem) << outcome.problem->file << ":" << outcome.problem->line << ": "
                                << outcome.problem->message;
  // 4 threads times 250 records. An intact chain alone would not reveal records lost at the end;
  // the count does.
  EXPECT_EQ(outcome.records, 1000u);
}

// A sink that fails the writes it is told to.
class FlakyChainSink : public Sink {
 public:
  Result<void> Write(std::string_view bytes) override {
    // The flag clears itself, so one setting fails exactly one write, and the failed bytes never
    // reach the memory sink.
    if (fail_next) {
      fail_next = false;
      return Error("write audit.log: no space left on device");
    }
    return memory.Write(bytes);
  }
  Result<void> Sync() override { return Ok(); }
  bool fail_next = false;
  MemorySink memory;
};

// A record that could not be written leaves no hole: the next one takes its
// seq and names the last line that was written.
TEST(ChainedSinkTest, FailedWriteDoesNotAdvanceTheChain) {
  // The test keeps its own pointer to the inner sink so that it can set fail_next and read the
  // lines after handing it to the chained sink.
  auto flaky = std::make_shared<FlakyChainSink>();
  auto chained = NewChainedSink(flaky, {});
  ASSERT_TRUE(chained->Write("{\"n\":1}\n"));
  flaky->fail_next = true;
  EXPECT_FALSE(chained->Write("{\"n\":2}\n"));
  ASSERT_TRUE(chained->Write("{\"n\":3}\n"));
  auto lines = flaky->memory.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto second = nlohmann::json::parse(lines[1]);
  // The first write took seq 1 and the second failed, so the record with n = 3 gets seq 2.
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(second["prev_sha256"], Sha256Hex(lines[0]));
}

// Whatever the spacing of the object written, the chained line stays one
// valid JSON object carrying its members and the chain's.
TEST(ChainedSinkTest, ChainedLinesStayValidJson) {
  struct Case {
    std::string_view written;
    nlohmann::json members;
  };
  // The empty objects need no comma before the added members, even with blanks between the braces,
  // while the others do. The last case has a nested empty object, whose closing brace is not the
  // end of the record.
  const Case cases[] = {
      {"{}\n", nlohmann::json::object()},
      {"{ \t }\n", nlohmann::json::object()},
      {"{\"a\":1}\n", {{"a", 1}}},
      {"{\"a\":1 }\n", {{"a", 1}}},
      {"{ \"a\" : [1, {}] }\n", {{"a", {1, nlohmann::json::object()}}}},
  };
  auto memory = std::make_shared<MemorySink>();
  auto chained = NewChainedSink(memory, {});
  for (const Case& c : cases) ASSERT_TRUE(chained->Write(c.written)) << c.written;
  auto lines = memory->Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // With exceptions off, a parse failure yields a discarded value, which is not an object, so
    // the assertion below reports it under the line's trace.
    auto record = nlohmann::json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["seq"], i + 1);
    EXPECT_EQ(record["prev_sha256"], i == 0 ? std::string(kChainGenesis) : Sha256Hex(lines[i - 1]));
    // With the chain's members removed, the rest must equal the original object. The comparison is
    // of parsed values, so spacing plays no part.
    record.erase("seq");
    record.erase("prev_sha256");
    EXPECT_EQ(record, cases[i].members);
  }
}

// Bytes the chain cannot account for never reach the file.
TEST(ChainedSinkTest, RefusesWhatIsNotOneObjectOnOneLine) {
  for (std::string_view bad : {"plain text\n", "{\"a\":1}", "{\"a\":1}\n{\"b\":2}\n", "[1,2]\n", "\n", ""}) {
    SCOPED_TRACE(bad);
    // A fresh sink for each input, so empty contents show that this very write left nothing
    // behind.
    auto memory = std::make_shared<MemorySink>();
    auto chained = NewChainedSink(memory, {});
    EXPECT_FALSE(chained->Write(bad));
    EXPECT_EQ(memory->Contents(), "");
  }
}

TEST_F(ChainFileTest, ReadChainHeadFromTheLastLine) {
  // Seq 41 naming the genesis digest would not pass as a chain's continuation, yet the head is
  // expected to be read: only the last line's seq and digest matter here, not its link.
  const std::string chained_last = R"({"msg":"x","seq":41,"prev_sha256":")" + std::string(kChainGenesis) + "\"}";
  // Longer than the 64 KiB blocks the tail is read in.
  const std::string long_last = R"({"msg":")" + std::string(200 * 1024, 'a') + R"(","seq":7})";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    uint64_t seq;
    std::string digest_of;  // the line whose digest the head holds; empty: genesis
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, 0, ""},
      {"empty file", "", true, 0, ""},
      {"chained last line", "{\"a\":1}\n{\"b\":2}\n" + chained_last + "\n", true, 41, chained_last},
      {"only line", chained_last + "\n", true, 41, chained_last},
      {"unchained last line", "{\"a\":1}\n{\"msg\":\"old\"}\n", true, 0, "{\"msg\":\"old\"}"},
      {"last line not JSON", "{\"a\":1}\nwrite error: disk full\n", true, 0, "write error: disk full"},
      {"long last line", "{\"a\":1}\n" + long_last + "\n", true, 7, long_last},
      {"incomplete last line", "{\"a\":1}\n{\"msg\":\"cut", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    // An empty string still creates a file, unlike nullopt, which keeps "no file" and "empty file"
    // apart.
    if (c.content) WriteFile(c.name, *c.content);
    auto head = ReadChainHead(path);
    ASSERT_EQ(head.ok(), c.ok) << (head.ok() ? std::string("ok") : head.error().Text());
    if (!c.ok) {
      EXPECT_NE(head.error().Text().find("incomplete"), std::string::npos) << head.error().Text();
      EXPECT_NE(head.error().Text().find(path), std::string::npos) << head.error().Text();
      continue;
    }
    EXPECT_EQ(head->seq, c.seq);
    EXPECT_EQ(head->digest, c.digest_of.empty() ? std::string(kChainGenesis) : Sha256Hex(c.digest_of));
  }
}

// Where the verifier reports each kind of damage to a chain of six records
// ({"n":1} ... {"n":6}, seq 1 to 6), in one file "a" unless a case splits it.
TEST(ChainVerifierTest, ReportsTheFirstBrokenLine) {
  const std::vector<std::string> chain = MakeChain(6);
  const std::vector<std::string> other_chain = MakeChain(2);
  // Changes the first occurrence of `from` in a copy of the chain. The text must be present,
  // otherwise find returns npos and replace throws.
  auto edited = [&](size_t i, const std::string& from, const std::string& to) {
    std::vector<std::string> lines = chain;
    lines[i].replace(lines[i].find(from), from.size(), to);
    return lines;
  };
  auto without = [&](size_t i) {
    std::vector<std::string> lines = chain;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    return lines;
  };
  auto swapped = [&](size_t i) {
    std::vector<std::string> lines = chain;
    std::swap(lines[i], lines[i + 1]);
    return lines;
  };
  auto inserted = [&](size_t i, const std::string& line) {
    std::vector<std::string> lines = chain;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), line);
    return lines;
  };
  // Half-open range: slice(4, 6) holds seq 5 and 6. After slice(0, 2), which ends at seq 2, that
  // leaves 5 - 2 - 1 = 2 records missing.
  auto slice = [&](size_t from, size_t to) {
    return std::vector<std::string>(chain.begin() + static_cast<std::ptrdiff_t>(from),
                                    chain.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<std::string> concatenated = chain;
  concatenated.insert(concatenated.end(), other_chain.begin(), other_chain.end());
  std::vector<std::string> pre_chain = {"{\"msg\":\"old 1\"}", "{\"msg\":\"old 2\"}"};
  std::vector<std::string> with_history = pre_chain;
  // Seq 0 with a real digest is the head of a log that was not chained yet, so the first new
  // record gets seq 1 and names the last old line.
  for (const std::string& l : MakeChain(3, ChainHead{0, Sha256Hex(pre_chain.back())})) with_history.push_back(l);
  std::vector<std::string> history_edited = with_history;
  history_edited[1] = "{\"msg\":\"old 2 (edited)\"}";

  struct Case {
    std::string name;
    std::vector<ChainFile> files;
    std::string file;  // where the problem is reported; empty: intact
    uint64_t line;
    std::string says;  // part of the problem's message, or of a note when intact
  };
  const std::vector<Case> cases = {
      {"intact", {{"a", chain}}, "", 0, "starts at a:1 (seq 1)"},
      {"record's content edited: shows at the next line", {{"a", edited(2, "\"n\":3", "\"n\":9")}}, "a", 4,
       "does not match the record before it at a:3"},
      {"record's seq edited", {{"a", edited(2, "\"seq\":3", "\"seq\":4")}}, "a", 3, "seq 4 follows seq 2"},
      {"record's prev_sha256 edited", {{"a", edited(2, "\"prev_sha256\":\"", "\"prev_sha256\":\"0")}}, "a", 3,
       "prev_sha256 is missing or not 64"},
      {"record deleted", {{"a", without(2)}}, "a", 3, "1 record(s) missing"},
      {"lines swapped", {{"a", swapped(2)}}, "a", 3, "seq 4 follows seq 2"},
      {"line repeated", {{"a", inserted(3, chain[2])}}, "a", 4, "out of order or repeated"},
      {"line not JSON", {{"a", inserted(2, "write error: no space left on device")}}, "a", 3, "not a JSON object"},
      {"record without seq", {{"a", inserted(2, "{\"msg\":\"unchained\"}")}}, "a", 3, "has no seq"},
      {"incomplete last line", {{"a", chain, false}}, "a", 7, "incomplete"},
      {"a second chain appended", {{"a", concatenated}}, "a", 7, "a new chain starts here after seq 6 at a:6"},
      {"rotated files in order", {{"a.1", slice(0, 4)}, {"a", slice(4, 6)}}, "", 0, "starts at a.1:1"},
      {"rotated files in the wrong order", {{"a", slice(4, 6)}, {"a.1", slice(0, 4)}}, "a.1", 1,
       "a new chain starts here after seq 6 at a:2"},
      {"a rotated file left out", {{"a.1", slice(0, 2)}, {"a", slice(4, 6)}}, "a", 1, "2 record(s) missing"},
      {"only the newest file: continues an earlier one", {{"a", slice(4, 6)}}, "", 0,
       "with seq 5: it continues a record not among the files given"},
      {"records from before chaining skipped", {{"a", with_history}}, "", 0, "skipped 2 record(s)"},
      {"last record before chaining edited", {{"a", history_edited}}, "a", 3, "written before chaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainOutcome outcome = VerifyChainFiles(c.files);
    if (c.file.empty()) {
      ASSERT_FALSE(outcome.problem) << outcome.problem->file << ":" << outcome.problem->line << ": "
                                    << outcome.problem->message;
      // Joins the notes so that the expected text may stand in whichever of them carries it.
      std::string notes;
      for (const std::string& n : outcome.notes) notes += n + "\n";
      EXPECT_NE(notes.find(c.says), std::string::npos) << notes;
      continue;
    }
    ASSERT_TRUE(outcome.problem);
    EXPECT_EQ(outcome.problem->file, c.file);
    EXPECT_EQ(outcome.problem->line, c.line);
    EXPECT_NE(outcome.problem->message.find(c.says), std::string::npos) << outcome.problem->message;
  }
}

}  // namespace
}  // namespace tarnwell::log
