// Registry: counters, gauges and histograms that a scrape renders in the
// Prometheus text exposition format (version 0.0.4).
//
// A metric family has a name, a help text and fixed label names; each set of
// label values is one child, created on first use and kept for the life of
// the registry, so a reference to a child stays valid and the hot path can
// hold on to it instead of looking it up again. Updating a child is one
// relaxed atomic operation (two for a histogram: its bucket and its sum).
// Values kept elsewhere (a table the owner already maintains) are read at
// scrape time through a collected family's callback.
//
// The format is written here rather than by a client library: what the
// gateway needs (three metric kinds and the text format) is small, and the
// hot path holds plain atomics. Debian's prometheus-cpp-dev has not been
// measured against it yet.
//
// Label values are free text and escaped as the format requires; a label
// whose value is empty is left out of the line, as Prometheus treats an
// empty label and a missing one alike. Names are fixed by the program and
// checked by assertions. Cardinality is the caller's responsibility: label
// values must come from a bounded set (the gateway takes tool names from
// discovery, never from what an agent sends).
//
// Thread-safety: every method may be called from any thread; Serialize may
// run while children are created and updated (a scrape sees each value as
// of some moment during the scrape).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::telemetry {

// Values of a family's labels, in the order of its label names.
using LabelValues = std::vector<std::string>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Bucket upper bounds in seconds for durations from tens of microseconds (a
// CEL rule) to tens of seconds (a slow tool or model).
const std::vector<double>& DefaultDurationBuckets();

// A histogram of observations (seconds, for the duration metrics) over fixed
// upper bounds. Buckets are stored per interval and summed when rendered, so
// the rendered buckets are always cumulative and the +Inf bucket always
// equals the count.
class Histogram {
 public:
  // `bounds` strictly increasing, finite; shared by the family's children.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds + 1 (the +Inf interval)
  std::atomic<double> sum_{0};
};

enum class MetricType { kCounter, kGauge, kHistogram };

// What every family offers the registry: its lines of the exposition.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> label_names, MetricType type);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  // Appends "# HELP", "# TYPE" and the samples.
  void Write(std::string& out) const;

 protected:
  virtual void WriteSamples(std::string& out) const = 0;
  // Appends `name{labels} ` (with `extra` as a last label, e.g. le="0.1").
  void WriteSampleStart(std::string& out, std::string_view name, const LabelValues& values,
                        std::string_view extra_name = {}, std::string_view extra_value = {}) const;
  const std::vector<std::string>& label_names() const { return label_names_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  MetricType type_;
};

// A family of one metric kind whose children live in the registry.
template <class Metric>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names, MetricType type,
         std::shared_ptr<const std::vector<double>> bounds = nullptr)
      : FamilyBase(std::move(name), std::move(help), std::move(label_names), type), bounds_(std::move(bounds)) {}

  // The child for these values (as many as the family has label names),
  // created on first use; the reference stays valid for the registry's life.
  Metric& WithLabels(const LabelValues& values);

 protected:
  void WriteSamples(std::string& out) const override;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;  // histograms only
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<Metric>> children_;  // guarded by mu_
};

// A family whose samples the owner computes at scrape time (a gauge or a
// counter kept in another table). The callback runs on the scraping thread
// and must not block.
class CollectedFamily final : public FamilyBase {
 public:
  using Sample = std::pair<LabelValues, double>;
  using Collect = std::function<std::vector<Sample>()>;
  CollectedFamily(std::string name, std::string help, std::vector<std::string> label_names, MetricType type,
                  Collect collect)
      : FamilyBase(std::move(name), std::move(help), std::move(label_names), type), collect_(std::move(collect)) {}

 protected:
  void WriteSamples(std::string& out) const override;

 private:
  Collect collect_;
};

class Registry {
 public:
  // Each name once per registry (asserted). Counter names end in "_total".
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> label_names);
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> label_names);
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                  const std::vector<double>& bounds = DefaultDurationBuckets());
  void AddCollected(std::string name, std::string help, std::vector<std::string> label_names, MetricType type,
                    CollectedFamily::Collect collect);

  // The whole exposition, families in the order they were added, children
  // by their label values.
  std::string Serialize() const;

 private:
  void add(std::unique_ptr<FamilyBase> family);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;  // guarded by mu_
};

// The content type of Serialize's text.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// Escapes a label value (backslash, double quote, line feed).
std::string EscapeLabelValue(std::string_view value);
// Formats a sample value as the format writes numbers: integers without a
// fraction, "+Inf", "-Inf", "NaN", otherwise the shortest exact decimal.
std::string FormatValue(double value);

}  // namespace tarnwell::telemetry
