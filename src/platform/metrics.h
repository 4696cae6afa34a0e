// Counters, gauges and histograms for the admin's Prometheus, rendered in its text format
// (version 0.0.4). Updating a metric is an atomic operation with no lock: a family's child is
// looked up once (under a shared lock) and kept by the caller where the labels are fixed.
//
// Label values must come from small fixed sets (outcomes, method names, node and drive names);
// never an owner, channel, thread, token or any user or agent text. A family takes at most
// kMaxSeries label sets; further ones all land in one child whose labels read "other".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"

namespace qb::metrics {

inline constexpr std::size_t kMaxSeries = 256;

class Counter {
 public:
  void inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void set(double v) { v_.store(v, std::memory_order_relaxed); }
  void add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; +Inf is added.
  explicit Histogram(const std::vector<double>& bounds);
  void observe(double v);
  void observe(Duration d) { observe(std::chrono::duration<double>(d).count()); }

  const std::vector<double>& bounds() const { return bounds_; }
  // Per bucket (the last is +Inf), not cumulative.
  std::vector<std::uint64_t> counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Buckets for durations in seconds: 5 ms to 10 min.
std::vector<double> timeBuckets();
// Buckets for short durations: 1 ms to 10 s.
std::vector<double> shortTimeBuckets();

enum class Type { counter, gauge, histogram };

// Times a histogram from construction to destruction.
class Timer {
 public:
  explicit Timer(Histogram& h) : h_(h), start_(Clock::now()) {}
  ~Timer() { h_.observe(Clock::now() - start_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Histogram& h_;
  Clock::time_point start_;
};

// One metric name with its help, type and label names, and a child per set of label values.
template <class T>
class Family {
 public:
  Family(std::vector<std::string> labels, std::function<std::unique_ptr<T>()> make)
      : labels_(std::move(labels)), make_(std::move(make)) {}

  // The child for these label values, in the order of the label names.
  T& with(std::initializer_list<std::string_view> values) {
    return with(std::vector<std::string>(values.begin(), values.end()));
  }
  T& with(std::vector<std::string> values) {
    values.resize(labels_.size());
    {
      std::shared_lock l(mu_);
      if (auto it = children_.find(values); it != children_.end()) return *it->second;
    }
    std::unique_lock l(mu_);
    if (auto it = children_.find(values); it != children_.end()) return *it->second;
    if (children_.size() >= kMaxSeries) values.assign(labels_.size(), "other");
    auto& slot = children_[values];
    if (!slot) slot = make_();
    return *slot;
  }
  // The child of a family without labels.
  T& get() { return with(std::vector<std::string>{}); }

  const std::vector<std::string>& labels() const { return labels_; }
  // Calls f(labelValues, child) for each child in label order.
  template <class F>
  void each(F&& f) const {
    std::shared_lock l(mu_);
    for (const auto& [values, child] : children_) f(values, *child);
  }

 private:
  std::vector<std::string> labels_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

// Gauges worked out when scraped, from state the process keeps anyway (containers running,
// drives): a collector adds its samples to the families it declared.
class Samples {
 public:
  void add(std::string_view family, std::vector<std::string> labelValues, double value);

 private:
  friend class Registry;
  std::map<std::string, std::vector<std::pair<std::vector<std::string>, double>>, std::less<>>
      byFamily_;
};

class Registry {
 public:
  // Registering a name again returns the family registered first (of the same type and labels;
  // else the process ends: that is a programming error).
  Family<Counter>& counter(const std::string& name, const std::string& help,
                           std::vector<std::string> labels = {});
  Family<Gauge>& gauge(const std::string& name, const std::string& help,
                       std::vector<std::string> labels = {});
  Family<Histogram>& histogram(const std::string& name, const std::string& help,
                               std::vector<double> bounds, std::vector<std::string> labels = {});
  // A gauge family whose samples collectors add at each scrape.
  void collected(const std::string& name, const std::string& help, std::vector<std::string> labels);

  // Runs at each scrape until the handle is dropped; dropping it waits for a run in progress
  // on another thread. It must be quick and must not take a lock its dropper holds.
  using Collector = std::function<void(Samples&)>;
  [[nodiscard]] std::shared_ptr<void> addCollector(Collector c);

  // The text exposition format, version 0.0.4.
  std::string render() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::string> labels;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
    bool collected = false;
  };
  Entry& entry(const std::string& name, const std::string& help, Type type,
               std::vector<std::string> labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // Collectors run under their own lock: a collector may register metrics.
  mutable std::mutex collectMu_;
  std::map<std::uint64_t, Collector> collectors_;
  std::uint64_t nextCollector_ = 0;
};

// The process's registry.
Registry& registry();

// The text of a value as the format writes it (+Inf, -Inf, NaN, integers without a fraction).
std::string formatValue(double v);

}  // namespace qb::metrics
