#pragma once

namespace audio {

// The audio engine: one per process, created at start-up and shared by
// reference with the commands, the engine threads and the render callbacks.
class AudioEngine {
 public:
  AudioEngine() = default;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
};

}  // namespace audio
