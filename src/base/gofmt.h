// Text forms of values as the product's messages print them.
//
//   FormatValue  (%v)  strings as their text, numbers in the shortest form that
//                      reads back exactly (exponent form such as 1e+06 or 1e-05
//                      when the magnitude is >= 1e6 or < 1e-4), true/false,
//                      null as <nil>, lists as "[a b]", objects as
//                      "map[k1:v1 k2:v2]" with keys sorted.
//   FormatRecord (%v / %+v of a record) "{v1 v2}" or "{Name1:v1 Name2:v2}".
//   Quote        (%q)  a double-quoted string with Go-style escapes.
//   QuoteList    (%q of a list of strings) ["a" "b"].
//   FormatDuration     durations as 100ms, 2s, 1m30s, 1h0m0s, 1.5µs, 0s.
//   FormatFloatPlain   plain decimal (never an exponent), fewest digits that
//                      identify the double.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwell::gofmt {

std::string FormatValue(const nlohmann::json& value);
std::string FormatFloat(double value);
std::string FormatFloatPlain(double value);
std::string Quote(std::string_view s);
std::string QuoteList(const std::vector<std::string>& items);
std::string FormatDuration(std::chrono::nanoseconds d);

// A record's fields, in declaration order, already rendered as text.
using RecordFields = std::vector<std::pair<std::string, std::string>>;
std::string FormatRecord(const RecordFields& fields, bool with_names);

}  // namespace tarnwell::gofmt
