// AsyncRwLock: a read-write lock for coroutines. Waiting for it suspends the
// coroutine instead of blocking its thread, so a lock may be held across
// network waits (a downstream handshake) without stalling an I/O thread.
//
//   auto guard = co_await lock.Lock();        // exclusive
//   auto shared = co_await lock.LockShared(); // shared
//
// Waiters are served in arrival order: a reader that arrives while a writer
// waits queues behind that writer, so a stream of readers cannot starve it;
// consecutive readers at the head of the queue enter together. A waiter
// resumes on its own coroutine's executor. Waits are not cancellable: a lock
// is held only for bounded work whose own waits observe cancellation.
//
// Thread-safety: all methods are safe from any thread and coroutine. A guard
// releases the lock when destroyed; destroy every guard before the lock.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::gateway {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    // Releases early; the destructor then does nothing.
    void Release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> Lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(Initiation{this, true},
                                                                                      boost::asio::use_awaitable);
    co_return Guard(this, true);
  }
  boost::asio::awaitable<Guard> LockShared() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(Initiation{this, false},
                                                                                      boost::asio::use_awaitable);
    co_return Guard(this, false);
  }

  // Takes the lock without waiting, or returns an empty guard.
  Guard TryLockShared() {
    std::lock_guard<std::mutex> lk(mu_);
    if (writer_ || !waiters_.empty()) return Guard();
    ++readers_;
    return Guard(this, false);
  }

 private:
  struct Waiter {
    bool exclusive;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  struct Initiation {
    AsyncRwLock* self;
    bool exclusive;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = boost::asio::get_associated_executor(handler);
      Waiter waiter{exclusive, ex, boost::asio::any_completion_handler<void()>(std::forward<Handler>(handler))};
      std::unique_lock<std::mutex> lk(self->mu_);
      if (self->waiters_.empty() && !self->writer_ && (!exclusive || self->readers_ == 0)) {
        if (exclusive) {
          self->writer_ = true;
        } else {
          ++self->readers_;
        }
        lk.unlock();
        resume(std::move(waiter));
        return;
      }
      self->waiters_.push_back(std::move(waiter));
    }
  };

  // Resumes a waiter through its own executor, never inline, so that the
  // thread releasing the lock does not run the next holder's code.
  static void resume(Waiter waiter) {
    boost::asio::post(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
  }

  void unlock(bool exclusive) {
    std::deque<Waiter> granted;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (exclusive) {
        writer_ = false;
      } else {
        --readers_;
      }
      if (readers_ == 0 && !waiters_.empty() && waiters_.front().exclusive) {
        writer_ = true;
        granted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      } else if (!writer_) {
        while (!waiters_.empty() && !waiters_.front().exclusive) {
          ++readers_;
          granted.push_back(std::move(waiters_.front()));
          waiters_.pop_front();
        }
      }
    }
    for (auto& w : granted) resume(std::move(w));
  }

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace tarnwell::gateway
