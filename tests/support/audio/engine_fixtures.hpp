#pragma once
// Small fixtures shared by the engine tests: a way to fill a frame queue with
// frames stamped for a position, and a bounded wait for another thread.
// Engines on virtual time take a core::VirtualClock.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "audio/audio_engine.hpp"

namespace audio_test {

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
