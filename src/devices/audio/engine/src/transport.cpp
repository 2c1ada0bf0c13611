// Play, pause, seek, rate, offset, volumes, metronome, click-only and unload.
#include <algorithm>
#include <cmath>

#include "audio/audio_engine.hpp"
#include "audio/device_streams.hpp"
#include "audio/numeric.hpp"

namespace audio {
namespace {

// Forgets a pending scheduled start's timing: pre-roll, start point, audible
// and end moments.
void clear_start_timing(EngineShared& s) {
  s.preroll_frames.store(0);
  s.start_frames.store(0);
  s.audible_at_ms.store(0);
  s.end_at_ms.store(0);
}

}  // namespace

void AudioEngine::start_playback(EngineShared& s, bool timed) {
  s.end_at_ms.store(0);
  if (!timed && s.start_moment_us.load() != 0) {
    // Heard as soon as it can be, not at the moment of an earlier start.
    EngineShared::TimingWrite timing(s);
    s.start_moment_us.store(0);
  }
  if (s.playing.exchange(true)) return;
  s.count_start();
  bool warned = false;
  {
    auto warning = s.warning.lock_ignoring_poison();
    warned = warning->has_value();
  }
  // Timelines relocate when seek_count moves; a warning means one of them
  // may have given up on its place.
  if (warned) s.count_jump();
  // Only now is anyone woken: a timeline runs the moment it is (it is
  // real-time), and a start it cannot yet tell from playing on would hold
  // its pass-start cues until its next moment.
  wake_output_for_start(s);
  // The worker paces itself by the queues draining; tell it they now do.
  s.wake_worker();
}

void AudioEngine::play() {
  EngineShared& s = *shared_;
  auto transport = s.transport_lock.lock_ignoring_poison();
  s.start_deadline_ms.store(0);
  const std::uint64_t generation = s.transport_generation.fetch_add(1) + 1;
  const std::uint32_t state = s.output_state.load();
  if (state == kOutputFailed || state == kOutputConnecting) return;
  if (s.output_state.exchange(kOutputReady) == kOutputUnderrunStopped) s.publish(false);
  if (!start_gate_ || start_gate_->may_start(s, generation)) start_playback(s);
}

void AudioEngine::pause() {
  EngineShared& s = *shared_;
  auto transport = s.transport_lock.lock_ignoring_poison();
  s.start_deadline_ms.store(0);
  s.transport_generation.fetch_add(1);
  std::uint64_t preroll = 0;
  {
    EngineShared::TimingWrite timing(s);
    preroll = s.preroll_frames.load();
    // A pause during a scheduled start's pre-roll rewinds to the start point.
    const std::uint64_t position =
        std::max(saturating_sub(s.position_frames.load(), preroll), s.start_frames.load());
    s.playing.store(false);
    s.position_frames.store(position);
    clear_start_timing(s);
  }
  // Frames queued for normal playback stay valid for a later resume.
  if (preroll != 0 || s.bridge_active.load()) s.publish(false);
}

void AudioEngine::seek(double seconds) {
  EngineShared& s = *shared_;
  auto transport = s.transport_lock.lock_ignoring_poison();
  s.start_deadline_ms.store(0);
  s.transport_generation.fetch_add(1);
  {
    EngineShared::TimingWrite timing(s);
    clear_start_timing(s);
    const double target = std::max(seconds, 0.0) * s.sample_rate_hz.load() / s.playback_rate_rt();
    s.position_frames.store(trunc_u64(target));
    s.count_jump();
    s.timing_generation.fetch_add(1);
  }
  s.publish(false);
}

double AudioEngine::set_playback_rate(double rate) {
  // A NaN has no place in the range; it leaves the rate alone rather than
  // turning into the slowest one.
  if (std::isnan(rate)) return shared_->playback_rate_rt();
  const double new_rate = std::min(std::max(rate, 0.5), 1.25);
  if (const auto old_rate = shared_->change_playback_rate(new_rate); !old_rate) return shared_->playback_rate_rt();
  return new_rate;
}

void AudioEngine::set_offset(double ms) {
  shared_->backing_offset_ms.store(trunc_i64(ms));
  shared_->publish(true);
}

void AudioEngine::set_volumes(std::optional<double> backing, std::optional<double> metro) {
  auto milli = [](double value) { return trunc_u32(std::clamp(value, 0.0, 2.0) * 1000.0); };
  if (backing) shared_->backing_volume_milli.store(milli(*backing));
  if (metro) shared_->metronome_volume_milli.store(milli(*metro));
}

void AudioEngine::set_backing_volume(double volume) {
  const std::uint32_t milli =
      std::isfinite(volume) ? trunc_u32(std::clamp(volume, 0.0, 1.5) * 1000.0) : 1000;
  shared_->backing_gain_milli.store(milli);
}

void AudioEngine::set_metronome_enabled(bool on) { shared_->metronome_enabled.store(on); }

void AudioEngine::set_metronome_sound(std::uint32_t sound) {
  shared_->metronome_sound.store(std::min<std::uint32_t>(sound, 4));
}

void AudioEngine::set_metronome_grid(double bpm, std::uint32_t beats, double phase_seconds) {
  EngineShared& s = *shared_;
  EngineShared::TimingWrite timing(s);
  const double rate = s.playback_rate_rt();
  const double sample_rate = s.sample_rate_hz.load();
  const std::uint32_t beat = round_u32(60.0 * sample_rate / std::max(bpm, 1.0) / rate);
  s.beat_frames.store(std::max<std::uint32_t>(beat, 1));
  s.metronome_anchor_frames.store(s.position_frames.load());
  s.beats_per_bar.store(std::max<std::uint32_t>(beats, 1));
  s.metronome_phase_frames.store(trunc_u64(std::max(phase_seconds, 0.0) * sample_rate / rate));
}

namespace {

// The shared steps of "audio_click_only" and "audio_unload"; duration is
// given for a click-only track.
void drop_song(AudioEngine& engine, std::optional<double> click_duration) {
  EngineShared& s = *engine.shared();
  s.end_setlist();
  s.pedalboard_start_pending.store(false);
  s.pedalboard_preparing.store(false);
  s.pedalboard_start_failed.store(false);

  auto transport = s.transport_lock.lock_ignoring_poison();
  s.transport_generation.fetch_add(1);
  engine.preset_timeline_generation().fetch_add(1);
  s.warning.lock_ignoring_poison()->reset();
  {
    EngineShared::TimingWrite timing(s);
    if (click_duration) {
      // fmax keeps a NaN from making a zero-length track.
      const std::uint64_t track = ceil_u64(std::fmax(*click_duration, 0.1) * s.sample_rate_hz.load());
      s.track_frames.store(track);
      s.duration_frames.store(ceil_u64(static_cast<double>(track) / s.playback_rate_rt()));
    } else {
      s.track_frames.store(0);
      s.duration_frames.store(0);
    }
    s.playing.store(false);
    clear_start_timing(s);
    s.position_frames.store(0);
  }
  if (click_duration) s.backing_offset_ms.store(0);
  s.playback_plan.store(nullptr);
  s.loaded_stems.store(nullptr);
  s.publish(false);
}

}  // namespace

void AudioEngine::click_only(double duration) { drop_song(*this, duration); }

void AudioEngine::unload() { drop_song(*this, std::nullopt); }

}  // namespace audio
