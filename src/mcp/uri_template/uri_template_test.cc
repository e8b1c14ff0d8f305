/*
 * Checks parsing, expansion and matching of URI templates, mostly through tables whose rows pair a
 * template with its input. Tests that need a valid template get it from MustParse, while those for
 * malformed or oversized text call Parse themselves and inspect the error. Expansion compares
 * whole strings and matching compares whole binding maps, so a surplus character or variable fails
 * a row as surely as a missing one. The round-trip test joins the two halves by feeding the output
 * of Expand to Match. Rows parse their own template and share nothing but a constant variable map,
 * so they can be added or reordered freely.
 */
#include "mcp/uri_template/uri_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarnwell::mcp {
namespace {

using Bindings = UriTemplate::Bindings;
using List = UriTemplate::List;
using Pairs = UriTemplate::Pairs;
using ::testing::HasSubstr;

// Returns the parsed template, or records a failure and hands back the empty template so that the
// caller can run on. The check is an EXPECT because gtest's ASSERT macros return without a value
// and so cannot be used in a function that returns one. After a parse failure the caller's own
// comparison usually fails too, so read the first message.
UriTemplate MustParse(std::string_view text) {
  Result<UriTemplate> t = UriTemplate::Parse(text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Text());
  // Relies on "" being a valid template; TextAndVariableNames checks that it parses and has no
  // variables.
  if (!t.ok()) return *UriTemplate::Parse("");
  // Moves the template out of the Result, which is a local that is about to be destroyed.
  return *std::move(t);
}

// The variables shared by the examples of RFC 6570 (sections 1.2 and 3.2).
const UriTemplate::Variables& RfcVariables() {
  // Built once on first use and never changed, so every row sees the same values. Undefined
  // variables come in three forms: "undef" holds monostate, "empty_keys" is an empty array, and
  // "bar", used by one row, is not in the map at all. "empty" is different, being defined but
  // without characters: "X{.empty}" gives "X." where "X{.undef}" gives "X". "keys" is a Pairs, not
  // a map, because the expected strings depend on the order semi, dot, comma.
  static const UriTemplate::Variables vars = {
      {"count", List{"one", "two", "three"}},
      {"dom", List{"example", "com"}},
      {"dub", "me/too"},
      {"hello", "Hello World!"},
      {"half", "50%"},
      {"var", "value"},
      {"who", "fred"},
      {"base", "http://example.com/home/"},
      {"path", "/foo/bar"},
      {"list", List{"red", "green", "blue"}},
      {"keys", Pairs{{"semi", ";"}, {"dot", "."}, {"comma", ","}}},
      {"v", "6"},
      {"x", "1024"},
      {"y", "768"},
      {"empty", ""},
      {"empty_keys", Pairs{}},
      {"undef", std::monostate{}},
  };
  return vars;
}

TEST(UriTemplateExpand, RfcExamples) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // Some results look odd but are exact. "X{.keys*}" gives "..comma" because the value "." is
  // followed by the "." separator, and "{+keys}" ends in ",," because the separator is followed by
  // the raw value ",". In "{/list*,path:4}" the prefix is cut before encoding: "/foo/bar" becomes
  // "/foo", then "%2Ffoo", which is longer than four characters. An empty value drops its "="
  // after ";" but keeps it after "?" and "&", hence ";empty" against "&empty=".
  const Case cases[] = {
      // 1.2 level examples not repeated in section 3.2.
      {"here?ref={+path}", "here?ref=/foo/bar"},
      {"map?{x,y}", "map?1024,768"},
      {"X{.x,y}", "X.1024.768"},
      {"?fixed=yes{&x}", "?fixed=yes&x=1024"},
      {"{&x,y,empty}", "&x=1024&y=768&empty="},
      // 3.2.1 variable expansion
      {"{count}", "one,two,three"},
      {"{count*}", "one,two,three"},
      {"{/count}", "/one,two,three"},
      {"{/count*}", "/one/two/three"},
      {"{;count}", ";count=one,two,three"},
      {"{;count*}", ";count=one;count=two;count=three"},
      {"{?count}", "?count=one,two,three"},
      {"{?count*}", "?count=one&count=two&count=three"},
      {"{&count*}", "&count=one&count=two&count=three"},
      // 3.2.2 simple string expansion
      {"{var}", "value"},
      {"{hello}", "Hello%20World%21"},
      {"{half}", "50%25"},
      {"O{empty}X", "OX"},
      {"O{undef}X", "OX"},
      {"{x,y}", "1024,768"},
      {"{x,hello,y}", "1024,Hello%20World%21,768"},
      {"?{x,empty}", "?1024,"},
      {"?{x,undef}", "?1024"},
      {"?{undef,y}", "?768"},
      {"{var:3}", "val"},
      {"{var:30}", "value"},
      {"{list}", "red,green,blue"},
      {"{list*}", "red,green,blue"},
      {"{keys}", "semi,%3B,dot,.,comma,%2C"},
      {"{keys*}", "semi=%3B,dot=.,comma=%2C"},
      // 3.2.3 reserved expansion
      {"{+var}", "value"},
      {"{+hello}", "Hello%20World!"},
      {"{+half}", "50%25"},
      {"{base}index", "http%3A%2F%2Fexample.com%2Fhome%2Findex"},
      {"{+base}index", "http://example.com/home/index"},
      {"O{+empty}X", "OX"},
      {"O{+undef}X", "OX"},
      {"{+path}/here", "/foo/bar/here"},
      {"up{+path}{var}/here", "up/foo/barvalue/here"},
      {"{+x,hello,y}", "1024,Hello%20World!,768"},
      {"{+path,x}/here", "/foo/bar,1024/here"},
      {"{+path:6}/here", "/foo/b/here"},
      {"{+list}", "red,green,blue"},
      {"{+list*}", "red,green,blue"},
      {"{+keys}", "semi,;,dot,.,comma,,"},
      {"{+keys*}", "semi=;,dot=.,comma=,"},
      // 3.2.4 fragment expansion
      {"{#var}", "#value"},
      {"{#hello}", "#Hello%20World!"},
      {"{#half}", "#50%25"},
      {"foo{#empty}", "foo#"},
      {"foo{#undef}", "foo"},
      {"{#x,hello,y}", "#1024,Hello%20World!,768"},
      {"{#path,x}/here", "#/foo/bar,1024/here"},
      {"{#path:6}/here", "#/foo/b/here"},
      {"{#list}", "#red,green,blue"},
      {"{#list*}", "#red,green,blue"},
      {"{#keys}", "#semi,;,dot,.,comma,,"},
      {"{#keys*}", "#semi=;,dot=.,comma=,"},
      // 3.2.5 label expansion
      {"{.who}", ".fred"},
      {"{.who,who}", ".fred.fred"},
      {"{.half,who}", ".50%25.fred"},
      {"www{.dom*}", "www.example.com"},
      {"X{.var}", "X.value"},
      {"X{.empty}", "X."},
      {"X{.undef}", "X"},
      {"X{.var:3}", "X.val"},
      {"X{.list}", "X.red,green,blue"},
      {"X{.list*}", "X.red.green.blue"},
      {"X{.keys}", "X.semi,%3B,dot,.,comma,%2C"},
      {"X{.keys*}", "X.semi=%3B.dot=..comma=%2C"},
      {"X{.empty_keys}", "X"},
      {"X{.empty_keys*}", "X"},
      // 3.2.6 path segment expansion
      {"{/who}", "/fred"},
      {"{/who,who}", "/fred/fred"},
      {"{/half,who}", "/50%25/fred"},
      {"{/who,dub}", "/fred/me%2Ftoo"},
      {"{/var}", "/value"},
      {"{/var,empty}", "/value/"},
      {"{/var,undef}", "/value"},
      {"{/var,x}/here", "/value/1024/here"},
      {"{/var:1,var}", "/v/value"},
      {"{/list}", "/red,green,blue"},
      {"{/list*}", "/red/green/blue"},
      {"{/list*,path:4}", "/red/green/blue/%2Ffoo"},
      {"{/keys}", "/semi,%3B,dot,.,comma,%2C"},
      {"{/keys*}", "/semi=%3B/dot=./comma=%2C"},
      // 3.2.7 path-style parameter expansion
      {"{;who}", ";who=fred"},
      {"{;half}", ";half=50%25"},
      {"{;empty}", ";empty"},
      {"{;v,empty,who}", ";v=6;empty;who=fred"},
      {"{;v,bar,who}", ";v=6;who=fred"},
      {"{;x,y}", ";x=1024;y=768"},
      {"{;x,y,empty}", ";x=1024;y=768;empty"},
      {"{;x,y,undef}", ";x=1024;y=768"},
      {"{;hello:5}", ";hello=Hello"},
      {"{;list}", ";list=red,green,blue"},
      {"{;list*}", ";list=red;list=green;list=blue"},
      {"{;keys}", ";keys=semi,%3B,dot,.,comma,%2C"},
      {"{;keys*}", ";semi=%3B;dot=.;comma=%2C"},
      // 3.2.8 form-style query expansion
      {"{?who}", "?who=fred"},
      {"{?half}", "?half=50%25"},
      {"{?x,y}", "?x=1024&y=768"},
      {"{?x,y,empty}", "?x=1024&y=768&empty="},
      {"{?x,y,undef}", "?x=1024&y=768"},
      {"{?var:3}", "?var=val"},
      {"{?list}", "?list=red,green,blue"},
      {"{?list*}", "?list=red&list=green&list=blue"},
      {"{?keys}", "?keys=semi,%3B,dot,.,comma,%2C"},
      {"{?keys*}", "?semi=%3B&dot=.&comma=%2C"},
      // 3.2.9 form-style query continuation
      {"{&who}", "&who=fred"},
      {"{&half}", "&half=50%25"},
      {"{&var:3}", "&var=val"},
      {"{&list}", "&list=red,green,blue"},
      {"{&list*}", "&list=red&list=green&list=blue"},
      {"{&keys}", "&keys=semi,%3B,dot,.,comma,%2C"},
      {"{&keys*}", "&semi=%3B&dot=.&comma=%2C"},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which template was at
    // fault. EXPECT lets the rows after a failing one run as well.
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(MustParse(c.tmpl).Expand(RfcVariables()), c.want);
  }
}

TEST(UriTemplateExpand, EncodingBeyondTheRfcTables) {
  struct Case {
    const char* tmpl;
    // Each row brings its own variables, since the shared map has only ASCII text and no list with
    // an empty member.
    UriTemplate::Variables vars;
    const char* want;
  };
  // In the first row the value is six bytes but three code points: two bytes, three bytes and "x".
  // The prefix 2 therefore keeps five bytes, which expand to five triplets; counting bytes would
  // have kept only the first character. In the second row "%2F" is a whole triplet and stays,
  // while the "%" of "%zz" starts none and becomes "%25".
  const Case cases[] = {
      // Prefixes count code points, so a multi-byte character is never cut.
      {"{u:2}", {{"u", "\xC3\xA9\xE6\xBC\xA2x"}}, "%C3%A9%E6%BC%A2"},
      // Reserved expansion keeps existing triplets but encodes a bare "%".
      {"{+p}", {{"p", "a%2Fb%zz"}}, "a%2Fb%25zz"},
      // Non-ASCII literal text is percent-encoded; literal triplets pass.
      {"caf\xC3\xA9/%7E{x}", {{"x", "1"}}, "caf%C3%A9/%7E1"},
      // Named explode of a list member that is empty uses ifemp.
      {"{?l*}{;m*}", {{"l", List{"a", ""}}, {"m", List{""}}}, "?l=a&l=;m"},
      // A prefix on a composite value does not apply.
      {"{l:1}", {{"l", List{"abc", "de"}}}, "abc,de"},
      {"{k}", {{"k", Pairs{{"a b", "c"}}}}, "a%20b,c"},
      {"{;k*}{?q*}", {{"k", Pairs{{"e", ""}}}, {"q", Pairs{{"e", ""}}}}, ";e?e="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(MustParse(c.tmpl).Expand(c.vars), c.want);
  }
}

// "id" stands in two expressions, once with a prefix, yet is listed once at the place of its first
// use. Operators and modifiers are not part of a name, and "%20x" is reported as written, not
// decoded.
TEST(UriTemplateParse, TextAndVariableNames) {
  const UriTemplate t = MustParse("fs__{+base}{/seg*,id:3}{?a.b,%20x,id}{&zz:9999}");
  EXPECT_EQ(t.Text(), "fs__{+base}{/seg*,id:3}{?a.b,%20x,id}{&zz:9999}");
  EXPECT_THAT(t.VariableNames(), ::testing::ElementsAre("base", "seg", "id", "a.b", "%20x", "zz"));
  EXPECT_TRUE(MustParse("").VariableNames().empty());
  // Outside braces the operator characters are plain text. The literal holds every reserved
  // character of RFC 3986, including the apostrophe that the parser accepts beyond RFC 6570.
  EXPECT_TRUE(MustParse("it's-a_plain~literal:/?#[]@!$&()*+,;=").VariableNames().empty());
}

TEST(UriTemplateParse, MalformedTemplatesNameTheFaultAndPosition) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // Positions count bytes from zero and point at the fault, not at the start of the expression. In
  // "{a:10000}" the digits begin at 3 and the fifth, at 7, is one too many; in "{a:01}" the
  // leading zero at 3 is already wrong. In "{a..b}" the first dot, at 2, is reported because no
  // name character follows it. When a second "{" comes before any "}", the outer brace is the one
  // reported, so "a{b{c}" gives position 1 and not 3.
  const Case cases[] = {
      {"notes:{id", "unclosed \"{\" at position 6"},
      {"a{b{c}", "unclosed \"{\" at position 1"},
      {"bad{name__notes:{id}", "unclosed \"{\" at position 3"},
      {"a}b", "unmatched \"}\" at position 1"},
      {"{a}}", "unmatched \"}\" at position 3"},
      {"x{}", "empty expression at position 1"},
      {"{=a}", "reserved operator \"=\" at position 1"},
      {"{,a}", "reserved operator \",\" at position 1"},
      {"{!a}", "reserved operator \"!\" at position 1"},
      {"{@a}", "reserved operator \"@\" at position 1"},
      {"{|a}", "reserved operator \"|\" at position 1"},
      {"{+}", "invalid variable name at position 2"},
      {"{a b}", "invalid variable name at position 2"},
      {"{a,}", "invalid variable name at position 3"},
      {"{a..b}", "invalid variable name at position 2"},
      {"{a.}", "invalid variable name at position 2"},
      {"{.a-b}", "invalid variable name at position 3"},
      {"{%zz}", "invalid variable name at position 1"},
      {"{++a}", "invalid variable name at position 2"},
      {"{a:}", "invalid modifier at position 3"},
      {"{a:0}", "invalid modifier at position 3"},
      {"{a:01}", "invalid modifier at position 3"},
      {"{a:10000}", "invalid modifier at position 7"},
      {"{a:12x}", "invalid modifier at position 5"},
      {"{a:3*}", "invalid modifier at position 4"},
      {"{a**}", "invalid modifier at position 3"},
      {"{a*b}", "invalid modifier at position 3"},
      {"50%", "invalid percent-encoding at position 2"},
      {"a%4g{x}", "invalid percent-encoding at position 1"},
      {"a b{x}", "invalid character \" \" at position 1"},
      {"{x}<y>", "invalid character \"<\" at position 3"},
      {"a\tb", "invalid character \"\\t\" at position 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<UriTemplate> t = UriTemplate::Parse(c.tmpl);
    // An ASSERT, because the lines below read error(), which needs a failed Result. It leaves the
    // whole test, so the rows after it are not run.
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(kInvalidUriTemplate));
    // Rows check only the fault and its position; the wording around them is pinned once, after
    // the loop.
    EXPECT_THAT(t.error().Text(), HasSubstr(c.want));
  }
  Result<UriTemplate> t = UriTemplate::Parse("notes:{id");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "invalid URI template \"notes:{id\": unclosed \"{\" at position 6");
}

TEST(UriTemplateMatch, RecoversVariables) {
  struct Case {
    const char* tmpl;
    const char* uri;
    // nullopt means the URI does not fit the template, while an empty Bindings means that it fits
    // but binds nothing. "xnotes:1" gives the first for "notes:{id}", and "fs__notes:" gives the
    // second for "fs__notes:{id}".
    std::optional<Bindings> want;
  };
  const Case cases[] = {
      {"fs__notes:{id}", "fs__notes:42", Bindings{{"id", {"42"}}}},
      {"fs__notes:{id}", "fs__notes:", Bindings{}},
      // Percent-decoding, either hex case; tolerated raw characters.
      {"file:///{name}", "file:///my%20note%2fpart%C3%A9", Bindings{{"name", {"my note/part\xC3\xA9"}}}},
      {"notes:{id}", "notes:a b\xC3\xA9", Bindings{{"id", {"a b\xC3\xA9"}}}},
      // Anchored at both ends; a simple variable never crosses a reserved
      // character, and a stray "%" or control character never matches.
      {"notes:{id}", "xnotes:1", std::nullopt},
      {"notes:{id}", "notes:1/2", std::nullopt},
      {"notes:{id}", "notes:1?q", std::nullopt},
      {"notes:{id}", "notes:50%", std::nullopt},
      {"notes:{id}", "notes:%zz", std::nullopt},
      {"notes:{id}", "notes:a\nb", std::nullopt},
      {"notes:{id}/x", "notes:1/y", std::nullopt},
      // Comma-separated values become lists; surplus goes to the last one.
      {"{list}", "red,green,blue", Bindings{{"list", {"red", "green", "blue"}}}},
      {"{x,y}", "1024,768,1", Bindings{{"x", {"1024"}}, {"y", {"768", "1"}}}},
      {"?{x,empty}", "?1024,", Bindings{{"x", {"1024"}}, {"empty", {""}}}},
      {"{x,y}", "1024", Bindings{{"x", {"1024"}}}},
      // Reserved expansion: one variable keeps its commas and slashes.
      {"file:///{+path}", "file:///home/u/a,b.txt", Bindings{{"path", {"home/u/a,b.txt"}}}},
      {"{+path}/here", "/foo/bar/here", Bindings{{"path", {"/foo/bar"}}}},
      {"{+x,hello,y}", "1024,Hello%20World!,768",
       Bindings{{"x", {"1024"}}, {"hello", {"Hello World!"}}, {"y", {"768"}}}},
      // Fragment: "#" alone is an empty value, no "#" is unbound.
      {"page{#section}", "page#intro,a/b", Bindings{{"section", {"intro,a/b"}}}},
      {"page{#section}", "page#", Bindings{{"section", {""}}}},
      {"page{#section}", "page", Bindings{}},
      // Labels and path segments.
      {"www{.dom*}", "www.example.com", Bindings{{"dom", {"example", "com"}}}},
      {"X{.var}", "X.", Bindings{{"var", {""}}}},
      {"X{.list}", "X.red,green", Bindings{{"list", {"red", "green"}}}},
      {"X{.x,y}", "X.1.2.3", std::nullopt},
      {"repo{/segs*}", "repo/a/b%2Fc/", Bindings{{"segs", {"a", "b/c", ""}}}},
      {"{/list*,path:4}", "/red/green/blue/%2Ffoo",
       Bindings{{"list", {"red", "green", "blue"}}, {"path", {"/foo"}}}},
      {"{/var,x}/here", "/value/1024/here", Bindings{{"var", {"value"}}, {"x", {"1024"}}}},
      {"{/a,b}", "/1", Bindings{{"a", {"1"}}}},
      // Without explode an expression takes one label or segment per variable,
      // leaving the rest to the next expression.
      {"{/a}{/b}", "/1/2", Bindings{{"a", {"1"}}, {"b", {"2"}}}},
      {"X{.a}{.b*}", "X.1.2.3", Bindings{{"a", {"1"}}, {"b", {"2", "3"}}}},
      // Named operators: by name, in any order, lists split at commas.
      {"{;x,y,empty}", ";x=1024;y=768;empty", Bindings{{"x", {"1024"}}, {"y", {"768"}}, {"empty", {""}}}},
      {"{;list*}", ";list=red;list=green", Bindings{{"list", {"red", "green"}}}},
      {"search{?q,limit}", "search?limit=10&q=cats%20%26%20dogs",
       Bindings{{"q", {"cats & dogs"}}, {"limit", {"10"}}}},
      {"search{?q,limit}", "search?q=", Bindings{{"q", {""}}}},
      {"search{?q,limit}", "search", Bindings{}},
      {"search{?q,limit}", "search?q=x&other=1", std::nullopt},
      {"search{?q,limit}", "search?q=x&&limit=1", std::nullopt},
      {"search{?q}", "search?q=/a:b@c?d", Bindings{{"q", {"/a:b@c?d"}}}},
      {"{?list}", "?list=red,green,blue", Bindings{{"list", {"red", "green", "blue"}}}},
      {"{?list*}", "?list=red&list=green", Bindings{{"list", {"red", "green"}}}},
      {"{?keys*}", "?semi=%3B&dot=.", Bindings{{"keys", {"semi=;", "dot=."}}}},
      {"{?q,keys*}", "?q=1&dot=.", Bindings{{"q", {"1"}}, {"keys", {"dot=."}}}},
      {"?fixed=yes{&x}", "?fixed=yes&x=1024", Bindings{{"x", {"1024"}}}},
      {"list{?page}{&size}", "list?page=2&size=10", Bindings{{"page", {"2"}}, {"size", {"10"}}}},
      // Literals: triplets in either case, non-ASCII raw or encoded.
      {"a%2Fb{x}", "a%2fb1", Bindings{{"x", {"1"}}}},
      {"caf\xC3\xA9/{x}", "caf%c3%A9/1", Bindings{{"x", {"1"}}}},
      {"caf\xC3\xA9/{x}", "caf\xC3\xA9/1", Bindings{{"x", {"1"}}}},
      // A variable in several expressions must agree, prefixes aside.
      {"{a}/{a}", "x/x", Bindings{{"a", {"x"}}}},
      {"{a}/{a}", "x/y", std::nullopt},
      {"{/var:1,var}", "/v/value", Bindings{{"var", {"value"}}}},
      {"{var:1}/{var}", "v/value", Bindings{{"var", {"value"}}}},
      // Another split of the URI where the occurrences agree.
      {"s://{+a}/{+a}", "s://p/q/p/q", Bindings{{"a", {"p/q"}}}},
      {"s://{a}-{a}-{b}", "s://x-y-x-y-z", Bindings{{"a", {"x-y"}}, {"b", {"z"}}}},
      {"s://{+a}/{+a}", "s://p/q/p/r", std::nullopt},
      // An occurrence that produced nothing fits only an empty string.
      {"s://{a}-{a}", "s://x-", std::nullopt},
      {"s://{a}-{a}", "s://-", Bindings{}},
      {"s://{a}-{.a}", "s://-.", Bindings{{"a", {""}}}},
      {"s://{a}-{.a}", "s://x-", std::nullopt},
      // Characters RFC 3986 allows raw, as servers build them.
      {"notes://{id}", "notes://it's", Bindings{{"id", {"it's"}}}},
      {"notes://{id}", "notes://a(1)!*", Bindings{{"id", {"a(1)!*"}}}},
      {"users://{userId}/profile", "users://a.b@c.com/profile", Bindings{{"userId", {"a.b@c.com"}}}},
      {"search://items{?q,limit}", "search://items?q=a+b&limit=1", Bindings{{"q", {"a+b"}}, {"limit", {"1"}}}},
      {"x://{/seg}", "x:///a:b;c=d", Bindings{{"seg", {"a:b;c=d"}}}},
      {"x://a?q={q}&n={n}", "x://a?q=b/c?d&n=1", Bindings{{"q", {"b/c?d"}}, {"n", {"1"}}}},
      // "?" starts the query and "#" the fragment; the next expression keeps
      // its leading character.
      {"file:///{+path}{?version}", "file:///secret?version=1", Bindings{{"path", {"secret"}}, {"version", {"1"}}}},
      {"file:///{+path}", "file:///a?b=1", Bindings{{"path", {"a?b=1"}}}},
      {"docs://{+path}{#section}", "docs://a/b#intro", Bindings{{"path", {"a/b"}}, {"section", {"intro"}}}},
      {"tag://{name}{.format}", "tag://a.json", Bindings{{"name", {"a"}}, {"format", {"json"}}}},
      {"tag://{name}{.format}", "tag://a.b.json", Bindings{{"name", {"a.b"}}, {"format", {"json"}}}},
      {"tag://{name}{.format}", "tag://a", Bindings{{"name", {"a"}}}},
      {"t://x{?tags*}{&limit}", "t://x?tags=a&tags=b&limit=5",
       Bindings{{"tags", {"a", "b"}}, {"limit", {"5"}}}},
      {"x{.fmt}{;p}", "x.json;p=1", Bindings{{"fmt", {"json"}}, {"p", {"1"}}}},
  };
  for (const Case& c : cases) {
    // The URI is part of the trace because many rows share a template.
    SCOPED_TRACE(std::string(c.tmpl) + " <- " + c.uri);
    EXPECT_EQ(MustParse(c.tmpl).Match(c.uri), c.want);
  }
}

// Expanding and matching again gives back the values, including values full
// of characters that need encoding.
TEST(UriTemplateMatch, InvertsExpansion) {
  struct Case {
    const char* tmpl;
    // The wanted bindings are not written down but worked out from these variables in the loop
    // below, so each row must use values that can survive the trip. An empty string comes back
    // only where the operator marks its presence: q under ";" returns as [""], whereas an empty
    // {id} would come back unbound and fail the row.
    UriTemplate::Variables vars;
  };
  // Holds the separators "/", "?", "&", ",", ";" and "#", a "%" that starts no triplet, and a
  // two-byte character. Keep dots out of it: expansion leaves a dot raw, and "{.fmt}" would take
  // it as the start of another label.
  const std::string tricky = "a b/c?d&e=f,g;h%i#j+k\xC3\xA9";
  // In "{a,b}" the expansion has three comma-separated items. The first goes to a and the surplus
  // to b, the last variable, so b can be a list but a must be a single string. The commas inside
  // the tricky text do not count, as they are encoded.
  const Case cases[] = {
      {"fs__notes:{id}", {{"id", tricky}}},
      {"file:///{+path}", {{"path", "home/u/x,y.txt"}}},
      {"api/{v}/items{/segs*}{?page,size}{#frag}",
       {{"v", "v1"}, {"segs", List{tricky, "2"}}, {"page", tricky}, {"size", "10"}, {"frag", "top/x"}}},
      {"x{.fmt}{;p,q}{&r*}", {{"fmt", tricky}, {"p", List{tricky, "b"}}, {"q", ""}, {"r", List{"1", tricky}}}},
      {"{a,b}", {{"a", tricky}, {"b", List{tricky, ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    const UriTemplate t = MustParse(c.tmpl);
    Bindings want;
    for (const auto& [name, value] : c.vars) {
      // A string is expected back as a list of one and a List as itself. An undefined variable
      // adds no entry, matching what Match returns for it. Do not put an empty List in a row: it
      // would be expected as an empty entry, but it expands to nothing and comes back unbound.
      // Pairs would need an expectation of their own, since they do not return as pairs.
      if (const auto* s = std::get_if<std::string>(&value)) want[name] = {*s};
      if (const auto* l = std::get_if<List>(&value)) want[name] = *l;
    }
    const std::string uri = t.Expand(c.vars);
    // Added to the template's trace, so a failure shows whether Expand or Match went wrong.
    SCOPED_TRACE(uri);
    EXPECT_EQ(t.Match(uri), want);
  }
}

// Templates come from untrusted servers: size is refused at parse time with a
// plain reason, and everything inside the limits parses.
TEST(UriTemplateParse, SizeLimits) {
  // Builds one expression with n distinct variables: 3 and "/" give "{/v0,v1,v2}". With 33
  // variables the text is only 124 bytes, so the variable limit is the only one crossed.
  auto vars = [](std::size_t n, const char* op) {
    std::string t = std::string("{") + op;
    for (std::size_t i = 0; i < n; ++i) t += (i ? ",v" : "v") + std::to_string(i);
    return t + "}";
  };
  // Builds n expressions of one variable each: 2 gives "{/v0}{/v1}". Seventeen of them hold 17
  // variables, below the limit of 32, so only the count of expressions is at fault.
  auto exprs = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += "{/v" + std::to_string(i) + "}";
    return t;
  };
  struct Case {
    std::string tmpl;
    const char* want;  // nullptr: accepted
  };
  // Each limit is tried at its exact value, which is accepted, and one past it, which is refused.
  // The row with 600 variables breaks two limits, being also 2892 bytes long, and expects the
  // length to be the one reported.
  const Case cases[] = {
      {vars(UriTemplate::kMaxVariables, "/"), nullptr},
      {vars(UriTemplate::kMaxVariables, "."), nullptr},
      {vars(UriTemplate::kMaxVariables + 1, "/"), "33 variables, over the limit of 32"},
      // Once "invalid repetition size" from the automaton.
      {vars(600, "."), "bytes, over the limit of 1024"},
      {exprs(UriTemplate::kMaxExpressions), nullptr},
      {exprs(UriTemplate::kMaxExpressions + 1), "17 expressions, over the limit of 16"},
      {"x" + std::string(UriTemplate::kMaxTemplateLength - 1, 'a'), nullptr},
      {"x" + std::string(UriTemplate::kMaxTemplateLength, 'a'), "1025 bytes, over the limit of 1024"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, as some of these templates run to a thousand bytes or more.
    SCOPED_TRACE(c.tmpl.substr(0, 40));
    Result<UriTemplate> t = UriTemplate::Parse(c.tmpl);
    if (c.want == nullptr) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a template that parsed.
      EXPECT_TRUE(t.ok()) << t.error().Text();
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(kInvalidUriTemplate));
    EXPECT_THAT(t.error().Text(), HasSubstr(c.want));
    // Error texts elsewhere quote the template, so this bound makes sure that an oversized one is
    // not copied whole into the message.
    EXPECT_LT(t.error().Text().size(), 200u);
  }
  // The largest accepted template still matches its own expansion.
  const UriTemplate big = MustParse(vars(UriTemplate::kMaxVariables, "/"));
  // Every variable gets a different value, its own index, so a value bound to the wrong name shows
  // up. The map sorts "v10" before "v2", but expansion follows the template, giving "/0/1/2" and
  // so on up to "/31".
  UriTemplate::Variables values;
  Bindings want;
  for (std::size_t i = 0; i < UriTemplate::kMaxVariables; ++i) {
    values["v" + std::to_string(i)] = std::to_string(i);
    want["v" + std::to_string(i)] = {std::to_string(i)};
  }
  EXPECT_EQ(big.Match(big.Expand(values)), want);
}

TEST(UriTemplateMatch, WorkStaysBounded) {
  // A backtracking matcher tries every way to share the URI among these
  // expressions before failing on the missing "x"; this one must not.
  const UriTemplate t = MustParse("{+a}{+b}{+c}{+d}{+e}{+f}{+g}{+h}x");
  // The URI is exactly as long as the limit allows, so it is not turned away for its length and
  // the matcher has to do the work. Sharing 16384 characters among eight spans can be done in
  // about 6 x 10^25 ways. There is no time check here: a matcher that tried them all would show up
  // as a test that never ends.
  EXPECT_EQ(t.Match(std::string(UriTemplate::kMaxMatchLength, 'a')), std::nullopt);
  // "notes:" takes six characters, so the whole URI comes to exactly 16384.
  const std::string long_id(UriTemplate::kMaxMatchLength - 6, '7');
  const UriTemplate notes = MustParse("notes:{id}");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(notes.Match("notes:" + long_id), (Bindings{{"id", {long_id}}}));
  // One more digit makes 16385 characters. The text still fits the template, so the length alone
  // causes the refusal.
  EXPECT_EQ(notes.Match("notes:" + long_id + "7"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::mcp
