/*
 * Turns an output id into a bit mask, one bit for each place in the engine's id list.
 */
#include "audio/route_mask.hpp"

#include <algorithm>
#include <string>

#include "audio/audio_engine.hpp"

namespace audio {

core::Result<std::uint64_t> output_route_mask(EngineShared& shared, std::string_view output_id) {
  if (output_id == "*") {
    // Three outputs give 7. The lower limit of 1 keeps the mask from being empty when the count is
    // 0.
    const std::uint32_t count =
        std::clamp<std::uint32_t>(shared.output_count.load(), 1, static_cast<std::uint32_t>(kMaxOutputs));
    return (std::uint64_t{1} << count) - 1;
  }
  TS_TRY(ids, shared.output_ids.lock("audio output route lock is poisoned"));
  const auto found = std::find(ids->begin(), ids->end(), output_id);
  // Ids beyond the sixteenth are never opened, so they have no bit either.
  if (found == ids->end() || static_cast<std::size_t>(found - ids->begin()) >= kMaxOutputs) {
    return core::fail("unknown audio output id: " + std::string(output_id));
  }
  // The third id in the list gives 1 << 2 = 4.
  return std::uint64_t{1} << (found - ids->begin());
}

core::Result<std::uint64_t> output_route_mask(AudioEngine& engine, std::string_view output_id) {
  return output_route_mask(*engine.shared(), output_id);
}

}  // namespace audio
