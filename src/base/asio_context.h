// Bridges Context cancellation into Boost.Asio.
//
// ContextCancellation emits a terminal cancellation on an Asio cancellation
// slot when its Context is done, so an asynchronous operation bound to that
// slot ends with operation_aborted instead of waiting on:
//
//   auto ex = co_await asio::this_coro::executor;
//   ContextCancellation cc(ctx, ex);
//   auto [ec] = co_await timer.async_wait(
//       asio::bind_cancellation_slot(cc.slot(), asio::as_tuple(asio::use_awaitable)));
//
// Asio cancellation signals are not thread-safe, so the emission is posted to
// `ex`, which must be the executor that runs the awaiting code and serialises
// it (a strand, or an io_context run by one thread).
//
// Thread-safety: construct and use an instance on the awaiting executor only.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/result.h"

namespace tarnwell {

class ContextCancellation {
 public:
  ContextCancellation(const Context& ctx, boost::asio::any_io_executor ex)
      : state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    registration_ = ctx.OnDone([weak, ex](const Error&) {
      boost::asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->signal.emit(boost::asio::cancellation_type::terminal);
      });
    });
  }
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;
  ~ContextCancellation() { registration_.Reset(); }

  boost::asio::cancellation_slot slot() { return state_->signal.slot(); }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
  };
  std::shared_ptr<State> state_;
  DoneRegistration registration_;
};

// Waits for `duration` or until ctx is done; returns ctx's error in that case.
// Must run on an executor that serialises the coroutine (see above).
inline boost::asio::awaitable<Result<void>> SleepFor(const Context& ctx,
                                                     std::chrono::steady_clock::duration duration) {
  if (auto err = ctx.Err()) co_return *err;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, duration);
  ContextCancellation cc(ctx, ex);
  // The timer's own error carries nothing the context does not already say.
  (void)co_await timer.async_wait(
      boost::asio::bind_cancellation_slot(cc.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (auto err = ctx.Err()) co_return *err;
  co_return Ok();
}

}  // namespace tarnwell
