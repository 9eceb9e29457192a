#pragma once
// Counters, gauges and histograms with labels, written out in the text
// exposition format.
//
// Thread-safety: the metric objects (Counter, Gauge, Histogram) are
// lock-free atomics, safe from any thread; a reference from With() stays
// valid as long as the registry, so a hot path looks a series up once and
// keeps the reference. Family::With and Registry::Write take the family's
// mutex (checked by clang: series_ and owned_ are GUARDED_BY it); adding a
// family and Registry::Write take the registry's, before a family's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace zelmo::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class Histogram {
 public:
  // bounds: the upper bounds of the buckets, increasing; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v);
  void ObserveSeconds(std::chrono::steady_clock::duration d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  // Counts read one by one: a concurrent Observe may show in the buckets
  // and not yet in the sum, never the other way round for the count.
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds: for calls of a few microseconds to a few
// milliseconds that are cut off at 100 ms (script calls, message
// handling); for waits on the disk, from 100 µs to a minute (the store);
// and for seconds-long remote calls.
const std::vector<double>& FastCallBuckets();
const std::vector<double>& StoreBuckets();
const std::vector<double>& SlowCallBuckets();

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::string type,
             std::vector<std::string> labelNames);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  // Appends HELP, TYPE and every series.
  virtual void Write(std::string& out) const EXCLUDES(mu_);

 protected:
  using Key = std::vector<std::string>;
  virtual void WriteSeries(std::string& out, const Key& values,
                           const void* metric) const REQUIRES(mu_) = 0;
  std::vector<std::pair<std::string, std::string>> LabelPairs(
      const Key& values) const;

  const std::string name_;
  const std::string help_;
  const std::string type_;
  const std::vector<std::string> labelNames_;
  mutable Mutex mu_;
  // Ordered by label values, so the output is stable.
  std::map<Key, const void*> series_ GUARDED_BY(mu_);
};

// All series of one metric name; M is Counter, Gauge or Histogram.
template <typename M>
class Family : public FamilyBase {
 public:
  using Make = std::function<std::unique_ptr<M>()>;
  Family(std::string name, std::string help, std::string type,
         std::vector<std::string> labelNames, Make make)
      : FamilyBase(std::move(name), std::move(help), std::move(type),
                   std::move(labelNames)),
        make_(std::move(make)) {
    if (labelNames_.empty()) With({});  // a plain metric always shows
  }

  // The series for these label values (one per label name, in order),
  // made on first use. Label values must come from a small fixed set:
  // never a name, an id or a key.
  M& With(const std::vector<std::string>& values) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = series_.find(values);
    if (it != series_.end())
      return *static_cast<M*>(const_cast<void*>(it->second));
    owned_.push_back(make_());
    M* m = owned_.back().get();
    series_.emplace(values, m);
    return *m;
  }
  M& Get() { return With({}); }

 private:
  void WriteSeries(std::string& out, const Key& values,
                   const void* metric) const override REQUIRES(mu_);

  const Make make_;
  std::vector<std::unique_ptr<M>> owned_ GUARDED_BY(mu_);
};

template <>
void Family<Counter>::WriteSeries(std::string&, const Key&, const void*) const
    REQUIRES(mu_);
template <>
void Family<Gauge>::WriteSeries(std::string&, const Key&, const void*) const
    REQUIRES(mu_);
template <>
void Family<Histogram>::WriteSeries(std::string&, const Key&, const void*) const
    REQUIRES(mu_);

// A family whose samples are read when it is written: values kept
// elsewhere (the process's, the store's) that are cheap to read and not
// worth mirroring in a gauge. The reader runs on the scraping thread, so it
// must not wait for anything.
class ReadFamily : public FamilyBase {
 public:
  // Label values (one per label name) and the value of each series.
  using Samples = std::vector<std::pair<std::vector<std::string>, double>>;
  using Reader = std::function<Samples()>;
  ReadFamily(std::string name, std::string help, std::string type,
             std::vector<std::string> labelNames, Reader read)
      : FamilyBase(std::move(name), std::move(help), std::move(type),
                   std::move(labelNames)),
        read_(std::move(read)) {}

  void Write(std::string& out) const override;

 private:
  void WriteSeries(std::string&, const Key&, const void*) const override
      REQUIRES(mu_) {}

  const Reader read_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names end in "_total" for counters and in a unit ("_seconds") where
  // there is one.
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help,
                          std::vector<std::string> labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<double> bounds,
                                  std::vector<std::string> labelNames = {});

  // A gauge or counter ("gauge", "counter") read at each Write.
  void AddRead(std::string name, std::string help, std::string type,
               std::vector<std::string> labelNames, ReadFamily::Reader read)
      EXCLUDES(mu_);
  // The same with one series and no labels.
  void AddRead(std::string name, std::string help, std::string type,
               std::function<double()> read);

  // Every family in the order added.
  std::string Write() const;

 private:
  template <typename M>
  Family<M>& Add(std::unique_ptr<Family<M>> f) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
};

}  // namespace zelmo::metrics
