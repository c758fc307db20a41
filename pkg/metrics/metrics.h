// Counters, gauges and histograms of one process, and their Prometheus text
// exposition (version 0.0.4). Written by hand: Debian packages no C++
// Prometheus client, and the format is a few lines of text per series.
//
// A Registry holds families; a family has a name, a help text, label names
// and one series per tuple of label values. Callers look a series up once
// (With) and keep the pointer: the series live as long as the registry, and
// updating one is lock-free. Counters and histograms are sharded by thread
// so that threads counting the same series do not fight over one cache
// line; a scrape adds the shards up.
//
// DefaultRegistry() holds the series of the process's own modules (the
// plugin's); quillfs keeps its mount's in a registry of its own.
//
// Label values must come from small fixed sets (an operation's kind, a
// method, a status class), never from user data: a family takes at most
// kMaxSeries tuples, and further ones all land in one series whose values
// are "other".
//
// Names follow Prometheus's conventions: base units (seconds, bytes),
// counters end in "_total". Registering a name twice, or a malformed name,
// is a programming error and aborts.
#ifndef METRICS_METRICS_H_
#define METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

using Labels = std::vector<std::string>;

// False only in the benchmark's baseline build (cmake -DMETRICS=OFF), in
// which every update does nothing and the callers skip their clocks.
#ifdef METRICS_OFF
inline constexpr bool kCounting = false;
#else
inline constexpr bool kCounting = true;
#endif

inline constexpr size_t kMaxSeries = 256;
inline constexpr size_t kShards = 8;

// The shard of the calling thread.
size_t ThreadShard();

class Counter {
 public:
  void Add(uint64_t n = 1) {
    if constexpr (kCounting) cells_[ThreadShard()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> value{0};
  };
  std::array<Cell, kShards> cells_;
};

// A value that goes up and down (bytes held, files waiting).
class Gauge {
 public:
  void Set(int64_t value) {
    if constexpr (kCounting) value_.store(value, std::memory_order_relaxed);
  }
  void Add(int64_t delta) {
    if constexpr (kCounting) value_.fetch_add(delta, std::memory_order_relaxed);
  }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending), with
// their sum and count.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  // Up to kMaxBuckets bounds; the last count is +Inf's.
  static constexpr size_t kMaxBuckets = 24;
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kMaxBuckets + 1> counts{};
    std::atomic<double> sum{0};
  };
  const std::vector<double>* bounds_;
  std::unique_ptr<Shard[]> shards_;
};

// Latencies from 100 µs to 60 s in steps of 1 and 5: what a FUSE operation
// or a store request takes, from a cache hit to a stalled store, in few
// enough buckets that a node of many mounts stays a cheap scrape.
const std::vector<double>& LatencyBuckets();

template <typename T>
class Family;

// What a scrape-time callback reports: one value per tuple of label values.
using Emit = std::function<void(const Labels& values, double value)>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  Family<Counter>* AddCounter(std::string name, std::string help, Labels label_names = {});
  Family<Gauge>* AddGauge(std::string name, std::string help, Labels label_names = {});
  Family<Histogram>* AddHistogram(std::string name, std::string help, Labels label_names,
                                  std::vector<double> bounds);
  // A gauge whose series `read` reports at every scrape (a size read from a
  // structure that keeps it anyway, mounts found in the mount table).
  void AddGaugeCallback(std::string name, std::string help, Labels label_names,
                        std::function<void(const Emit&)> read);
  // The same for a counter that another module keeps.
  void AddCounterCallback(std::string name, std::string help, Labels label_names,
                          std::function<void(const Emit&)> read);

  // Appends the exposition of every family, in the order of registration.
  void Write(std::string* out) const;

  struct FamilyBase;

 private:
  void Add(std::unique_ptr<FamilyBase> family);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

struct Registry::FamilyBase {
  FamilyBase(std::string name, std::string help, std::string type, Labels label_names);
  virtual ~FamilyBase() = default;
  virtual void WriteSeries(std::string* out) const = 0;

  const std::string name;
  const std::string help;
  const std::string type;
  const Labels label_names;
};

template <typename T>
class Family : public Registry::FamilyBase {
 public:
  using FamilyBase::FamilyBase;

  // The series of `values` (one per label name), made on first use.
  T* With(const Labels& values = {});

  void WriteSeries(std::string* out) const override;

 private:
  friend class Registry;
  T* Make();
  std::vector<double> bounds_;  // histograms only
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<T>> series_;
};

// A series of `family` made on its first use, so that kinds that never
// happen (most of a mount's two dozen FUSE operations, for a given
// workload) show no series. Get is lock-free once the series exists.
template <typename T>
class LazySeries {
 public:
  void Bind(Family<T>* family, Labels values) {
    family_ = family;
    values_ = std::move(values);
  }
  T* Get() {
    T* series = series_.load(std::memory_order_acquire);
    if (series == nullptr) {
      series = family_->With(values_);  // the same series for every thread
      series_.store(series, std::memory_order_release);
    }
    return series;
  }

 private:
  Family<T>* family_ = nullptr;
  Labels values_;
  std::atomic<T*> series_{nullptr};
};

// The registry the modules of a process count into.
Registry& DefaultRegistry();

// The exposition's escapes: in a label value \ " and newline, in a help
// text \ and newline.
void AppendLabelValue(std::string* out, std::string_view value);
void AppendHelp(std::string* out, std::string_view help);
// A sample's value as the format writes it: integers without a fraction,
// "+Inf", "-Inf", "NaN".
void AppendValue(std::string* out, double value);
// name{a="x",b="y"} for label names and values of equal count; `extra` is
// one more pair (empty name: none), written last.
void AppendSeriesName(std::string* out, std::string_view name, const Labels& label_names,
                      const Labels& values, std::string_view extra_name = {},
                      std::string_view extra_value = {});
// The "# HELP" and "# TYPE" lines of a family.
void AppendHeader(std::string* out, std::string_view name, std::string_view help,
                  std::string_view type);
// Whether `name` is a valid metric (or, with `label`, label) name.
bool ValidName(std::string_view name, bool label = false);

}  // namespace metrics

#endif  // METRICS_METRICS_H_
