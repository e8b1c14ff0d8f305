// Fuzzes the event-stream parser with arbitrary splits of its input.
//
// The first bytes choose the parser's limits (small ones, so the limit paths
// are reached too) and a seed for the split points; the rest is the stream.
// The stream is parsed once whole and once in pieces whose sizes come from
// the seed. Properties checked: both parses give the same events, the same
// retry value and last event id, and fail (or not) alike; every event's name
// and id are single lines, its data within the event limit; and the events
// written back with FormatSseEvent parse to the same events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "net/sse.h"

namespace {

namespace net = tarnwell::net;
using tarnwell::fuzz::Check;

struct Outcome {
  std::vector<net::SseEvent> events;
  bool failed = false;
  std::optional<int64_t> retry;
  std::string last_id;
};

bool SameEvents(const std::vector<net::SseEvent>& a, const std::vector<net::SseEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id) return false;
  }
  return true;
}

Outcome Parse(std::string_view stream, net::SseLimits limits, uint64_t seed) {
  net::SseParser parser(limits);
  Outcome out;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t n = stream.size() - pos;
    if (seed != 0) {
      // Piece sizes 0..15 from the seed's nibbles, then the rest at once.
      n = std::min<size_t>(n, seed & 0xf);
      seed >>= 4;
    }
    // Events completed by a failing piece are kept, as a reader would have
    // seen them before the error.
    if (!parser.Feed(stream.substr(pos, n), out.events).ok()) {
      out.failed = true;
      break;
    }
    pos += n;
  }
  out.retry = parser.retry_ms();
  out.last_id = parser.last_event_id();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  net::SseLimits limits;
  if (data[0] & 1) {
    limits.max_line_bytes = 1 + data[1] % 64;
    limits.max_event_bytes = data[2] % 128;
  }
  uint64_t seed = 0;
  for (int i = 0; i < 7; ++i) seed = (seed << 8) | data[3 + i];
  std::string_view stream(reinterpret_cast<const char*>(data + 10), size - 10);

  Outcome whole = Parse(stream, limits, 0);
  Outcome split = Parse(stream, limits, seed);
  Outcome bytewise = Parse(stream, limits, 0x1111111111111111ULL);
  Check(whole.failed == split.failed, "failure depends on the split");
  Check(SameEvents(whole.events, split.events), "events depend on the split");
  Check(whole.failed == bytewise.failed, "failure differs byte by byte");
  Check(SameEvents(whole.events, bytewise.events), "events differ byte by byte");
  if (!whole.failed) {
    Check(whole.retry == split.retry, "retry depends on the split");
    Check(whole.last_id == split.last_id, "last event id depends on the split");
  }

  std::string again;
  for (const auto& ev : whole.events) {
    Check(ev.event.find_first_of("\r\n") == std::string::npos, "event name spans lines");
    Check(ev.id.find_first_of("\r\n") == std::string::npos, "event id spans lines");
    Check(ev.id.find('\0') == std::string::npos, "event id holds NUL");
    Check(!ev.event.empty(), "event without a name");
    Check(ev.data.size() <= limits.max_event_bytes, "event data over the limit");
    again += net::FormatSseEvent(ev.event == "message" ? std::string_view() : ev.event, ev.data, ev.id);
  }
  // Written back, the events read the same (with default limits: the
  // "data: " prefixes may push lines past a small limit).
  Outcome reread = Parse(again, net::SseLimits{}, 0);
  Check(!reread.failed, "formatted events do not parse");
  Check(reread.events.size() == whole.events.size(), "formatted events count differs");
  for (size_t i = 0; i < whole.events.size(); ++i) {
    Check(reread.events[i].event == whole.events[i].event, "formatted event name differs");
    Check(reread.events[i].data == whole.events[i].data, "formatted event data differs");
  }
  return 0;
}
