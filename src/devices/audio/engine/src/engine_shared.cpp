#include "audio/engine_shared.hpp"

#include <algorithm>

#include "audio/numeric.hpp"

namespace audio {

EngineShared::EngineShared(std::shared_ptr<const EngineTime> clock) : epoch(std::move(clock)) {
  for (auto& queue : frame_queues) queue = std::make_unique<FrameQueue>(kFrameQueueCapacity);
}

double EngineShared::playback_rate_rt() const {
  return milli_rate(playback_rate_milli.load(std::memory_order_relaxed));
}

void EngineShared::publish(bool start, std::optional<double> explicit_rate) {
  auto pending = pending_start.lock_ignoring_poison();
  const std::uint64_t next = revision.fetch_add(1) + 1;
  if (!start) {
    *pending = -1;
    // Under the same lock as the worker's pushes, so no frame of the old
    // revision can land after the queues were emptied.
    for (auto& queue : frame_queues) queue->clear();
    return;
  }
  *pending = static_cast<std::int64_t>(std::min<std::uint64_t>(next, INT64_MAX));
  const double rate = explicit_rate ? *explicit_rate
                                    : playback_rate_milli.load() / 1000.0;
  pending_start_rate_milli.store(round_u32(rate * 1000.0));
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
  const std::uint64_t frames =
      std::max(saturating_sub(shared.position_frames.load(), shared.preroll_frames.load()),
               shared.start_frames.load());
  const double rate_hz = std::max<std::uint32_t>(shared.sample_rate_hz.load(), 1);
  double seconds = static_cast<double>(frames) / rate_hz * shared.playback_rate_rt();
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
