/*
 * Builds JSON-RPC messages, classifies incoming ones and turns failures into error responses. Text
 * goes through ParseJson and then the JSON overload of ParseMessage, which works out shape, id and
 * version before it settles on a kind; the Make functions fill the same fields without such
 * checks. A refusal carries an InvalidMessage payload, which ToJsonRpcError and MakeErrorResponse
 * read back to choose the code and the id. Kind, id and method are stored beside the JSON object,
 * while params, result and error are looked up in it on each call.
 */
#include "mcp/jsonrpc.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "base/json.h"

namespace tarnwell::mcp {

namespace {

// A static, so that Member and the accessors built on it can return a reference even when there is
// nothing to find.
const Json& NullJson() {
  static const Json kNull = nullptr;
  return kNull;
}

// The result points into `object` and lasts only as long as it does. A non-object gives null, so
// lookups can be chained: with no "error" member, asking the result for "code" gives null again.
// An absent member and an explicit null look alike.
const Json& Member(const Json& object, const char* name) {
  if (!object.is_object()) return NullJson();
  auto it = object.find(name);
  return it == object.end() ? NullJson() : *it;
}

// An error code is an int: a wider integer would be read back as another
// code (4294934596 as -32700), so it makes the error object malformed.
bool IsIntCode(const Json& code) {
  // Unsigned values are checked first because they also count as integers: 18446744073709551615
  // read as int64_t would become -1 and pass the range check.
  if (code.is_number_unsigned()) return code.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX);
  if (!code.is_number_integer()) return false;
  const int64_t v = code.get<int64_t>();
  return v >= INT_MIN && v <= INT_MAX;
}

Error Invalid(std::string message, std::optional<RequestId> id = std::nullopt) {
  // `message` is copied here because the next line moves it into the Error.
  JsonRpcError e{kInvalidRequest, message, std::nullopt};
  return Error(std::move(message)).WithPayload(InvalidMessage{std::move(e), std::move(id)});
}

Error InvalidResponse(std::string message) {
  JsonRpcError e{kInvalidRequest, message, std::nullopt};
  return Error(std::move(message)).WithPayload(InvalidMessage{std::move(e), std::nullopt, true});
}

}  // namespace

bool IsInvalidResponse(const Error& error) {
  const auto* invalid = error.As<InvalidMessage>();
  return invalid != nullptr && invalid->response;
}

Error MakeJsonRpcError(int code, std::string message, std::optional<Json> data) {
  JsonRpcError e{code, message, std::move(data)};
  return Error(std::move(message)).WithPayload(std::move(e));
}

JsonRpcError ToJsonRpcError(const Error& error) {
  if (const auto* invalid = error.As<InvalidMessage>()) {
    return JsonRpcError{invalid->error.code, error.Text(), invalid->error.data};
  }
  if (const auto* rpc = error.As<JsonRpcError>()) {
    return JsonRpcError{rpc->code, error.Text(), rpc->data};
  }
  return JsonRpcError{kInternalError, error.Text(), std::nullopt};
}

Result<RequestId> RequestId::FromJson(const Json& value) {
  // A float fails even when its value is whole, such as 1.0.
  if (value.is_number_integer() || value.is_string()) return RequestId(Json(value));
  return Error("request id must be an integer or a string");
}

Message Message::MakeRequest(const RequestId& id, std::string_view method, Json params) {
  Message m;
  m.kind_ = Kind::kRequest;
  m.id_ = id;
  m.method_ = std::string(method);
  m.json_ = Json{{"jsonrpc", "2.0"}, {"id", id.ToJson()}, {"method", m.method_}};
  // Null params are left out, since ParseMessage refuses a message with "params": null.
  if (!params.is_null()) m.json_["params"] = std::move(params);
  return m;
}

Message Message::MakeNotification(std::string_view method, Json params) {
  Message m;
  m.kind_ = Kind::kNotification;
  m.method_ = std::string(method);
  m.json_ = Json{{"jsonrpc", "2.0"}, {"method", m.method_}};
  if (!params.is_null()) m.json_["params"] = std::move(params);
  return m;
}

Message Message::MakeResult(const RequestId& id, Json result) {
  Message m;
  m.kind_ = Kind::kResult;
  m.id_ = id;
  m.json_ = Json{{"jsonrpc", "2.0"}, {"id", id.ToJson()}, {"result", std::move(result)}};
  return m;
}

Message Message::MakeError(const std::optional<RequestId>& id, const JsonRpcError& error) {
  Message m;
  m.kind_ = Kind::kError;
  m.id_ = id;
  Json err{{"code", error.code}, {"message", error.message}};
  if (error.data) err["data"] = *error.data;
  m.json_ = Json{{"jsonrpc", "2.0"}, {"id", id ? id->ToJson() : Json(nullptr)}, {"error", std::move(err)}};
  return m;
}

const Json& Message::params() const { return Member(json_, "params"); }
const Json& Message::result() const { return Member(json_, "result"); }

JsonRpcError Message::error() const {
  const Json& err = Member(json_, "error");
  JsonRpcError out;
  const Json& code = Member(err, "code");
  // A parsed error has passed IsIntCode, so get<int> does not narrow its code. kInternalError is
  // the result when the message has no error member.
  out.code = code.is_number_integer() ? code.get<int>() : kInternalError;
  const Json& message = Member(err, "message");
  out.message = message.is_string() ? message.get<std::string>() : std::string();
  const Json& data = Member(err, "data");
  if (!data.is_null()) out.data = data;
  return out;
}

Result<Message> ParseMessage(const Json& json) {
  if (!json.is_object()) {
    return Invalid(json.is_array() ? "Invalid Request: batches are not supported"
                                   : "Invalid Request: a message must be a JSON object");
  }
  auto method_it = json.find("method");
  const bool has_result = json.contains("result");
  const bool has_error = json.contains("error");
  // A broken response is refused without its id (InvalidMessage::response).
  const bool response = method_it == json.end() && (has_result || has_error);
  auto invalid = [response](std::string message, std::optional<RequestId> id = std::nullopt) {
    return response ? InvalidResponse(std::move(message)) : Invalid(std::move(message), std::move(id));
  };
  std::optional<RequestId> id;
  auto id_it = json.find("id");
  const bool has_id = id_it != json.end();
  // A null id is let through here and judged by kind further down: refused for a request or a
  // result, accepted for an error.
  if (has_id && !id_it->is_null()) {
    auto parsed = RequestId::FromJson(*id_it);
    if (!parsed) return invalid("Invalid Request: id must be an integer or a string");
    id = *parsed;
  }
  // Checked after the id, so that a refusal of a request over its version can still carry the id.
  const Json& version = Member(json, "jsonrpc");
  if (!version.is_string() || version.get_ref<const std::string&>() != "2.0") {
    return invalid("Invalid Request: jsonrpc must be \"2.0\"", id);
  }

  Message m;
  m.json_ = json;
  m.id_ = id;
  // A method decides the kind by itself: an object with both "method" and "result" is classified
  // as a request or notification.
  if (method_it != json.end()) {
    if (!method_it->is_string()) return invalid("Invalid Request: method must be a string", id);
    auto params_it = json.find("params");
    if (params_it != json.end() && !params_it->is_object() && !params_it->is_array()) {
      return invalid("Invalid Request: params must be an object", id);
    }
    // A request whose id is null is neither a valid request nor a notification.
    if (has_id && !id) return invalid("Invalid Request: id must not be null");
    m.method_ = method_it->get<std::string>();
    m.kind_ = id ? Message::Kind::kRequest : Message::Kind::kNotification;
    return m;
  }
  if (!response) return invalid("Invalid Request: no method, result or error", id);
  if (has_result && has_error) return invalid("Invalid Request: a response carries both result and error");
  if (has_result) {
    if (!id) return invalid("Invalid Request: a result needs an id");
    m.kind_ = Message::Kind::kResult;
    return m;
  }
  const Json& err = Member(json, "error");
  // A missing code arrives as null and fails IsIntCode. The message member is not checked; error()
  // reads a missing one as empty.
  if (!err.is_object() || !IsIntCode(Member(err, "code"))) {
    return invalid("Invalid Request: malformed error object");
  }
  m.kind_ = Message::Kind::kError;
  return m;
}

Result<Message> ParseMessage(std::string_view text) {
  auto json = ParseJson<Json>(text);
  if (!json) {
    JsonRpcError e{kParseError, "Parse error", std::nullopt};
    // The answer says only "Parse error"; the parser's reason stays the cause.
    return Error::WithCause("Parse error", json.error()).WithPayload(InvalidMessage{std::move(e), std::nullopt});
  }
  return ParseMessage(*json);
}

Message MakeErrorResponse(const Error& error, const std::optional<RequestId>& id) {
  std::optional<RequestId> use = id;
  // The id in the payload wins over the argument. A response-shaped failure has none, so its
  // answer carries the caller's `id`, which is null by default.
  if (const auto* invalid = error.As<InvalidMessage>(); invalid != nullptr && invalid->id) {
    use = invalid->id;
  }
  return Message::MakeError(use, ToJsonRpcError(error));
}

}  // namespace tarnwell::mcp
