// A bounded cache of verified tokens, keyed by the SHA-256 of the token (the
// token itself is never kept), each entry valid until the token's expiry.
//
// A token seen before is then accepted with one hash and one lookup instead
// of a signature verification. When the cache is full, expired entries are
// dropped first, then the oldest entries.
//
// Thread-safety: safe from any thread (one mutex held for a lookup or insert).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnwell::auth {

template <class V>
class TokenCache {
 public:
  using Clock = std::chrono::system_clock;
  explicit TokenCache(size_t capacity) : capacity_(capacity) {}

  // The value cached for this token digest if it has not expired by `now`.
  std::shared_ptr<const V> Find(const std::string& digest, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(digest);
    if (it == map_.end()) return nullptr;
    if (it->second.expires <= now) {
      order_.erase(it->second.pos);
      map_.erase(it);
      return nullptr;
    }
    return it->second.value;
  }

  void Insert(const std::string& digest, std::shared_ptr<const V> value, Clock::time_point expires,
              Clock::time_point now) {
    if (capacity_ == 0 || expires <= now) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = map_.find(digest); it != map_.end()) {
      it->second.value = std::move(value);
      it->second.expires = expires;
      return;
    }
    if (map_.size() >= capacity_) Evict(now);
    order_.push_back(digest);
    map_.emplace(digest, Entry{std::move(value), expires, std::prev(order_.end())});
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    map_.clear();
    order_.clear();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    Clock::time_point expires;
    std::list<std::string>::iterator pos;
  };

  // Under mu_: drops the expired entries, and when none were, the oldest eighth.
  void Evict(Clock::time_point now) {
    size_t before = map_.size();
    for (auto it = order_.begin(); it != order_.end();) {
      auto entry = map_.find(*it);
      if (entry->second.expires <= now) {
        map_.erase(entry);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
    if (map_.size() < before) return;
    size_t drop = std::max<size_t>(1, capacity_ / 8);
    while (drop-- > 0 && !order_.empty()) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace tarnwell::auth
