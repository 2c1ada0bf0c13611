#pragma once
// Small fixtures shared by the engine tests: a virtual engine clock and a way
// to fill a frame queue with frames stamped for a position.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_engine.hpp"

namespace audio_test {

// Engine time that moves only when a waiting thread sleeps (by exactly the
// requested step) or when the test sets it.
class VirtualTime final : public audio::EngineTime {
 public:
  double now_ms_rt() const override { return now_.load(); }
  void sleep_ms(double ms) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(ms);
    }
    double now = now_.load();
    while (!now_.compare_exchange_weak(now, now + ms)) {
    }
    std::this_thread::yield();
  }
  void set(double ms) { now_.store(ms); }
  std::vector<double> steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  mutable std::atomic<double> now_{1000.0};
  mutable std::mutex mutex_;
  mutable std::vector<double> steps_;
};

// Frames for output `index` whose song times follow position `first` at the
// engine's rate, each with the same samples.
inline void push_frames(audio::EngineShared& shared, std::size_t index, std::uint64_t first,
                        std::size_t count, float left, float right) {
  const double rate_hz = shared.sample_rate_hz.load();
  const double rate = shared.playback_rate_rt();
  for (std::size_t k = 0; k < count; ++k) {
    audio::QueuedFrame frame{static_cast<double>(first + k) / rate_hz * rate, rate / rate_hz, left, right};
    shared.frame_queues[index]->try_push(frame);
  }
}

// Polls until `done` holds or about two seconds have passed.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace audio_test
