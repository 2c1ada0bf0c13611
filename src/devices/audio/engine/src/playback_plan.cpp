#include "audio/playback_plan.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine_shared.hpp"
#include "audio/numeric.hpp"

namespace audio {

const PlanBlock* block_at(std::span<const PlanBlock> blocks, double seconds) {
  if (blocks.empty()) return nullptr;
  auto after = std::upper_bound(blocks.begin(), blocks.end(), seconds,
                                [](double value, const PlanBlock& block) {
                                  return value < block.start_seconds;
                                });
  return after == blocks.begin() ? &blocks.front() : &*(after - 1);
}

void advance_loop_counters(EngineShared& shared, std::uint64_t old_position,
                           std::uint64_t new_position) {
  const auto plan = shared.playback_plan.load();
  if (!plan || !plan->loop_start_seconds) return;
  const double rate = shared.playback_rate_rt();
  const double rate_hz = std::max<std::uint32_t>(shared.sample_rate_hz.load(), 1);
  const std::uint64_t preroll = shared.preroll_frames.load();
  const std::uint64_t start = shared.start_frames.load();
  const double loop_start = *plan->loop_start_seconds;
  auto passes = [&](std::uint64_t position) -> double {
    if (!plan->duration_seconds) return 0.0;
    const double end = *plan->duration_seconds;
    const double seconds =
        static_cast<double>(std::max(saturating_sub(position, preroll), start)) * rate / rate_hz;
    if (seconds < end) return 0.0;
    return std::floor((seconds - end) / (end - loop_start)) + 1.0;
  };
  const double count = passes(new_position) - passes(old_position);
  if (!(count > 0.0)) return;
  const std::uint64_t n = trunc_u64(count);
  shared.pass_count.fetch_add(n);
  shared.loop_wrap_count.fetch_add(n);
  shared.seek_count.fetch_add(n);
}

}  // namespace audio
