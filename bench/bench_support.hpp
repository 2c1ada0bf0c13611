#pragma once
// What the benchmark programs share: a smoke mode, in which `make test` runs
// each program once for one short iteration to prove it still works, and
// figures given as their min, median and max rather than a mean alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_bench {

// TESSARO_BENCH_SMOKE set to anything but "" or "0".
inline bool smoke() {
  const char* value = std::getenv("TESSARO_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// A benchmark's iteration count: `normal`, or one in smoke mode.
inline benchmark::IterationCount iterations(benchmark::IterationCount normal) { return smoke() ? 1 : normal; }

// The one-minute load average, printed beside figures a shared machine sways.
inline double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : 0.0;
}

// The samples of one figure.
class Spread {
 public:
  void add(double value) { values_.push_back(value); }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  double min() const { return empty() ? 0.0 : *std::min_element(values_.begin(), values_.end()); }
  double max() const { return empty() ? 0.0 : *std::max_element(values_.begin(), values_.end()); }
  double median() const {
    if (empty()) return 0.0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
  }
  // The q-quantile (0..1), interpolated between neighbours: 0.99 is p99.
  double quantile(double q) const {
    if (empty()) return 0.0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const double index = std::clamp(q, 0.0, 1.0) * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(index);
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (index - static_cast<double>(below));
  }
  // Counters <name>_min, <name>_median and <name>_max.
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_min"] = min();
    state.counters[name + "_median"] = median();
    state.counters[name + "_max"] = max();
  }

 private:
  std::vector<double> values_;
};

}  // namespace tessaro_bench
