/*
 * Checks that wrapping an Error changes its text but keeps its kind and payload reachable through
 * the cause chain, and that Result holds either a value or an Error, also for void.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace tarnwell {
namespace {

const ErrorKind kNotFound{"not found"};

TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  Error base("Config File \"x\" Not Found", kNotFound);
  Error wrapped = Error::Wrap(Error::Wrap(base, "error reading config"), "failed to load config");
  EXPECT_EQ(wrapped.Text(), "failed to load config: error reading config: Config File \"x\" Not Found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  // Kind() reads only the outermost error, which Wrap leaves untagged; Is() walks down to base.
  EXPECT_EQ(wrapped.Kind(), nullptr);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "error reading config: Config File \"x\" Not Found");

  Error other("unrelated");
  EXPECT_FALSE(other.Is(kNotFound));
}

TEST(ErrorTest, PayloadFoundThroughWrappers) {
  struct Code {
    int value;
  };
  Error e = Error("tool not found").WithPayload(Code{-32602});
  // The cause's text sits inside parentheses here, so the message is composed by hand.
  Error w = Error::WithCause("call failed (" + e.Text() + ")", e);
  ASSERT_NE(w.As<Code>(), nullptr);
  EXPECT_EQ(w.As<Code>()->value, -32602);
  // The payload matches by exact type: a Code holding an int is not an int.
  EXPECT_EQ(w.As<int>(), nullptr);
}

TEST(ResultTest, ValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "v");
  Result<std::string> bad = Error("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "boom");
  Result<void> v = Ok();
  EXPECT_TRUE(v);
  Result<void> verr = Error("x");
  EXPECT_EQ(verr.error().Text(), "x");
}

}  // namespace
}  // namespace tarnwell
