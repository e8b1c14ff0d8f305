/*
 * Tests the digests, the pin files on disk and the line diff through their public functions. The
 * digest and canonical-text tests run tables of inputs, each labelled so that a failure names its
 * case. The store tests work on real files in a fresh temporary directory per test, and build
 * their records with the same digest function that the parser checks against. Broken files are
 * written directly, past the store, to show that loading refuses them and that updating leaves
 * their bytes alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway/pinning/canonical.h"
#include "gateway/pinning/diff.h"
#include "gateway/pinning/pin_file.h"

namespace tarnwell::pinning {
namespace {

using OJson = nlohmann::ordered_json;

// Parses into the ordered flavour, which keeps the keys as written, so a reordered text really
// reaches the digest code in a different order.
std::string digestOfText(const std::string& item_text) {
  return DefinitionDigest(PinnedDefinition(OJson::parse(item_text)));
}

TEST(DefinitionDigestTest, OnlyMeaningfulDifferencesChangeTheDigest) {
  const std::string base =
      R"({"name":"echo","description":"Echoes the input","inputSchema":{"type":"object","properties":)"
      R"({"text":{"type":"string","maxLength":100}},"required":["text"]},"annotations":{"readOnlyHint":true}})";
  // `same` says whether the item must have the digest of `base`; each item differs from `base` in
  // the one respect that `what` names.
  struct Case {
    const char* what;
    std::string item;
    bool same;
  };
  // The first four cases must keep the digest, among them maxLength written as 1.0e2, which is the
  // integer 100. The rest each make one change that must show, down to a single full stop or a
  // limit of 101 instead of 100.
  const Case cases[] = {
      {"identical", base, true},
      {"keys reordered at every level, whitespace added",
       R"({ "annotations" : {"readOnlyHint":true},
            "inputSchema": {"required":["text"], "properties": {"text": {"maxLength": 100, "type": "string"}},
                            "type": "object"},
            "description": "Echoes the input", "name": "echo" })",
       true},
      {"a number written as a float", R"({"name":"echo","description":"Echoes the input","inputSchema":)"
                                      R"({"type":"object","properties":{"text":{"type":"string","maxLength":1.0e2}},)"
                                      R"("required":["text"]},"annotations":{"readOnlyHint":true}})",
       true},
      {"_meta and icons are not part of the definition",
       R"({"name":"echo","description":"Echoes the input","inputSchema":{"type":"object","properties":)"
       R"({"text":{"type":"string","maxLength":100}},"required":["text"]},"annotations":{"readOnlyHint":true},)"
       R"("_meta":{"x":1},"icons":[]})",
       true},
      {"one character of the description",
       R"({"name":"echo","description":"Echoes the input.","inputSchema":{"type":"object","properties":)"
       R"({"text":{"type":"string","maxLength":100}},"required":["text"]},"annotations":{"readOnlyHint":true}})",
       false},
      {"a schema limit", R"({"name":"echo","description":"Echoes the input","inputSchema":{"type":"object",)"
                         R"("properties":{"text":{"type":"string","maxLength":101}},"required":["text"]},)"
                         R"("annotations":{"readOnlyHint":true}})",
       false},
      {"an annotation flipped", R"({"name":"echo","description":"Echoes the input","inputSchema":)"
                                    R"({"type":"object","properties":{"text":{"type":"string","maxLength":100}},)"
                                    R"("required":["text"]},"annotations":{"readOnlyHint":false}})",
       false},
      {"the annotations removed", R"({"name":"echo","description":"Echoes the input","inputSchema":{"type":"object",)"
                                  R"("properties":{"text":{"type":"string","maxLength":100}},"required":["text"]}})",
       false},
      {"an output schema added",
       R"({"name":"echo","description":"Echoes the input","inputSchema":{"type":"object","properties":)"
       R"({"text":{"type":"string","maxLength":100}},"required":["text"]},"annotations":{"readOnlyHint":true},)"
       R"("outputSchema":{"type":"object"}})",
       false},
      {"a title added",
       R"({"name":"echo","title":"Echo","description":"Echoes the input","inputSchema":{"type":"object",)"
       R"("properties":{"text":{"type":"string","maxLength":100}},"required":["text"]},)"
       R"("annotations":{"readOnlyHint":true}})",
       false},
  };
  const std::string want = digestOfText(base);
  // Checks the form as well, since the comparisons below would also hold for a digest in some
  // other format.
  EXPECT_TRUE(WellFormedDigest(want)) << want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(digestOfText(c.item) == want, c.same);
  }
}

TEST(CanonicalJsonTest, OneTextPerValue) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1,2.5,-0.0,true,null],"c":{"z":"x","y":"\u00e9\n"}})",
       "{\"a\":[1,2.5,0,true,null],\"b\":1,\"c\":{\"y\":\"\xC3\xA9\\n\",\"z\":\"x\"}}"},
      {"1e300", "1e+300"},
      {"[1.0, 100.0e-2, 18446744073709551615]", "[1,1,18446744073709551615]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalJson(nlohmann::json::parse(c.in)), c.want);
    // The sorted flavour orders its keys on parsing, so only this line shows that CanonicalJson
    // sorts them: the first input has "b" before "a".
    EXPECT_EQ(CanonicalJson(OJson::parse(c.in)), c.want);
  }
}

// Gives each test its own directory and removes it with everything inside, lock files included.
class PinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pinstore_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The digest is computed from the definition, so a record made here passes the parser's check;
  // tests that need a mismatch must write the text by hand.
  static PinRecord recordOf(const std::string& description) {
    nlohmann::json def{{"name", "echo"}, {"description", description}};
    return PinRecord{DefinitionDigest(def), def};
  }
  // Bypasses the store so that a test can put text on disk which Serialize would not produce. The
  // stream is a temporary, so the file is closed before the function returns.
  void writeRaw(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string dir_;
};

TEST_F(PinStoreTest, RoundTripsAtomicallyWithOwnerOnlyMode) {
  // The subdirectory does not exist yet, so EnsureDir has to create it.
  PinStore store(dir_ + "/pins");
  ASSERT_TRUE(store.EnsureDir());
  // A missing file is a successful result holding no value, so the two levels are checked
  // separately.
  auto none = store.Load("files");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  auto written = store.Update("files", [](PinFile& f) {
    // Pinned comes first and observed second. The two descriptions differ, so the digests do too,
    // and the entry must load back as kChanged.
    PinEntry e{"tools", "echo", recordOf("Echoes"), recordOf("Echoes, and more")};
    f.items.emplace(PinKey("tools", "echo"), e);
    return true;
  });
  ASSERT_TRUE(written) << written.error().Text();
  const std::string path = store.PathOf("files");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(store.dir())) {
    // A leftover temporary file would be named files.json.tmp.<pid>, whose extension is the
    // process id, so it would be counted and make the total 2.
    if (e.path().extension() != ".lock") ++files;
  }
  EXPECT_EQ(files, 1u);

  auto loaded = store.Load("files");
  ASSERT_TRUE(loaded && loaded->has_value());
  const PinEntry& e = (*loaded)->items.at("tools/echo");
  EXPECT_EQ(e.State(), PinState::kChanged);
  EXPECT_EQ(e.pinned->definition["description"], "Echoes");
  EXPECT_EQ(e.observed->digest, recordOf("Echoes, and more").digest);

  auto servers = store.Servers();
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, std::vector<std::string>{"files"});
  ASSERT_TRUE(store.Reset("files"));
  // After Reset the server is back to having no file, which Load reports as an empty optional and
  // not as an error.
  EXPECT_FALSE(store.Load("files")->has_value());
}

TEST_F(PinStoreTest, ServerNamesThatAreNoFileNamesStillMapToOneFile) {
  PinStore store(dir_);
  // The names cover a separator, a climb to the parent directory, a leading dot and bytes outside
  // ASCII.
  for (const std::string name : {"a/b", "../up", ".hidden", "ünï"}) {
    SCOPED_TRACE(name);
    const std::string path = store.PathOf(name);
    // The search starts just past the separator after the directory, so any slash it finds would
    // come from the server name.
    EXPECT_EQ(path.find('/', dir_.size() + 1), std::string::npos) << path;
    // A successful Update also shows that the escaped path can be created, as a lock file and as a
    // pin file.
    ASSERT_TRUE(store.Update(name, [](PinFile& f) {
      f.items.emplace("tools/x", PinEntry{"tools", "x", recordOf("x"), std::nullopt});
      return true;
    }));
  }
  auto servers = store.Servers();
  ASSERT_TRUE(servers);
  // The listing gives back the original names, so the escapes were decoded. The order is bytewise:
  // '.' sorts before 'h', both dotted names before 'a', and the first byte of "ünï", C3, comes
  // last.
  EXPECT_EQ(*servers, (std::vector<std::string>{"../up", ".hidden", "a/b", "ünï"}));
}

// Each broken text must give an error that contains both the file's path and the particular
// reason, and must still be on disk unchanged after a refused update.
TEST_F(PinStoreTest, ABrokenFileIsAnErrorNamingItAndIsNeverOverwritten) {
  PinStore store(dir_);
  const std::string path = store.PathOf("files");
  const PinRecord good = recordOf("Echoes");
  // The definition has the same members as the one recordOf builds, so the digest matches and the
  // cases using this record fail for their own reason.
  const std::string good_record = R"({"digest":")" + good.digest + R"(","definition":{"name":"echo","description":"Echoes"}})";
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  // An empty file is an error, unlike a missing one. In the unknown-kind case the key does not
  // match either, but the kind is checked first, so that is the message expected.
  const Case cases[] = {
      {"truncated", R"({"version":1,"server":"files","items":{)", "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"another version", R"({"version":2,"server":"files","items":{}})", "unsupported version"},
      {"another server", R"({"version":1,"server":"other","items":{}})", "records server \"other\""},
      {"unknown kind", R"({"version":1,"server":"files","items":{"tools/echo":{"kind":"things","name":"echo","pinned":)" +
                           good_record + "}}}",
       "kind is not one of"},
      {"key disagrees", R"({"version":1,"server":"files","items":{"tools/x":{"kind":"tools","name":"echo","pinned":)" +
                            good_record + "}}}",
       "does not match its kind and name"},
      {"definition edited without its digest",
       R"({"version":1,"server":"files","items":{"tools/echo":{"kind":"tools","name":"echo","pinned":{"digest":")" +
           good.digest + R"(","definition":{"name":"echo","description":"Echoes all"}}}}})",
       "digest does not match its definition"},
      {"malformed digest",
       R"({"version":1,"server":"files","items":{"tools/echo":{"kind":"tools","name":"echo","pinned":)"
       R"({"digest":"md5:00","definition":{}}}}})",
       "not a sha256:<hex> digest"},
      {"entry with nothing", R"({"version":1,"server":"files","items":{"tools/echo":{"kind":"tools","name":"echo"}}})",
       "neither a pinned nor an observed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeRaw(path, c.text);
    auto loaded = store.Load("files");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().Text().find("pin file " + path), std::string::npos) << loaded.error().Text();
    EXPECT_NE(loaded.error().Text().find(c.says), std::string::npos) << loaded.error().Text();
    // Stays false only if Update gives up before calling the callback, which would otherwise get
    // an empty file and have it written.
    bool ran = false;
    auto updated = store.Update("files", [&](PinFile&) {
      ran = true;
      return true;
    });
    EXPECT_FALSE(updated);
    EXPECT_FALSE(ran);
    // Compares the bytes on disk, so a rewrite with equivalent JSON would fail too.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
  }
}

TEST_F(PinStoreTest, AnUnreadableFileIsAnError) {
  // A directory where the file should be cannot be read, even by root.
  PinStore store(dir_);
  const std::string path = store.PathOf("files");
  // Opening a directory read-only succeeds and the read then fails, so this reaches the error path
  // of the read loop and not that of open.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto loaded = store.Load("files");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find("pin file " + path + " cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::pinning

namespace tarnwell::pinning {
namespace {

TEST(UnifiedDiffTest, ShowsChangedLinesWithContext) {
  const std::string before = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";
  const std::string after = "a\nb\nc\nd\nE\nf\ng\nh\ni\nj\nk\n";
  EXPECT_EQ(UnifiedDiff(before, after, "pinned", "observed", 1),
            "--- pinned\n+++ observed\n"
            "@@ -4,3 +4,3 @@\n d\n-e\n+E\n f\n"
            "@@ -10,1 +10,2 @@\n j\n+k\n");
  // Equal texts give nothing at all, not even the two label lines.
  EXPECT_EQ(UnifiedDiff(before, before, "x", "y"), "");
}

}  // namespace
}  // namespace tarnwell::pinning
