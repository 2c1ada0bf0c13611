// Mix state of the loaded stems and their waveform outline.
#include "audio/stem_mix.hpp"

#include <algorithm>
#include <cmath>

#include "audio/audio_engine.hpp"
#include "audio/performance_plan.hpp"
#include "records/playback_records.hpp"
#include "audio/route_mask.hpp"
#include "audio/stem_loading.hpp"

namespace audio {

// Wide enough for a frame count times a rate or a nanosecond file time.
__extension__ using u128 = unsigned __int128;
namespace {

// The mask comes in already resolved, because looking up a route can fail and both callers finish
// every lookup before they change a stem.
void apply_state(LoadedStem& stem, const AudioStemStateInput& state, std::uint64_t mask) {
  stem.enabled = state.enabled;
  stem.volume = stored_stem_volume(state.volume);
  stem.offset_ms = stored_stem_offset_ms(state.offset_ms);
  stem.output_mask = mask;
}

bool has_stem(const LoadedStems& set, const std::string& id) {
  return std::any_of(set.stems.begin(), set.stems.end(), [&](const LoadedStem& stem) { return stem.id == id; });
}

// Swaps in the changed set; the plan goes unless it only sets a practice
// range, since its block states were built from the old mix.
void install_mix(EngineShared& s, std::shared_ptr<const LoadedStems> changed) {
  // The plan goes before the new stems are stored: a reader that loads the stems first and the
  // plan second, as the stretch worker's pass does, then cannot pair the new set with the old
  // plan.
  if (const auto plan = s.playback_plan.load(); plan && !is_practice_range(*plan)) s.playback_plan.store(nullptr);
  s.loaded_stems.store(std::move(changed));
  s.publish(true);
}

}  // namespace

// Splits the peaks into nearly equal ranges and keeps the maximum of each, scaled so that the
// loudest bucket is 1. Ten peaks in four buckets give the ranges 0-2, 2-5, 5-7 and 7-10, end
// excluded.
std::vector<float> bucket_peaks(const std::vector<float>& peaks, std::uint64_t buckets) {
  const std::uint64_t length = peaks.size();
  if (buckets == 0 || length == 0) return {};
  // Asking for more buckets than there are peaks gives one per peak, so the result can be shorter
  // than requested.
  const std::uint64_t n = std::min(buckets, length);
  std::vector<float> out;
  out.reserve(n);
  float loudest = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    // 128-bit products: a bucket count near 2^64 must not wrap the bounds.
    const auto start = static_cast<std::uint64_t>(static_cast<u128>(length) * i / n);
    const auto end = std::min<std::uint64_t>(
        std::max<std::uint64_t>(static_cast<std::uint64_t>(static_cast<u128>(length) * (i + 1) / n), start + 1), length);
    // Starting from 0 means a range of only NaN or negative peaks counts as silent.
    float value = 0.0f;
    for (std::uint64_t k = start; k < end; ++k) {
      if (!std::isnan(peaks[k])) value = std::max(value, peaks[k]);
    }
    loudest = std::max(loudest, value);
    out.push_back(value);
  }
  // Silence stays all zeros instead of being divided by zero; 0.2 and 0.5 become 0.4 and 1.
  if (loudest > 0.0f) {
    for (float& value : out) value /= loudest;
  }
  return out;
}

core::Result<void> AudioEngine::set_stems(const std::vector<AudioStemStateInput>& states) {
  EngineShared& s = *shared_;
  // Held through the store, so that two mix changes cannot both copy the same old set and lose one
  // of the updates.
  auto transport = s.transport_lock.lock_ignoring_poison();
  const auto loaded = s.loaded_stems.load();
  if (!loaded) return core::fail("no audio loaded");
  for (const AudioStemStateInput& state : states) {
    if (!has_stem(*loaded, state.id)) return core::fail("audio stem not found: " + state.id);
  }
  std::vector<std::uint64_t> masks;
  masks.reserve(states.size());
  for (const AudioStemStateInput& state : states) {
    TS_TRY(mask, output_route_mask(s, state.output_id));
    masks.push_back(mask);
  }
  // Readers may still hold the published set, so the changes go into a copy.
  auto changed = std::make_shared<LoadedStems>(*loaded);
  for (LoadedStem& stem : changed->stems) {
    // If an id is listed twice, its first state wins; stems not listed keep their current mix.
    const auto first = std::find_if(states.begin(), states.end(),
                                    [&](const AudioStemStateInput& state) { return state.id == stem.id; });
    if (first != states.end()) apply_state(stem, *first, masks[static_cast<std::size_t>(first - states.begin())]);
  }
  install_mix(s, std::move(changed));
  return {};
}

core::Result<void> AudioEngine::set_stem(const AudioStemStateInput& state) {
  EngineShared& s = *shared_;
  auto transport = s.transport_lock.lock_ignoring_poison();
  const auto loaded = s.loaded_stems.load();
  if (!loaded) return core::fail("no audio loaded");
  if (!has_stem(*loaded, state.id)) return core::fail("audio stem not found: " + state.id);
  TS_TRY(mask, output_route_mask(s, state.output_id));
  auto changed = std::make_shared<LoadedStems>(*loaded);
  // No early exit: every stem with this id gets the state.
  for (LoadedStem& stem : changed->stems) {
    if (stem.id == state.id) apply_state(stem, state, mask);
  }
  install_mix(s, std::move(changed));
  return {};
}

std::vector<float> AudioEngine::peaks(std::uint64_t buckets, const std::optional<std::string>& stem_id) const {
  const auto loaded = shared_->loaded_stems.load();
  if (!loaded || loaded->stems.empty()) return {};
  // An unknown id is no error here: the first stem's outline is returned.
  const LoadedStem* chosen = &loaded->stems.front();
  if (stem_id) {
    for (const LoadedStem& stem : loaded->stems) {
      if (stem.id == *stem_id) {
        chosen = &stem;
        break;
      }
    }
  }
  if (!chosen->prepared || !chosen->prepared->peaks) return {};
  return bucket_peaks(*chosen->prepared->peaks, buckets);
}

}  // namespace audio
