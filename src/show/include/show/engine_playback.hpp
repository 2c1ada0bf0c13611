#pragma once
// What the timelines read of the engine's record at one moment.
#include "audio/engine_shared.hpp"
#include "show/heard_position.hpp"

namespace audio {

// Playback as a timeline follows it. Also asked while the clock's waiters
// are checked, so it never waits for a writer of the timing: a reading
// caught in a change is taken from the fields one by one, and the next look
// corrects it. Thread-safe: yes. Real-time safe: yes.
midi::PlaybackSample playback_sample(const EngineShared& shared);

}  // namespace audio
