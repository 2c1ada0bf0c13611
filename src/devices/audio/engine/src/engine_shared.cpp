#include "audio/engine_shared.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/numeric.hpp"

namespace audio {
namespace {

// A writer holds the sequence odd for a handful of stores; this many looks
// outlast that by far unless the writer was preempted in the middle, and a
// render callback must not wait out a preemption.
constexpr int kTimingReadAttempts = 128;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

EngineShared::EngineShared(std::shared_ptr<const core::Clock> engine_clock) : clock(std::move(engine_clock)) {
  for (auto& queue : frame_queues) queue = std::make_unique<FrameQueue>(kFrameQueueCapacity);
}

EngineShared::EngineShared() : EngineShared(std::make_shared<const core::MonotonicClock>()) {}

double EngineShared::playback_rate_rt() const {
  return milli_rate(playback_rate_milli.load(std::memory_order_relaxed));
}

EngineShared::TimingWrite::TimingWrite(EngineShared& shared)
    : shared_(shared), lock_(shared.timing_write_lock.lock_ignoring_poison()) {
  shared_.timing_sequence.fetch_add(1, std::memory_order_relaxed);
  // The odd sequence is visible before any of the stores that follow.
  std::atomic_thread_fence(std::memory_order_release);
}

EngineShared::TimingWrite::~TimingWrite() { shared_.timing_sequence.fetch_add(1, std::memory_order_release); }

EngineShared::LoopCounters EngineShared::loop_counters() const {
  // Each counter only grows and each event moves one of them, so two
  // readings in a row that agree held together between them. A second
  // reading differs only when a counter moved meanwhile, which happens a
  // few times a buffer at most.
  std::uint64_t jumps = jump_count.load();
  std::uint64_t starts = start_count.load();
  std::uint64_t wraps = loop_wrap_count.load();
  for (;;) {
    const std::uint64_t jumps_again = jump_count.load();
    const std::uint64_t starts_again = start_count.load();
    const std::uint64_t wraps_again = loop_wrap_count.load();
    if (jumps_again == jumps && starts_again == starts && wraps_again == wraps) break;
    jumps = jumps_again;
    starts = starts_again;
    wraps = wraps_again;
  }
  return {jumps + wraps, starts + wraps, wraps};
}

bool EngineShared::read_timing_rt(Timing& out) const {
  for (int attempt = 0; attempt < kTimingReadAttempts; ++attempt) {
    const std::uint64_t before = timing_sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      cpu_relax();
      continue;
    }
    Timing t;
    t.position_frames = position_frames.load(std::memory_order_relaxed);
    t.preroll_frames = preroll_frames.load(std::memory_order_relaxed);
    t.start_frames = start_frames.load(std::memory_order_relaxed);
    t.metronome_phase_frames = metronome_phase_frames.load(std::memory_order_relaxed);
    t.metronome_anchor_frames = metronome_anchor_frames.load(std::memory_order_relaxed);
    t.timing_generation = timing_generation.load(std::memory_order_relaxed);
    t.sample_rate_hz = sample_rate_hz.load(std::memory_order_relaxed);
    t.playback_rate_milli = playback_rate_milli.load(std::memory_order_relaxed);
    t.beat_frames = beat_frames.load(std::memory_order_relaxed);
    t.start_moment_us = start_moment_us.load(std::memory_order_relaxed);
    t.start_anchor_frames = start_anchor_frames.load(std::memory_order_relaxed);
    t.start_anchor_generation = start_anchor_generation.load(std::memory_order_relaxed);
    t.start_may_skip = start_may_skip.load(std::memory_order_relaxed);
    // No load above may be satisfied after the sequence is read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (timing_sequence.load(std::memory_order_relaxed) == before) {
      out = t;
      return true;
    }
  }
  return false;
}

Timing EngineShared::read_timing() const {
  Timing timing;
  while (!read_timing_rt(timing)) std::this_thread::yield();
  return timing;
}

std::optional<double> EngineShared::change_playback_rate(double new_rate) {
  double old_rate = 1.0;
  {
    TimingWrite write(*this);
    old_rate = playback_rate_rt();
    if (std::fabs(new_rate - old_rate) < 0.0005) return std::nullopt;
    // round(value × old ÷ new), not value × round-off(old ÷ new): the two
    // differ by a frame where the exact result is a half.
    auto rescaled = [&](std::uint64_t frames) {
      return round_u64(static_cast<double>(frames) * old_rate / new_rate);
    };
    duration_frames.store(ceil_u64(static_cast<double>(track_frames.load()) / new_rate));
    playback_rate_milli.store(round_u32(new_rate * 1000.0));
    // The clock owner advances the position by compare-and-swap without this
    // lock; rescaling by compare-and-swap too means an advance is either
    // rescaled with the rest or wins and is rescaled on the retry.
    std::uint64_t position = position_frames.load();
    while (!position_frames.compare_exchange_weak(position, rescaled(position))) {
    }
    preroll_frames.store(rescaled(preroll_frames.load()));
    start_frames.store(rescaled(start_frames.load()));
    beat_frames.store(std::max<std::uint32_t>(round_u32(beat_frames.load() * old_rate / new_rate), 1));
    metronome_phase_frames.store(rescaled(metronome_phase_frames.load()));
    metronome_anchor_frames.store(rescaled(metronome_anchor_frames.load()));
    timing_generation.fetch_add(1);
  }
  publish(true, old_rate);
  return old_rate;
}

void EngineShared::publish(bool start, std::optional<double> explicit_rate) {
  {
    auto pending = pending_start.lock_ignoring_poison();
    const std::uint64_t next = revision.fetch_add(1) + 1;
    if (!start) {
      *pending = -1;
      // Under the same lock as the worker's pushes, so no frame of the old
      // revision can land after the queues were emptied.
      for (auto& queue : frame_queues) queue->clear();
    } else {
      *pending = static_cast<std::int64_t>(std::min<std::uint64_t>(next, INT64_MAX));
      const double rate = explicit_rate ? *explicit_rate : playback_rate_milli.load() / 1000.0;
      pending_start_rate_milli.store(round_u32(rate * 1000.0));
    }
  }
  wake_worker();
}

void EngineShared::wake_worker() const {
  worker_time_.notify_all();
  // The timelines wait on the engine clock for their next moment; a start,
  // a seek, a plan or rate change moves that moment.
  clock->notify_all();
}

void EngineShared::end_setlist() {
  setlist_generation.fetch_add(1);
  setlist_active.store(false);
  group_permit_required.store(false);
  setlist_prepared_index.store(kNoIndex);
  confirmed_entry_index.store(kNoIndex);
  confirmed_transition_at_ms.store(0);
  setlist_plan.store(nullptr);
}

void EngineShared::reclaim_records() {
  loaded_stems.reclaim();
  playback_plan.reclaim();
  setlist_plan.reclaim();
}

double position_seconds(const EngineShared& shared, const PlaybackPlan* plan) {
  const Timing timing = shared.read_timing();
  const std::uint64_t frames =
      std::max(saturating_sub(timing.position_frames, timing.preroll_frames), timing.start_frames);
  const double rate_hz = std::max<std::uint32_t>(timing.sample_rate_hz, 1);
  double seconds = static_cast<double>(frames) / rate_hz * milli_rate(timing.playback_rate_milli);
  if (plan != nullptr && plan->loop_start_seconds && plan->duration_seconds &&
      seconds >= *plan->duration_seconds) {
    seconds = fold_into_loop(seconds, *plan->loop_start_seconds, *plan->duration_seconds);
  }
  return seconds;
}

double position_seconds(const EngineShared& shared) {
  const auto plan = shared.playback_plan.load();
  return position_seconds(shared, plan.get());
}

}  // namespace audio
