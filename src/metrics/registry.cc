/*
 * Keeps metric series in memory and renders them as exposition text. A Registry owns its families
 * in the order they were added; a family maps label values to metric objects, which callers then
 * update through relaxed atomics without a lock. Registry::Write walks the families under its own
 * mutex, and each appends a header followed by its samples, taken from stored series or, for a
 * ReadFamily, from a callback run at that moment. A histogram observation lands in a single
 * bucket, and cumulative counts are worked out only on reading.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cassert>

#include "metrics/exposition.h"

namespace zelmo::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // The loop runs to bounds_.size() inclusive to cover the +Inf slot. Before C++20, new leaves
  // these atomics without a value, so they must be set here.
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i] = 0;
}

// With bounds {1, 2, 5}, a value of 2 goes to index 1, and 7 is past the last bound, so it goes to
// index 3, the +Inf slot.
void Histogram::Observe(double v) {
  // The first bound not below v: a bucket holds the values <= its bound.
  size_t i =
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the per-bucket counts into running totals: buckets 2, 0, 3 are returned as 2, 2, 5. The
// count is that last total rather than a separate atomic, so it equals the +Inf entry even while
// other threads observe.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// 2 µs falls under the 2.5 µs bound and 8 µs under the 10 µs one. Values must stay in increasing
// order, as Observe does a binary search on them.
const std::vector<double>& FastCallBuckets() {
  // A standard-rules call takes about 10 µs: the lowest buckets tell 2 µs
  // from 8 µs, so the quantiles are read, not interpolated.
  static const std::vector<double> kBuckets = {
      0.000001, 0.0000025, 0.000005, 0.0000075, 0.00001, 0.000015, 0.000025,
      0.00005,  0.0001,    0.00025,  0.0005,    0.001,   0.0025,   0.005,
      0.01,     0.025,     0.05,     0.1,       0.25,    1};
  return kBuckets;
}

const std::vector<double>& StoreBuckets() {
  // A commit takes a few hundred µs on a quiet disk; a locked or full one
  // stalls for seconds.
  static const std::vector<double> kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
      0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};
  return kBuckets;
}

// A call longer than 120 s shows only in the +Inf bucket.
const std::vector<double>& SlowCallBuckets() {
  static const std::vector<double> kBuckets = {0.25, 0.5, 1,  2,  5,
                                               10,   20,  30, 60, 120};
  return kBuckets;
}

FamilyBase::FamilyBase(std::string name, std::string help, std::string type,
                       std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(std::move(type)),
      labelNames_(std::move(labelNames)) {
  assert(IsValidMetricName(name_));
  // "le" is kept for the bucket bound that the histogram writer adds itself. The attribute is
  // there because assert expands to nothing under NDEBUG, leaving l unused.
  for ([[maybe_unused]] const auto& l : labelNames_) {
    assert(IsValidLabelName(l) && l != "le");
  }
}

// Pairs names and values by position. A missing value becomes an empty string and a surplus one is
// ignored.
std::vector<std::pair<std::string, std::string>> FamilyBase::LabelPairs(
    const Key& values) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < labelNames_.size(); ++i) {
    out.emplace_back(labelNames_[i], i < values.size() ? values[i] : "");
  }
  return out;
}

void FamilyBase::Write(std::string& out) const {
  AppendHeader(out, name_, help_, type_);
  // The header needs no lock, as its strings are const. Holding mu_ over the loop keeps With()
  // from inserting into the map meanwhile, though the metric values can still change.
  MutexLock lock(&mu_);
  for (const auto& [values, metric] : series_) {
    WriteSeries(out, values, metric);
  }
}

// The cast from void* holds because Family<M>::With is what fills series_, and it stores an M*.
template <>
void Family<Counter>::WriteSeries(std::string& out, const Key& values,
                                  const void* metric) const {
  const auto* c = static_cast<const Counter*>(metric);
  AppendSample(out, name_, LabelPairs(values), std::to_string(c->Value()));
}

template <>
void Family<Gauge>::WriteSeries(std::string& out, const Key& values,
                                const void* metric) const {
  const auto* g = static_cast<const Gauge*>(metric);
  AppendSample(out, name_, LabelPairs(values), std::to_string(g->Value()));
}

template <>
void Family<Histogram>::WriteSeries(std::string& out, const Key& values,
                                    const void* metric) const {
  const auto* h = static_cast<const Histogram*>(metric);
  // One snapshot feeds all the lines below, so the +Inf bucket and _count agree.
  Histogram::Snapshot s = h->Read();
  Labels labels = LabelPairs(values);
  const std::string bucket = name_ + "_bucket";
  for (size_t i = 0; i < s.bounds.size(); ++i) {
    AppendSample(out, bucket, labels, std::to_string(s.cumulative[i]),
                 {"le", FormatValue(s.bounds[i])});
  }
  AppendSample(out, bucket, labels, std::to_string(s.count), {"le", "+Inf"});
  AppendSample(out, name_ + "_sum", labels, FormatValue(s.sum));
  AppendSample(out, name_ + "_count", labels, std::to_string(s.count));
}

// Neither takes mu_ nor looks at series_, which stays empty here. A reader that returns no samples
// leaves just the header.
void ReadFamily::Write(std::string& out) const {
  AppendHeader(out, name_, help_, type_);
  for (const auto& [values, v] : read_()) {
    AppendSample(out, name_, LabelPairs(values), FormatValue(v));
  }
}

template <typename M>
Family<M>& Registry::Add(std::unique_ptr<Family<M>> f) {
  // Taken before the move empties f. It stays valid when families_ grows, since the vector moves
  // the pointers and not the families.
  Family<M>& ref = *f;
  MutexLock lock(&mu_);
  families_.push_back(std::move(f));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labelNames) {
  return Add(std::make_unique<Family<Counter>>(
      std::move(name), std::move(help), "counter", std::move(labelNames),
      [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labelNames) {
  return Add(std::make_unique<Family<Gauge>>(
      std::move(name), std::move(help), "gauge", std::move(labelNames),
      [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<double> bounds,
                                          std::vector<std::string> labelNames) {
  // Must come before bounds is moved into the lambda. The lambda keeps the vector and copies it
  // into each series it makes.
  assert(std::is_sorted(bounds.begin(), bounds.end()));
  return Add(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), "histogram", std::move(labelNames),
      [bounds = std::move(bounds)] {
        return std::make_unique<Histogram>(bounds);
      }));
}

void Registry::AddRead(std::string name, std::string help, std::string type,
                       std::vector<std::string> labelNames,
                       ReadFamily::Reader read) {
  // Other types are ruled out because a ReadFamily writes one plain sample per series, with no
  // bucket lines.
  assert(type == "gauge" || type == "counter");
  MutexLock lock(&mu_);
  families_.push_back(std::make_unique<ReadFamily>(
      std::move(name), std::move(help), std::move(type), std::move(labelNames),
      std::move(read)));
}

// Wraps the single value as one sample with no label values; the other overload does the locking.
void Registry::AddRead(std::string name, std::string help, std::string type,
                       std::function<double()> read) {
  AddRead(std::move(name), std::move(help), std::move(type), {},
          [read = std::move(read)] {
            return ReadFamily::Samples{{{}, read()}};
          });
}

std::string Registry::Write() const {
  std::string out;
  // Held while the readers run, so a reader must not add a family to this registry or call its
  // Write.
  MutexLock lock(&mu_);
  for (const auto& f : families_) f->Write(out);
  return out;
}

}  // namespace zelmo::metrics
