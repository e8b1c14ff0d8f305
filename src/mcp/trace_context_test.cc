#include "mcp/trace_context.h"

#include <gtest/gtest.h>

namespace tarnwell::mcp {
namespace {

constexpr char kGoodParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceContextTest, Traceparent) {
  struct Case {
    std::string value;
    bool valid;
  };
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", parent = "00f067aa0ba902b7";
  const std::vector<Case> cases = {
      {kGoodParent, true},
      {"00-" + trace + "-" + parent + "-00", true},
      {"cc-" + trace + "-" + parent + "-01", true},                 // a later version, same length
      {"cc-" + trace + "-" + parent + "-01-what-the-future", false},  // later fields are hex too
      {"cc-" + trace + "-" + parent + "-01-abc-0", true},
      {"cc-" + trace + "-" + parent + "-01abc", false},              // a later field needs its '-'
      {"00-" + trace + "-" + parent + "-01-abc", false},             // version 00 is exactly 55
      {"ff-" + trace + "-" + parent + "-01", false},                 // version ff is invalid
      {"00-" + std::string(32, '0') + "-" + parent + "-01", false},  // all-zero trace id
      {"00-" + trace + "-" + std::string(16, '0') + "-01", false},   // all-zero parent id
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + parent + "-01", false},  // upper case
      {"00-" + trace + "-" + parent + "-0", false},
      {"00-" + trace + "-" + parent + "01", false},
      {"00_" + trace + "_" + parent + "_01", false},
      {"00-" + trace.substr(1) + "-" + parent + "-01x", false},      // a field one short
      {"00-" + trace + "-" + parent + "-0g", false},
      {"", false},
      {std::string(kGoodParent) + "\n{\"status\":\"success\"}", false},  // text smuggled behind a valid one
      {"cc-" + trace + "-" + parent + "-01-" + std::string(460, 'a'), false},  // over 512
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidTraceparent(c.value), c.valid);
  }
}

TEST(TraceContextTest, Tracestate) {
  struct Case {
    std::string value;
    bool valid;
  };
  std::string thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i) {
    std::string member = "k" + std::to_string(i) + "=v";
    if (i < 32) thirty_two += (i ? "," : "") + member;
    thirty_three += (i ? "," : "") + member;
  }
  const std::vector<Case> cases = {
      {"congo=t61rcWkgMzE", true},
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", true},
      {" rojo=1 ,\tcongo=2\t", true},              // spaces and tabs around members
      {"rojo=1,,congo=2", true},                    // blank members
      {"tenant1@vendor=x", true},                    // multi-tenant key
      {"a_b-c*d/e=x y", true},                       // inner space in a value
      {"k=" + std::string(256, 'v'), true},
      {"k=" + std::string(257, 'v'), false},
      {thirty_two, true},
      {thirty_three, false},                          // 33 members
      {"rojo=1,rojo=2", false},                       // duplicate key
      {"Rojo=1", false},                              // upper-case key
      {"1abc=1", false},                              // simple key starts with a letter
      {"t@Vendor=1", false},
      {"t@v12345678901234=1", false},                 // system id over 14
      {"k=", false},
      {"k=a ", true},                                 // a trailing space is OWS around the member
      {"k=a=b", false},
      {"k=\x01", false},
      {"k=\xc3\xa9", false},                          // not ASCII
      {"novalue", false},
      {"", false},
      {" , ", false},
      {"k=v\n{\"status\":\"success\"}", false},
      {"k=" + std::string(256, 'v') + "," + "l=" + std::string(256, 'v'), false},  // over 512
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidTracestate(c.value), c.valid);
  }
}

// What is taken from _meta and what is left in it to forward.
TEST(TraceContextTest, TakeKeepsValidAndDropsInvalid) {
  struct Case {
    std::string name;
    Json meta;  // null: no _meta
    std::string traceparent, tracestate;
    Json meta_after;
    size_t dropped;
  };
  const Json progress = {{"progressToken", 7}};
  const std::vector<Case> cases = {
      {"no _meta", nullptr, "", "", nullptr, 0},
      {"other _meta only", progress, "", "", progress, 0},
      {"both valid", {{"progressToken", 7}, {"traceparent", kGoodParent}, {"tracestate", "a=1"}}, kGoodParent, "a=1",
       {{"progressToken", 7}, {"traceparent", kGoodParent}, {"tracestate", "a=1"}}, 0},
      {"invalid traceparent takes tracestate along",
       {{"progressToken", 7}, {"traceparent", "00-zz"}, {"tracestate", "a=1"}}, "", "", progress, 2},
      {"invalid tracestate alone", {{"traceparent", kGoodParent}, {"tracestate", "A=1"}}, kGoodParent, "",
       {{"traceparent", kGoodParent}}, 1},
      {"tracestate without traceparent", {{"tracestate", "a=1"}}, "", "", Json::object(), 1},
      {"not strings", {{"traceparent", 12}, {"tracestate", Json::array()}}, "", "", Json::object(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = {{"name", "t"}};
    if (!c.meta.is_null()) params["_meta"] = c.meta;
    TraceContext got = TakeTraceContext(params);
    EXPECT_EQ(got.traceparent, c.traceparent);
    EXPECT_EQ(got.tracestate, c.tracestate);
    EXPECT_EQ(got.dropped.size(), c.dropped);
    if (c.meta_after.is_null()) {
      EXPECT_FALSE(params.contains("_meta"));
    } else {
      EXPECT_EQ(params["_meta"], c.meta_after);
    }
  }
}

}  // namespace
}  // namespace tarnwell::mcp
