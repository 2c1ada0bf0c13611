#pragma once
// What a play asks before it makes playback run: something the song needs
// first (its initial pedalboard preset) may hold the start back. A gate that
// holds a start back makes it itself once what it waits for is ready, or
// never; the engine does not look at what the gate waits for.
#include <cstdint>

namespace audio {

struct EngineShared;

class StartGate {
 public:
  virtual ~StartGate() = default;
  // Asked by AudioEngine::play with transport_lock held, after the output
  // checks, with the play's transport generation: true lets playback start
  // now. Thread-safe: callers hold transport_lock. Real-time safe: no.
  virtual bool may_start(EngineShared& shared, std::uint64_t generation) = 0;
};

}  // namespace audio
