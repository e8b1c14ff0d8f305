/*
 * Queues body chunks between a producer and the sending side under one mutex, and ends the stream
 * once. Write fills the queue and calls the waker; TakePending empties it and tells whether the
 * end has come. Every ending goes through End or finish, where the first reason stored in end_
 * wins, and then through wake, which runs the callbacks with the mutex released.
 */
#include "net/response_stream.h"

#include <utility>

namespace tarnwell::net {

std::shared_ptr<ResponseStream> ResponseStream::Create(size_t max_pending_bytes) {
  return std::make_shared<ResponseStream>(max_pending_bytes);
}

bool ResponseStream::Write(std::string chunk) {
  std::function<void()> waker;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_ != EndReason::kNone) return false;
    // A chunk that lands exactly on the limit still fits: with a limit of 10 and 8 bytes pending,
    // 2 more are queued, while 3 more end the stream.
    if (pending_bytes_ + chunk.size() > max_pending_bytes_) {
      overflow = true;
    } else {
      pending_bytes_ += chunk.size();
      pending_.push_back(std::move(chunk));
      waker = waker_;
    }
  }
  // End locks mu_ itself and the mutex is not recursive, so the overflow is only noted under the
  // lock and acted on here.
  if (overflow) {
    End(EndReason::kOverflow);
    return false;
  }
  if (waker) waker();
  return true;
}

bool ResponseStream::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_ != EndReason::kNone;
}

ResponseStream::EndReason ResponseStream::end_reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

void ResponseStream::OnClose(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_ == EndReason::kNone) {
      on_close_.push_back(std::move(f));
      return;
    }
  }
  // Runs after the lock is released, so f may call back into the stream.
  f();
}

bool ResponseStream::TakePending(std::deque<std::string>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : pending_) out.push_back(std::move(c));
  pending_.clear();
  // The limit covers only chunks still queued here, so taking them gives the producer its full
  // allowance again.
  pending_bytes_ = 0;
  return end_ != EndReason::kNone;
}

void ResponseStream::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waker_ = std::move(waker);
}

void ResponseStream::End(EndReason reason) {
  // These two reasons leave pending_ alone, so a later TakePending still hands the chunks over;
  // the path below drops them.
  if (reason == EndReason::kShutdown || reason == EndReason::kClosed) {
    finish(reason);
    return;
  }
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_ != EndReason::kNone) return;
    end_ = reason;
    pending_.clear();
    pending_bytes_ = 0;
  }
  wake(callbacks);
}

void ResponseStream::finish(EndReason reason) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_ != EndReason::kNone) return;
    end_ = reason;
  }
  wake(callbacks);
}

void ResponseStream::wake(std::vector<std::function<void()>>& callbacks) {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both callers set end_ before this, so OnClose adds nothing more to the list; emptying it by
    // swap makes each callback run once.
    callbacks.swap(on_close_);
    waker = waker_;
  }
  if (waker) waker();
  for (auto& f : callbacks) f();
}

}  // namespace tarnwell::net
