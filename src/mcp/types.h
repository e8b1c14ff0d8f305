// MCP protocol records: implementation info, capabilities, tools, prompts,
// resources, resource templates, content items, requests and results.
//
// Every record keeps the JSON object it was built from. Accessors read the
// fields this layer and the gateway need; setters change one field in place;
// everything else (fields of newer protocol revisions, `_meta`, annotations,
// schemas) is carried unchanged, in its original key order, by ToJson(). A
// record built from nothing starts as an empty object.
//
// FromJson validates only what the layer relies on (for example that a tool
// has a string `name`) and fails with a plain Error otherwise; it never drops
// fields.
//
// Thread-safety: plain values; safe to share read-only, not to modify
// concurrently.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/jsonrpc.h"

namespace tarnwell::mcp {

// Protocol revisions this layer speaks, newest first.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
bool IsSupportedProtocolVersion(std::string_view version);

// Method and notification names.
namespace method {
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kToolsList = "tools/list";
inline constexpr std::string_view kToolsCall = "tools/call";
inline constexpr std::string_view kPromptsList = "prompts/list";
inline constexpr std::string_view kPromptsGet = "prompts/get";
inline constexpr std::string_view kResourcesList = "resources/list";
inline constexpr std::string_view kResourcesTemplatesList = "resources/templates/list";
inline constexpr std::string_view kResourcesRead = "resources/read";
inline constexpr std::string_view kLoggingSetLevel = "logging/setLevel";
inline constexpr std::string_view kCompletionComplete = "completion/complete";
inline constexpr std::string_view kResourcesSubscribe = "resources/subscribe";
inline constexpr std::string_view kResourcesUnsubscribe = "resources/unsubscribe";
inline constexpr std::string_view kSamplingCreateMessage = "sampling/createMessage";
inline constexpr std::string_view kElicitationCreate = "elicitation/create";
inline constexpr std::string_view kInitialized = "notifications/initialized";
inline constexpr std::string_view kCancelled = "notifications/cancelled";
inline constexpr std::string_view kToolsListChanged = "notifications/tools/list_changed";
inline constexpr std::string_view kPromptsListChanged = "notifications/prompts/list_changed";
inline constexpr std::string_view kResourcesListChanged = "notifications/resources/list_changed";
inline constexpr std::string_view kResourcesUpdated = "notifications/resources/updated";
inline constexpr std::string_view kProgress = "notifications/progress";
inline constexpr std::string_view kLoggingMessage = "notifications/message";
}  // namespace method

// The common base: a JSON object and typed helpers over it. (Records whose
// typed constructor takes one string also take a `const char*`, so that
// Tool("echo") names a tool rather than parsing "echo" as JSON.)
class JsonRecord {
 public:
  JsonRecord() : json_(Json::object()) {}
  explicit JsonRecord(Json json) : json_(std::move(json)) {}

  const Json& ToJson() const { return json_; }
  Json& MutableJson() { return json_; }

  // `_meta`, or null when absent.
  const Json& Meta() const { return Get("_meta"); }
  // `_meta`, created as an empty object when absent (or not an object).
  Json& MutableMeta();

 protected:
  const Json& Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;  // "" when absent or not a string
  std::optional<std::string> GetOptionalString(std::string_view key) const;
  void Set(std::string_view key, Json value) { json_[std::string(key)] = std::move(value); }

  Json json_;
};

// Name and version of a client or server (`clientInfo`, `serverInfo`).
class Implementation : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  Implementation(std::string_view name, std::string_view version);
  std::string Name() const { return GetString("name"); }
  std::string Version() const { return GetString("version"); }
};

// What a server offers. Absent capabilities are absent keys; a present one is
// an object whose flags default to false.
class ServerCapabilities : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;

  bool HasLogging() const { return Get("logging").is_object(); }
  bool HasTools() const { return Get("tools").is_object(); }
  bool HasPrompts() const { return Get("prompts").is_object(); }
  bool HasResources() const { return Get("resources").is_object(); }
  bool HasCompletions() const { return Get("completions").is_object(); }
  bool ToolsListChanged() const { return Flag("tools", "listChanged"); }
  bool PromptsListChanged() const { return Flag("prompts", "listChanged"); }
  bool ResourcesListChanged() const { return Flag("resources", "listChanged"); }
  bool ResourcesSubscribe() const { return Flag("resources", "subscribe"); }

  ServerCapabilities& EnableLogging();
  ServerCapabilities& EnableTools(bool list_changed);
  ServerCapabilities& EnablePrompts(bool list_changed);
  ServerCapabilities& EnableResources(bool subscribe, bool list_changed);
  ServerCapabilities& EnableCompletions();

 private:
  bool Flag(std::string_view capability, std::string_view flag) const;
};

class Tool : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  explicit Tool(std::string_view name);
  explicit Tool(const char* name) : Tool(std::string_view(name)) {}
  static Result<Tool> FromJson(Json json);  // needs a string `name`

  std::string Name() const { return GetString("name"); }
  void SetName(std::string_view name) { Set("name", std::string(name)); }
  std::string Description() const { return GetString("description"); }
  void SetDescription(std::string_view d) { Set("description", std::string(d)); }
  // `inputSchema` (MCP requires an object schema; a tool built here without
  // one gets {"type":"object"} when it is added to a server).
  const Json& InputSchema() const { return Get("inputSchema"); }
  void SetInputSchema(Json schema) { Set("inputSchema", std::move(schema)); }
  const Json& OutputSchema() const { return Get("outputSchema"); }
  const Json& Annotations() const { return Get("annotations"); }
};

class PromptArgument : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  std::string Name() const { return GetString("name"); }
  std::string Description() const { return GetString("description"); }
  bool Required() const;
};

class Prompt : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  explicit Prompt(std::string_view name);
  explicit Prompt(const char* name) : Prompt(std::string_view(name)) {}
  static Result<Prompt> FromJson(Json json);  // needs a string `name`

  std::string Name() const { return GetString("name"); }
  void SetName(std::string_view name) { Set("name", std::string(name)); }
  std::string Description() const { return GetString("description"); }
  std::vector<PromptArgument> Arguments() const;
};

class Resource : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  Resource(std::string_view uri, std::string_view name);
  static Result<Resource> FromJson(Json json);  // needs a string `uri`

  std::string Uri() const { return GetString("uri"); }
  void SetUri(std::string_view uri) { Set("uri", std::string(uri)); }
  std::string Name() const { return GetString("name"); }
  std::string Description() const { return GetString("description"); }
  std::string MimeType() const { return GetString("mimeType"); }
};

class ResourceTemplate : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  ResourceTemplate(std::string_view uri_template, std::string_view name);
  static Result<ResourceTemplate> FromJson(Json json);  // needs a string `uriTemplate`

  std::string UriTemplate() const { return GetString("uriTemplate"); }
  void SetUriTemplate(std::string_view text) { Set("uriTemplate", std::string(text)); }
  std::string Name() const { return GetString("name"); }
  std::string Description() const { return GetString("description"); }
  std::string MimeType() const { return GetString("mimeType"); }
};

// The contents of a resource: text or base64 `blob`, with its URI.
class ResourceContents : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  static ResourceContents MakeText(std::string_view uri, std::string_view text,
                                   std::string_view mime_type = {});
  static ResourceContents MakeBlob(std::string_view uri, std::string_view base64,
                                   std::string_view mime_type = {});
  std::string Uri() const { return GetString("uri"); }
  std::string MimeType() const { return GetString("mimeType"); }
  std::optional<std::string> Text() const { return GetOptionalString("text"); }
  std::optional<std::string> Blob() const { return GetOptionalString("blob"); }
};

// One content item of a tool result or prompt message, told apart by `type`:
// "text", "image", "audio", "resource" (embedded) or "resource_link".
class Content : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  static Content MakeText(std::string_view text);
  static Content MakeImage(std::string_view base64, std::string_view mime_type);
  static Content MakeAudio(std::string_view base64, std::string_view mime_type);
  static Content MakeEmbeddedResource(const ResourceContents& resource);
  static Content MakeResourceLink(std::string_view uri, std::string_view name,
                                  std::string_view mime_type = {});

  std::string Type() const { return GetString("type"); }
  bool IsText() const { return Type() == "text"; }
  std::string Text() const { return GetString("text"); }
  void SetText(std::string_view text) { Set("text", std::string(text)); }
  std::string Data() const { return GetString("data"); }
  std::string MimeType() const { return GetString("mimeType"); }
  // The embedded resource of a "resource" item.
  ResourceContents EmbeddedResource() const { return ResourceContents(Get("resource")); }
  std::string Uri() const { return GetString("uri"); }  // of a "resource_link" item
};

// ---- requests (the `method` and `params` of the JSON-RPC request) ----

// A request record holds {"method": ..., "params": {...}} so that what a
// handler forwards or audits is the request as received.
class RequestRecord : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  std::string Method() const { return GetString("method"); }
  const Json& Params() const { return Get("params"); }
  Json& MutableParams();
};

class InitializeRequest : public RequestRecord {
 public:
  using RequestRecord::RequestRecord;
  InitializeRequest(std::string_view protocol_version, const Implementation& client_info,
                    Json capabilities = Json::object());
  std::string ProtocolVersion() const;
  Implementation ClientInfo() const;
  const Json& Capabilities() const;
};

class CallToolRequest : public RequestRecord {
 public:
  using RequestRecord::RequestRecord;
  explicit CallToolRequest(std::string_view name, Json arguments = Json::object());
  explicit CallToolRequest(const char* name, Json arguments = Json::object())
      : CallToolRequest(std::string_view(name), std::move(arguments)) {}
  // Needs params with a string `name`; `arguments`, when present, an object.
  static Result<CallToolRequest> FromMessage(const Message& message);

  std::string Name() const;
  void SetName(std::string_view name);
  // `arguments`, or null when absent.
  const Json& Arguments() const;
  // The request's own `params._meta` (progress token and the like), or null.
  const Json& RequestMeta() const;
};

class GetPromptRequest : public RequestRecord {
 public:
  using RequestRecord::RequestRecord;
  explicit GetPromptRequest(std::string_view name,
                            std::map<std::string, std::string> arguments = {});
  explicit GetPromptRequest(const char* name, std::map<std::string, std::string> arguments = {})
      : GetPromptRequest(std::string_view(name), std::move(arguments)) {}
  // Needs a string `name`; `arguments`, when present, an object of strings.
  static Result<GetPromptRequest> FromMessage(const Message& message);

  std::string Name() const;
  void SetName(std::string_view name);
  std::map<std::string, std::string> Arguments() const;
};

class ReadResourceRequest : public RequestRecord {
 public:
  using RequestRecord::RequestRecord;
  explicit ReadResourceRequest(std::string_view uri);
  explicit ReadResourceRequest(const char* uri) : ReadResourceRequest(std::string_view(uri)) {}
  // Needs a string `uri`.
  static Result<ReadResourceRequest> FromMessage(const Message& message);

  std::string Uri() const;
  void SetUri(std::string_view uri);
  // `arguments`, or null when absent. For a read matched by a template the
  // server sets it to {variable: [values...]}.
  const Json& Arguments() const;
  void SetArguments(Json arguments);
};

// completion/complete: suggestions for one argument of a prompt
// (`ref` {"type":"ref/prompt","name":...}) or of a resource template
// (`ref` {"type":"ref/resource","uri":...}).
class CompleteRequest : public RequestRecord {
 public:
  using RequestRecord::RequestRecord;
  // Needs an object `ref` with a string `type` and an object `argument` with
  // string `name` and `value`.
  static Result<CompleteRequest> FromMessage(const Message& message);

  std::string RefType() const;
  // The prompt's name for "ref/prompt", the template text for "ref/resource".
  std::string RefName() const;
  std::string ArgumentName() const;
  std::string ArgumentValue() const;
  // `context.arguments`: the values of arguments already chosen, or null.
  const Json& ContextArguments() const;
};

// ---- results ----

class InitializeResult : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  std::string ProtocolVersion() const { return GetString("protocolVersion"); }
  Implementation ServerInfo() const { return Implementation(Get("serverInfo")); }
  ServerCapabilities Capabilities() const;
  std::string Instructions() const { return GetString("instructions"); }
};

class CallToolResult : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  static CallToolResult MakeText(std::string_view text, bool is_error = false);

  std::vector<Content> ContentItems() const;
  void SetContent(const std::vector<Content>& items);
  // The `content` array itself, created when absent, for edits in place.
  Json& MutableContent();
  bool IsError() const;
  void SetIsError(bool is_error) { Set("isError", is_error); }
  const Json& StructuredContent() const { return Get("structuredContent"); }
};

class GetPromptResult : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  std::string Description() const { return GetString("description"); }
  // `messages`: each {"role": ..., "content": {...}}; an empty array when absent.
  const Json& Messages() const;
  void AddMessage(std::string_view role, const Content& content);
};

class ReadResourceResult : public JsonRecord {
 public:
  using JsonRecord::JsonRecord;
  std::vector<ResourceContents> Contents() const;
};

// One page of a list request: the items and the cursor of the next page.
template <class T>
struct ListPage {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  Json json;  // the whole result as received (its `_meta` included)
};

}  // namespace tarnwell::mcp
