// Handoff<T>: one value passed once from a producer to one waiting task.
//
// It does the job of a one-slot channel, with one difference that matters on
// a hot path: the waiter is resumed with dispatch on its own executor, not
// posted. When the producer runs on a thread of the waiter's io_context and
// the waiter's strand is idle, the waiter runs at once on the producer's
// thread. A post would instead queue it and wake another thread (a futex
// wake or a reactor interrupt, and a context switch) for every message.
// The producer must therefore not hold locks the waiter may take.
//
// Wait may come before or after Set. A value that came first is delivered
// with post, as an operation may not complete inside its initiation. A
// cancellation of the wait (through the handler's cancellation slot, emitted
// on the waiter's executor) completes it with operation_aborted and ends the
// handoff: a later Set returns false.
//
// Thread-safety: Set and Close may be called from any thread; Wait is
// started once, by one task. Hold the Handoff in a std::shared_ptr.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwell {

template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  using Signature = void(boost::system::error_code, T);

  // `executor` runs handlers that have no executor of their own.
  explicit Handoff(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Delivers `value`. False when the handoff already ended (a value was set,
  // the wait was cancelled, or Close was called); the value is dropped.
  bool Set(T value) { return finish(boost::system::error_code(), std::move(value)); }
  // Ends the handoff with `ec` (and a default T) for the waiter.
  bool Close(boost::system::error_code ec) { return finish(ec, T()); }

  // Waits for the value; completes with (error_code, T).
  template <class Token>
  auto Wait(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [self = this->shared_from_this()](auto handler) {
          // The executor is taken before the handler's type is erased, as
          // the erased one offers no way to post.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, self->executor_);
          self->start(Handler(std::move(handler)), std::move(ex));
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<Signature>;

  struct Waiter {
    Handler handler;
    // The handler's executor; it keeps the io_context running while the
    // handler waits, as nothing else may.
    boost::asio::any_io_executor executor;
  };

  void start(Handler handler, boost::asio::any_io_executor ex) {
    std::unique_lock lock(mu_);
    if (result_) {
      auto [ec, value] = std::move(*result_);
      result_.reset();
      lock.unlock();
      complete(Waiter{std::move(handler), std::move(ex)}, ec, std::move(value), /*inline_ok=*/false);
      return;
    }
    if (ended_) {
      lock.unlock();
      complete(Waiter{std::move(handler), std::move(ex)}, boost::asio::error::operation_aborted, T(), false);
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Handoff> weak = this->shared_from_this();
      slot.template emplace<CancelHandler>(weak);
    }
    waiter_.emplace(Waiter{std::move(handler),
                           boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked)});
  }

  struct CancelHandler {
    std::weak_ptr<Handoff> weak;
    explicit CancelHandler(std::weak_ptr<Handoff> w) : weak(std::move(w)) {}
    void operator()(boost::asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    }
  };

  void cancel() {
    std::unique_lock lock(mu_);
    if (!waiter_) return;
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    ended_ = true;
    lock.unlock();
    // Called from the slot's emission: resuming the waiter inside it would
    // nest the completion in the emitter.
    complete(std::move(waiter), boost::asio::error::operation_aborted, T(), false);
  }

  bool finish(boost::system::error_code ec, T value) {
    std::unique_lock lock(mu_);
    if (ended_) return false;
    ended_ = true;
    if (!waiter_) {
      result_.emplace(ec, std::move(value));
      return true;
    }
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    complete(std::move(waiter), ec, std::move(value), /*inline_ok=*/true);
    return true;
  }

  void complete(Waiter waiter, boost::system::error_code ec, T value, bool inline_ok) {
    boost::asio::any_io_executor ex = waiter.executor;
    auto run = [waiter = std::move(waiter), ec, value = std::move(value)]() mutable {
      // The slot is cleared on the waiter's executor, where it is emitted, so
      // the two never race; a cancellation that comes in between finds no
      // waiter and does nothing.
      auto slot = boost::asio::get_associated_cancellation_slot(waiter.handler);
      if (slot.is_connected()) slot.clear();
      Handler handler = std::move(waiter.handler);
      std::move(handler)(ec, std::move(value));
    };
    if (inline_ok) {
      boost::asio::dispatch(ex, std::move(run));
    } else {
      boost::asio::post(ex, std::move(run));
    }
  }

  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::optional<Waiter> waiter_;
  std::optional<std::pair<boost::system::error_code, T>> result_;
  bool ended_ = false;
};

}  // namespace tarnwell
