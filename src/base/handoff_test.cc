#include "base/handoff.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

namespace asio = boost::asio;
using Code = boost::system::error_code;

struct Got {
  bool done = false;
  Code ec;
  int value = -1;
  std::thread::id thread;
};

// Starts a task on `ex` that waits on `h` and records what it got.
void SpawnWaiter(asio::any_io_executor ex, std::shared_ptr<Handoff<int>> h, Got& got,
                 asio::cancellation_slot slot = {}) {
  asio::co_spawn(
      ex,
      [h, &got, slot]() -> asio::awaitable<void> {
        auto [ec, v] = co_await h->Wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
        got = Got{true, ec, v, std::this_thread::get_id()};
      },
      asio::detached);
}

TEST(HandoffTest, WaiterRunsOnTheProducersThreadWhenItsStrandIsIdle) {
  // A post would run the waiter after Set returns (or on another thread);
  // the handoff runs it inside Set.
  asio::io_context io;
  auto waiter_strand = asio::make_strand(io);
  auto h = std::make_shared<Handoff<int>>(io.get_executor());
  Got got;
  SpawnWaiter(waiter_strand, h, got);
  bool done_inside_set = false;
  std::thread::id producer;
  // The producer runs once the waiter has suspended (both are posted to the
  // same io_context, waiter first, and this test runs it on one thread).
  asio::post(asio::make_strand(io), [&] {
    producer = std::this_thread::get_id();
    EXPECT_TRUE(h->Set(7));
    done_inside_set = got.done;
  });
  io.run();
  EXPECT_TRUE(done_inside_set);
  EXPECT_TRUE(got.done);
  EXPECT_FALSE(got.ec);
  EXPECT_EQ(got.value, 7);
  EXPECT_EQ(got.thread, producer);
}

TEST(HandoffTest, ValueSetBeforeTheWaitIsDeliveredAndOnlyOnce) {
  asio::io_context io;
  auto h = std::make_shared<Handoff<int>>(io.get_executor());
  EXPECT_TRUE(h->Set(1));
  EXPECT_FALSE(h->Set(2));
  EXPECT_FALSE(h->Close(asio::error::eof));
  Got got;
  SpawnWaiter(io.get_executor(), h, got);
  io.run();
  EXPECT_TRUE(got.done);
  EXPECT_FALSE(got.ec);
  EXPECT_EQ(got.value, 1);
}

TEST(HandoffTest, CloseEndsTheWaitWithItsCode) {
  asio::io_context io;
  auto h = std::make_shared<Handoff<int>>(io.get_executor());
  Got got;
  SpawnWaiter(io.get_executor(), h, got);
  asio::post(io, [&] { EXPECT_TRUE(h->Close(asio::error::connection_aborted)); });
  io.run();
  EXPECT_TRUE(got.done);
  EXPECT_EQ(got.ec, asio::error::connection_aborted);
  EXPECT_FALSE(h->Set(3));
}

TEST(HandoffTest, CancelledWaitEndsAndALaterValueIsRefused) {
  asio::io_context io;
  auto h = std::make_shared<Handoff<int>>(io.get_executor());
  asio::cancellation_signal signal;
  Got got;
  SpawnWaiter(io.get_executor(), h, got, signal.slot());
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(got.done);
  EXPECT_EQ(got.ec, asio::error::operation_aborted);
  EXPECT_FALSE(h->Set(4));
}

TEST(HandoffTest, WaitKeepsTheIoContextRunningUntilTheValueComes) {
  // Nothing else is pending while the waiter waits; run() must not return
  // before the value comes from a thread outside the io_context.
  asio::io_context io;
  auto h = std::make_shared<Handoff<int>>(io.get_executor());
  Got got;
  SpawnWaiter(io.get_executor(), h, got);
  std::atomic<bool> waiting{false};
  asio::post(io, [&] { waiting = true; });
  std::thread producer([&] {
    while (!waiting.load()) std::this_thread::yield();
    h->Set(5);
  });
  io.run();
  producer.join();
  EXPECT_TRUE(got.done);
  EXPECT_EQ(got.value, 5);
}

TEST(HandoffTest, ManyHandoffsBetweenThreadsRaceWithCancellation) {
  // For the sanitizers: values and cancellations race on two threads; every
  // wait ends exactly once, with the value or with operation_aborted.
  constexpr int kRounds = 2000;
  asio::io_context io;
  std::atomic<int> ended{0}, values{0}, aborted{0};
  for (int i = 0; i < kRounds; ++i) {
    auto strand = asio::make_strand(io);
    auto h = std::make_shared<Handoff<int>>(strand);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        strand,
        [h, signal, i, &ended, &values, &aborted]() -> asio::awaitable<void> {
          auto [ec, v] =
              co_await h->Wait(asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
          if (!ec) {
            EXPECT_EQ(v, i);
            ++values;
          } else {
            EXPECT_EQ(ec, asio::error::operation_aborted);
            ++aborted;
          }
          ++ended;
        },
        asio::detached);
    asio::post(io, [h, i] { h->Set(i); });
    if (i % 2 == 0) asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), kRounds);
  EXPECT_EQ(values.load() + aborted.load(), kRounds);
  EXPECT_GE(values.load(), kRounds / 2);
}

}  // namespace
}  // namespace tarnwell
