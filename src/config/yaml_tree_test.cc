/*
 * Feeds ParseYaml short literal documents and long generated ones, and checks the tree or the
 * error text that comes back. The table-driven tests run their cases under SCOPED_TRACE, so a
 * failure names its case. A result has to be tested before it is dereferenced, and pointers from
 * Find reach into that result, so it must outlive them. The helpers repeat and nestedAnchors build
 * documents too long to write out; their lengths are worked out from the limits in the header, so
 * changing a limit means recalculating the cases.
 */
#include "config/yaml_tree.h"

#include <gtest/gtest.h>

namespace tarnwell::config::yaml {
namespace {

// The document nests a flow mapping in a mapping in a sequence, because lower-casing has to pass
// through lists as well: DeepKey is found as "deepkey", while the values SSE, X and V keep their
// case.
TEST(ParseYamlTest, LowerCasesKeysAtEveryDepthButNotValues) {
  auto v = ParseYaml("Server:\n  Type: SSE\nList:\n  - Name: X\n    Inner: {DeepKey: V}\n",
                     {.lower_case_keys = true});
  ASSERT_TRUE(v) << v.error();
  const Value* server = v->Find("server");
  // ASSERT rather than EXPECT, since the following lines dereference the pointer.
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->Find("type"), nullptr);
  EXPECT_EQ(server->Find("type")->text, "SSE");
  const Value* item = &v->Find("list")->items.at(0);
  EXPECT_EQ(item->Find("name")->text, "X");
  EXPECT_EQ(item->Find("inner")->Find("deepkey")->text, "V");
}

// Runs with default options, so "Name" is stored as written and a lookup of "name" finds nothing.
// The two fives differ only in the quoted flag, which is how a decoder tells a string from a
// number.
TEST(ParseYamlTest, KeepsKeysWhenAskedAndMarksQuotedScalars) {
  auto v = ParseYaml("Name: '5'\nplain: 5\nnothing:\n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_NE(v->Find("Name"), nullptr);
  EXPECT_EQ(v->Find("name"), nullptr);
  EXPECT_TRUE(v->Find("Name")->quoted);
  EXPECT_FALSE(v->Find("plain")->quoted);
  // A key with no value still has an entry: Find returns a null Value, not nullptr.
  EXPECT_TRUE(v->Find("nothing")->IsNull());
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Sequences nested `levels` deep, each anchored and holding `width` scalars
// after the next level: fewer nodes than the limit, but every anchor copies
// all the levels below it.
std::string nestedAnchors(int levels, size_t width) {
  // Each level opens with a 0 and leaves its bracket open, so the next level becomes its second
  // element; the loop after the innermost 0 adds the remaining scalars and closes the levels from
  // the inside out.
  std::string out;
  for (int i = 0; i < levels; ++i) out += "&a" + std::to_string(i) + " [0, ";
  out += "0";
  for (int i = 0; i < levels; ++i) out += repeat(", 0", width) + "]";
  return out;
}

// Only the start of each message is compared, so a case can leave the rest of the wording open, as
// "syntax" and "deep nesting" do. For nestedAnchors(120, 1500) each level is one sequence plus
// 1501 scalars, so the document has 120 * 1502 + 1 = 180,241 nodes, below the 200,000 limit, and
// only the copies kept for anchors can make it fail.
TEST(ParseYamlTest, Errors) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"syntax", "a: [1, 2\n", "yaml: line "},
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"complex key", "? [a]\n: 1\n", "yaml: line 1: mapping keys must be scalars"},
      // Nine levels of ten-fold aliasing stand for a billion nodes.
      {"alias bomb",
       "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
       "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\nf: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
       "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\nh: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
       "i: &i [*h,*h,*h,*h,*h,*h,*h,*h,*h,*h]\n",
       "yaml: document contains excessive aliasing"},
      {"deep nesting", std::string(300, '[') + std::string(300, ']'), "yaml: "},
      // The limits stop the parse where they are crossed, before yaml-cpp
      // reads on (here to a syntax error at the end): nothing past them is
      // ever built, however long the document.
      {"deep nesting, then garbage", std::string(100000, '[') + "\"", "yaml: document nesting is too deep"},
      {"too large", std::string(kMaxDocumentBytes + 1, ' '), "yaml: document exceeds the size limit of 1048576 bytes"},
      {"too many nodes, then garbage", "[" + repeat("0,", 200001) + "\"", "yaml: document has more than 200000 nodes"},
      {"nested anchors", nestedAnchors(120, 1500), "yaml: document contains excessive aliasing"},
      {"alias inside its own anchor", "a: &a [1, *a]\n", "yaml: line 1: an alias refers to a node that contains it"},
      {"alias key inside its own anchor", "&m {*m : 1}\n", "yaml: line 1: an alias refers to a node that contains it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseYaml(c.text, {.lower_case_keys = true});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text().substr(0, c.want_prefix.size()), c.want_prefix) << v.error();
  }
}

// Right at the limits a document still parses: 257 levels (the root and
// 256 below it), 200,000 nodes, 1 MiB of text.
TEST(ParseYamlTest, LimitsAreInclusive) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Node counts include the containers. "[0" plus 199,998 more scalars is 1 + 199,999 = 200,000
  // nodes. In the alias cases, 99,998 scalars and their sequence make 99,999 nodes, doubled by the
  // alias, plus the root mapping: 199,999. One more scalar adds two nodes and gives 200,001. For
  // the byte limit, "a: 1\n#" is 6 bytes and the final newline 1, hence the 7 subtracted.
  const Case cases[] = {
      {"257 levels", std::string(257, '[') + std::string(257, ']'), true},
      {"258 levels", std::string(258, '[') + std::string(258, ']'), false},
      {"200000 nodes", "[0" + repeat(",0", 199998) + "]", true},
      {"200001 nodes", "[0" + repeat(",0", 199999) + "]", false},
      {"alias copies counted", "a: &a [0" + repeat(",0", 99997) + "]\nb: *a\n", true},
      {"alias copies over the limit", "a: &a [0" + repeat(",0", 99998) + "]\nb: *a\n", false},
      {"1 MiB", "a: 1\n#" + std::string(kMaxDocumentBytes - 7, 'x') + "\n", true},
      {"1 MiB and a byte", "a: 1\n#" + std::string(kMaxDocumentBytes - 6, 'x') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseYaml(c.text);
    // The error is read only when parsing failed, so a case that parses unexpectedly prints an
    // empty string.
    EXPECT_EQ(v.ok(), c.ok) << (v ? "" : v.error().Text());
  }
}

TEST(ParseYamlTest, MergeKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // key of "s" -> text
  };
  const Case cases[] = {
      {"one source", "d: &d {Type: stdio, command: c}\ns: {<<: *d, name: x}\n",
       {{"type", "stdio"}, {"command", "c"}, {"name", "x"}}},
      {"explicit key wins, before or after the merge", "d: &d {type: stdio, command: c}\ns: {command: own, <<: *d}\n",
       {{"type", "stdio"}, {"command", "own"}}},
      {"earlier source in a list wins", "a: &a {x: a1, y: a2}\nb: &b {x: b1, z: b3}\ns: {<<: [*a, *b]}\n",
       {{"x", "a1"}, {"y", "a2"}, {"z", "b3"}}},
      {"inline mapping as a source", "s: {<<: {k: v}, j: w}\n", {{"k", "v"}, {"j", "w"}}},
      {"a quoted key is an ordinary key", "s: {'<<': text}\n", {{"<<", "text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lower-casing is on, so the merged "Type" of the first case must arrive as "type": keys
    // brought in by a merge are converted too.
    auto v = ParseYaml(c.text, {.lower_case_keys = true});
    ASSERT_TRUE(v) << v.error();
    const Value* s = v->Find("s");
    ASSERT_NE(s, nullptr);
    // The size check catches surplus entries, such as a duplicate left by an overridden key, which
    // the lookups below would miss.
    EXPECT_EQ(s->entries.size(), c.want.size());
    for (const auto& [key, text] : c.want) {
      const Value* got = s->Find(key);
      ASSERT_NE(got, nullptr) << key;
      EXPECT_EQ(got->text, text) << key;
    }
    EXPECT_EQ(s->Find("<<") != nullptr, c.name == "a quoted key is an ordinary key");
  }

  // Here the whole message is compared, including the line. A list of sources is checked element
  // by element: one valid alias does not excuse the scalar beside it.
  const std::pair<const char*, const char*> bad[] = {
      {"s: {<<: text}\n", "yaml: line 1: map merge requires map or list of maps as the value"},
      {"a: &a {x: 1}\ns: {<<: [*a, text]}\n", "yaml: line 2: map merge requires map or list of maps as the value"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto v = ParseYaml(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), want);
  }
}

// Empty input, a lone comment and a bare document marker all succeed with a null root, so callers
// must handle IsNull apart from errors.
TEST(ParseYamlTest, EmptyDocumentIsNull) {
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    SCOPED_TRACE(text);
    auto v = ParseYaml(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->IsNull());
  }
}

}  // namespace
}  // namespace tarnwell::config::yaml
