#include "core/clock.hpp"

#include <chrono>
#include <ctime>

namespace core {

double monotonic_ms_rt() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
}

EngineClock::EngineClock() : origin_ms_(monotonic_ms_rt()) {}

double EngineClock::now_ms_rt() const {
  const double elapsed = monotonic_ms_rt() - origin_ms_;
  return elapsed > 0.0 ? elapsed : 0.0;
}

double session_clock_ms() {
  struct Anchor {
    double wall_ms;
    double mono_ms;
  };
  static const Anchor anchor = [] {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    return Anchor{std::chrono::duration<double, std::milli>(wall).count(), monotonic_ms_rt()};
  }();
  return anchor.wall_ms + (monotonic_ms_rt() - anchor.mono_ms);
}

}  // namespace core
