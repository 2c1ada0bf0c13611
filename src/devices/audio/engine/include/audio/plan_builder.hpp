#pragma once
// Turning the interface's performance plan into the engine's immutable plan:
// ordered checks with their texts, and one complete stem set per block built
// against the stems that are loaded.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/loaded_stems.hpp"
#include "audio/playback_plan.hpp"
#include "records/playback_records.hpp"
#include "core/result.hpp"

namespace audio {

// Resolves an output id to its route mask, or the output-route error text.
using RouteMaskFn = std::function<core::Result<std::uint64_t>(const std::string& output_id)>;

// Builds the plan; the first failed check ends it with its text. With
// `loaded` every block carries one entry per loaded stem (named stems take
// the block's values, the others keep their loaded ones); without it blocks
// carry no stem set and the stem names are not checked against anything.
// Pure: changes nothing in the engine. Thread-safe: yes. Real-time safe: no.
core::Result<PlaybackPlan> build_plan(const RouteMaskFn& route_mask, PerformancePlanInput plan,
                                      const std::shared_ptr<const LoadedStems>& loaded);

namespace setlist {

// The stricter check every song's plan passes before a setlist is accepted:
// at least one block, a duration, every block before the end.
// Thread-safe: yes. Real-time safe: no.
core::Result<void> validate_plan(const RouteMaskFn& route_mask, const PerformancePlanInput& plan);

}  // namespace setlist
}  // namespace audio
