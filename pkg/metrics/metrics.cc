#include "pkg/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

uint64_t Counter::Value() const {
  uint64_t total = 0;
  for (const Cell& cell : cells_) total += cell.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), shards_(new Shard[kShards]) {
  if (bounds->size() > kMaxBuckets) {
    std::fprintf(stderr, "metrics: a histogram takes at most %zu buckets\n", kMaxBuckets);
    std::abort();
  }
}

void Histogram::Observe(double value) {
  if constexpr (!kCounting) return;
  size_t bucket = 0;
  while (bucket < bounds_->size() && value > (*bounds_)[bucket]) ++bucket;
  Shard& shard = shards_[ThreadShard()];
  shard.counts[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.sum.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot out;
  out.cumulative.assign(bounds_->size() + 1, 0);
  for (size_t s = 0; s < kShards; ++s) {
    for (size_t i = 0; i <= bounds_->size(); ++i) {
      out.cumulative[i] += shards_[s].counts[i].load(std::memory_order_relaxed);
    }
    out.sum += shards_[s].sum.load(std::memory_order_relaxed);
  }
  for (size_t i = 1; i < out.cumulative.size(); ++i) out.cumulative[i] += out.cumulative[i - 1];
  return out;
}

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> bounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                             0.1,    0.5,    1,     5,     10,   60};
  return bounds;
}

bool ValidName(std::string_view name, bool label) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (c == ':' && !label);
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void AppendLabelValue(std::string* out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

void AppendHelp(std::string* out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

void AppendHeader(std::string* out, std::string_view name, std::string_view help,
                  std::string_view type) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  AppendHelp(out, help);
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void AppendValue(std::string* out, double value) {
  if (std::isnan(value)) {
    *out += "NaN";
  } else if (std::isinf(value)) {
    *out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    out->append(text, result.ptr);
  }
}

void AppendSeriesName(std::string* out, std::string_view name, const Labels& label_names,
                      const Labels& values, std::string_view extra_name,
                      std::string_view extra_value) {
  *out += name;
  if (label_names.empty() && extra_name.empty()) return;
  *out += '{';
  auto pair = [out, first = true](std::string_view label, std::string_view value) mutable {
    if (!first) *out += ',';
    first = false;
    *out += label;
    *out += "=\"";
    AppendLabelValue(out, value);
    *out += '"';
  };
  for (size_t i = 0; i < label_names.size(); ++i) pair(label_names[i], values[i]);
  if (!extra_name.empty()) pair(extra_name, extra_value);
  *out += '}';
}

Registry::FamilyBase::FamilyBase(std::string name_in, std::string help_in, std::string type_in,
                                 Labels label_names_in)
    : name(std::move(name_in)),
      help(std::move(help_in)),
      type(std::move(type_in)),
      label_names(std::move(label_names_in)) {
  bool valid = ValidName(name);
  for (const std::string& label : label_names) valid = valid && ValidName(label, true);
  if (!valid) {
    std::fprintf(stderr, "metrics: malformed name in family %s\n", name.c_str());
    std::abort();
  }
}

template <typename T>
T* Family<T>::With(const Labels& values) {
  if (values.size() != label_names.size()) {
    std::fprintf(stderr, "metrics: %s takes %zu label values\n", name.c_str(), label_names.size());
    std::abort();
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto found = series_.find(values);
  if (found != series_.end()) return found->second.get();
  const Labels& key =
      series_.size() < kMaxSeries ? values : Labels(label_names.size(), std::string("other"));
  std::unique_ptr<T>& series = series_[key];
  if (series == nullptr) series.reset(Make());
  return series.get();
}

template <>
Counter* Family<Counter>::Make() {
  return new Counter;
}
template <>
Gauge* Family<Gauge>::Make() {
  return new Gauge;
}
template <>
Histogram* Family<Histogram>::Make() {
  return new Histogram(&bounds_);
}

template <>
void Family<Counter>::WriteSeries(std::string* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [values, counter] : series_) {
    AppendSeriesName(out, name, label_names, values);
    *out += ' ';
    *out += std::to_string(counter->Value());
    *out += '\n';
  }
}

template <>
void Family<Gauge>::WriteSeries(std::string* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [values, gauge] : series_) {
    AppendSeriesName(out, name, label_names, values);
    *out += ' ';
    *out += std::to_string(gauge->Value());
    *out += '\n';
  }
}

template <>
void Family<Histogram>::WriteSeries(std::string* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string bucket = name + "_bucket";
  for (const auto& [values, histogram] : series_) {
    Histogram::Snapshot snapshot = histogram->Read();
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      std::string le;
      AppendValue(&le, i < bounds_.size() ? bounds_[i] : INFINITY);
      AppendSeriesName(out, bucket, label_names, values, "le", le);
      *out += ' ';
      *out += std::to_string(snapshot.cumulative[i]);
      *out += '\n';
    }
    AppendSeriesName(out, name + "_sum", label_names, values);
    *out += ' ';
    AppendValue(out, snapshot.sum);
    *out += '\n';
    AppendSeriesName(out, name + "_count", label_names, values);
    *out += ' ';
    *out += std::to_string(snapshot.cumulative.back());
    *out += '\n';
  }
}

namespace {

class CallbackFamily : public Registry::FamilyBase {
 public:
  CallbackFamily(std::string name, std::string help, std::string type, Labels label_names,
                 std::function<void(const Emit&)> read)
      : FamilyBase(std::move(name), std::move(help), std::move(type), std::move(label_names)),
        read_(std::move(read)) {}

  void WriteSeries(std::string* out) const override {
    size_t written = 0;
    read_([&](const Labels& values, double value) {
      if (values.size() != label_names.size() || written == kMaxSeries) return;
      ++written;
      AppendSeriesName(out, name, label_names, values);
      *out += ' ';
      AppendValue(out, value);
      *out += '\n';
    });
  }

 private:
  std::function<void(const Emit&)> read_;
};

}  // namespace

Registry::~Registry() = default;

Registry& DefaultRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

void Registry::Add(std::unique_ptr<FamilyBase> family) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& known : families_) {
    if (known->name == family->name) {
      std::fprintf(stderr, "metrics: %s is registered twice\n", family->name.c_str());
      std::abort();
    }
  }
  families_.push_back(std::move(family));
}

Family<Counter>* Registry::AddCounter(std::string name, std::string help, Labels label_names) {
  auto family = std::make_unique<Family<Counter>>(std::move(name), std::move(help), "counter",
                                                  std::move(label_names));
  Family<Counter>* result = family.get();
  Add(std::move(family));
  return result;
}

Family<Gauge>* Registry::AddGauge(std::string name, std::string help, Labels label_names) {
  auto family = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), "gauge",
                                                std::move(label_names));
  Family<Gauge>* result = family.get();
  Add(std::move(family));
  return result;
}

Family<Histogram>* Registry::AddHistogram(std::string name, std::string help, Labels label_names,
                                          std::vector<double> bounds) {
  auto family = std::make_unique<Family<Histogram>>(std::move(name), std::move(help), "histogram",
                                                    std::move(label_names));
  family->bounds_ = std::move(bounds);
  Family<Histogram>* result = family.get();
  Add(std::move(family));
  return result;
}

void Registry::AddGaugeCallback(std::string name, std::string help, Labels label_names,
                                std::function<void(const Emit&)> read) {
  Add(std::make_unique<CallbackFamily>(std::move(name), std::move(help), "gauge",
                                       std::move(label_names), std::move(read)));
}

void Registry::AddCounterCallback(std::string name, std::string help, Labels label_names,
                                  std::function<void(const Emit&)> read) {
  Add(std::make_unique<CallbackFamily>(std::move(name), std::move(help), "counter",
                                       std::move(label_names), std::move(read)));
}

void Registry::Write(std::string* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& family : families_) {
    AppendHeader(out, family->name, family->help, family->type);
    family->WriteSeries(out);
  }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

}  // namespace metrics
