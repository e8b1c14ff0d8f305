/*
 * Writes events as event-stream text and parses such text back piece by piece. Feed gathers bytes
 * in line_ until a line end and hands each whole line to processLine, which collects the fields
 * and, on an empty line, appends the finished event to the caller's vector. The partial line, the
 * byte-order mark progress and the CR flag are members, so a piece may end anywhere. The first
 * limit error is kept in failed_ and returned by every later Feed.
 */
#include "net/sse.h"

#include <algorithm>

namespace tarnwell::net {

namespace {

// A field value that must stay on one line.
std::string OneLine(std::string_view s) {
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 32);
  if (!event.empty()) out.append("event: ").append(OneLine(event)).append("\n");
  if (!id.empty()) out.append("id: ").append(OneLine(id)).append("\n");
  // Every line of the data gets its own field, whatever its line end.
  size_t start = 0;
  // The body runs at least once, so empty data still gives one "data: " line, which the parser
  // needs to dispatch the event. Data "x\n" gives "data: x" and an empty "data: ", which keeps the
  // trailing newline.
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out.append("data: ").append(data.substr(start, end == std::string_view::npos ? end : end - start)).append("\n");
    if (end == std::string_view::npos) break;
    // CRLF counts as one line end: in "a\r\nb" end is 1 and the next line starts at 3, not at an
    // empty line between.
    start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
  }
  out.append("\n");
  return out;
}

std::string FormatSseComment(std::string_view text) { return ": " + OneLine(text) + "\n\n"; }

Result<void> SseParser::Feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return *failed_;
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t i = 0;
  // A byte-order mark opens the stream at most once, and may arrive split.
  for (; !bom_checked_ && i < bytes.size(); ++i) {
    if (bytes[i] == kBom[bom_matched_]) {
      if (++bom_matched_ == kBom.size()) bom_checked_ = true;
      continue;
    }
    bom_checked_ = true;
    // The bytes held back as a possible mark turned out to be content, so they go back to the
    // front of the line. The loop stops without consuming the current byte, which the next loop
    // reads.
    line_.append(kBom.substr(0, bom_matched_));
    break;
  }
  for (; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (after_cr_) {
      // Without this the LF of a CRLF would count as a second, empty line and dispatch the event
      // too early.
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      processLine(line_, out);
      line_.clear();
      // Checked after each line, so data_ can pass the limit by at most one line before the parser
      // fails. A dispatch has already emptied it.
      if (data_.size() > limits_.max_event_bytes) {
        failed_ = Error("event stream: event larger than " + std::to_string(limits_.max_event_bytes) + " bytes");
        return *failed_;
      }
      continue;
    }
    // Copy the run up to the next line end at once.
    size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = bytes.size();
    line_.append(bytes.substr(i, end - i));
    // The loop's own increment then lands on the line end, or past the piece if there was none.
    i = end - 1;
    if (line_.size() > limits_.max_line_bytes) {
      failed_ = Error("event stream: line longer than " + std::to_string(limits_.max_line_bytes) + " bytes");
      return *failed_;
    }
  }
  return Ok();
}

void SseParser::processLine(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    // Tracked apart from data_ because a bare "data" line must dispatch an event whose data is
    // empty.
    if (has_data_) {
      SseEvent ev;
      ev.event = event_.empty() ? "message" : event_;
      ev.data = std::move(data_);
      // Copied and not reset, so the id carries over to later events; the name and data start
      // afresh.
      ev.id = last_event_id_;
      out.push_back(std::move(ev));
    }
    data_.clear();
    has_data_ = false;
    event_.clear();
    return;
  }
  if (line.front() == ':') return;  // comment
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  } else if (field == "retry") {
    // At most 18 digits always fit in 64 bits, so stoll cannot throw out of range; other values
    // leave the earlier delay in place.
    if (!value.empty() && value.size() <= 18 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      retry_ms_ = std::stoll(std::string(value));
    }
  }
}

}  // namespace tarnwell::net
