/*
 * Pins down the schema generator, the record decoder, base URL resolution and the chat client,
 * mostly by comparing exact text or fixed pieces of error messages. The first tests call functions
 * directly, many of them over a table of cases. The client tests share a fixture that turns the
 * client's coroutine into a blocking call: a test prepares the fake service, makes the call, then
 * checks the result and, where it matters, the requests the fake recorded. Verdict links the two
 * halves, since its schema is also the response format that the sample request carries.
 */
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "fake_chat_service.h"
#include "llm/chat_client.h"
#include "llm/json_schema.h"

namespace tarnwell::llm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeChatService;

// ---- records used by the schema tests ----

struct Verdict {
  // Starts as false so that an answer which leaves the key out, or sets it to null, decodes to a
  // denial. The decode table below holds this with its "missing allowed denies" and "null leaves
  // default" rows.
  bool allowed = false;
  std::string message;
  static constexpr std::string_view kJsonName = "Verdict";
  // The order of this tuple is the order of the keys in the schema's properties and required
  // lists. The schema tests compare the dumped text, so swapping two fields here makes them fail.
  static auto JsonFields() {
    return std::make_tuple(Field("allowed", &Verdict::allowed), Field("message", &Verdict::message));
  }
};

// Needs no kJsonName, because it is used only as a nested record and the schema expected for it
// has no $id to carry a name.
struct Inner {
  int64_t count = 0;
  double score = 0;
  static auto JsonFields() {
    // kOmitEmpty keeps score in the schema's properties but takes it out of required, which is why
    // the expected text for this record requires count alone.
    return std::make_tuple(Field("count", &Inner::count), Field("score", &Inner::score, kOmitEmpty));
  }
};

// Uses Inner twice, once directly and once as a list element, so the tests can show that both
// places get the full schema and that decode errors give the right path into each.
struct Outer {
  std::string name;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> items;
  static constexpr std::string_view kJsonName = "Outer";
  static auto JsonFields() {
    return std::make_tuple(Field("name", &Outer::name), Field("tags", &Outer::tags, kOmitEmpty),
                           Field("inner", &Outer::inner), Field("items", &Outer::items));
  }
};

TEST(GenerateSchemaTest, FlatRecordInDeclaredOrder) {
  // Neither field carries kOmitEmpty, so both must appear under required, and additionalProperties
  // must be false.
  EXPECT_EQ(GenerateSchema<Verdict>().dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:tarnwell:schema:Verdict",)"
            R"("type":"object","properties":{"allowed":{"type":"boolean"},"message":{"type":"string"}},)"
            R"("additionalProperties":false,"required":["allowed","message"]})");
}

TEST(GenerateSchemaTest, NestedRecordsInlineAndOmitEmptyOptional) {
  // The same text is spliced in twice below, after "inner" and as the items of the "items" list,
  // because a nested record is written out in full wherever it is used.
  const std::string inner =
      R"({"type":"object","properties":{"count":{"type":"integer"},"score":{"type":"number"}},)"
      R"("additionalProperties":false,"required":["count"]})";
  EXPECT_EQ(GenerateSchema<Outer>().dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:tarnwell:schema:Outer",)"
            R"("type":"object","properties":{"name":{"type":"string"},)"
            R"("tags":{"type":"array","items":{"type":"string"}},)"
            R"("inner":)" + inner + R"(,"items":{"type":"array","items":)" + inner + "}},"
            R"("additionalProperties":false,"required":["name","inner","items"]})");
  // States the inlining rule by itself, so that it still holds if someone updates the long
  // expected text above.
  EXPECT_EQ(GenerateSchema<Outer>().dump().find("$defs"), std::string::npos);
}

TEST(DecodeRecordTest, Table) {
  // Rows fill these members by position, so a new member belongs at the end with a default. Rows
  // with ok set to false are judged by error_part alone; their allowed and message values are not
  // read.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    bool allowed = false;
    std::string message;
    std::string error_part = "";
  };
  // Keys match without regard to case, and among keys that fold to the same field the last one in
  // the text wins: "allowed":true followed by "Allowed":false gives false. Text around the object
  // is refused unless it is whitespace, so a code fence or a second object is an error.
  const Case cases[] = {
      {"plain", R"({"allowed":true,"message":"ok"})", true, true, "ok"},
      {"whitespace around", " \n{\"allowed\":true}\n\t", true, true, ""},
      {"key case ignored", R"({"Allowed":true,"MESSAGE":"hi"})", true, true, "hi"},
      {"unknown keys ignored", R"({"allowed":true,"reason":"x","extra":{"a":[1]}})", true, true, ""},
      {"missing allowed denies", R"({"message":"looks fine"})", true, false, "looks fine"},
      {"empty object", "{}", true, false, ""},
      {"null leaves default", R"({"allowed":null,"message":null})", true, false, ""},
      {"later key wins, exact then folded", R"({"allowed":true,"Allowed":false})", true, false, ""},
      {"later key wins, folded then exact", R"({"ALLOWED":false,"allowed":true})", true, true, ""},
      {"wrong type for bool", R"({"allowed":"true"})", false, false, "", "cannot decode string into field allowed of type boolean"},
      {"wrong type for string", R"({"allowed":true,"message":5})", false, false, "", "cannot decode number into field message"},
      {"text after the object", R"({"allowed":true} thanks)", false, false, "", "invalid JSON"},
      {"text before the object", R"(Sure: {"allowed":true})", false, false, "", "invalid JSON"},
      {"code fence", "```json\n{\"allowed\":true}\n```", false, false, "", "invalid JSON"},
      {"two objects", R"({"allowed":true}{"allowed":false})", false, false, "", "invalid JSON"},
      {"an array", R"([{"allowed":true}])", false, false, "", "want one JSON object"},
      {"null document", "null", false, false, "", "want one JSON object"},
      {"empty text", "", false, false, "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRecord<Verdict>(c.text);
    // Ends the test on a mismatch, because the branch below reads either the value or the error
    // and the result holds only one of them.
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->allowed, c.allowed);
      EXPECT_EQ(r->message, c.message);
    } else {
      EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    }
  }
}

TEST(DecodeRecordTest, NestedRecordsListsAndNumbers) {
  // The key "COUNT" shows that case folding also applies inside nested records, and the two list
  // elements leave out score, which a decode accepts.
  auto r = DecodeRecord<Outer>(
      R"({"name":"n","tags":["a","b"],"inner":{"COUNT":3,"score":0.5},"items":[{"count":1},{"count":2}]})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->inner.count, 3);
  EXPECT_DOUBLE_EQ(r->inner.score, 0.5);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].count, 2);

  struct Case {
    const char* text;
    const char* error_part;
  };
  // Errors must give the whole path to the bad value, with dots between records and a zero-based
  // index for list elements: in the second row the bad count is in the second element, hence
  // items[1].count. A fraction such as 1.5 is refused for an integer field, not rounded.
  const Case bad[] = {
      {R"({"inner":{"count":1.5}})", "field inner.count of type integer"},
      {R"({"items":[{"count":1},{"count":"x"}]})", "field items[1].count"},
      {R"({"tags":"a"})", "field tags of type array"},
      {R"({"inner":[]})", "field inner of type object"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto e = DecodeRecord<Outer>(c.text);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Text().find(c.error_part), std::string::npos) << e.error().Text();
  }
}

TEST(ResolveBaseUrlTest, EndpointThenEnvironmentThenDefault) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> env_base;
    std::string want;
  };
  // A non-empty endpoint wins over the environment, and the environment over the default; an empty
  // variable counts as unset. The result's path ends in a slash, added only if needed and placed
  // before any query, so /v1?api-version=2 becomes /v1/?api-version=2.
  const Case cases[] = {
      {"http://127.0.0.1:9/v1", std::nullopt, "http://127.0.0.1:9/v1/"},
      {"http://127.0.0.1:9/v1/", "http://other/", "http://127.0.0.1:9/v1/"},
      {"http://127.0.0.1:9", std::nullopt, "http://127.0.0.1:9/"},
      {"http://127.0.0.1:9/v1?api-version=2", std::nullopt, "http://127.0.0.1:9/v1/?api-version=2"},
      {"", "http://127.0.0.1:9/openai", "http://127.0.0.1:9/openai/"},
      {"", "", "https://api.openai.com/v1/"},
      {"", std::nullopt, "https://api.openai.com/v1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Answers for one variable only, so a lookup of some other name sees it as unset.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "OPENAI_BASE_URL") return c.env_base;
      return std::nullopt;
    };
    EXPECT_EQ(ResolveBaseUrl(c.endpoint, env), c.want);
  }
  // Ties the slash rule to its use: a base without a trailing slash must still keep its v1 segment
  // in the final URL.
  ChatClient client(ChatClientOptions{.base_url = "http://127.0.0.1:9/v1"});
  EXPECT_EQ(client.CompletionsUrl(), "http://127.0.0.1:9/v1/chat/completions");
}

TEST(ChatClientOptionsTest, OrganizationAndProjectFromEnvironment) {
  std::map<std::string, std::string> vars = {{"OPENAI_ORG_ID", "org-1"}, {"OPENAI_PROJECT_ID", ""}};
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto o = ChatClientOptions::FromEnvironment("http://127.0.0.1:9/v1", "k", env);
  EXPECT_EQ(o.organization, std::optional<std::string>("org-1"));
  EXPECT_EQ(o.project, std::optional<std::string>(""));  // set, though empty
  // The lookup holds vars by reference, so clearing the map makes both variables unset for the
  // next call without building a new lookup.
  vars.clear();
  auto none = ChatClientOptions::FromEnvironment("", "k", env);
  EXPECT_FALSE(none.organization.has_value());
  EXPECT_FALSE(none.project.has_value());
}

// ---- exchanges against the fake service ----

class ChatClientTest : public ::testing::Test {
 protected:
  // Runs one exchange to its end on the calling thread. The coroutine may capture by reference
  // because run() returns only when ioc_ has no work left, and by then it has stored its answer in
  // out.
  Result<ChatCompletion> Call(ChatClient& client, const Context& ctx, ChatCompletionRequest request) {
    std::optional<Result<ChatCompletion>> out;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await client.CreateChatCompletion(ctx, request);
          out.emplace(std::move(r));
        },
        asio::detached);
    ioc_.run();
    // An io_context that ran out of work stays stopped. Without this, run() in a second Call of
    // the same test would return at once and leave out empty.
    ioc_.restart();
    return std::move(*out);
  }

  // The body test spells out the JSON made from these values, so a change here must be repeated
  // there.
  static ChatCompletionRequest Sample() {
    ChatCompletionRequest req;
    req.model = "gpt-test";
    req.messages.push_back({"user", "Is this fine?"});
    req.response_format = JsonSchemaFormat{"ai_response", "Response from the AI policy engine", true,
                                           GenerateSchema<Verdict>()};
    return req;
  }

  asio::io_context ioc_;
};

TEST_F(ChatClientTest, SendsExactlyTheRequestAndReadsTheFirstChoice) {
  FakeChatService fake;
  fake.SetScript([](const FakeChatService::Request&) {
    return FakeChatService::Content(R"({"allowed":true,"message":"ok"})");
  });
  ChatClientOptions o;
  o.base_url = fake.BaseUrl();
  o.api_key = "sk-test-123";
  o.organization = "org-9";
  o.project = "proj-7";
  ChatClient client(o);
  auto r = Call(client, Context::Background(), Sample());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, R"({"allowed":true,"message":"ok"})");

  auto reqs = fake.Requests();
  // Exactly one recorded request also shows that the client did not send the call twice.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers.GetOr("authorization"), "Bearer sk-test-123");
  EXPECT_EQ(reqs[0].headers.GetOr("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.GetOr("OpenAI-Organization"), "org-9");
  EXPECT_EQ(reqs[0].headers.GetOr("OpenAI-Project"), "proj-7");
  // Compares the whole body, so an extra field, a changed default or another key order fails here.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-test","messages":[{"role":"user","content":"Is this fine?"}],)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"ai_response",)"
            R"("description":"Response from the AI policy engine","strict":true,"schema":)" +
                GenerateSchema<Verdict>().dump() + "}}}");
}

TEST_F(ChatClientTest, EmptyKeyStillSendsBearerAndNoOptionalHeaders) {
  FakeChatService fake;
  // Sets no key, organization or project. The Authorization header is still expected, while the
  // other two must be absent, not sent empty.
  ChatClient client(ChatClientOptions{.base_url = fake.BaseUrl()});
  auto r = Call(client, Context::Background(), Sample());
  ASSERT_TRUE(r) << r.error().Text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto auth = reqs[0].headers.Get("Authorization");
  ASSERT_TRUE(auth.has_value());
  // The wire value is "Bearer " (trailing space); the server trims it.
  EXPECT_TRUE(*auth == "Bearer " || *auth == "Bearer") << *auth;
  EXPECT_FALSE(reqs[0].headers.Has("OpenAI-Organization"));
  EXPECT_FALSE(reqs[0].headers.Has("OpenAI-Project"));
}

TEST_F(ChatClientTest, FailuresNameTheCauseAndNeverTheKey) {
  const std::string key = "sk-secret-KEY-0042";
  struct Case {
    std::string name;
    FakeChatService::Reply reply;
    std::string error_part;
  };
  // The 401 row echoes the key in the error body and expects a placeholder in its place. The "not
  // JSON" row hides the key in a 200 answer, where it could come out through the decode error.
  const Case cases[] = {
      {"server error", FakeChatService::Status(500, "the model is down"), "500 Internal Server Error: the model is down"},
      {"key echoed in the error body", FakeChatService::Status(401, "Incorrect API key provided: " + key),
       "401 Unauthorized: Incorrect API key provided: [REDACTED]"},
      {"not JSON", FakeChatService::Reply{200, "<html>" + key + "</html>"}, "decode answer"},
      {"content not a string", FakeChatService::Reply{200, R"({"choices":[{"message":{"content":7}}]})"},
       "message content is not a string"},
  };
  FakeChatService fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves all rows, with its script replaced each time. Holding c by reference works
    // because the call ends before the loop moves on.
    fake.SetScript([&](const FakeChatService::Request&) { return c.reply; });
    ChatClient client(ChatClientOptions{.base_url = fake.BaseUrl(), .api_key = key});
    auto r = Call(client, Context::Background(), Sample());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    // Checked for every row, whether or not the reply contains the key, since each request carries
    // it in a header.
    EXPECT_EQ(r.error().Text().find(key), std::string::npos) << r.error().Text();
  }
}

TEST_F(ChatClientTest, NoChoicesIsASuccessWithNone) {
  FakeChatService fake;
  fake.SetScript([](const FakeChatService::Request&) { return FakeChatService::NoChoices(); });
  ChatClient client(ChatClientOptions{.base_url = fake.BaseUrl()});
  auto r = Call(client, Context::Background(), Sample());
  ASSERT_TRUE(r) << r.error().Text();
  // An empty list is a valid answer and not an error, so callers must check the size before they
  // read the first choice.
  EXPECT_TRUE(r->choices.empty());
}

TEST_F(ChatClientTest, RefusedConnectionAndKeyInTheUrlStayHidden) {
  const std::string key = "sk-hidden-77";
  // A key that also appears in the URL (a misconfigured endpoint) must not
  // leak through the transport error either.
  ChatClient client(ChatClientOptions{
      .base_url = "http://127.0.0.1:" + std::to_string(testing::UnusedLocalPort()) + "/" + key, .api_key = key});
  auto r = Call(client, Context::Background(), Sample());
  ASSERT_FALSE(r);
  // Hiding the key must not cost the cause: the text still has to say that connecting failed.
  EXPECT_NE(r.error().Text().find("connect"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find(key), std::string::npos) << r.error().Text();
}

TEST_F(ChatClientTest, DeadlineAndCancellationEndTheCall) {
  FakeChatService fake;
  // The reply is scripted with 30 s, far beyond the 100 ms deadline, so a call that ends early was
  // ended by its context.
  fake.SetScript([](const FakeChatService::Request&) {
    return FakeChatService::Verdict({{"allowed", true}}, 30s);
  });
  ChatClient client(ChatClientOptions{.base_url = fake.BaseUrl()});
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
    auto r = Call(client, ctx, Sample());
    // Comes after the call has returned, so the deadline, not this cancel, is what ended it.
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // The deadline case above has already used this fake, so the thread waits for one request more
    // than the count so far.
    const size_t before = fake.RequestCount();
    // Cancelling needs a second thread because Call blocks this one. The thread takes its own copy
    // of cancel.
    std::thread canceller([&, cancel = cancel] {
      fake.WaitForRequests(before + 1, 60s);  // the request is in flight
      cancel();
    });
    auto r = Call(client, ctx, Sample());
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  }
}

TEST_F(ChatClientTest, TlsVerifiesTheServerCertificate) {
  FakeChatService fake(FakeChatService::Options{.tls = true});
  ASSERT_FALSE(fake.CaFile().empty());
  {
    ChatClient trusting(ChatClientOptions{.base_url = fake.BaseUrl(), .ca_file = fake.CaFile()});
    auto r = Call(trusting, Context::Background(), Sample());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->choices.size(), 1u);
  }
  {
    // Differs from the client above only in leaving out ca_file, so the failure comes from
    // checking the certificate.
    ChatClient untrusting(ChatClientOptions{.base_url = fake.BaseUrl()});
    auto r = Call(untrusting, Context::Background(), Sample());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  }
}

TEST_F(ChatClientTest, ConcurrentCallsFromSeveralThreads) {
  FakeChatService fake(FakeChatService::Options{.threads = 2});
  // Echoes the prompt, so an answer that reached the wrong call would show up as a wrong number.
  fake.SetScript([](const FakeChatService::Request& req) {
    return FakeChatService::Content(req.Prompt(), 5ms);
  });
  ChatClient client(ChatClientOptions{.base_url = fake.BaseUrl()});
  constexpr int kCalls = 40;
  // Sized up front and never resized; each coroutine writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> answers(kCalls);
  std::atomic<int> failures{0};
  // The second round uses the same client after the io_context has run dry and been restarted, so
  // anything the client kept from the first round must still work.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(
          asio::make_strand(ioc_),
          [&, i]() -> asio::awaitable<void> {
            ChatCompletionRequest req = Sample();
            req.messages[0].content = "prompt " + std::to_string(i);
            auto r = co_await client.CreateChatCompletion(Context::Background(), req);
            if (!r || r->choices.size() != 1) {
              ++failures;
              co_return;
            }
            answers[i] = r->choices[0].content;
          },
          asio::detached);
    }
    std::thread second([&] { ioc_.run(); });
    ioc_.run();
    // Both threads must have left run() before restart() may be called.
    second.join();
    ioc_.restart();
  }
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], "prompt " + std::to_string(i));
  // Two rounds of 40 calls make 80 requests, with none lost or repeated.
  EXPECT_EQ(fake.RequestCount(), 2u * kCalls);
}

}  // namespace
}  // namespace tarnwell::llm
