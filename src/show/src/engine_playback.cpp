/*
 * Turns the engine's shared playback state into one sample of counters, loop bounds, rendered song
 * time and output delay.
 */
#include "show/engine_playback.hpp"

#include <algorithm>

namespace audio {

midi::PlaybackSample playback_sample(const EngineShared& s) {
  midi::PlaybackSample out;
  out.song_generation = s.timeline_generation.load();
  // Together, or a wrap read half-counted looks like a seek and a start.
  const EngineShared::LoopCounters counters = s.loop_counters();
  out.seeks = counters.seeks;
  out.passes = counters.passes;
  out.wraps = counters.wraps;
  out.playing = s.playing.load();
  out.audible_at_ms = static_cast<double>(s.audible_at_ms.load());
  Timing timing;
  // The combined read can refuse; the fields are then loaded one by one, so a sample is still
  // returned.
  if (!s.read_timing_rt(timing)) {
    timing.position_frames = s.position_frames.load();
    timing.preroll_frames = s.preroll_frames.load();
    timing.start_frames = s.start_frames.load();
    timing.sample_rate_hz = s.sample_rate_hz.load();
    timing.playback_rate_milli = s.playback_rate_milli.load();
  }
  const double rate = std::max(timing.playback_rate_milli, 1u) / 1000.0;
  // Inside the pre-roll the capped subtraction gives 0 instead of wrapping round. With
  // start_frames 0, 96000 frames, 48000 of them pre-roll, at 48000 Hz and a rate of 500 give 1 s *
  // 0.5 = 0.5 s.
  const std::uint64_t frames =
      std::max(timing.position_frames - std::min(timing.position_frames, timing.preroll_frames), timing.start_frames);
  out.rate = rate;
  out.rendered_sec = static_cast<double>(frames) / std::max(timing.sample_rate_hz, 1u) * rate;
  out.output_latency_ms = s.bridge_active.load() ? 0.0 : s.heard_delay_us.load() / 1000.0;
  if (const auto plan = s.playback_plan.load(); plan && plan->loop_start_seconds) {
    out.loop_start = plan->loop_start_seconds;
    out.loop_end = plan->duration_seconds;
  }
  return out;
}

}  // namespace audio
