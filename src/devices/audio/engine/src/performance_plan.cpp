/*
 * Puts a new performance plan into a running engine. Stem outputs are resolved through the
 * engine's current routes, stem states are built on the stems loaded at that moment, and the
 * result replaces the playback plan under the transport lock. A plan with the same loop is simply
 * swapped in, while a changed loop also rewrites the position so that the song time stays put.
 */
#include "audio/performance_plan.hpp"

#include <algorithm>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"
#include "audio/route_mask.hpp"

namespace audio {
namespace {

// The returned function holds a reference to the engine and must not outlive it. Here it is used
// within a single call.
RouteMaskFn engine_routes(AudioEngine& engine) {
  return [&engine](const std::string& id) { return output_route_mask(engine, id); };
}

// Loop start and, when both plans loop, the duration, compared exactly.
bool same_loop(const PlaybackPlan* current, const PlaybackPlan& next) {
  // No plan and a plan without a loop count as the same, so two unlooped plans match even if their
  // durations differ.
  const std::optional<double> before = current ? current->loop_start_seconds : std::nullopt;
  if (before != next.loop_start_seconds) return false;
  if (!before) return true;
  return current->duration_seconds == next.duration_seconds;
}

}  // namespace

core::Result<PlaybackPlan> build_plan(AudioEngine& engine, PerformancePlanInput plan,
                                      const std::shared_ptr<const LoadedStems>& loaded) {
  return build_plan(engine_routes(engine), std::move(plan), loaded);
}

core::Result<PlaybackPlan> build_next_song_state(AudioEngine& engine, PerformancePlanInput plan) {
  return build_plan(engine, std::move(plan), engine.shared()->loaded_stems.load());
}

core::Result<PerformancePlanInput> parse_performance_plan(const core::json::Json& value) {
  return core::json::read<PerformancePlanInput>(value);
}

bool is_practice_range(const PlaybackPlan& plan) {
  return !plan.track_id && plan.blocks.empty() && plan.loop_start_seconds.has_value();
}

core::Result<void> AudioEngine::apply_performance_plan(PerformancePlanInput input) {
  EngineShared& s = *shared_;
  auto transport = s.transport_lock.lock_ignoring_poison();
  const auto current = s.playback_plan.load();
  // A running setlist may already have moved on to another song, so a plan for any other track is
  // refused.
  if (s.setlist_active.load()) {
    const std::optional<std::string> playing_track = current ? current->track_id : std::nullopt;
    if (playing_track != input.track_id) return core::fail("performance plan superseded by native transition");
  }
  // A plan that can't be built returns here, before anything is stored, and the current one stays
  // in force.
  TS_TRY(built, build_next_song_state(*this, std::move(input)));
  auto plan = std::make_shared<const PlaybackPlan>(std::move(built));

  if (same_loop(current.get(), *plan)) {
    s.playback_plan.store(std::move(plan));
    s.publish(true);
    return {};
  }
  // A new loop changes how the position folds: pin the song time it shows
  // now, collapsing any pending pre-roll into it.
  const double seconds = position_seconds(s, current.get());
  s.preroll_frames.store(0);
  s.start_frames.store(0);
  s.audible_at_ms.store(0);
  s.end_at_ms.store(0);
  const double rate_hz = std::max<std::uint32_t>(s.sample_rate_hz.load(), 1);
  // Converts song time to output frames: at 48000 Hz and a rate of 0.5, second 10 becomes 10 *
  // 48000 / 0.5 = 960000.
  s.position_frames.store(round_u64(seconds * rate_hz / s.playback_rate_rt()));
  s.count_jump();
  s.timing_generation.fetch_add(1);
  s.playback_plan.store(std::move(plan));
  s.publish(false);
  return {};
}

namespace setlist {

core::Result<void> validate_plan(AudioEngine& engine, const PerformancePlanInput& plan) {
  return validate_plan(engine_routes(engine), plan);
}

}  // namespace setlist
}  // namespace audio
