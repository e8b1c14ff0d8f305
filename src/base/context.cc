#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tarnwell {

const ErrorKind kCanceled{"canceled"};
const ErrorKind kDeadlineExceeded{"deadline exceeded"};

Error CanceledError() { return Error("context canceled", kCanceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", kDeadlineExceeded); }

namespace context_detail {

// Shared by a cancellable context and everything derived from it until the
// next cancellable descendant. Children register a callback here that cancels
// them; the registration is removed when the child's state goes away, so a
// long-lived parent does not accumulate dead children.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  // The callback currently running, so that unregistering it from another
  // thread can wait until it has finished.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_cv;

  // Registration on the parent's state (empty for a root).
  std::weak_ptr<CancelState> parent;
  uint64_t parent_registration = 0;

  ~CancelState();

  void Cancel(const Error& reason) {
    std::map<uint64_t, std::function<void(const Error&)>> to_run;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = reason;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : to_run) {
      {
        std::lock_guard<std::mutex> lock(mu);
        running_id = id;
        running_thread = std::this_thread::get_id();
      }
      f(reason);
      {
        std::lock_guard<std::mutex> lock(mu);
        running_id = 0;
      }
      running_cv.notify_all();
    }
  }

  // Returns 0 when the state was already done (f has then been run).
  uint64_t Register(std::function<void(const Error&)> f) {
    std::unique_lock<std::mutex> lock(mu);
    if (err) {
      Error reason = *err;
      lock.unlock();
      f(reason);
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(f));
    return id;
  }

  void Unregister(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    callbacks.erase(id);
    // Wait for a callback that is running on another thread; one running on
    // this thread is unregistering itself and must not wait for itself.
    running_cv.wait(lock, [&] {
      return running_id != id || running_thread == std::this_thread::get_id();
    });
  }
};

CancelState::~CancelState() {
  if (auto p = parent.lock(); p && parent_registration != 0) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->callbacks.erase(parent_registration);
  }
}

struct Node {
  std::shared_ptr<const Node> parent;
  // Set on value nodes.
  std::string key;
  std::any value;
  bool has_value = false;
  // The nearest cancellation state (own or inherited); null when the chain
  // can never be cancelled.
  std::shared_ptr<CancelState> state;
  std::optional<Context::TimePoint> deadline;
};

namespace {

// One process-wide thread cancels contexts whose deadline has passed. It holds
// only weak references, so an abandoned context is not kept alive by its timer.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Instance() {
    // Never destroyed: contexts may be cancelled by deadlines during static
    // destruction of other objects.
    static DeadlineScheduler* instance = new DeadlineScheduler();
    return *instance;
  }

  void Schedule(Context::TimePoint when, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::TimePoint when;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        lock.unlock();
        state->Cancel(DeadlineExceededError());
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  bool started_ = false;
};

const std::shared_ptr<const Node>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<const Node>(std::make_shared<Node>());
  return *node;
}

}  // namespace
}  // namespace context_detail

using context_detail::CancelState;
using context_detail::Node;

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Unregister(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() { return Context(context_detail::BackgroundNode()); }

Context::Context() : node_(context_detail::BackgroundNode()) {}

Context Context::WithValue(ContextKey key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::string(key.name);
  n->value = std::move(value);
  n->has_value = true;
  n->state = node_->state;
  n->deadline = node_->deadline;
  return Context(std::move(n));
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;  // values are still found through the parent chain
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> Context::withCancelState(std::optional<TimePoint> deadline) const {
  auto state = std::make_shared<CancelState>();
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = state;
  n->deadline = node_->deadline;
  if (deadline && (!n->deadline || *deadline < *n->deadline)) n->deadline = deadline;

  if (const auto& parent_state = node_->state) {
    std::weak_ptr<CancelState> weak = state;
    uint64_t id = parent_state->Register([weak](const Error& reason) {
      if (auto s = weak.lock()) s->Cancel(reason);
    });
    // id 0: the parent was already done and the child is cancelled now.
    state->parent = parent_state;
    state->parent_registration = id;
  }
  if (n->deadline) {
    if (Clock::now() >= *n->deadline) {
      state->Cancel(DeadlineExceededError());
    } else {
      context_detail::DeadlineScheduler::Instance().Schedule(*n->deadline, state);
    }
  }
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(CanceledError());
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return withCancelState(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(TimePoint deadline) const {
  return withCancelState(deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return withCancelState(Clock::now() + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  const auto& s = node_->state;
  if (!s) return std::nullopt;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->err;
}

std::optional<Context::TimePoint> Context::Deadline() const { return node_->deadline; }

const std::any* Context::Value(ContextKey key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key.name) return &n->value;
  }
  return nullptr;
}

DoneRegistration Context::OnDone(std::function<void(const Error&)> f) const {
  const auto& s = node_->state;
  if (!s) return DoneRegistration();
  uint64_t id = s->Register(std::move(f));
  if (id == 0) return DoneRegistration();
  return DoneRegistration(s, id);
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto& s = node_->state;
  if (!s) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  return s->cv.wait_for(lock, timeout, [&] { return s->err.has_value(); });
}

void Context::Wait() const {
  const auto& s = node_->state;
  if (!s) {
    // A context that can never be done: waiting on it is a programming error.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->err.has_value(); });
}

}  // namespace tarnwell
