// Context: what every request handler passes to every call below it.
//
// A Context is an immutable value with a parent. It carries
//   - cancellation: cancelling a context cancels all contexts derived from it;
//   - an optional deadline: when it passes the context is cancelled with
//     "context deadline exceeded" (a derived deadline never extends the parent's);
//   - typed values under ContextKey keys (request id, credentials, ...).
// WithValue, WithCancel, WithDeadline and WithTimeout derive children and never
// change the parent.
//
// Waiting code observes cancellation without polling: OnDone registers a
// callback that runs once when the context is done (at once, on the calling
// thread, when it already is). Asynchronous operations bind that callback to
// their own cancellation mechanism (for Asio: emit on a cancellation slot from
// the operation's executor). Callbacks run on the thread that cancels, or on
// the internal deadline thread; they must be short and must not block.
//
// Thread-safety: Context values, CancelFunc and OnDone are safe to use from any
// thread. Copying a Context is cheap (one shared pointer).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnwell {

// Kinds of the two errors a done context reports.
extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"

Error CanceledError();
Error DeadlineExceededError();

// A key for values stored in a context. Keys compare by name; by convention
// each module names its keys so that they cannot clash ("request_id",
// "service_credentials").
struct ContextKey {
  std::string_view name;
  friend bool operator==(const ContextKey& a, const ContextKey& b) { return a.name == b.name; }
};

// Cancels the context it was made with. Safe to call many times and from any
// thread; only the first call has an effect.
using CancelFunc = std::function<void()>;

class Context;

namespace context_detail {
struct Node;
struct CancelState;
}  // namespace context_detail

// Returned by Context::OnDone; unregisters the callback when destroyed or
// reset. After Reset() returns the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<context_detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<context_detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The empty root context: never cancelled, no deadline, no values.
  static Context Background();

  // A default-constructed Context is Background().
  Context();

  Context WithValue(ContextKey key, std::any value) const;
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(TimePoint deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;
  // A child that keeps this context's values but is never cancelled and has
  // no deadline: for work that must outlive the request it belongs to (a
  // cancellation notice sent on behalf of a request that was just cancelled).
  Context WithoutCancel() const;

  // True once the context (or an ancestor) is cancelled or its deadline passed.
  bool Done() const;
  // Why the context is done: CanceledError() or DeadlineExceededError(); empty
  // while it is not done.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest of this context's and its ancestors').
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by the nearest context that set it, or nullptr.
  const std::any* Value(ContextKey key) const;
  // The value under key if it holds a T, else nullptr.
  template <class T>
  const T* ValueAs(ContextKey key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Runs f once when the context is done, with the reason. When the context is
  // already done f runs before OnDone returns. A context that can never be
  // cancelled returns an empty registration and never calls f.
  [[nodiscard]] DoneRegistration OnDone(std::function<void(const Error&)> f) const;

  // Blocks the calling thread until the context is done or the timeout passes;
  // returns Done(). Never call it on an I/O thread.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<const context_detail::Node> node) : node_(std::move(node)) {}
  std::pair<Context, CancelFunc> withCancelState(std::optional<TimePoint> deadline) const;
  std::shared_ptr<const context_detail::Node> node_;
};

}  // namespace tarnwell
