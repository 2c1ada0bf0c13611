#pragma once

namespace audio {

// One stereo output frame produced by the time-stretch worker, stamped with
// the song time at which it must be heard.
struct QueuedFrame {
  double song_time = 0.0;      // song seconds at which the frame is heard
  double frame_seconds = 0.0;  // song seconds one output frame covers (rate ÷ engine rate)
  float left = 0.0f;
  float right = 0.0f;
};

}  // namespace audio
