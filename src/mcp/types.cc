/*
 * Builds, checks and reads MCP requests, results and descriptors as typed views over JSON trees
 * held in json_. Incoming messages pass through the FromMessage functions, which check the
 * required params, then pack method and params into one object that the record wraps. After that
 * the getters read leniently: a missing or wrongly typed member comes back as null, an empty
 * string, false or an empty list instead of an error. The Mutable functions do the reverse and
 * replace whatever has the wrong shape, so that callers can write at once.
 */
#include "mcp/types.h"

#include <algorithm>
#include <utility>

namespace tarnwell::mcp {

namespace {

// One shared static null lets lookups return a reference even on a miss.
const Json& NullJson() {
  static const Json kNull = nullptr;
  return kNull;
}

// A non-object and an absent key both give null, so calls can be nested without checks between
// them. An explicit JSON null cannot be told from absence. The result refers into object, so
// object must outlive it and must not be a temporary.
const Json& Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return NullJson();
  auto it = object.find(key);
  return it == object.end() ? NullJson() : *it;
}

// Empty means absent, wrongly typed or really empty; use GetOptionalString where the difference
// matters.
std::string StringMember(const Json& object, std::string_view key) {
  const Json& v = Member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The object check comes first because Member would report a non-object as a missing key, giving a
// misleading message. An empty string passes. For example, {} checked as "tool" with key "name"
// gives: tool needs a string "name".
Result<void> NeedObjectWithString(const Json& json, std::string_view what, std::string_view key) {
  if (!json.is_object()) return Error(std::string(what) + " must be a JSON object");
  if (!Member(json, key).is_string()) {
    return Error(std::string(what) + " needs a string \"" + std::string(key) + "\"");
  }
  return Ok();
}

// Used by the FromMessage functions, whose errors carry the JSON-RPC code; the FromJson functions
// return plain errors instead.
Error InvalidParams(std::string text) { return MakeJsonRpcError(kInvalidParams, std::move(text)); }

// Common checks of a request's params: an object (absent counts as empty).
Result<Json> ParamsObject(const Message& message) {
  const Json& params = message.params();
  // Turning null into {} leaves the complaint to the caller's own check: a tool call without
  // params fails with "name must be a string".
  if (params.is_null()) return Json::object();
  if (!params.is_object()) return InvalidParams("Invalid params: params must be an object");
  // This is a copy, so callers may move from it while the message stays intact.
  return params;
}

// Only method and params are carried over, so the request id is not available from the resulting
// record.
Json RequestJson(const Message& message, Json params) {
  return Json{{"method", message.method()}, {"params", std::move(params)}};
}

}  // namespace

// Versions are compared as exact strings, with no ordering: a later revision that is not listed is
// unsupported.
bool IsSupportedProtocolVersion(std::string_view version) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) !=
         kSupportedProtocolVersions.end();
}

// ---- JsonRecord ----

Json& JsonRecord::MutableMeta() {
  // Indexing with a string key works only on an object or null, so any other value is replaced
  // first. The lookup then inserts null when "_meta" is absent, and one is_object test covers both
  // a missing and a wrongly typed value, whose old content is lost.
  if (!json_.is_object()) json_ = Json::object();
  Json& meta = json_["_meta"];
  if (!meta.is_object()) meta = Json::object();
  return meta;
}

const Json& JsonRecord::Get(std::string_view key) const { return Member(json_, key); }

std::string JsonRecord::GetString(std::string_view key) const { return StringMember(json_, key); }

// Unlike GetString, this keeps a present but empty string apart from a missing or non-string one.
std::optional<std::string> JsonRecord::GetOptionalString(std::string_view key) const {
  const Json& v = Get(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

Implementation::Implementation(std::string_view name, std::string_view version)
    : JsonRecord(Json{{"name", std::string(name)}, {"version", std::string(version)}}) {}

// ---- ServerCapabilities ----

bool ServerCapabilities::Flag(std::string_view capability, std::string_view flag) const {
  // Only a real JSON true counts. An absent capability, an absent flag, 1 and "true" all give
  // false, and the type test must precede get<bool>, which throws on other types.
  const Json& v = Member(Get(capability), flag);
  return v.is_boolean() && v.get<bool>();
}

ServerCapabilities& ServerCapabilities::EnableLogging() {
  // The empty object itself declares the capability; it has no flags to query.
  Set("logging", Json::object());
  return *this;
}

ServerCapabilities& ServerCapabilities::EnableTools(bool list_changed) {
  // The flag is written even when false, so the capability is still declared: {"listChanged":
  // false} means tools exist but changes are not announced.
  Set("tools", Json{{"listChanged", list_changed}});
  return *this;
}

ServerCapabilities& ServerCapabilities::EnablePrompts(bool list_changed) {
  Set("prompts", Json{{"listChanged", list_changed}});
  return *this;
}

ServerCapabilities& ServerCapabilities::EnableResources(bool subscribe, bool list_changed) {
  Set("resources", Json{{"subscribe", subscribe}, {"listChanged", list_changed}});
  return *this;
}

ServerCapabilities& ServerCapabilities::EnableCompletions() {
  Set("completions", Json::object());
  return *this;
}

// ---- tools, prompts, resources ----

Tool::Tool(std::string_view name) : JsonRecord(Json{{"name", std::string(name)}}) {}

// Only name is checked; other members are kept as they came, so later reads must tolerate odd
// types.
Result<Tool> Tool::FromJson(Json json) {
  if (auto r = NeedObjectWithString(json, "tool", "name"); !r) return r.error();
  return Tool(std::move(json));
}

bool PromptArgument::Required() const {
  const Json& v = Get("required");
  return v.is_boolean() && v.get<bool>();
}

Prompt::Prompt(std::string_view name) : JsonRecord(Json{{"name", std::string(name)}}) {}

Result<Prompt> Prompt::FromJson(Json json) {
  if (auto r = NeedObjectWithString(json, "prompt", "name"); !r) return r.error();
  return Prompt(std::move(json));
}

// Elements are copied without checks. One that is not an object still yields an entry, whose
// getters then return their empty defaults.
std::vector<PromptArgument> Prompt::Arguments() const {
  std::vector<PromptArgument> out;
  const Json& args = Get("arguments");
  if (args.is_array()) {
    for (const Json& a : args) out.emplace_back(a);
  }
  return out;
}

Resource::Resource(std::string_view uri, std::string_view name)
    : JsonRecord(Json{{"uri", std::string(uri)}, {"name", std::string(name)}}) {}

// Only uri is required here, although the other constructor also sets a name, so a parsed resource
// may have none.
Result<Resource> Resource::FromJson(Json json) {
  if (auto r = NeedObjectWithString(json, "resource", "uri"); !r) return r.error();
  return Resource(std::move(json));
}

ResourceTemplate::ResourceTemplate(std::string_view uri_template, std::string_view name)
    : JsonRecord(Json{{"uriTemplate", std::string(uri_template)}, {"name", std::string(name)}}) {}

Result<ResourceTemplate> ResourceTemplate::FromJson(Json json) {
  if (auto r = NeedObjectWithString(json, "resource template", "uriTemplate"); !r) return r.error();
  return ResourceTemplate(std::move(json));
}

ResourceContents ResourceContents::MakeText(std::string_view uri, std::string_view text,
                                            std::string_view mime_type) {
  Json j{{"uri", std::string(uri)}};
  // An empty type is left out rather than sent as "", while text below is written even when empty
  // because the key marks these contents as text.
  if (!mime_type.empty()) j["mimeType"] = std::string(mime_type);
  j["text"] = std::string(text);
  return ResourceContents(std::move(j));
}

// The data must already be base64; it is neither encoded nor checked here.
ResourceContents ResourceContents::MakeBlob(std::string_view uri, std::string_view base64,
                                            std::string_view mime_type) {
  Json j{{"uri", std::string(uri)}};
  if (!mime_type.empty()) j["mimeType"] = std::string(mime_type);
  j["blob"] = std::string(base64);
  return ResourceContents(std::move(j));
}

// ---- content ----

Content Content::MakeText(std::string_view text) {
  return Content(Json{{"type", "text"}, {"text", std::string(text)}});
}

// mimeType is written even when empty, unlike in MakeResourceLink and the resource contents.
Content Content::MakeImage(std::string_view base64, std::string_view mime_type) {
  return Content(Json{{"type", "image"}, {"data", std::string(base64)}, {"mimeType", std::string(mime_type)}});
}

Content Content::MakeAudio(std::string_view base64, std::string_view mime_type) {
  return Content(Json{{"type", "audio"}, {"data", std::string(base64)}, {"mimeType", std::string(mime_type)}});
}

Content Content::MakeEmbeddedResource(const ResourceContents& resource) {
  // The contents sit one level down, as in {"type": "resource", "resource": {"uri": ...}}, so
  // their own keys cannot clash with type.
  return Content(Json{{"type", "resource"}, {"resource", resource.ToJson()}});
}

Content Content::MakeResourceLink(std::string_view uri, std::string_view name, std::string_view mime_type) {
  Json j{{"type", "resource_link"}, {"uri", std::string(uri)}, {"name", std::string(name)}};
  if (!mime_type.empty()) j["mimeType"] = std::string(mime_type);
  return Content(std::move(j));
}

// ---- requests ----

Json& RequestRecord::MutableParams() {
  // Setters go through here, so they work on a record without usable params. Params of another
  // type are discarded: [1, 2] becomes {} before the new member is written.
  if (!json_.is_object()) json_ = Json::object();
  Json& params = json_["params"];
  if (!params.is_object()) params = Json::object();
  return params;
}

InitializeRequest::InitializeRequest(std::string_view protocol_version, const Implementation& client_info,
                                     Json capabilities)
    : RequestRecord(Json{{"method", method::kInitialize},
                         {"params",
                          {{"protocolVersion", std::string(protocol_version)},
                           {"capabilities", std::move(capabilities)},
                           {"clientInfo", client_info.ToJson()}}}}) {}

std::string InitializeRequest::ProtocolVersion() const { return StringMember(Params(), "protocolVersion"); }
// Without clientInfo this wraps a null, and its string getters return empty strings.
Implementation InitializeRequest::ClientInfo() const { return Implementation(Member(Params(), "clientInfo")); }
const Json& InitializeRequest::Capabilities() const { return Member(Params(), "capabilities"); }

CallToolRequest::CallToolRequest(std::string_view name, Json arguments)
    : RequestRecord(Json{{"method", method::kToolsCall},
                         {"params", {{"name", std::string(name)}, {"arguments", std::move(arguments)}}}}) {}

// The method name is not compared with tools/call, so the caller must have chosen this function by
// method already.
Result<CallToolRequest> CallToolRequest::FromMessage(const Message& message) {
  auto params = ParamsObject(message);
  if (!params) return params.error();
  if (!Member(*params, "name").is_string()) return InvalidParams("Invalid params: name must be a string");
  const Json& args = Member(*params, "arguments");
  // Null is let through because arguments are optional; Arguments() then returns null, which
  // handlers must accept besides an object.
  if (!args.is_null() && !args.is_object()) return InvalidParams("Invalid params: arguments must be an object");
  // The checks above must come before this move, since args refers into *params.
  return CallToolRequest(RequestJson(message, std::move(*params)));
}

std::string CallToolRequest::Name() const { return StringMember(Params(), "name"); }
void CallToolRequest::SetName(std::string_view name) { MutableParams()["name"] = std::string(name); }
const Json& CallToolRequest::Arguments() const { return Member(Params(), "arguments"); }
const Json& CallToolRequest::RequestMeta() const { return Member(Params(), "_meta"); }

GetPromptRequest::GetPromptRequest(std::string_view name, std::map<std::string, std::string> arguments)
    : RequestRecord(Json{{"method", method::kPromptsGet}, {"params", {{"name", std::string(name)}}}}) {
  // The member is left out when there is nothing to pass, instead of sending an empty object.
  if (!arguments.empty()) {
    Json args = Json::object();
    for (auto& [k, v] : arguments) args[k] = v;
    MutableParams()["arguments"] = std::move(args);
  }
}

Result<GetPromptRequest> GetPromptRequest::FromMessage(const Message& message) {
  auto params = ParamsObject(message);
  if (!params) return params.error();
  if (!Member(*params, "name").is_string()) return InvalidParams("Invalid params: name must be a string");
  const Json& args = Member(*params, "arguments");
  if (!args.is_null()) {
    if (!args.is_object()) return InvalidParams("Invalid params: arguments must be an object");
    // Prompt arguments are stricter than tool arguments: each value must be a string, so {"count":
    // 3} is refused with "argument 'count' must be a string".
    for (const auto& [k, v] : args.items()) {
      if (!v.is_string()) return InvalidParams("Invalid params: argument '" + k + "' must be a string");
    }
  }
  return GetPromptRequest(RequestJson(message, std::move(*params)));
}

std::string GetPromptRequest::Name() const { return StringMember(Params(), "name"); }
void GetPromptRequest::SetName(std::string_view name) { MutableParams()["name"] = std::string(name); }

std::map<std::string, std::string> GetPromptRequest::Arguments() const {
  std::map<std::string, std::string> out;
  const Json& args = Member(Params(), "arguments");
  if (args.is_object()) {
    for (const auto& [k, v] : args.items()) {
      // FromMessage has already refused non-string values, but a record built or edited another
      // way may hold them; they are skipped.
      if (v.is_string()) out[k] = v.get<std::string>();
    }
  }
  return out;
}

ReadResourceRequest::ReadResourceRequest(std::string_view uri)
    : RequestRecord(Json{{"method", method::kResourcesRead}, {"params", {{"uri", std::string(uri)}}}}) {}

// Only uri is checked; arguments pass through with whatever type they have.
Result<ReadResourceRequest> ReadResourceRequest::FromMessage(const Message& message) {
  auto params = ParamsObject(message);
  if (!params) return params.error();
  if (!Member(*params, "uri").is_string()) return InvalidParams("Invalid params: uri must be a string");
  return ReadResourceRequest(RequestJson(message, std::move(*params)));
}

std::string ReadResourceRequest::Uri() const { return StringMember(Params(), "uri"); }
void ReadResourceRequest::SetUri(std::string_view uri) { MutableParams()["uri"] = std::string(uri); }
const Json& ReadResourceRequest::Arguments() const { return Member(Params(), "arguments"); }
void ReadResourceRequest::SetArguments(Json arguments) { MutableParams()["arguments"] = std::move(arguments); }

Result<CompleteRequest> CompleteRequest::FromMessage(const Message& message) {
  auto params = ParamsObject(message);
  if (!params) return params.error();
  const Json& ref = Member(*params, "ref");
  // The nested lookup covers a missing ref, a non-object ref and a non-string type with one test
  // and one message.
  if (!Member(ref, "type").is_string()) return InvalidParams("Invalid params: ref must be an object with a string type");
  const Json& argument = Member(*params, "argument");
  if (!Member(argument, "name").is_string() || !Member(argument, "value").is_string()) {
    return InvalidParams("Invalid params: argument must be an object with string name and value");
  }
  // The name or uri inside ref and the optional context are not checked, so RefName() may be empty
  // and ContextArguments() null.
  return CompleteRequest(RequestJson(message, std::move(*params)));
}

std::string CompleteRequest::RefType() const { return StringMember(Member(Params(), "ref"), "type"); }
std::string CompleteRequest::RefName() const {
  const Json& ref = Member(Params(), "ref");
  // The key depends on the reference type: "ref/resource" is identified by uri, and any other
  // type, known or not, by name.
  return StringMember(ref, RefType() == "ref/resource" ? "uri" : "name");
}
std::string CompleteRequest::ArgumentName() const { return StringMember(Member(Params(), "argument"), "name"); }
std::string CompleteRequest::ArgumentValue() const { return StringMember(Member(Params(), "argument"), "value"); }
const Json& CompleteRequest::ContextArguments() const { return Member(Member(Params(), "context"), "arguments"); }

// ---- results ----

ServerCapabilities InitializeResult::Capabilities() const {
  const Json& caps = Get("capabilities");
  // An unusable value becomes an empty object, so every Flag query on the result answers false.
  return ServerCapabilities(caps.is_object() ? caps : Json::object());
}

CallToolResult CallToolResult::MakeText(std::string_view text, bool is_error) {
  CallToolResult r(Json{{"content", Json::array({Content::MakeText(text).ToJson()})}});
  // isError is written only for failures; IsError() reads its absence as success.
  if (is_error) r.SetIsError(true);
  return r;
}

// Returns copies, so edits to them reach the result only through SetContent; MutableContent gives
// access in place.
std::vector<Content> CallToolResult::ContentItems() const {
  std::vector<Content> out;
  const Json& items = Get("content");
  if (items.is_array()) {
    for (const Json& c : items) out.emplace_back(c);
  }
  return out;
}

void CallToolResult::SetContent(const std::vector<Content>& items) {
  // Starting from an explicit array means an empty list is stored as [] and not as null.
  Json arr = Json::array();
  for (const auto& c : items) arr.push_back(c.ToJson());
  Set("content", std::move(arr));
}

Json& CallToolResult::MutableContent() {
  if (!json_.is_object()) json_ = Json::object();
  Json& c = json_["content"];
  // Covers both a missing content, which the lookup above inserted as null, and one of another
  // type, which is dropped.
  if (!c.is_array()) c = Json::array();
  return c;
}

bool CallToolResult::IsError() const {
  const Json& v = Get("isError");
  return v.is_boolean() && v.get<bool>();
}

const Json& GetPromptResult::Messages() const {
  // A static array gives the returned reference something lasting to point to, and callers can
  // iterate without testing for null.
  static const Json kEmpty = Json::array();
  const Json& m = Get("messages");
  return m.is_array() ? m : kEmpty;
}

void GetPromptResult::AddMessage(std::string_view role, const Content& content) {
  Json& m = json_["messages"];
  // The first message creates the array; later ones are appended, so messages keep the order of
  // the calls.
  if (!m.is_array()) m = Json::array();
  m.push_back(Json{{"role", std::string(role)}, {"content", content.ToJson()}});
}

// Text and blob entries come back alike and unchecked, in their original order; the caller tells
// them apart by the key present.
std::vector<ResourceContents> ReadResourceResult::Contents() const {
  std::vector<ResourceContents> out;
  const Json& items = Get("contents");
  if (items.is_array()) {
    for (const Json& c : items) out.emplace_back(c);
  }
  return out;
}

}  // namespace tarnwell::mcp
