/*
 * Tests the event-stream parser on fixed streams, limits and random bytes, and the formatter by
 * parsing its output back. ParseAll feeds a parser and expects success, and Show flattens the
 * events into one string, so that a table case can state its whole result as text.
 */
#include "net/sse.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::net {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// The caller owns the parser, so state carries over between calls; the split cases feed one stream
// through two of them.
std::vector<SseEvent> ParseAll(std::string_view stream, SseParser& parser) {
  std::vector<SseEvent> out;
  auto r = parser.Feed(stream, out);
  EXPECT_TRUE(r.ok()) << r.error();
  return out;
}

// Writes each event as "[name|data|id]" in order of dispatch, so a missing, extra or reordered
// event changes the string.
std::string Show(const std::vector<SseEvent>& events) {
  std::string s;
  for (const auto& e : events) s += "[" + e.event + "|" + e.data + "|" + e.id + "]";
  return s;
}

TEST(SseParserTest, ParsesTheEventStreamFormat) {
  struct Case {
    std::string name;
    std::string stream;
    std::string events;
  };
  // The NUL case needs the s suffix, because a plain literal would end at the NUL when turned into
  // a std::string. The byte-order mark is a separate literal because the "d" of "data" is a hex
  // digit and would be read as part of the last escape. In "data:  c" only one of the two spaces
  // is removed.
  const std::vector<Case> cases = {
      {"named event", "event: endpoint\ndata: /message?sessionId=1\n\n", "[endpoint|/message?sessionId=1|]"},
      {"default name", "data: x\n\n", "[message|x|]"},
      {"multi-line data joined with LF", "data: a\ndata:b\ndata:  c\n\n", "[message|a\nb\n c|]"},
      {"CRLF line ends", "event: e\r\ndata: 1\r\n\r\n", "[e|1|]"},
      {"CR line ends", "data: 1\rdata: 2\r\r", "[message|1\n2|]"},
      {"comments and unknown fields ignored", ": ping\nfoo: bar\ndata: d\n\n", "[message|d|]"},
      {"no data, no event", "event: lonely\n\ndata: after\n\n", "[message|after|]"},
      {"empty data line still dispatches", "data\n\n", "[message||]"},
      {"id persists to later events", "id: 7\ndata: a\n\ndata: b\n\n", "[message|a|7][message|b|7]"},
      {"id with NUL ignored", "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s, "[message|a|1][message|b|1]"},
      {"unterminated event not dispatched", "data: partial\n", ""},
      {"field without colon", "data\ndata\n\n", "[message|\n|]"},
      {"byte-order mark skipped once", "\xEF\xBB\xBF" "data: x\n\n", "[message|x|]"},
      {"event name resets after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", "[a|1|][message|2|]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser whole;
    EXPECT_EQ(Show(ParseAll(c.stream, whole)), c.events);
    // Any split of the bytes gives the same events, CR LF split included.
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      // Each cut needs a fresh parser, since a last event id left from the previous round would
      // show up in the events.
      SseParser split;
      auto events = ParseAll(std::string_view(c.stream).substr(0, cut), split);
      auto rest = ParseAll(std::string_view(c.stream).substr(cut), split);
      events.insert(events.end(), rest.begin(), rest.end());
      EXPECT_EQ(Show(events), c.events) << "cut at " << cut;
    }
  }
}

TEST(SseParserTest, ReadsRetry) {
  SseParser p;
  ParseAll("retry: 1500\n\nretry: soon\n\n", p);
  // "soon" is not all digits, so the second field is ignored and 1500 stays.
  EXPECT_EQ(p.retry_ms(), 1500);
}

TEST(SseParserTest, LimitsEndlessLinesAndEvents) {
  SseParser lines(SseLimits{.max_line_bytes = 64, .max_event_bytes = 1024});
  std::vector<SseEvent> out;
  // 6 + 50 = 56 bytes with no line end, still under 64. The next piece brings the same line to
  // 106, which shows that the limit covers a line across calls.
  EXPECT_TRUE(lines.Feed("data: " + std::string(50, 'a'), out).ok());
  auto r = lines.Feed(std::string(50, 'a'), out);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("line longer than 64 bytes"));
  EXPECT_FALSE(lines.Feed("\n\n", out).ok()) << "a failed parser stays failed";

  SseParser events(SseLimits{.max_line_bytes = 64, .max_event_bytes = 100});
  std::string many;
  // Each line is 46 bytes and passes the line limit. The joined data grows to 40, 81 and then 122
  // bytes, so the third line breaks the limit of 100.
  for (int i = 0; i < 10; ++i) many += "data: " + std::string(40, 'b') + "\n";
  r = events.Feed(many, out);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("event larger than 100 bytes"));
  // Both parsers share out, and neither got to process an empty line, so nothing was dispatched.
  EXPECT_TRUE(out.empty());
}

TEST(SseParserTest, SurvivesRandomBytes) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Made of field names, line ends and mark bytes, so that random picks often reach the parser's
  // branches; the s suffix keeps the NUL and what follows it.
  const std::string alphabet = "data:event:id:retry: \r\n\n\n:\xEF\xBB\xBF\0xyz"s;
  for (int round = 0; round < 200; ++round) {
    SseParser p(SseLimits{.max_line_bytes = 256, .max_event_bytes = 1024});
    std::vector<SseEvent> out;
    for (int piece = 0; piece < 20; ++piece) {
      std::string bytes(rng() % 64, '\0');
      // About one byte in four is arbitrary and the rest come from the alphabet.
      for (char& c : bytes) c = rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
      // Reaching a limit is an allowed outcome here; events dispatched before it are still checked
      // below.
      if (!p.Feed(bytes, out).ok()) break;
    }
    for (const auto& e : out) {
      EXPECT_FALSE(e.event.empty());
      EXPECT_EQ(e.event.find_first_of("\r\n"), std::string::npos);
      // The parser checks the size after every line, so dispatched data has already passed the
      // 1024 limit; the bound allows one more line on top.
      EXPECT_LE(e.data.size(), 1024u + 256u);
    }
  }
}

TEST(SseFormatTest, RoundTripsThroughTheParser) {
  struct Case {
    std::string name;
    std::string event;
    std::string data;
    std::string id;
    std::string want_event;  // after parsing
    std::string want_data;
  };
  // Line ends are not kept as written: "a\nb\r\nc\rd" becomes four data lines, which the parser
  // joins with LF. In the last case the breaks turn into spaces, so "data: evil" stays part of the
  // name and the data is only "ok".
  const std::vector<Case> cases = {
      {"json message", "message", R"({"jsonrpc":"2.0","id":1})", "", "message", R"({"jsonrpc":"2.0","id":1})"},
      {"lines of every ending", "m", "a\nb\r\nc\rd", "", "m", "a\nb\nc\nd"},
      {"empty data", "e", "", "", "e", ""},
      {"trailing newline kept as an empty line", "e", "x\n", "", "e", "x\n"},
      {"line break in the name cannot inject fields", "a\ndata: evil", "ok", "1\nevent: x", "a data: evil", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser p;
    auto events = ParseAll(FormatSseEvent(c.event, c.data, c.id), p);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, c.want_event);
    EXPECT_EQ(events[0].data, c.want_data);
    EXPECT_EQ(events[0].id.find('\n'), std::string::npos);
  }
  // Pins the exact text, including that an empty id writes no "id:" line.
  EXPECT_EQ(FormatSseEvent("endpoint", "/message?sessionId=abc"), "event: endpoint\ndata: /message?sessionId=abc\n\n");
  SseParser p;
  EXPECT_TRUE(ParseAll(FormatSseComment("keep\nalive"), p).empty());
}

}  // namespace
}  // namespace tarnwell::net
