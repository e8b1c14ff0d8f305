#include "base/json.h"

#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace tarnwell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// True when every byte is printable ASCII: error texts go into JSON-RPC
// errors and log lines as they are.
bool PrintableAscii(const std::string& s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

TEST(ParseJsonTest, AgreesWithTheLibraryParserOnValidText) {
  const char* texts[] = {
      "null", "true", " false ", "0", "-0", "-12", "18446744073709551615", "1.5e300", "-2.5E-3", "\"\"",
      "\"tab\\t nl\\n quote\\\" back\\\\ slash\\/ \\u00e9 \\u20ac\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "[]", "{}", "[1,[2,[3,{}]],{\"a\":[]}]", "{\"b\":1,\"a\":2,\"c\":{\"z\":null,\"y\":[true]}}",
      "{\"dup\":1,\"other\":2,\"dup\":3}", "\t\r\n [ 1 , 2 ] \n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto ordered = ParseJson<ordered_json>(text);
    ASSERT_TRUE(ordered.ok()) << ordered.error();
    EXPECT_EQ(ordered->dump(), ordered_json::parse(text).dump());
    auto plain = ParseJson<json>(text);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, json::parse(text));
  }
}

// Arguments are judged, audited and passed on from the parsed value: every
// integer in the int64 or uint64 range must come back with its digits. Past
// them the value is a double, and is written as that double.
TEST(ParseJsonTest, IntegersKeepTheirDigits) {
  struct Case {
    const char* text;
    const char* dumped;  // nullptr: the text itself
  };
  const Case cases[] = {
      {"[9007199254740991,9007199254740992,9007199254740993,-9007199254740993]", nullptr},
      {"[9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615]", nullptr},
      {"{\"account\":9007199254740993}", nullptr},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"9007199254740993.0", "9.007199254740992e+15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ordered = ParseJson<ordered_json>(c.text);
    ASSERT_TRUE(ordered.ok()) << ordered.error();
    EXPECT_EQ(ordered->dump(), c.dumped != nullptr ? c.dumped : c.text);
    auto plain = ParseJson<json>(c.text);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->dump(), c.dumped != nullptr ? c.dumped : c.text);
  }
}

TEST(ParseJsonTest, RefusesMalformedTextWithAReadableError) {
  struct Case {
    std::string text;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"[1,]", "syntax error"},
      {"[1] x", "expected end of input"},
      {"{\"a\" 1}", "expected ':'"},
      {"tru", "invalid literal"},
      {"\"abc", "missing closing quote"},
      {"{\"a\":1", "unexpected end of input"},
      {"[1]]", "expected end of input"},
      {"\"\\x\"", "invalid string"},
      {"\"\\u12g4\"", "'\\u' must be followed by 4 hex digits"},
      {"\"\\ud800\\u12\"", "'\\u' must be followed by 4 hex digits"},
      {"\"a\x01\"", "control character"},
      // Raw bytes that are not UTF-8 stay an error; the surrogate rules
      // apply to escapes only (ED A0 80 would be U+D800 written raw).
      {"\"\xff\"", "invalid string: ill-formed UTF-8 byte"},
      {"\"\xed\xa0\x80\"", "invalid string: ill-formed UTF-8 byte"},
      {"\"\xc3\"", "invalid string: ill-formed UTF-8 byte"},
      {"{\"a\":\"" + std::string(500, 'x') + "\xfe\"}", "ill-formed UTF-8"},
      // The library's lexer would end the input at a NUL and accept the
      // value before it, whatever follows.
      {std::string("{}\0trailing", 11), "line 1, column 3: a NUL byte is not allowed"},
      {std::string("[1,\n\"a\0b\"]", 10), "line 2, column 3: a NUL byte"},
      {std::string("\0", 1), "line 1, column 1: a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().Text().starts_with("parse error")) << r.error();
    EXPECT_TRUE(PrintableAscii(r.error().Text())) << r.error();
    EXPECT_LE(r.error().Text().size(), 200u) << r.error();
  }
}

TEST(ParseJsonTest, LoneSurrogateEscapesDecodeAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\udc00")", fffd},
      {R"("\ud800\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\udc00\ud800")", fffd + fffd},  // a pair in the wrong order is two lone halves
      {R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("end\ud800")", "end" + fffd},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800x\udc00")", fffd + "x" + fffd},
      // An escaped backslash followed by "ud800" is plain text, not an escape.
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\ufffd\u00e9")", fffd + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJson(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->get<std::string>(), c.want);
  }

  // Keys and deeper strings are repaired alike, and the rest of the text is
  // left as it was.
  auto message = ParseJson(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                           R"("params":{"name":"echo","arguments":{"\ud800k":["x\udbff"]}}})");
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ((*message)["id"], 7);
  EXPECT_EQ((*message)["params"]["arguments"]["\xef\xbf\xbdk"][0], "x\xef\xbf\xbd");

  // Positions in errors still match the caller's text after a repair.
  auto bad = ParseJson(R"(["\ud800", tru])");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("column 15"), std::string::npos) << bad.error();
}

TEST(ParseJsonTest, NestingBeyondTheLimitIsRefusedWhileParsing) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth, "[", "1", "]"), true},
      {"objects at the limit", Nested(kMaxJsonDepth, "{\"k\":", "1", "}"), true},
      {"mixed at the limit", Nested(kMaxJsonDepth / 2, "{\"k\":[", "1", "]}"), true},
      {"mixed one past", Nested(kMaxJsonDepth / 2, "{\"k\":[", "{}", "]}"), false},
      {"arrays one past", Nested(kMaxJsonDepth + 1, "[", "", "]"), false},
      {"objects one past", Nested(kMaxJsonDepth + 1, "{\"k\":", "1", "}"), false},
      {"empty object one past", Nested(kMaxJsonDepth, "[", "{}", "]"), false},
      {"the observed crash: 50,000 arrays", Nested(50'000, "[", "", "]"), false},
      // Never closed: the parse stops at the limit, long before the end.
      {"four million opening brackets", std::string(4'000'000, '['), false},
      {"deep inside a message", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"a":)" +
                                    Nested(20'000, "[", "", "]") + "}}}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJson(c.text);
    auto plain = ParseJson<json>(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(plain.ok(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "JSON nesting exceeds 512 levels");
    }
  }

  // Wide is not deep.
  std::string wide = "[";
  for (int i = 0; i < 10'000; ++i) wide += (i ? ",[[]]" : "[[]]");
  wide += "]";
  EXPECT_TRUE(ParseJson(wide).ok());

  // A caller may ask for less.
  EXPECT_TRUE(ParseJson("[[1]]", 2).ok());
  auto shallow = ParseJson("[[[1]]]", 2);
  ASSERT_FALSE(shallow.ok());
  EXPECT_EQ(shallow.error().Text(), "JSON nesting exceeds 2 levels");
  EXPECT_TRUE(ParseJson("7", 0).ok());
  EXPECT_FALSE(ParseJson("[]", 0).ok());
}

TEST(ParseJsonTest, ObjectsWithManyKeysKeepOrderAndRepeatedKeysAsTheLibraryDoes) {
  // Past a few keys the order-keeping parse indexes an object's keys; the
  // result must not change: first place and last value for a repeated key.
  for (int keys : {5, 31, 32, 33, 100, 3000}) {
    SCOPED_TRACE(keys);
    std::string text = "{";
    for (int i = 0; i < keys; ++i) {
      text += (i ? ",\"k" : "\"k") + std::to_string(i % (keys / 2 + 1)) + "\":" + std::to_string(i);
      if (i % 7 == 0) text += ",\"nested\":{\"a\":1,\"a\":" + std::to_string(i) + "}";
    }
    text += "}";
    auto ordered = ParseJson<ordered_json>(text);
    ASSERT_TRUE(ordered.ok()) << ordered.error();
    EXPECT_EQ(ordered->dump(), ordered_json::parse(text).dump());
    auto plain = ParseJson<json>(text);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, json::parse(text));
  }
}

// Runs fn on a thread whose stack is the size glibc gives a thread by
// default, independent of the limits of the shell that runs the tests.
void OnDefaultSizedStack(std::function<void()> fn) {
  constexpr size_t kStack = 8u << 20;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Everything recursive that the product does with a parsed value must fit
// in a thread's stack at the deepest value the parser accepts. A crash here
// is a stack overflow.
TEST(ParseJsonTest, DeepestAcceptedValueIsSafeToCopyPrintAndDestroy) {
  const std::string text = Nested(kMaxJsonDepth / 2, "{\"k\":[", "\"leaf\"", "]}");
  OnDefaultSizedStack([&] {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ordered_json copy = *parsed;
    EXPECT_EQ(copy, *parsed);
    json unordered = copy;  // the conversion gofmt and CEL take
    EXPECT_EQ(unordered.dump(), text);
    EXPECT_GT(copy.dump(2).size(), text.size());
    const std::string formatted = gofmt::FormatValue(unordered);
    EXPECT_EQ(formatted, Nested(kMaxJsonDepth / 2, "map[k:[", "leaf", "]]"));
    ordered_json moved = std::move(copy);
    moved = nullptr;  // destroys the deep value
    auto reparsed = ParseJson<json>(unordered.dump());
    ASSERT_TRUE(reparsed.ok());
    EXPECT_EQ(*reparsed, unordered);
  });
}

}  // namespace
}  // namespace tarnwell
