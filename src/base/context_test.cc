/*
 * Exercises Context through small parent and child chains: value lookup, cancellation, deadlines,
 * callbacks and blocking waits. A typical test derives contexts from a root, triggers a CancelFunc
 * or lets a deadline pass, then checks Done, Err or Deadline on the relatives. The deadline and
 * cross-thread tests block in WaitFor or Wait, so they depend on the wake-up as well as on the
 * final state.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
constexpr ContextKey kKey{"request_id"};

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context root;
  EXPECT_EQ(root.Value(kKey), nullptr);
  Context a = root.WithValue(kKey, std::string("a"));
  // Sets a different key, so looking up kKey from b has to pass b's own value and reach a.
  Context b = a.WithValue(ContextKey{"other"}, 1);
  Context c = b.WithValue(kKey, std::string("c"));
  ASSERT_NE(b.ValueAs<std::string>(kKey), nullptr);
  EXPECT_EQ(*b.ValueAs<std::string>(kKey), "a");
  EXPECT_EQ(*c.ValueAs<std::string>(kKey), "c");
  EXPECT_EQ(b.ValueAs<int>(kKey), nullptr);  // wrong type reads as absent
  EXPECT_EQ(root.Value(kKey), nullptr);      // parents never change
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithValue(kKey, std::string("x")).WithCancel();
  auto [sibling, cancel_sibling] = Context().WithCancel();

  std::atomic<int> fired{0};
  // The registration must stay in scope, as destroying it would unregister the callback. It sits
  // on the child, below a value-only context, so cancelling the parent has to travel through that
  // link.
  auto reg = child.OnDone([&](const Error& e) {
    EXPECT_TRUE(e.Is(kCanceled));
    fired++;
  });
  EXPECT_FALSE(child.Done());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(sibling.Done());

  // Registering on a done context runs the callback at once.
  bool now = false;
  auto reg2 = child.OnDone([&](const Error&) { now = true; });
  EXPECT_TRUE(now);
  cancel_child();
  cancel_sibling();
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context().WithTimeout(20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // Ten seconds is only an upper bound: the wait should end after about 20ms, when the deadline
  // passes.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));  // the first reason stays
}

TEST(ContextTest, ChildDeadlineNeverExtendsParent) {
  auto deadline = Context::Clock::now() + 1s;
  auto [parent, c1] = Context().WithDeadline(deadline);
  // The parent's one second comes before the child's hour, so the child reports exactly the
  // parent's deadline.
  auto [child, c2] = parent.WithTimeout(1h);
  EXPECT_EQ(*child.Deadline(), deadline);
  // A deadline already in the past makes the context done on return, with no wait.
  auto [already, c3] = Context().WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(already.Done());
  c1();
  c2();
  c3();
}

TEST(ContextTest, WithoutCancelKeepsValuesAndDropsCancellation) {
  auto [ctx, cancel] = Context().WithValue(kKey, std::string("id")).WithTimeout(1h);
  cancel();
  // Detaches after the cancel, so the new context must drop a cancellation that has already
  // happened, not just later ones.
  Context detached = ctx.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.ValueAs<std::string>(kKey), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>(kKey), "id");
  auto [child, cancel_child] = detached.WithCancel();
  EXPECT_FALSE(child.Done());
  cancel_child();
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context().WithCancel();
  bool ran = false;
  {
    // The inner scope destroys the registration before cancel() runs.
    auto reg = ctx.OnDone([&](const Error&) { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = Context().WithCancel();
  // Copies the CancelFunc into the thread. The cancel may land before or after Wait starts, and
  // Wait must return either way.
  std::thread t([cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace
}  // namespace tarnwell
