// Activation: the variable bindings one evaluation reads.
//
// Built per evaluation by the caller (for the rule engines, from the JSON of
// a request) and only read by Program::Eval. Not safe to modify while an
// evaluation reads it; reading from several evaluations at once is safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cel/value.h"

namespace tarnwell::cel {

class Activation {
 public:
  // Binds (or rebinds) a variable.
  void Bind(std::string name, Value value);
  // The value bound to name, or nullptr.
  const Value* Find(std::string_view name) const;

  // One variable per member of a JSON object, converted with FromJson.
  // Fails when `object` is not an object.
  static Result<Activation> FromJsonObject(const nlohmann::json& object);

 private:
  // Few variables per evaluation: a vector beats a hash map here.
  std::vector<std::pair<std::string, Value>> vars_;
};

// JSON to CEL: objects become maps with string keys, arrays lists, numbers
// as FromJsonInteger and FromJsonUnsigned say (a number written with a
// fraction or an exponent, or beyond the uint range, is a double), strings,
// booleans and null themselves.
Value FromJson(const nlohmann::json& json);

// A JSON integer as a rule sees it. JSON numbers are doubles to CEL, as they
// are to JavaScript peers, so `account == 42.0` and `limit > 100` behave as
// such peers expect. An integer that a double cannot hold exactly (beyond
// 2^53 in magnitude, with low bits set) would reach the rule as a neighbour,
// while the message passed on keeps its exact digits: a rule could allow
// 9007199254740993 believing it saw 9007199254740992. Such an integer
// becomes an int instead, or a uint above INT64_MAX, so the rule, the audit
// record and the receiver see one value. Every other integer is a double.
Value FromJsonInteger(int64_t v);
Value FromJsonUnsigned(uint64_t v);

// CEL to JSON, for reading results back: ints and uints become integers,
// doubles numbers (NaN and infinities fail), bytes base64 text, durations
// ("1.5s") and timestamps (RFC 3339) text, types their name. Maps need keys
// that are strings, or bools and numbers (written as text). An error value
// fails with its message.
Result<nlohmann::json> ToJson(const Value& value);

}  // namespace tarnwell::cel
