/*
 * Gives the engine its time in milliseconds from the monotonic clock, behind a shared read-only
 * handle, and skips sleeps of zero, negative or NaN length.
 */
#include "audio/engine_clock.hpp"

#include "core/clock.hpp"

namespace audio {
namespace {

class MonotonicTime final : public EngineTime {
 public:
  double now_ms_rt() const override { return clock_.now_ms(); }
  void sleep_ms(double ms) const override {
    if (ms > 0.0) clock_.sleep_for(ms);
  }

 private:
  core::MonotonicClock clock_;
};

}  // namespace

std::shared_ptr<const EngineTime> monotonic_engine_time() {
  return std::make_shared<const MonotonicTime>();
}

}  // namespace audio
