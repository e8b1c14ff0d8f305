/*
 * Counts records per level and message in one of 64 locked stripes and turns the count into a
 * write-or-drop answer. A stripe removes closed windows only while taking in a new message.
 */
#include "log/sampler.h"

namespace tarnwell::log::internal {

bool Sampler::Check(Level level, std::string_view msg, int64_t now_ns) {
  size_t h = Hash{}(msg);
  auto li = static_cast<size_t>(level);
  if (li >= kLevels) return true;
  Stripe& stripe = stripes_[(h ^ (li * 0x9E3779B97F4A7C15ULL)) % kStripes];

  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(stripe.mu);
    Map& map = stripe.counters[li];
    auto it = map.find(msg);
    if (it == map.end()) {
      if (stripe.size >= kSweepAbove && now_ns >= stripe.next_sweep_ns) sweep(stripe, now_ns);
      it = map.emplace(std::string(msg), Counter{}).first;
      ++stripe.size;
    }
    Counter& c = it->second;
    if (now_ns < c.window_end_ns) {
      n = ++c.count;
    } else {
      // Also reached by a new entry, whose window end is still 0.
      c.window_end_ns = now_ns + kTickNs;
      c.count = 1;
      n = 1;
    }
  }
  // n = 100 passes, 101 to 199 fail, and 200 passes because (200 - 100) % 100 is 0.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

void Sampler::sweep(Stripe& stripe, int64_t now_ns) {
  for (Map& map : stripe.counters) {
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.window_end_ns <= now_ns) {
        it = map.erase(it);
        --stripe.size;
      } else {
        ++it;
      }
    }
  }
  // Sweep at most once per window so that a stripe full of live entries does
  // not rescan on every new message.
  stripe.next_sweep_ns = now_ns + kTickNs;
}

}  // namespace tarnwell::log::internal
