/*
 * Runs SleepFor in a coroutine on a single-threaded io_context, which serialises it as SleepFor
 * requires. Each run() returns once the coroutine has finished, and the results are then checked
 * on the test thread. The one-hour sleeps make a test end quickly only if the context really
 * interrupts the timer.
 */
#include "base/asio_context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace tarnwell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsioContextTest, CancellingTheContextEndsTheWait) {
  asio::io_context io;
  auto [ctx, cancel] = Context().WithCancel();
  std::optional<Result<void>> got;
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> { got = co_await SleepFor(c, 1h); },
                 asio::detached);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  io.run();
  canceller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(kCanceled));
}

TEST(AsioContextTest, SleepCompletesAndDeadlineIsReported) {
  asio::io_context io;
  std::optional<Result<void>> short_sleep, past_deadline;
  // The 20ms start counting here, before the short sleep. That sleep uses a background context, so
  // this deadline cannot cut it short.
  auto [ctx, cancel] = Context().WithTimeout(20ms);
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    short_sleep = co_await SleepFor(Context(), 1ms);
    past_deadline = co_await SleepFor(c, 1h);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(short_sleep && *short_sleep);
  ASSERT_TRUE(past_deadline && !*past_deadline);
  EXPECT_TRUE(past_deadline->error().Is(kDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace tarnwell
