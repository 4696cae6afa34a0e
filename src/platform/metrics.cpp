/*
 * Holds the process's metrics and writes them as text when scraped. Code registers a family by
 * name, keeps the returned reference and updates its children atomically. Values worked out at
 * scrape time come from collectors, which render() runs first, into a Samples that it then looks
 * up by family name. mu_ guards the entries and collectMu_ the collectors; where both are held,
 * collectMu_ is taken first.
 */
#include "platform/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/log.h"

namespace qb::metrics {

// n bounds need n + 1 counters, the last for values above every bound. The bounds must ascend,
// because observe() finds the bucket by bisection.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

// With bounds 0.005, 0.01 and 0.025, a value of 0.01 lands in bucket 1 and 0.3 in bucket 3, the
// +Inf one. Count and sum are updated separately, so a scrape in between may see one without the
// other.
void Histogram::observe(double v) {
  // The first bucket whose bound holds v; le means "less or equal".
  auto i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

std::vector<double> timeBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
}

std::vector<double> shortTimeBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// labelValues follow the order of the label names given to collected(). Samples for a name not
// declared there are gathered but not rendered.
void Samples::add(std::string_view family, std::vector<std::string> labelValues, double value) {
  auto it = byFamily_.find(family);
  if (it == byFamily_.end())
    it = byFamily_.emplace(std::string(family), decltype(it->second){}).first;
  it->second.emplace_back(std::move(labelValues), value);
}

// The reference stays valid after the lock is released: entries are held by pointer, so growth of
// the vector doesn't move them. A repeated registration keeps the first help text.
Registry::Entry& Registry::entry(const std::string& name, const std::string& help, Type type,
                                 std::vector<std::string> labels) {
  std::lock_guard l(mu_);
  for (auto& e : entries_) {
    if (e->name != name) continue;
    if (e->type != type || e->labels != labels) {
      fatal(fmt::format("metrics: {} registered twice with different types or labels", name));
    }
    return *e;
  }
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->type = type;
  e->labels = labels;
  entries_.push_back(std::move(e));
  return *entries_.back();
}

// entry() has released mu_ by the time it is taken again here. Two threads registering one name
// may both get this far; the null check lets only the first create the family.
Family<Counter>& Registry::counter(const std::string& name, const std::string& help,
                                   std::vector<std::string> labels) {
  auto& e = entry(name, help, Type::counter, labels);
  std::lock_guard l(mu_);
  if (!e.counters) {
    e.counters = std::make_unique<Family<Counter>>(std::move(labels),
                                                   [] { return std::make_unique<Counter>(); });
  }
  return *e.counters;
}

Family<Gauge>& Registry::gauge(const std::string& name, const std::string& help,
                               std::vector<std::string> labels) {
  auto& e = entry(name, help, Type::gauge, labels);
  std::lock_guard l(mu_);
  // Set and collected gauges share Type::gauge, so entry() can't tell them apart; this check and
  // its counterpart in collected() do.
  if (e.collected) fatal(fmt::format("metrics: {} is a collected gauge", name));
  if (!e.gauges) {
    e.gauges = std::make_unique<Family<Gauge>>(std::move(labels),
                                               [] { return std::make_unique<Gauge>(); });
  }
  return *e.gauges;
}

Family<Histogram>& Registry::histogram(const std::string& name, const std::string& help,
                                       std::vector<double> bounds,
                                       std::vector<std::string> labels) {
  auto& e = entry(name, help, Type::histogram, labels);
  std::lock_guard l(mu_);
  if (!e.histograms) {
    // The bounds are copied into the maker because children are created later, by with(). A
    // repeated registration's bounds are ignored.
    e.histograms = std::make_unique<Family<Histogram>>(
        std::move(labels), [bounds] { return std::make_unique<Histogram>(bounds); });
  }
  return *e.histograms;
}

void Registry::collected(const std::string& name, const std::string& help,
                         std::vector<std::string> labels) {
  auto& e = entry(name, help, Type::gauge, std::move(labels));
  std::lock_guard l(mu_);
  if (e.gauges) fatal(fmt::format("metrics: {} is not a collected gauge", name));
  e.collected = true;
}

std::shared_ptr<void> Registry::addCollector(Collector c) {
  std::uint64_t id;
  {
    std::lock_guard l(collectMu_);
    id = nextCollector_++;
    collectors_.emplace(id, std::move(c));
  }
  // Removes the collector when the last copy of the returned pointer goes. The registry must
  // outlive it. render() holds the same mutex while collectors run, so a collector must not drop
  // its own handle.
  struct Handle {
    Registry* r;
    std::uint64_t id;
    ~Handle() {
      std::lock_guard l(r->collectMu_);
      r->collectors_.erase(id);
    }
  };
  // Built in place: a temporary's end would remove the collector.
  return std::shared_ptr<Handle>(new Handle{this, id});
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 3.0 becomes 3 and 2.5 stays 2.5. The limit keeps the cast within int64_t's range.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

namespace {

// A raw newline would end the line early, and a raw quote the label value. Help text isn't quoted,
// so its quotes stay as they are.
std::string escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} with an extra label (le) when given; "" when there are none.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + escape(i < values.size() ? values[i] : "", true) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    out += std::string(extraName) + "=\"" + std::string(extraValue) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

}  // namespace

std::string Registry::render() const {
  // Collectors run before the entries are listed, so a metric that one of them registers is part
  // of the same scrape.
  Samples collected;
  {
    std::lock_guard l(collectMu_);
    for (const auto& [id, c] : collectors_) c(collected);
  }
  std::vector<const Entry*> entries;
  {
    std::lock_guard l(mu_);
    for (const auto& e : entries_) entries.push_back(e.get());
  }
  std::string out;
  auto head = [&](const Entry& e) {
    static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", e.name, escape(e.help, false), e.name,
                       kTypes[static_cast<int>(e.type)]);
  };
  // Entries are never removed and their families are set once, under mu_.
  for (const Entry* e : entries) {
    const Family<Counter>* counters;
    const Family<Gauge>* gauges;
    const Family<Histogram>* histograms;
    bool isCollected;
    {
      std::lock_guard l(mu_);
      counters = e->counters.get();
      gauges = e->gauges.get();
      histograms = e->histograms.get();
      isCollected = e->collected;
    }
    head(*e);
    if (counters) {
      counters->each([&](const auto& values, const Counter& c) {
        out += fmt::format("{}{} {}\n", e->name, labelText(e->labels, values), c.value());
      });
    } else if (gauges) {
      gauges->each([&](const auto& values, const Gauge& g) {
        out +=
            fmt::format("{}{} {}\n", e->name, labelText(e->labels, values), formatValue(g.value()));
      });
    } else if (histograms) {
      histograms->each([&](const auto& values, const Histogram& h) {
        auto counts = h.counts();
        double sum = h.sum();
        // The format wants each bucket to include those below it: counts of 2, 1, 0 and 3 are
        // written as 2, 3, 3 and 6. _count uses the final total, so it agrees with the +Inf bucket
        // even while other threads observe.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          cumulative += counts[i];
          std::string le = i < h.bounds().size() ? formatValue(h.bounds()[i]) : "+Inf";
          out += fmt::format("{}_bucket{} {}\n", e->name, labelText(e->labels, values, "le", le),
                             cumulative);
        }
        out +=
            fmt::format("{}_sum{} {}\n", e->name, labelText(e->labels, values), formatValue(sum));
        out += fmt::format("{}_count{} {}\n", e->name, labelText(e->labels, values), cumulative);
      });
    } else if (isCollected) {
      auto it = collected.byFamily_.find(e->name);
      if (it == collected.byFamily_.end()) continue;
      auto& samples = it->second;
      // Sorting brings equal label sets together, as unique needs, and orders them by value, so
      // the lowest value of a repeated series comes first.
      std::sort(samples.begin(), samples.end());
      // Two collectors naming the same series: the first counts.
      samples.erase(std::unique(samples.begin(), samples.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    samples.end());
      // Samples past the limit are left out, not joined in one child as Family::with() does.
      for (std::size_t i = 0; i < samples.size() && i < kMaxSeries; ++i) {
        out += fmt::format("{}{} {}\n", e->name, labelText(e->labels, samples[i].first),
                           formatValue(samples[i].second));
      }
    }
  }
  return out;
}

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may count during exit
  return *r;
}

}  // namespace qb::metrics
