/*
 * Checks the JSON-RPC message layer and the record types that sit on raw JSON. Table-driven tests
 * feed case texts to ParseMessage and compare the outcome as a parsed message, as the reply
 * MakeErrorResponse builds from the error, or as an error code. Other tests cover request ids,
 * wrapped errors and records that keep members they do not know. The tests share no state, and the
 * loops use SCOPED_TRACE so that a failure names its case.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "mcp/types.h"

namespace tarnwell::mcp {
namespace {

TEST(JsonRpcTest, ClassifiesMessagesAndKeepsUnknownMembers) {
  struct Case {
    std::string text;
    Message::Kind kind;
    std::string method;
    Json id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"x":1}}})", Message::Kind::kRequest,
       "tools/list", 7},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", Message::Kind::kRequest, "ping", "a"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::kNotification,
       "notifications/initialized", nullptr},
      {R"({"jsonrpc":"2.0","id":3,"result":{"z":1,"a":2}})", Message::Kind::kResult, "", 3},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", Message::Kind::kError, "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMessage(std::string_view(c.text));
    // This has to be an ASSERT: the checks below dereference m, which holds no message when
    // parsing failed.
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->kind(), c.kind);
    EXPECT_EQ(m->method(), c.method);
    // A notification has no id and an error may carry a null one; both compare as JSON null here.
    EXPECT_EQ(m->id() ? m->id()->ToJson() : Json(nullptr), c.id);
    // Re-serialising gives back the same text, key order included.
    EXPECT_EQ(m->Serialize(), c.text);
  }
}

TEST(JsonRpcTest, ErrorResponsesCarryCodeAndPeerIds) {
  // The wrong version makes the message invalid, yet its id "x" is still recovered and travels
  // inside the error to the reply.
  auto invalid = ParseMessage(std::string_view(R"({"jsonrpc":"1.0","id":"x","method":"ping"})"));
  ASSERT_FALSE(invalid.ok());
  Message reply = MakeErrorResponse(invalid.error());
  EXPECT_EQ(reply.ToJson()["id"], "x");
  EXPECT_EQ(reply.error().code, kInvalidRequest);

  // A request with a null id is refused, not read as a notification, and the reply to it carries a
  // null id.
  auto null_id = ParseMessage(std::string_view(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"));
  ASSERT_FALSE(null_id.ok());
  EXPECT_TRUE(MakeErrorResponse(null_id.error()).ToJson()["id"].is_null());

  // Wrapping puts the context before the text and keeps the JSON-RPC code. An error that never had
  // such a code is reported as an internal one.
  Error wrapped = Error::Wrap(MakeJsonRpcError(kInvalidParams, "bad cursor"), "listing");
  EXPECT_EQ(ToJsonRpcError(wrapped).code, kInvalidParams);
  EXPECT_EQ(ToJsonRpcError(wrapped).message, "listing: bad cursor");
  EXPECT_EQ(ToJsonRpcError(Error("plain")).code, kInternalError);
}

// A message shaped as a response is never answered under its id, which
// names a request of ours: the peer would read the error as the answer to
// its own request of that id. A malformed request still gets its id back.
TEST(JsonRpcTest, MalformedResponsesAreNotAnsweredUnderTheirId) {
  struct Case {
    std::string text;
    bool response;
    std::string message;
    Json answer_id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{},"error":{"code":-32603,"message":"m"}})", true,
       "Invalid Request: a response carries both result and error", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":"x","message":"m"}})", true,
       "Invalid Request: malformed error object", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"error":"m"})", true, "Invalid Request: malformed error object", nullptr},
      {R"({"jsonrpc":"2.0","result":{}})", true, "Invalid Request: a result needs an id", nullptr},
      {R"({"jsonrpc":"1.0","id":7,"result":{}})", true, "Invalid Request: jsonrpc must be \"2.0\"", nullptr},
      {R"({"jsonrpc":"2.0","id":[7],"result":{}})", true, "Invalid Request: id must be an integer or a string",
       nullptr},
      {R"({"jsonrpc":"2.0","id":7})", false, "Invalid Request: no method, result or error", 7},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", false, "Invalid Request: jsonrpc must be \"2.0\"", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMessage(std::string_view(c.text));
    ASSERT_FALSE(m.ok());
    // The error itself records that the text was shaped as a response; Server::HandleMessage
    // relies on this to stay silent.
    EXPECT_EQ(IsInvalidResponse(m.error()), c.response);
    Message reply = MakeErrorResponse(m.error());
    EXPECT_EQ(reply.ToJson()["id"], c.answer_id);
    EXPECT_EQ(reply.error().code, kInvalidRequest);
    EXPECT_EQ(reply.error().message, c.message);
  }
  EXPECT_FALSE(IsInvalidResponse(Error("plain")));
  // Text that is not JSON at all cannot be recognised as a response, so it counts as an ordinary
  // parse failure.
  EXPECT_FALSE(IsInvalidResponse(ParseMessage(std::string_view("{oops")).error()));
}

TEST(JsonRpcTest, ErrorCodesOutsideIntAreMalformed) {
  struct Case {
    std::string code;
    bool ok;
  };
  // The accepted extremes are the ends of a 32-bit int. 4294934596 is 2^32 - 32700, so keeping
  // only its low 32 bits would give -32700.
  const std::vector<Case> cases = {
      {"-32700", true},
      {"2147483647", true},
      {"-2147483648", true},
      // Read as an int these would come back as other codes (-32700, 0).
      {"4294934596", false},
      {"-4294967296", false},
      {"18446744073709551615", false},
      {"1.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string text = R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + c.code + R"(,"message":"m"}})";
    auto m = ParseMessage(std::string_view(text));
    ASSERT_EQ(m.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->error().code, std::stoll(c.code));
    } else {
      // The whole message is refused as an invalid request; the code it tried to carry is not
      // passed on.
      EXPECT_EQ(ToJsonRpcError(m.error()).code, kInvalidRequest);
    }
  }
}

TEST(JsonRpcTest, RequestIdsOfDifferentTypesDiffer) {
  // Key() has to tell the number 1 from the string "1", because the server finds requests in
  // flight by that key.
  EXPECT_NE(RequestId(1).Key(), RequestId(std::string("1")).Key());
  EXPECT_FALSE(RequestId::FromJson(Json(1.5)).ok());
  EXPECT_FALSE(RequestId::FromJson(Json(nullptr)).ok());
}

TEST(RecordsTest, UnknownFieldsPassThroughAndSettersChangeOnlyTheirField) {
  Json original = Json::parse(R"({"name":"read","title":"Read","inputSchema":{"type":"object","properties":{"b":{},"a":{}}},"annotations":{"readOnlyHint":true},"_meta":{"k":"v"},"x-new":[1]})");
  auto tool = Tool::FromJson(original);
  ASSERT_TRUE(tool.ok());
  tool->SetName("fs__read");
  Json want = original;
  want["name"] = "fs__read";
  // Comparing dumps instead of values makes member order count, such as "b" staying ahead of "a"
  // in the schema.
  EXPECT_EQ(tool->ToJson().dump(), want.dump());
  EXPECT_FALSE(Tool::FromJson(Json{{"title", "no name"}}).ok());

  CallToolResult result(Json::parse(R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"},{"type":"text","text":"t"}],"structuredContent":{"n":1},"isError":true})"));
  auto items = result.ContentItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Type(), "image");
  EXPECT_TRUE(items[1].IsText());
  EXPECT_TRUE(result.IsError());
  // The result starts without a _meta member, so this access has to create one, and it must leave
  // structuredContent as it was.
  result.MutableMeta()["validation_summary"] = Json::object();
  EXPECT_EQ(result.ToJson()["structuredContent"]["n"], 1);
  EXPECT_TRUE(result.ToJson()["_meta"].contains("validation_summary"));
}

}  // namespace
}  // namespace tarnwell::mcp
