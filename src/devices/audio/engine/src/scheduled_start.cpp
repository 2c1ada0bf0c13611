// Starting playback at a deadline on the engine clock.
#include <algorithm>
#include <cmath>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"

namespace audio {
namespace {

constexpr double kMaxSeconds = 86'400.0;
constexpr double kMaxAheadMs = 601'000.0;
constexpr double kMaxBehindMs = 86'400'000.0;
// A start found due less than this before its moment starts at once.
constexpr double kReaimSlackMs = 1.0;
// How much earlier than its stream needs a start placed in the stream is
// made: the wake-ups of this thread and the stream's on a busy machine.
constexpr double kPlaceSlackMs = 30.0;

constexpr const char* kGroupNotReady = "Нет подтверждения готовности всей группы к следующей песне";

bool output_unavailable(std::uint32_t state) {
  return state == kOutputFailed || state == kOutputConnecting;
}

// When a scheduled start is made. The caller's latency is the device's
// figure when it asked (`measured_ms`) with any correction of its own. The
// device's part may have moved since: the start is made for the figure of
// now, the correction kept, so that it is still heard at its moment.
struct StartTimes {
  double latency = 0.0;   // the start's latency: the device's of now, with the correction
  double start_at = 0.0;  // when rendering the start at the head of the queue is heard in time
  double moment = 0.0;    // when that is: the device's latency after start_at
  double run_at = 0.0;    // when the start step runs
};

StartTimes start_times(const EngineShared& s, double deadline_ms, double latency_ms, double measured_ms) {
  StartTimes times;
  const double device = s.start_latency_ms();
  times.latency = std::clamp(latency_ms - measured_ms + device, 0.0, kMaxOutputLatencyMs);
  times.start_at = deadline_ms + latency_ms - times.latency;
  times.moment = times.start_at + device;
  times.run_at = times.start_at;
  // A stream that places a start where it knows when it is heard needs it
  // a little ahead of that moment, and puts it there itself.
  const double place_lead_ms = s.bridge_active.load() ? 0.0 : s.start_place_lead_us.load() / 1000.0;
  if (place_lead_ms > 0.0) times.run_at = std::min(times.start_at, times.moment - place_lead_ms - kPlaceSlackMs);
  return times;
}

}  // namespace

void scheduled_start_step(EngineShared& s, std::uint64_t generation, double deadline_ms,
                          std::optional<double> seconds, double latency_ms, double remaining,
                          std::optional<double> moment_ms) {
  auto transport = s.transport_lock.lock_ignoring_poison();
  if (s.transport_generation.load() != generation + 1 || output_unavailable(s.output_state.load())) {
    return;
  }
  if (s.group_permit_required.load()) {
    const std::uint32_t index = s.setlist_index.load();
    const bool first_song = index == s.setlist_start_index.load();
    const bool confirmed = index == s.confirmed_entry_index.load() &&
                           static_cast<double>(s.confirmed_transition_at_ms.load()) > s.now_ms_rt();
    if (!first_song && !confirmed) {
      *s.setlist_error.lock_ignoring_poison() = std::string(kGroupNotReady);
      return;
    }
  }
  std::uint64_t skipped = 0;  // output frames the start moved the position on
  {
    // One step for the renderers: the position, pre-roll and start point of
    // the start are read together with the rate they were computed for. The
    // step is closed before playback starts: a stream woken by the start
    // renders at once, and a timing set still being written would give it a
    // silent buffer at the head of its queue and put the start one refill of
    // the sound server later.
    EngineShared::TimingWrite timing(s);
    const double rate = s.playback_rate_rt();
    const double frame_rate = std::max<std::uint32_t>(s.sample_rate_hz.load(), 1);
    std::uint64_t start_point = 0;
    std::uint64_t from = 0;  // where the start begins had it been on time
    if (seconds) {
      // A late start skips the time it is late, so it lands where it would
      // have been had it started on time.
      const double lateness_ms = std::max(-remaining, 0.0);
      const std::uint64_t target = trunc_u64((lateness_ms / 1000.0 + *seconds / rate) * frame_rate);
      std::uint64_t position = s.position_frames.load();
      while (position < target && !s.position_frames.compare_exchange_weak(position, target)) {
      }
      skipped = saturating_sub(target, position);
      start_point = trunc_u64(*seconds * frame_rate / rate);
      from = std::max(position, start_point);
    } else {
      start_point = s.position_frames.load();
      from = start_point;
    }
    s.preroll_frames.store(round_u64(frame_rate * latency_ms / 1000.0));
    s.start_frames.store(start_point);
    s.audible_at_ms.store(ceil_u64(std::max(deadline_ms + latency_ms, 0.0)));
    if (moment_ms) {
      // The renderers put the anchor at its moment: the position the start
      // begins at, heard at the start's moment plus what it skipped.
      const std::uint64_t anchor = s.position_frames.load();
      const double moment = *moment_ms + static_cast<double>(saturating_sub(anchor, from)) / frame_rate * 1000.0;
      s.start_moment_us.store(std::max<std::uint64_t>(round_u64(moment * 1000.0), 1));
      s.start_anchor_frames.store(anchor);
      s.start_anchor_generation.store(s.timing_generation.load());
      s.start_may_skip.store(seconds.has_value());
    }
  }
  // The renderer passes the frames queued before the start's moment, but a
  // start later than all of them would leave the worker to produce its way
  // through the skipped time while the device stays silent: it starts over
  // from the moment instead.
  if (skipped != 0 && s.loaded_stems.present() && skipped >= s.frame_queues[0]->size_approx()) s.publish(false);
  AudioEngine::start_playback(s, moment_ms.has_value());
  if (output_unavailable(s.output_state.load())) s.playing.store(false);
}

core::Result<void> AudioEngine::request_start(double deadline_ms, std::uint64_t generation,
                                              std::optional<double> seconds,
                                              std::optional<double> latency_ms) {
  EngineShared& s = *shared_;
  if (output_unavailable(s.output_state.load())) return core::fail("audio output unavailable");
  if (s.output_state.exchange(kOutputReady) == kOutputUnderrunStopped) s.publish(false);
  return play_at(generation, deadline_ms, seconds, latency_ms.value_or(0.0));
}

core::Result<void> AudioEngine::play_at(std::uint64_t generation, double deadline_ms,
                                        std::optional<double> seconds, double latency_ms) {
  EngineShared& s = *shared_;
  if (!std::isfinite(latency_ms) || latency_ms < 0.0 || latency_ms > kMaxOutputLatencyMs) {
    return core::fail("invalid output latency");
  }
  const double now = s.now_ms_rt();
  const bool seconds_ok = !seconds || (std::isfinite(*seconds) && *seconds >= 0.0 && *seconds <= kMaxSeconds);
  const bool deadline_ok = std::isfinite(deadline_ms) && deadline_ms <= now + kMaxAheadMs &&
                           deadline_ms >= now - kMaxBehindMs;
  if (!seconds_ok || !deadline_ok) return core::fail("invalid native start deadline");

  std::uint64_t expected = generation;
  if (!s.transport_generation.compare_exchange_strong(expected, generation + 1)) {
    return core::fail("native start superseded");
  }
  {
    auto transport = s.transport_lock.lock_ignoring_poison();
    if (s.transport_generation.load() != generation + 1) return core::fail("native start superseded");
    // Silent until the start; the position stays and nothing is published.
    s.playing.store(false);
    // The moment the start sounds: the status counts down to it and a
    // setlist cancel recognises a start that has not begun yet.
    s.start_deadline_ms.store(ceil_u64(std::max(deadline_ms + latency_ms, 0.0)));
  }
  // The start runs on the engine's executor when the engine clock reaches
  // its moment to run (the deadline, or earlier for a stream that places
  // its starts). A timer still armed for an older start is dropped: its
  // generation has already been superseded by this claim.
  const double measured = s.start_latency_ms();
  const StartTimes times = start_times(s, deadline_ms, latency_ms, measured);
  std::lock_guard<std::mutex> arming(group_start_mutex_);
  if (group_start_timer_ != 0) group_start_->cancel(group_start_timer_);
  group_start_timer_ = 0;
  if (!group_start_closed_) arm_start_locked(generation, deadline_ms, seconds, latency_ms, measured, times.run_at);
  return {};
}

void AudioEngine::arm_start_locked(std::uint64_t generation, double deadline_ms, std::optional<double> seconds,
                                   double latency_ms, double measured_ms, double at_ms) {
  const std::shared_ptr<EngineShared> shared = shared_;
  group_start_timer_ = group_start_->at(at_ms, [this, shared, generation, deadline_ms, seconds, latency_ms,
                                                measured_ms] {
    EngineShared& s = *shared;
    // Taken again now: the device's figures may have moved since the start
    // was asked for (a sound server settles for a while after a stream
    // opens). Later than this it waits again; earlier, it starts at once,
    // and as late as that it skips what it missed.
    const StartTimes times = start_times(s, deadline_ms, latency_ms, measured_ms);
    const double now = s.now_ms_rt();
    if (times.run_at > now + kReaimSlackMs) {
      std::lock_guard<std::mutex> arming(group_start_mutex_);
      if (group_start_closed_ || s.transport_generation.load() != generation + 1) return;
      arm_start_locked(generation, deadline_ms, seconds, latency_ms, measured_ms, times.run_at);
      return;
    }
    scheduled_start_step(s, generation, times.start_at, seconds, times.latency, times.start_at - now, times.moment);
  });
}

void AudioEngine::cancel_start(std::uint64_t generation) {
  EngineShared& s = *shared_;
  auto transport = s.transport_lock.lock_ignoring_poison();
  std::uint64_t expected = generation;
  if (!s.transport_generation.compare_exchange_strong(expected, generation + 1)) return;
  s.start_deadline_ms.store(0);  // nothing armed any more
  const auto now_whole_ms = static_cast<std::uint64_t>(std::floor(s.now_ms_rt()));
  if (s.playing.load() && now_whole_ms < s.audible_at_ms.load()) {
    {
      EngineShared::TimingWrite timing(s);
      const std::uint64_t position = std::max(
          saturating_sub(s.position_frames.load(), s.preroll_frames.load()), s.start_frames.load());
      s.playing.store(false);
      s.position_frames.store(position);
      s.preroll_frames.store(0);
      s.start_frames.store(0);
      s.audible_at_ms.store(0);
      s.end_at_ms.store(0);
    }
    s.publish(false);
  }
}

}  // namespace audio
