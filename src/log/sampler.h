// Sampler: thins out bursts of identical records (internal to the log module).
//
// Records are counted per level and message text within a one-second window
// that opens with the first such record after the previous window closed. In
// a window the first 100 records are written, then only every 100th (the
// 200th, the 300th, ...). Fields play no part in the count.
//
// Counters live in a table split into independently locked stripes, so the
// check costs one hash, one uncontended lock and one counter update. Entries
// whose window closed are swept as a stripe grows, so memory follows the
// number of distinct messages of the last second, not of the process's life.
//
// Thread-safety: Check is safe to call from many threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/level.h"

namespace tarnwell::log::internal {

class Sampler {
 public:
  static constexpr int64_t kTickNs = 1'000'000'000;
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;

  // True when the record at `level` with `msg`, logged at now_ns (nanoseconds
  // on any clock that does not run backwards much), is to be written.
  bool Check(Level level, std::string_view msg, int64_t now_ns);

 private:
  struct Counter {
    int64_t window_end_ns = 0;
    uint64_t count = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Counter, Hash, std::equal_to<>>;
  static constexpr size_t kLevels = 7;
  static constexpr size_t kStripes = 64;
  static constexpr size_t kSweepAbove = 256;

  struct alignas(64) Stripe {
    std::mutex mu;
    std::array<Map, kLevels> counters;
    size_t size = 0;
    int64_t next_sweep_ns = 0;
  };
  void sweep(Stripe& stripe, int64_t now_ns);

  std::array<Stripe, kStripes> stripes_;
};

}  // namespace tarnwell::log::internal
