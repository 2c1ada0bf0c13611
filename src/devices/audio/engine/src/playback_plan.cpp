/*
 * Reads a plan by song time, finding the block in force and counting how often the position has
 * passed the loop's end.
 */
#include "audio/playback_plan.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine_shared.hpp"
#include "audio/numeric.hpp"

namespace audio {

const PlanBlock* block_at(std::span<const PlanBlock> blocks, double seconds) {
  if (blocks.empty()) return nullptr;
  // Finds the first block that starts after the given time and steps back one. With starts at 0,
  // 10 and 20, time 10 gives the block at 10. A time before the first start gives the first block.
  auto after = std::upper_bound(blocks.begin(), blocks.end(), seconds,
                                [](double value, const PlanBlock& block) {
                                  return value < block.start_seconds;
                                });
  return after == blocks.begin() ? &blocks.front() : &*(after - 1);
}

void advance_loop_counters(EngineShared& shared, const PlaybackPlan* plan, const Timing& timing,
                           std::uint64_t old_position, std::uint64_t new_position) {
  if (plan == nullptr || !plan->loop_start_seconds) return;
  const double rate = milli_rate(timing.playback_rate_milli);
  const double rate_hz = std::max<std::uint32_t>(timing.sample_rate_hz, 1);
  const std::uint64_t preroll = timing.preroll_frames;
  const std::uint64_t start = timing.start_frames;
  const double loop_start = *plan->loop_start_seconds;
  // Counts loop ends reached since the start. For a loop from 2 to 10, second 9.9 gives 0, second
  // 10 gives 1 and second 18 gives 2.
  auto passes = [&](std::uint64_t position) -> double {
    if (!plan->duration_seconds) return 0.0;
    const double end = *plan->duration_seconds;
    const double seconds =
        static_cast<double>(std::max(saturating_sub(position, preroll), start)) * rate / rate_hz;
    if (seconds < end) return 0.0;
    return std::floor((seconds - end) / (end - loop_start)) + 1.0;
  };
  const double count = passes(new_position) - passes(old_position);
  // A move backwards gives a negative difference and counts nothing.
  if (!(count > 0.0)) return;
  const std::uint64_t n = trunc_u64(count);
  shared.count_wraps(n);
}

}  // namespace audio
