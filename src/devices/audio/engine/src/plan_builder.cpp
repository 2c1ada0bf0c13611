/*
 * Turns performance plan input into a playback plan, or stops at the first error. build_plan
 * checks the plan as a whole, then walks the blocks in time order, resolves their stem outputs
 * through route_mask and lays the named states over the full list of loaded stems. validate_plan
 * checks a set-list plan without building anything, and unlike build_plan it demands blocks, a
 * duration and block starts inside the song.
 */
#include "audio/plan_builder.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace audio {
namespace {

constexpr std::size_t kMaxBlocks = 512;
constexpr std::size_t kMaxBlockStems = 128;
constexpr double kMaxSongSeconds = 86'400.0;
// Keeps the loop's length above zero, since advance_loop_counters divides by it. In a 10 s song a
// loop from 9.998 passes, and one from 9.9995 is refused.
constexpr double kLoopMarginSeconds = 0.001;

// The phase has no upper limit, so the finite check is what turns an infinite one away.
bool grid_ok(const PerformanceGrid& grid) {
  return std::isfinite(grid.bpm) && grid.bpm >= 1.0 && grid.bpm <= 2000.0 && grid.beats >= 1 &&
         grid.beats <= 64 && std::isfinite(grid.phase_seconds) && grid.phase_seconds >= 0.0;
}

// The pointer leads into the plan's own block list, so it holds only while that list is left
// unchanged.
struct NamedState {
  const AudioStemStateInput* input;
  std::uint64_t mask;
};

// Starts from a copy, so whatever the block doesn't set carries over from the loaded stem. Volume
// and offset must be finite, which build_plan checks first: clamp lets NaN through, and casting
// that to an integer is undefined.
LoadedStem apply_state(const LoadedStem& loaded, const NamedState& named) {
  LoadedStem out = loaded;
  out.enabled = named.input->enabled;
  out.volume = static_cast<float>(std::clamp(named.input->volume, 0.0, 2.0));
  // Limited first, then rounded: -12.5 ms becomes -13, 7000 ms becomes 5000.
  out.offset_ms = static_cast<std::int64_t>(std::round(std::clamp(named.input->offset_ms, -5000.0, 5000.0)));
  out.output_mask = named.mask;
  return out;
}

}  // namespace

core::Result<PlaybackPlan> build_plan(const RouteMaskFn& route_mask, PerformancePlanInput plan,
                                      const std::shared_ptr<const LoadedStems>& loaded) {
  if (plan.track_id && (plan.track_id->empty() || plan.track_id->size() > 256))
    return core::fail("invalid performance track id");
  if (plan.blocks.size() > kMaxBlocks) return core::fail("too many performance blocks");
  if (plan.duration_seconds) {
    const double d = *plan.duration_seconds;
    if (!std::isfinite(d) || d <= 0.0 || d > kMaxSongSeconds) return core::fail("invalid performance duration");
  }
  if (plan.loop_start_seconds) {
    const double l = *plan.loop_start_seconds;
    if (!std::isfinite(l) || l < 0.0 || !plan.duration_seconds || !(l + kLoopMarginSeconds < *plan.duration_seconds))
      return core::fail("invalid performance loop");
  }

  // The views point into the ids held by loaded, which the caller's pointer keeps alive during the
  // call.
  std::set<std::string_view> loaded_ids;
  if (loaded) {
    for (const LoadedStem& stem : loaded->stems) loaded_ids.insert(stem.id);
  }
  PlaybackPlan out;
  out.blocks.reserve(plan.blocks.size());
  // Lies below every accepted start, so a first block at 0 passes. After that the starts must
  // strictly rise, which the binary search in block_at depends on.
  double previous = -1.0;
  for (const PerformanceBlockInput& block : plan.blocks) {
    const double s = block.seconds;
    if (!std::isfinite(s) || s < 0.0 || s > kMaxSongSeconds || !(s > previous) || !grid_ok(block.grid) ||
        block.stems.size() > kMaxBlockStems)
      return core::fail("invalid performance block");
    previous = s;

    std::map<std::string, NamedState> named;
    for (const AudioStemStateInput& state : block.stems) {
      if (!std::isfinite(state.volume) || !std::isfinite(state.offset_ms) || named.contains(state.id))
        return core::fail("invalid performance stem");
      TS_TRY(mask, route_mask(state.output_id));
      named.emplace(state.id, NamedState{&state, mask});
    }

    PlanBlock built;
    built.start_seconds = s;
    built.bpm = block.grid.bpm;
    built.phase_seconds = block.grid.phase_seconds;
    built.beats = block.grid.beats;
    // With nothing loaded the block carries only its start and grid, and its stem ids go
    // unchecked, though their outputs were still resolved above.
    if (loaded) {
      // By id, not by count: two loaded stems may share an id.
      for (const auto& entry : named) {
        if (!loaded_ids.contains(entry.first)) return core::fail("performance plan references an unloaded stem");
      }
      // Holds an entry for every loaded stem, in the loaded order. A stem the block doesn't name
      // takes its loaded state, not the one from the block before.
      auto states = std::make_shared<std::vector<LoadedStem>>();
      states->reserve(loaded->stems.size());
      for (const LoadedStem& stem : loaded->stems) {
        auto it = named.find(stem.id);
        states->push_back(it == named.end() ? stem : apply_state(stem, it->second));
      }
      built.stem_states = std::move(states);
      built.stem_sample_rate = loaded->sample_rate;
    }
    out.blocks.push_back(std::move(built));
  }
  out.duration_seconds = plan.duration_seconds;
  out.loop_start_seconds = plan.loop_start_seconds;
  out.track_id = std::move(plan.track_id);
  return out;
}

namespace setlist {

core::Result<void> validate_plan(const RouteMaskFn& route_mask, const PerformancePlanInput& plan) {
  // The presence test has to come before the terms that read the duration.
  if (plan.blocks.empty() || plan.blocks.size() > kMaxBlocks || !plan.duration_seconds ||
      !std::isfinite(*plan.duration_seconds) || *plan.duration_seconds < 0.001 ||
      *plan.duration_seconds > kMaxSongSeconds)
    return core::fail("invalid set-list performance plan");
  const double duration = *plan.duration_seconds;
  if (plan.loop_start_seconds) {
    const double l = *plan.loop_start_seconds;
    if (!std::isfinite(l) || l < 0.0 || !(l + kLoopMarginSeconds < duration))
      return core::fail("invalid set-list repeat");
  }
  double previous = -1.0;
  for (const PerformanceBlockInput& block : plan.blocks) {
    const double s = block.seconds;
    // A block at or past the end is refused here: in a 180 s song one at 180 fails, while
    // build_plan would accept it.
    if (!std::isfinite(s) || s < 0.0 || !(s > previous) || !(s < duration) || !grid_ok(block.grid) ||
        block.stems.size() > kMaxBlockStems)
      return core::fail("invalid set-list block");
    previous = s;
    std::set<std::string> seen;
    for (const AudioStemStateInput& state : block.stems) {
      if (!seen.insert(state.id).second || !std::isfinite(state.volume) || !std::isfinite(state.offset_ms))
        return core::fail("invalid set-list block stem");
      // Only the existence of the output matters here, so the mask itself is dropped.
      if (auto mask = route_mask(state.output_id); !mask) return core::fail(mask.error());
    }
  }
  return {};
}

}  // namespace setlist
}  // namespace audio
