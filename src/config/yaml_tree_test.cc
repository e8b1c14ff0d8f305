#include "config/yaml_tree.h"

#include <gtest/gtest.h>

namespace tarnwell::config::yaml {
namespace {

TEST(ParseYamlTest, LowerCasesKeysAtEveryDepthButNotValues) {
  auto v = ParseYaml("Server:\n  Type: SSE\nList:\n  - Name: X\n    Inner: {DeepKey: V}\n",
                     {.lower_case_keys = true});
  ASSERT_TRUE(v) << v.error();
  const Value* server = v->Find("server");
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->Find("type"), nullptr);
  EXPECT_EQ(server->Find("type")->text, "SSE");
  const Value* item = &v->Find("list")->items.at(0);
  EXPECT_EQ(item->Find("name")->text, "X");
  EXPECT_EQ(item->Find("inner")->Find("deepkey")->text, "V");
}

TEST(ParseYamlTest, KeepsKeysWhenAskedAndMarksQuotedScalars) {
  auto v = ParseYaml("Name: '5'\nplain: 5\nnothing:\n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_NE(v->Find("Name"), nullptr);
  EXPECT_EQ(v->Find("name"), nullptr);
  EXPECT_TRUE(v->Find("Name")->quoted);
  EXPECT_FALSE(v->Find("plain")->quoted);
  EXPECT_TRUE(v->Find("nothing")->IsNull());
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseYaml(c.text, {.lower_case_keys = true});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text().substr(0, c.want_prefix.size()), c.want_prefix) << v.error();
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
    auto v = ParseYaml(c.text, {.lower_case_keys = true});
    ASSERT_TRUE(v) << v.error();
    const Value* s = v->Find("s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->entries.size(), c.want.size());
    for (const auto& [key, text] : c.want) {
      const Value* got = s->Find(key);
      ASSERT_NE(got, nullptr) << key;
      EXPECT_EQ(got->text, text) << key;
    }
    EXPECT_EQ(s->Find("<<") != nullptr, c.name == "a quoted key is an ordinary key");
  }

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
