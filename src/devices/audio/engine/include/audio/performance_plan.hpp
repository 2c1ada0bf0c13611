#pragma once
// The plan builder bound to the engine: output ids resolve against the
// outputs that are open now.
#include <memory>

#include "audio/loaded_stems.hpp"
#include "audio/plan_builder.hpp"
#include "audio/playback_plan.hpp"
#include "records/playback_records.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace audio {

class AudioEngine;

// Thread-safe: yes (output ids are read under their own lock, per stem).
// Real-time safe: no.
core::Result<PlaybackPlan> build_plan(AudioEngine& engine, PerformancePlanInput plan,
                                      const std::shared_ptr<const LoadedStems>& loaded);

// build_plan against the stem set loaded now (none when nothing is loaded).
// Thread-safe: yes. Real-time safe: no.
core::Result<PlaybackPlan> build_next_song_state(AudioEngine& engine, PerformancePlanInput plan);

// The plan record read from an already parsed JSON value.
// Thread-safe: yes.
core::Result<PerformancePlanInput> parse_performance_plan(const core::json::Json& value);

// Whether a plan only sets a practice range: no track id, no blocks, a loop
// start. Such a plan survives changes of the stem mix. Thread-safe: yes.
bool is_practice_range(const PlaybackPlan& plan);

namespace setlist {

// Thread-safe: yes. Real-time safe: no.
core::Result<void> validate_plan(AudioEngine& engine, const PerformancePlanInput& plan);

}  // namespace setlist
}  // namespace audio
