// The JSON-lines encoding of a log record (internal to the log module).
//
// A line holds, in this order: "level", "ts", "caller", "msg", the logger's
// fixed fields, the record's fields, and "stacktrace" when one is given.
// Strings are escaped as JSON requires; invalid UTF-8 becomes U+FFFD; numbers
// are plain decimals with the fewest digits that identify the double.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/field.h"
#include "log/level.h"

namespace tarnwell::log::internal {

struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view file;  // the calling source file as compiled
  uint32_t line = 0;
  std::string_view msg;
  const std::vector<Field>* fixed = nullptr;  // the logger's own fields
  const Field* first = nullptr;               // written before `fields`
  const std::vector<Field>* fields = nullptr;
  const std::string* stacktrace = nullptr;
};

// Appends the record and its line break to out.
void EncodeRecord(const Record& record, std::string& out);

// Appends s escaped for the inside of a JSON string.
void AppendEscaped(std::string_view s, std::string& out);

// Appends s as a quoted JSON string.
void AppendJsonString(std::string_view s, std::string& out);

// The last directory and the file name of a source path ("config/loader.cc");
// the whole path when it has fewer than two separators.
std::string_view ShortCallerPath(std::string_view file);

}  // namespace tarnwell::log::internal
