// Fuzzes JSON-RPC message parsing and the MCP records decoded from it.
//
// The input is one message as a peer would send it. Properties checked:
// - a refused message carries the JSON-RPC code it must be answered with
//   (-32700 or -32600), and the error response built for it is itself a
//   valid message of kind error with that code; a malformed response is
//   never answered under its id;
// - an accepted message serializes to text that parses back to the same
//   message (kind, id, method, JSON);
// - the params and results of the main request kinds decode the way the
//   server and client cores decode them, the records' accessors never throw,
//   and every record's JSON survives a dump and a parse unchanged; editing a
//   record (renaming a tool call, replacing a result's content with its own
//   items) leaves a record that still reads back the same.
// Batches (arrays) go through ParseBatch member by member.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/types.h"

namespace {

namespace mcp = tarnwell::mcp;
using mcp::Json;
using tarnwell::fuzz::Check;

// A record's JSON must read back as itself once written out.
void CheckStable(const Json& j, const char* what) {
  std::string text = j.dump();
  auto back = tarnwell::ParseJson<Json>(text);
  Check(back.ok(), what);
  Check(*back == j, what);
  Check(back->dump() == text, what);
}

void TouchContent(const mcp::Content& c) {
  (void)c.Type();
  (void)c.IsText();
  (void)c.Text();
  (void)c.Data();
  (void)c.MimeType();
  (void)c.Uri();
  mcp::ResourceContents r = c.EmbeddedResource();
  (void)r.Uri();
  (void)r.Text();
  (void)r.Blob();
  CheckStable(c.ToJson(), "content item does not round-trip");
}

// A list result, read as the client reads one page.
template <class T, class Touch>
void DecodeList(const Json& result, const char* field, Touch touch) {
  if (!result.is_object()) return;
  auto items = result.find(field);
  if (items == result.end() || !items->is_array()) return;
  for (const Json& item : *items) {
    auto parsed = T::FromJson(item);
    if (!parsed) continue;
    touch(*parsed);
    CheckStable(parsed->ToJson(), "list item does not round-trip");
    Check(parsed->ToJson() == item, "FromJson changed the item");
  }
}

void DecodeResult(const Json& result) {
  if (!result.is_object()) return;  // the client refuses non-object results
  mcp::InitializeResult init(result);
  (void)init.ProtocolVersion();
  (void)init.ServerInfo().Name();
  (void)init.Instructions();
  mcp::ServerCapabilities caps = init.Capabilities();
  (void)caps.HasTools();
  (void)caps.ToolsListChanged();
  (void)caps.ResourcesSubscribe();
  (void)caps.PromptsListChanged();

  mcp::CallToolResult call(result);
  auto items = call.ContentItems();
  for (const auto& c : items) TouchContent(c);
  (void)call.IsError();
  (void)call.StructuredContent();
  // Writing the items back must give the same content array.
  mcp::CallToolResult rebuilt = call;
  rebuilt.SetContent(items);
  Check(rebuilt.ContentItems().size() == items.size(), "SetContent changed the item count");
  if (result.contains("content") && result["content"].is_array()) {
    Check(rebuilt.ToJson() == result, "SetContent with the same items changed the result");
  }
  rebuilt.SetIsError(!call.IsError());
  Check(rebuilt.IsError() != call.IsError(), "SetIsError did not take");
  (void)rebuilt.MutableContent();
  CheckStable(rebuilt.ToJson(), "edited tool result does not round-trip");

  mcp::GetPromptResult prompt(result);
  (void)prompt.Description();
  for (const Json& m : prompt.Messages()) {
    if (m.is_object() && m.contains("content")) TouchContent(mcp::Content(m["content"]));
  }
  mcp::ReadResourceResult read(result);
  for (const auto& r : read.Contents()) {
    (void)r.Uri();
    (void)r.Text();
    (void)r.Blob();
    (void)r.MimeType();
  }

  DecodeList<mcp::Tool>(result, "tools", [](const mcp::Tool& t) {
    (void)t.Name();
    (void)t.Description();
    (void)t.InputSchema();
    (void)t.OutputSchema();
    (void)t.Annotations();
    (void)t.Meta();
  });
  DecodeList<mcp::Prompt>(result, "prompts", [](const mcp::Prompt& p) {
    for (const auto& a : p.Arguments()) {
      (void)a.Name();
      (void)a.Required();
    }
  });
  DecodeList<mcp::Resource>(result, "resources", [](const mcp::Resource& r) {
    (void)r.Uri();
    (void)r.MimeType();
  });
  DecodeList<mcp::ResourceTemplate>(result, "resourceTemplates",
                                    [](const mcp::ResourceTemplate& t) { (void)t.UriTemplate(); });
}

void DecodeRequest(const mcp::Message& m) {
  const std::string& method = m.method();
  if (method == mcp::method::kInitialize) {
    Json params = m.params().is_object() ? m.params() : Json::object();
    mcp::InitializeRequest req(Json{{"method", method}, {"params", params}});
    (void)req.ProtocolVersion();
    (void)req.ClientInfo().Name();
    (void)req.ClientInfo().Version();
    (void)req.Capabilities();
    (void)mcp::IsSupportedProtocolVersion(req.ProtocolVersion());
    CheckStable(req.ToJson(), "initialize request does not round-trip");
  } else if (method == mcp::method::kToolsCall) {
    auto req = mcp::CallToolRequest::FromMessage(m);
    if (!req) return;
    std::string name = req->Name();
    const Json args = req->Arguments();
    (void)req->RequestMeta();
    CheckStable(req->ToJson(), "tools/call request does not round-trip");
    // What a gateway does before forwarding: strip a prefix from the name.
    mcp::CallToolRequest renamed = *req;
    renamed.SetName(name.substr(name.size() / 2));
    Check(renamed.Name() == name.substr(name.size() / 2), "SetName did not take");
    Check(renamed.Arguments() == args, "SetName changed the arguments");
    (void)renamed.MutableMeta();
  } else if (method == mcp::method::kPromptsGet) {
    auto req = mcp::GetPromptRequest::FromMessage(m);
    if (!req) return;
    auto args = req->Arguments();
    mcp::GetPromptRequest again(req->Name(), args);
    Check(again.Arguments() == args, "prompt arguments do not round-trip");
  } else if (method == mcp::method::kResourcesRead) {
    auto req = mcp::ReadResourceRequest::FromMessage(m);
    if (!req) return;
    mcp::ReadResourceRequest again(req->Uri());
    Check(again.Uri() == req->Uri(), "resource URI does not round-trip");
    again.SetArguments(Json{{"v", Json::array({req->Uri()})}});
    CheckStable(again.ToJson(), "resources/read request does not round-trip");
  } else if (method == mcp::method::kCompletionComplete) {
    auto req = mcp::CompleteRequest::FromMessage(m);
    if (!req) return;
    (void)req->RefType();
    (void)req->RefName();
    (void)req->ArgumentName();
    (void)req->ArgumentValue();
    (void)req->ContextArguments();
  }
}

void CheckRefusal(const tarnwell::Error& err) {
  const auto* invalid = err.As<mcp::InvalidMessage>();
  Check(invalid != nullptr, "refused message without an InvalidMessage payload");
  Check(invalid->error.code == mcp::kParseError || invalid->error.code == mcp::kInvalidRequest,
        "refused message with an unexpected code");
  mcp::Message answer = mcp::MakeErrorResponse(err);
  auto back = mcp::ParseMessage(std::string_view(answer.Serialize()));
  Check(back.ok(), "error response does not parse");
  Check(back->kind() == mcp::Message::Kind::kError, "error response is not an error");
  Check(back->error().code == invalid->error.code, "error response lost the code");
  Check(back->id() == invalid->id, "error response lost the id");
  Check(!invalid->response || !invalid->id, "a malformed response would be answered under its id");
  Check(invalid->response == mcp::IsInvalidResponse(err), "IsInvalidResponse disagrees with the payload");
}

void CheckMessage(const mcp::Message& m) {
  std::string text = m.Serialize();
  auto again = mcp::ParseMessage(std::string_view(text));
  Check(again.ok(), "serialized message does not parse");
  Check(again->kind() == m.kind(), "kind changed on round trip");
  Check(again->id() == m.id(), "id changed on round trip");
  Check(again->method() == m.method(), "method changed on round trip");
  Check(again->ToJson() == m.ToJson(), "JSON changed on round trip");
  if (m.id()) {
    auto id = mcp::RequestId::FromJson(m.id()->ToJson());
    Check(id.ok() && id->Key() == m.id()->Key(), "id key changed");
  }
  switch (m.kind()) {
    case mcp::Message::Kind::kRequest:
    case mcp::Message::Kind::kNotification:
      DecodeRequest(m);
      break;
    case mcp::Message::Kind::kResult:
      DecodeResult(m.result());
      break;
    case mcp::Message::Kind::kError: {
      mcp::JsonRpcError e = m.error();
      // The code is read as the peer sent it, not as some other code.
      const Json& code = m.ToJson()["error"]["code"];
      Check(code.is_number_integer() && code == Json(e.code), "error code misread");
      mcp::Message rebuilt = mcp::Message::MakeError(m.id(), e);
      Check(rebuilt.error().code == e.code, "error code changed on rebuild");
      Check(rebuilt.error().message == e.message, "error message changed on rebuild");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mcp::ParseMessage(text);
  if (parsed.ok()) {
    CheckMessage(*parsed);
    return 0;
  }
  CheckRefusal(parsed.error());
  // A batch is refused here and taken apart by the server core instead.
  auto json = tarnwell::ParseJson<Json>(text);
  if (!json || !json->is_array()) return 0;
  auto members = mcp::ParseBatch(*json);
  if (!members) return 0;
  Check(members->size() == json->size(), "batch lost members");
  for (const auto& member : *members) {
    if (member.ok()) {
      CheckMessage(*member);
    } else {
      mcp::Message answer = mcp::MakeErrorResponse(member.error());
      Check(mcp::ParseMessage(std::string_view(answer.Serialize())).ok(), "batch member error does not parse");
    }
  }
  return 0;
}
