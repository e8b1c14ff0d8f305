// Server-sent events: formatting events for an event stream, and an
// incremental parser for reading one.
//
// FormatSseEvent writes one event as the event-stream format wants it: an
// optional "event:" and "id:" line, one "data:" line per line of the data, and
// a blank line. Line breaks in the name or id would end the field early and
// let the rest pass as other fields, so they are replaced by spaces.
//
// SseParser takes the bytes of a stream in pieces of any size and returns the
// complete events: fields "event", "data" (lines joined with "\n"), "id",
// "retry", comments (lines starting with ":") ignored, lines ending in CRLF,
// LF or CR, a leading byte-order mark skipped, unknown fields ignored. An
// event without data lines is not dispatched. A line or an event's data
// beyond the limits fails the parser: a peer that sends an endless line must
// not make it buffer without bound.
//
// Thread-safety: FormatSseEvent is a pure function; an SseParser is used by
// one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwell::net {

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when absent
  std::string data;
  std::string id;  // the last event id in effect when the event was dispatched
};

std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id = {});
// A comment line (": text\n\n"... without dispatching anything), used as a keep-alive.
std::string FormatSseComment(std::string_view text);

struct SseLimits {
  size_t max_line_bytes = 16 * 1024 * 1024;
  size_t max_event_bytes = 64 * 1024 * 1024;
};

class SseParser {
 public:
  explicit SseParser(SseLimits limits = {}) : limits_(limits) {}

  // Parses the next piece of the stream and appends every event it completes
  // to `out`. After an error the parser stays failed.
  Result<void> Feed(std::string_view bytes, std::vector<SseEvent>& out);

  // The reconnection delay the stream asked for with "retry", if any.
  std::optional<int64_t> retry_ms() const { return retry_ms_; }
  const std::string& last_event_id() const { return last_event_id_; }

 private:
  void processLine(std::string_view line, std::vector<SseEvent>& out);

  SseLimits limits_;
  std::string line_;
  bool bom_checked_ = false;
  size_t bom_matched_ = 0;
  bool after_cr_ = false;  // the previous piece ended in CR; a leading LF belongs to it
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::string last_event_id_;
  std::optional<int64_t> retry_ms_;
  std::optional<Error> failed_;
};

}  // namespace tarnwell::net
