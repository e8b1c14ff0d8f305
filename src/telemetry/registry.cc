/*
 * Creates metric families, updates their values and renders them as Prometheus text. The Add
 * methods build a family, store it behind a unique_ptr and return a reference, through which
 * callers reach a child and update its atomics without touching the registry. A scrape runs the
 * other way: Serialize walks the families, Write emits the HELP and TYPE lines, and the virtual
 * WriteSamples adds values from stored children or from a callback. Serialize takes the registry's
 * mutex first and a stored family's mutex inside it, an order that new code must keep.
 */
#include "telemetry/registry.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <utility>

namespace tarnwell::telemetry {

namespace {

// A digit may stand anywhere but first: "p99" passes, "5xx" does not. Called just from assertions,
// which NDEBUG removes, hence the maybe_unused.
[[maybe_unused]] bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// rfind at position 0 tests the prefix alone, so "a__b" passes and "__a" fails.
[[maybe_unused]] bool validLabelName(std::string_view name) {
  return validMetricName(name) && name.find(':') == std::string_view::npos && name.rfind("__", 0) != 0;
}

// Double quotes stay as they are, since HELP text is not quoted.
std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// Built once, even when threads race to the first call. With these 17 bounds a histogram child
// holds 18 bucket counters and renders 20 lines.
const std::vector<double>& DefaultDurationBuckets() {
  static const std::vector<double> buckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                              0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10,   30};
  return buckets;
}

// Works in one pass, so a backslash added by an escape is not escaped again.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole doubles below 1e15 fit int64_t exactly. Infinities and NaN must be gone by here, as
  // casting them is undefined.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  // Plain decimals in the usual range ("0.0001", not "1e-04"), as bucket
  // bounds are read by people too; the shortest text that reads back exactly.
  char buf[512];
  // Outside this range fixed notation would grow long runs of zeros: 1e-12 stays "1e-12" and 1e15
  // becomes "1e+15".
  const bool plain = std::fabs(value) >= 1e-9 && std::fabs(value) < 1e15;
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// bounds_ is declared before buckets_, so it is already set when the array size is read from it;
// the parameter has been moved from by then.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // A bucket's bound is inclusive ("le"); a NaN lands in +Inf.
  const auto& b = *bounds_;
  // Finds the first bound not less than the value: with bounds {0.1, 1}, 0.1 goes to slot 0, 0.5
  // to slot 1, and 7 to slot 2, past the last bound.
  const size_t i = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), value) - b.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A separate atomic step, so a scrape in between can show the new count with the old sum.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// The count is the running total itself, so concurrent Observe calls cannot make it differ from
// the +Inf bucket. Slots 1, 1, 1 read as 1, 2, 3 with count 3.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_->size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

FamilyBase::FamilyBase(std::string name, std::string help, std::vector<std::string> label_names, MetricType type)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)), type_(type) {
  assert(validMetricName(name_));
  // "le" is reserved for the bound that histogram bucket lines add; a family label of that name
  // would appear twice.
  for ([[maybe_unused]] const auto& l : label_names_) assert(validLabelName(l) && l != "le");
}

void FamilyBase::Write(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += escapeHelp(help_);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += typeName(type_);
  out += '\n';
  WriteSamples(out);
}

void FamilyBase::WriteSampleStart(std::string& out, std::string_view name, const LabelValues& values,
                                  std::string_view extra_name, std::string_view extra_value) const {
  out += name;
  bool open = false;
  auto label = [&](std::string_view n, std::string_view v) {
    // Whichever label is written first opens the brace, so values {"", "e"} leave no stray comma,
    // and a sample without labels gets no braces.
    out += open ? ',' : '{';
    open = true;
    out += n;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  };
  for (size_t i = 0; i < label_names_.size() && i < values.size(); ++i) {
    if (!values[i].empty()) label(label_names_[i], values[i]);
  }
  if (!extra_name.empty()) label(extra_name, extra_value);
  if (open) out += '}';
  out += ' ';
}

// One lock covers lookup and insertion, so two threads asking for the same new values get one
// child. The map holds pointers, so the returned reference survives later insertions.
template <class Metric>
Metric& Family<Metric>::WithLabels(const LabelValues& values) {
  assert(values.size() == label_names().size());
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return *it->second;
  std::unique_ptr<Metric> child;
  if constexpr (std::is_same_v<Metric, Histogram>) {
    child = std::make_unique<Histogram>(bounds_);
  } else {
    child = std::make_unique<Metric>();
  }
  Metric& ref = *child;
  children_.emplace(values, std::move(child));
  return ref;
}

template <class Metric>
void Family<Metric>::WriteSamples(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {
    if constexpr (std::is_same_v<Metric, Histogram>) {
      // One snapshot feeds the bucket, sum and count lines; a second read could break the match
      // between count and +Inf.
      const Histogram::Snapshot s = child->Read();
      const std::string bucket = name() + "_bucket";
      for (size_t i = 0; i < s.cumulative.size(); ++i) {
        const bool inf = i == child->bounds().size();
        WriteSampleStart(out, bucket, values, "le", inf ? "+Inf" : FormatValue(child->bounds()[i]));
        out += std::to_string(s.cumulative[i]);
        out += '\n';
      }
      WriteSampleStart(out, name() + "_sum", values);
      out += FormatValue(s.sum);
      out += '\n';
      WriteSampleStart(out, name() + "_count", values);
      out += std::to_string(s.count);
      out += '\n';
    } else {
      WriteSampleStart(out, name(), values);
      out += std::to_string(child->Value());
      out += '\n';
    }
  }
}

// The member templates are defined in this source file, so another metric type needs its own
// instantiation here to link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

void CollectedFamily::WriteSamples(std::string& out) const {
  // Serialize calls this with the registry's mutex held, so a callback that adds a family to the
  // same registry or serializes it would deadlock.
  std::vector<Sample> samples = collect_();
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.first < b.first; });
  for (const auto& [values, value] : samples) {
    WriteSampleStart(out, name(), values);
    out += FormatValue(value);
    out += '\n';
  }
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> label_names) {
  // "_total" is six characters, so a name that is just the suffix fails.
  assert(name.size() > 6 && name.ends_with("_total"));
  auto family = std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(label_names),
                                                  MetricType::kCounter);
  Family<Counter>& ref = *family;
  add(std::move(family));
  return ref;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> label_names) {
  auto family =
      std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(label_names), MetricType::kGauge);
  Family<Gauge>& ref = *family;
  add(std::move(family));
  return ref;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                                          const std::vector<double>& bounds) {
  // is_sorted lets equal neighbours through; adjacent_find is what rejects {1, 1}.
  assert(std::is_sorted(bounds.begin(), bounds.end()) &&
         std::adjacent_find(bounds.begin(), bounds.end()) == bounds.end());
  auto family = std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(label_names),
                                                    MetricType::kHistogram,
                                                    std::make_shared<const std::vector<double>>(bounds));
  Family<Histogram>& ref = *family;
  add(std::move(family));
  return ref;
}

void Registry::AddCollected(std::string name, std::string help, std::vector<std::string> label_names,
                            MetricType type, CollectedFamily::Collect collect) {
  // A collected sample carries one double per label set, which cannot hold buckets, a sum and a
  // count.
  assert(type != MetricType::kHistogram);
  add(std::make_unique<CollectedFamily>(std::move(name), std::move(help), std::move(label_names), type,
                                        std::move(collect)));
}

void Registry::add(std::unique_ptr<FamilyBase> family) {
  std::lock_guard lock(mu_);
  for ([[maybe_unused]] const auto& f : families_) assert(f->name() != family->name());
  families_.push_back(std::move(family));
}

std::string Registry::Serialize() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& family : families_) family->Write(out);
  return out;
}

}  // namespace tarnwell::telemetry
