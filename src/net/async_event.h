// AsyncEvent: a one-shot signal that coroutines can await.
//
// Set() opens it for good; Wait() completes at once when it is open, or when
// Set() is called later. Each waiter resumes on its own executor. Used where
// one task must learn that another, on some other strand or thread, has
// reached a point (a first event written, a request released in a test).
//
// Thread-safety: every method is safe from any thread. Include only from .cc
// files: it pulls in Asio.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::net {

class AsyncEvent {
 public:
  void Set() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (set_) return;
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w();
  }

  bool IsSet() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          auto h = std::make_shared<Handler>(std::move(handler));
          auto resume = [h] {
            auto ex = boost::asio::get_associated_executor(*h);
            boost::asio::post(ex, [h]() mutable { std::move (*h)(); });
          };
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (!set_) {
              waiters_.push_back(std::move(resume));
              return;
            }
          }
          resume();
        },
        token);
  }

  boost::asio::awaitable<void> Wait() { co_await AsyncWait(boost::asio::use_awaitable); }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace tarnwell::net
