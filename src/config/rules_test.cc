/*
 * Runs the four rule loaders and their text parsers on small YAML inputs, and checks the rules or
 * the exact error text that comes back. Each loader test writes its inputs into its own temporary
 * directory, so the paths in error messages are known only at run time and are put into the
 * expected text there. Because the four record kinds have different C++ types, the table-driven
 * tests wrap each loader in a function with a common result type and run one loop over all of
 * them. The last test checks path resolution on plain strings and touches no files.
 */
#include "config/rules.h"

#include <functional>

#include <gtest/gtest.h>

#include "config/testing.h"

namespace tarnwell::config {
namespace {

// The ASSERT checks come before each dereference: a failed load or a short list ends the test
// there instead of reading a missing value. Nested quotes matter in the YAML: the expression is
// single-quoted, so its inner double quotes reach the rule unchanged.
TEST(RuleFilesTest, LoadsEachRecordKindWithExactKeys) {
  testing::TempDir dir;
  const std::string cel = dir.Write("cel.yaml", R"(
rules:
  - name: no-delete
    description: d
    expression: 'tool_name == "delete"'
    action: deny
    message: "$HOME stays"   # references in rule files are not expanded
  - name: second
)");
  auto rules = LoadCELPoliciesFromFile(cel);
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].name, "no-delete");
  EXPECT_EQ((*rules)[0].expression, "tool_name == \"delete\"");
  EXPECT_EQ((*rules)[0].action, "deny");
  EXPECT_EQ((*rules)[0].message, "$HOME stays");
  // The second record has nothing but a name, so this also shows that a rule with its other fields
  // absent still loads at this stage.
  EXPECT_EQ((*rules)[1].name, "second");

  auto ai = LoadAIPoliciesFromFile(dir.Write("ai.yaml", "rules:\n- {name: a, prompt: p, message: m}\n"));
  ASSERT_TRUE(ai) << ai.error();
  EXPECT_EQ((*ai)[0].prompt, "p");

  // The pattern is single-quoted YAML, where a backslash is an ordinary character: the file holds
  // '\d+' and the field must come back as the same three characters.
  auto resp = LoadCELResponsePoliciesFromFile(dir.Write(
      "resp.yaml", "rules:\n- {name: r, redaction_pattern: '\\d+', redaction_replacement: '#', action: redact}\n"));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ((*resp)[0].redaction_pattern, "\\d+");
  EXPECT_EQ((*resp)[0].redaction_replacement, "#");

  // The prompt is an unquoted number in the file. A scalar is taken as its text for a string
  // field, so 12 becomes "12" rather than a type error; a list in such a field is an error, as the
  // Errors test shows.
  auto air = LoadAIResponsePoliciesFromFile(dir.Write("air.yaml", "rules:\n- {name: x, action: deny, prompt: 12}\n"));
  ASSERT_TRUE(air) << air.error();
  EXPECT_EQ((*air)[0].prompt, "12");
  EXPECT_EQ((*air)[0].action, "deny");
}

TEST(RuleFilesTest, FilesWithoutRules) {
  testing::TempDir dir;
  // Three ways to have no rules: an empty document, a `rules` key with a null value and an
  // explicit empty list. Each must succeed with an empty vector. The same file is overwritten on
  // each pass.
  for (const char* text : {"", "rules:\n", "rules: []\n"}) {
    SCOPED_TRACE(text);
    auto rules = LoadCELPoliciesFromFile(dir.Write("r.yaml", text));
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_TRUE(rules->empty());
  }
}

TEST(RuleFilesTest, Errors) {
  testing::TempDir dir;
  // A directory can be opened but not read, so this path reaches the "read <path>: is a directory"
  // error, while a missing file already fails at the open step.
  dir.Mkdir("adir");
  struct Case {
    std::string name;
    // Hides the loader's own result type, so that cases for all four record kinds fit in one
    // table. The lambdas below drop the rules and pass on just the error.
    std::function<Result<void>(const std::string&)> load;
    std::string file;      // relative to dir; written from contents unless empty
    // Empty contents mean that nothing is written, which leaves the path missing or, for "adir",
    // the directory made above. An empty file therefore can't be expressed as a case here;
    // FilesWithoutRules covers it.
    std::string contents;
    std::string want;      // expected text, "<path>" stands for the file's path
  };
  auto cel = [](const std::string& p) -> Result<void> {
    auto r = LoadCELPoliciesFromFile(p);
    return r ? Ok() : Result<void>(r.error());
  };
  auto ai = [](const std::string& p) -> Result<void> {
    auto r = LoadAIPoliciesFromFile(p);
    return r ? Ok() : Result<void>(r.error());
  };
  auto resp = [](const std::string& p) -> Result<void> {
    auto r = LoadCELResponsePoliciesFromFile(p);
    return r ? Ok() : Result<void>(r.error());
  };
  auto air = [](const std::string& p) -> Result<void> {
    auto r = LoadAIResponsePoliciesFromFile(p);
    return r ? Ok() : Result<void>(r.error());
  };
  const std::vector<Case> cases = {
      {"missing cel", cel, "missing.yaml", "", "error reading rules file: open <path>: no such file or directory"},
      {"missing ai", ai, "missing.yaml", "", "error reading AI policies file: open <path>: no such file or directory"},
      {"missing response", resp, "missing.yaml", "",
       "error reading response rules file: open <path>: no such file or directory"},
      {"missing ai response", air, "missing.yaml", "",
       "error reading AI response policies file: open <path>: no such file or directory"},
      {"directory", cel, "adir", "", "error reading rules file: read <path>: is a directory"},
      {"rules is a map", cel, "m.yaml", "rules: {name: x}\n",
       "error unmarshaling rules: yaml: line 1: cannot unmarshal !!map into a list of rules"},
      {"rule is a string", ai, "s.yaml", "rules:\n  - just text\n",
       "error unmarshaling AI policies: yaml: line 2: cannot unmarshal !!str `just text` into a rule"},
      {"field is a list", resp, "l.yaml", "rules:\n  - name: [a, b]\n",
       "error unmarshaling response rules: yaml: line 2: cannot unmarshal !!seq into string"},
      {"misspelt key in a rule", cel, "k.yaml", "rules:\n  - name: a\n    expresion: 'true'\n",
       "error unmarshaling rules: yaml: line 3: unknown key 'expresion' in a rule of <path>; did you mean "
       "'expression'?"},
      {"keys are case-sensitive", cel, "c.yaml", "rules:\n  - Name: a\n",
       "error unmarshaling rules: yaml: line 2: unknown key 'Name' in a rule of <path>; did you mean 'name'?"},
      {"misspelt top-level key", resp, "r.yaml", "rule:\n  - name: a\n",
       "error unmarshaling response rules: yaml: line 1: unknown key 'rule' in the rule file of <path>; did you "
       "mean 'rules'?"},
      {"top level is a list", air, "t.yaml", "- rules\n",
       "error unmarshaling AI response policies: yaml: line 1: cannot unmarshal !!seq into a rule file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.contents.empty() ? dir.Path(c.file) : dir.Write(c.file, c.contents);
    auto r = c.load(path);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // Replaces one placeholder, 6 being the length of "<path>". No expected text holds more than
    // one; a case that named the path twice would need a loop here.
    if (auto pos = want.find("<path>"); pos != std::string::npos) want.replace(pos, 6, path);
    EXPECT_EQ(r.error().Text(), want);
  }

  // Not YAML at all: the parser's message follows the context.
  auto r = LoadCELPoliciesFromFile(dir.Write("bad.yaml", "rules: [unclosed\n"));
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message comes from the YAML parser and is left open.
  EXPECT_EQ(r.error().Text().rfind("error unmarshaling rules: yaml: line ", 0), 0u) << r.error();
}

// The text readers are what the file readers do once the file is read:
// the same rules, and the same unmarshaling errors, for each record kind.
TEST(RuleFilesTest, TextReadersMatchTheFileReaders) {
  testing::TempDir dir;
  // The inputs mix valid and invalid documents, since the two readers must agree on both outcomes.
  // The order matters: texts[5] is used by index at the end of the test.
  const std::string texts[] = {
      "rules:\n- {name: a, description: d, message: m}\n- name: b\n",
      "rules:\n- {name: a, colour: blue}\n",
      "rules: []\n",
      "",
      "rules: {name: a}\n",
      "rules:\n- name: [a]\n",
      "rules: [\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string path = dir.Write("rules.yaml", text);
    // Generic, because each call compares a different record type. A failed ASSERT inside it
    // leaves just the lambda, so the remaining kinds are still compared.
    auto same = [&path](const auto& from_file, const auto& from_text) {
      ASSERT_EQ(from_file.ok(), from_text.ok());
      if (!from_file.ok()) {
        // The file reader adds nothing once the file is read, but the file's
        // name to an unknown key.
        std::string file_text = from_file.error().Text();
        // Cuts " of " (4 characters) plus the path, which turns "... in a rule of
        // /tmp/x/rules.yaml; did you mean" into "... in a rule; did you mean", the form the text
        // parser gives.
        if (auto at = file_text.find(" of " + path); at != std::string::npos) file_text.erase(at, 4 + path.size());
        EXPECT_EQ(file_text, from_text.error().Text());
        return;
      }
      ASSERT_EQ(from_file->size(), from_text->size());
      for (size_t i = 0; i < from_file->size(); ++i) EXPECT_EQ((*from_file)[i].name, (*from_text)[i].name);
    };
    same(LoadCELPoliciesFromFile(path), ParseCELPolicies(text));
    same(LoadAIPoliciesFromFile(path), ParseAIPolicies(text));
    same(LoadCELResponsePoliciesFromFile(path), ParseCELResponsePolicies(text));
    same(LoadAIResponsePoliciesFromFile(path), ParseAIResponsePolicies(text));
  }
  // The comparison above looks at names alone, so one other field and one full error prefix are
  // checked directly.
  auto resp = ParseCELResponsePolicies("rules:\n- {name: a, redaction_pattern: r}\n");
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ((*resp)[0].redaction_pattern, "r");
  auto bad = ParseAIPolicies(texts[5]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("error unmarshaling AI policies: yaml: line 2: cannot unmarshal !!seq", 0), 0u)
      << bad.error();
}

// Every rule kind takes a mode; a value that is neither mode is refused with
// the file, the rule and the valid values, so that a typo neither enforces a
// rule meant to be tried nor stops enforcing one.
TEST(RuleFilesTest, Modes) {
  testing::TempDir dir;
  struct Loader {
    std::string kind;
    // Returns the mode of each rule in file order, which lets one loop check all four record
    // kinds.
    std::function<Result<std::vector<std::string>>(const std::string&)> modes;
    std::string context;
  };
  auto modesOf = [](const auto& rules) -> Result<std::vector<std::string>> {
    if (!rules) return rules.error();
    std::vector<std::string> out;
    for (const auto& r : *rules) out.push_back(r.mode);
    return out;
  };
  const Loader loaders[] = {
      {"cel", [&](const std::string& p) { return modesOf(LoadCELPoliciesFromFile(p)); }, "error unmarshaling rules"},
      {"ai", [&](const std::string& p) { return modesOf(LoadAIPoliciesFromFile(p)); }, "error unmarshaling AI policies"},
      {"cel response", [&](const std::string& p) { return modesOf(LoadCELResponsePoliciesFromFile(p)); },
       "error unmarshaling response rules"},
      {"ai response", [&](const std::string& p) { return modesOf(LoadAIResponsePoliciesFromFile(p)); },
       "error unmarshaling AI response policies"},
  };
  for (const Loader& l : loaders) {
    SCOPED_TRACE(l.kind);
    // The first rule has no mode and must come back as "", not as "enforce": the loader keeps the
    // absence visible and leaves the default to later code.
    const std::string good = dir.Write("good.yaml", "rules:\n- {name: a}\n- {name: b, mode: enforce}\n"
                                                    "- {name: c, mode: shadow}\n");
    auto modes = l.modes(good);
    ASSERT_TRUE(modes) << modes.error();
    EXPECT_EQ(*modes, (std::vector<std::string>{"", "enforce", "shadow"}));

    // An empty mode is the default, as an absent one.
    auto empty = l.modes(dir.Write("empty.yaml", "rules:\n- {name: a, mode: ''}\n"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, (std::vector<std::string>{""}));

    // Near misses on purpose: a wrong case, a longer form of a valid word and a plausible synonym.
    // Matching is exact, so each is refused.
    for (const std::string bad : {"Shadow", "enforcing", "dry-run"}) {
      SCOPED_TRACE(bad);
      const std::string path = dir.Write("bad.yaml", "rules:\n- name: a\n- name: try-me\n  mode: " + bad + "\n");
      auto r = l.modes(path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), l.context + ": yaml: line 4: invalid mode '" + bad + "' for rule 'try-me' of " +
                                      path + " (valid values: enforce, shadow)");
    }
  }
}

TEST(ResolveRulesFilePathTest, Cases) {
  struct Case {
    std::string rules_file, config_dir, want;
  };
  // Absolute paths keep their ".." and double slashes, while joined ones are normalized:
  // "./rules/../r.yaml" under /etc/tw becomes /etc/tw/r.yaml. A relative path may climb out of the
  // configuration directory, as "../shared/r.yaml" does.
  const Case cases[] = {
      {"", "/etc/tw", ""},
      {"/abs/rules.yaml", "/etc/tw", "/abs/rules.yaml"},
      {"/abs/../x//r.yaml", "/etc/tw", "/abs/../x//r.yaml"},  // used unchanged
      {"rules.yaml", "/etc/tw", "/etc/tw/rules.yaml"},
      {"./rules/../r.yaml", "/etc/tw", "/etc/tw/r.yaml"},
      {"../shared/r.yaml", "/etc/tw", "/etc/shared/r.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules_file);
    EXPECT_EQ(resolveRulesFilePath(c.rules_file, c.config_dir), c.want);
  }
}

}  // namespace
}  // namespace tarnwell::config
