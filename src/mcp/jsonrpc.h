// JSON-RPC 2.0 messages as MCP carries them: requests, notifications, results
// and errors, with integer or string ids.
//
// A Message keeps the JSON object it was parsed from (or built as), so fields
// this layer does not model (such as a request's own `_meta`) travel on
// unchanged. ParseMessage classifies a text or a JSON value and reports a
// malformed message as an Error carrying a JsonRpcError payload with the code
// the peer must be answered with (-32700 for text that is not JSON, -32600 for
// JSON that is not a valid message); the caller builds the error response with
// MakeErrorResponse, except for a malformed response (IsInvalidResponse),
// which is dropped and reported instead of answered.
//
// Thread-safety: plain values; safe to share read-only, not to modify
// concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace tarnwell::mcp {

// Order-preserving JSON: records forwarded from one peer to another keep the
// key order they arrived with (schemas are read by people and by models).
using Json = nlohmann::ordered_json;

// Standard JSON-RPC codes, and the MCP code for an unknown resource.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFoundCode = -32002;

// The error of a JSON-RPC error response. Attached to an Error as its payload
// (Error::WithPayload) wherever a failure must reach the peer with a specific
// code; an Error without it is answered with kInternalError and its text.
struct JsonRpcError {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;
};

// An Error whose text is `message` and whose payload carries the code.
Error MakeJsonRpcError(int code, std::string message, std::optional<Json> data = std::nullopt);
// The code and message an error is answered with: the code of its JsonRpcError
// or InvalidMessage payload when it has one, otherwise kInternalError; the
// message is always the error's full text.
JsonRpcError ToJsonRpcError(const Error& error);

// A request id: an integer or a string (never null once validated). Compared
// and printed through its JSON form.
class RequestId {
 public:
  RequestId() : value_(0) {}
  RequestId(int64_t id) : value_(id) {}                // NOLINT: implicit by design
  RequestId(std::string id) : value_(std::move(id)) {}  // NOLINT
  // Accepts an integer or string JSON value; anything else fails.
  static Result<RequestId> FromJson(const Json& value);

  const Json& ToJson() const { return value_; }
  bool IsInteger() const { return value_.is_number_integer(); }
  // A key that tells 1 and "1" apart, for tables of requests in flight.
  std::string Key() const { return value_.dump(); }

  friend bool operator==(const RequestId& a, const RequestId& b) { return a.value_ == b.value_; }

 private:
  explicit RequestId(Json value) : value_(std::move(value)) {}
  Json value_;
};

// One JSON-RPC message, classified.
class Message {
 public:
  enum class Kind {
    kRequest,       // method and id
    kNotification,  // method, no id
    kResult,        // id and result
    kError,         // error (id may be null when the peer could not read ours)
  };

  static Message MakeRequest(const RequestId& id, std::string_view method, Json params = nullptr);
  static Message MakeNotification(std::string_view method, Json params = nullptr);
  static Message MakeResult(const RequestId& id, Json result);
  static Message MakeError(const std::optional<RequestId>& id, const JsonRpcError& error);

  Kind kind() const { return kind_; }
  bool IsRequest() const { return kind_ == Kind::kRequest; }
  bool IsNotification() const { return kind_ == Kind::kNotification; }
  bool IsResponse() const { return kind_ == Kind::kResult || kind_ == Kind::kError; }

  // The id of a request or response (absent on notifications and on errors
  // answered with a null id).
  const std::optional<RequestId>& id() const { return id_; }
  // The method of a request or notification; empty otherwise.
  const std::string& method() const { return method_; }
  // `params` of a request or notification, or null when absent.
  const Json& params() const;
  // `result` of a result response, or null.
  const Json& result() const;
  // The error of an error response (code, message, data).
  JsonRpcError error() const;

  // The whole message as JSON, unknown members included.
  const Json& ToJson() const { return json_; }
  std::string Serialize() const { return json_.dump(); }

 private:
  friend ::tarnwell::Result<Message> ParseMessage(const Json& json);
  Message() = default;
  Kind kind_ = Kind::kNotification;
  std::optional<RequestId> id_;
  std::string method_;
  Json json_;
};

// The payload of a ParseMessage failure: the error to answer with and the id
// of the offending request when one could be read.
struct InvalidMessage {
  JsonRpcError error;
  std::optional<RequestId> id;
  // The message had the shape of a response (no method; a result or an
  // error), such as one carrying both result and error. Nothing answers a
  // response: its id names a request of the receiver's, and an error under
  // that id would reach the peer as the answer to a request of its own with
  // the same id. So `id` stays empty, and a transport drops such a message
  // and reports it; where an answer must go back anyway (the HTTP answer to
  // a POST) its id is null.
  bool response = false;
};

// Whether `error` is a ParseMessage failure for a response-shaped message
// (InvalidMessage::response), which is not to be answered.
bool IsInvalidResponse(const Error& error);

// Classifies a JSON value. Fails (payload InvalidMessage, code kInvalidRequest)
// when it is not a single valid JSON-RPC 2.0 message; a batch (an array) is
// refused here with "Invalid Request: batches are not supported", since MCP
// revisions from 2025-06-18 on have none (the server core takes them from
// sessions on older revisions: ParseBatch, Server::HandleBatch).
Result<Message> ParseMessage(const Json& json);
// Parses text first; text that is not JSON fails with kParseError.
Result<Message> ParseMessage(std::string_view text);

// The error response for a failure of ParseMessage or of a handler. The id is
// the one ParseMessage found, otherwise `id`.
Message MakeErrorResponse(const Error& error, const std::optional<RequestId>& id = std::nullopt);

}  // namespace tarnwell::mcp
