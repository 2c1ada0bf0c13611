#include "audio/engine_clock.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "core/clock.hpp"

namespace audio {
namespace {

class MonotonicTime final : public EngineTime {
 public:
  double now_ms_rt() const override { return clock_.now_ms_rt(); }
  void sleep_ms(double ms) const override {
    if (!(ms > 0.0)) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000.0);
    ts.tv_nsec = static_cast<long>(std::fmod(ms, 1000.0) * 1.0e6);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

 private:
  core::EngineClock clock_;
};

}  // namespace

std::shared_ptr<const EngineTime> monotonic_engine_time() {
  return std::make_shared<const MonotonicTime>();
}

}  // namespace audio
