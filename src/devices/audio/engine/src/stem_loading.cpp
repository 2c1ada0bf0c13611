#include "audio/stem_loading.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"
#include "audio/route_mask.hpp"

namespace audio {

// Wide enough for a frame count times a rate or a nanosecond file time.
__extension__ using u128 = unsigned __int128;
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t rescale_frames(std::uint64_t x, std::uint64_t new_rate, std::uint64_t old_rate) {
  const u128 scaled =
      (static_cast<u128>(x) * new_rate + old_rate / 2) / old_rate;
  return scaled > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(scaled);
}

}  // namespace

core::Result<void> check_stem_count(std::size_t count) {
  if (count <= kMaxSongStems) return {};
  return core::fail("too many stems: " + std::to_string(count) + ", at most " + std::to_string(kMaxSongStems));
}

float stored_stem_volume(double volume) {
  const double v = std::max(volume, 0.0);
  return v > 2.0 ? 2.0f : static_cast<float>(v);
}

std::int64_t stored_stem_offset_ms(double offset_ms) {
  const double o = std::max(offset_ms, -5000.0);
  return o > 5000.0 ? 5000 : trunc_i64(std::round(o));
}

core::Result<double> load_stems_into_engine(EngineShared& shared, core::PoisonMutex<StemCache>& cache,
                                            const std::vector<AudioStemInput>& stems, std::uint64_t generation) {
  if (stems.empty()) return core::fail("no audio stems");
  if (auto count = check_stem_count(stems.size()); !count) return core::fail(count.error());
  const std::uint32_t rate = shared.sample_rate_hz.load();

  // Routes first: reading one changes nothing, and a stem on an unknown
  // output ends the load once that stem is prepared, as it would stem by stem.
  std::vector<core::Result<std::uint64_t>> masks;
  for (const AudioStemInput& input : stems) {
    masks.push_back(output_route_mask(shared, input.output_id));
    if (!masks.back()) break;
  }
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < masks.size(); ++i) paths.push_back(stems[i].path);
  // The stems decode at once, one per core; the outcome is the one of
  // preparing them in list order: the first failure in the list is the
  // load's, and what was prepared stays in the cache.
  const auto prepared = prepare_stems_cached(cache, paths, rate);
  std::vector<LoadedStem> entries;
  entries.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Not begun only when a stem before it failed, which ended the load.
    if (!prepared[i]) return core::fail("audio decoder task failed: a stem was not prepared");
    if (!*prepared[i]) return core::fail(prepared[i]->error());
    if (!masks[i]) return core::fail(masks[i].error());
    const AudioStemInput& input = stems[i];
    LoadedStem entry;
    entry.id = input.id;
    entry.prepared = std::make_shared<const PreparedStem>(**prepared[i]);
    entry.enabled = input.enabled;
    entry.volume = stored_stem_volume(input.volume);
    entry.offset_ms = stored_stem_offset_ms(input.offset_ms);
    entry.output_mask = *masks[i];
    entries.push_back(std::move(entry));
  }

  {
    auto transport = shared.transport_lock.lock_ignoring_poison();
    if (shared.transport_generation.load() == generation) {
      // The song's length is the first stem's, not the longest one's,
      // counted at the engine's rate: an output opened while the stems were
      // decoding may have changed it (the stems keep their own rate, and the
      // mix steps through them by the ratio).
      const std::uint32_t rate_now = std::max<std::uint32_t>(shared.sample_rate_hz.load(), 1);
      const std::uint64_t track =
          rescale_frames(entries.front().prepared->frame_count, rate_now, std::max<std::uint32_t>(rate, 1));
      shared.transport_generation.fetch_add(1);
      shared.playing.store(false);
      shared.track_frames.store(track);
      const double rate_factor = std::max(shared.playback_rate_milli.load() / 1000.0, 0.001);
      shared.duration_frames.store(ceil_u64(static_cast<double>(track) / rate_factor));
      shared.preroll_frames.store(0);
      shared.start_frames.store(0);
      shared.audible_at_ms.store(0);
      shared.end_at_ms.store(0);
      shared.position_frames.store(0);
      shared.playback_plan.store(nullptr);
      auto loaded = std::make_shared<LoadedStems>();
      loaded->stems = std::move(entries);
      loaded->sample_rate = rate;
      shared.loaded_stems.store(std::move(loaded));
      shared.publish(false);
      return static_cast<double>(track) / rate_now;
    }
  }
  // The prepared stems stay in the cache, as they do when a load fails.
  return core::fail("audio loading superseded");
}

core::Result<double> spawn_load_stems(AudioEngine& engine, std::vector<AudioStemInput> stems,
                                      const BlockingRunner& run_blocking) {
  EngineShared& shared = *engine.shared();
  shared.end_setlist();
  shared.pedalboard_start_pending.store(false);
  shared.pedalboard_preparing.store(false);
  shared.pedalboard_start_failed.store(false);
  std::uint64_t generation = 0;
  {
    auto transport = shared.transport_lock.lock_ignoring_poison();
    generation = shared.transport_generation.fetch_add(1) + 1;
    shared.playing.store(false);
  }
  engine.preset_timeline_generation().fetch_add(1);
  shared.warning.lock_ignoring_poison()->reset();

  auto promise = std::make_shared<std::promise<core::Result<double>>>();
  auto answer = promise->get_future();
  auto job = [promise, keep = engine.shared(), cache = engine.stem_cache(), stems = std::move(stems),
              generation]() {
    try {
      promise->set_value(load_stems_into_engine(*keep, *cache, stems, generation));
    } catch (const std::exception& error) {
      promise->set_value(core::fail(std::string("audio decoder task failed: ") + error.what()));
    } catch (...) {
      promise->set_value(core::fail("audio decoder task failed: the job ended abnormally"));
    }
  };
  try {
    run_blocking(std::move(job));
    return answer.get();
  } catch (const std::exception& error) {
    // The job was dropped unrun (its promise broken) or could not be queued.
    return core::fail(std::string("audio decoder task failed: ") + error.what());
  }
}

void rescale_for_sample_rate(EngineShared& shared, std::uint32_t new_rate) {
  const std::uint64_t from = std::max<std::uint32_t>(shared.sample_rate_hz.load(), 1);
  const std::uint64_t to = std::max<std::uint32_t>(new_rate, 1);
  if (from == to) return;
  EngineShared::TimingWrite timing(shared);
  for (std::atomic<std::uint64_t>* field :
       {&shared.position_frames, &shared.preroll_frames, &shared.start_frames, &shared.track_frames,
        &shared.duration_frames, &shared.metronome_phase_frames, &shared.metronome_anchor_frames}) {
    field->store(rescale_frames(field->load(), to, from));
  }
  const std::uint64_t beat = rescale_frames(shared.beat_frames.load(), to, from);
  shared.beat_frames.store(static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(beat, 1, std::numeric_limits<std::uint32_t>::max())));
  shared.sample_rate_hz.store(new_rate);
  shared.timing_generation.fetch_add(1);
}

void rescale_for_rate(EngineShared& shared, double rate) {
  // Unlike a rate change from the interface, nothing is ignored as too
  // small: the adopted song's rate is the rate, to the per mille.
  double before = 1.0;
  {
    EngineShared::TimingWrite timing(shared);
    before = std::max<std::uint32_t>(shared.playback_rate_milli.load(), 1) / 1000.0;
    auto rescaled = [&](std::uint64_t frames) { return round_u64(static_cast<double>(frames) * before / rate); };
    shared.duration_frames.store(ceil_u64(static_cast<double>(shared.track_frames.load()) / rate));
    shared.playback_rate_milli.store(round_u32(rate * 1000.0));
    // The clock owner advances the position by compare-and-swap without the
    // timing lock: an advance is either rescaled here or rescaled on retry.
    std::uint64_t position = shared.position_frames.load();
    while (!shared.position_frames.compare_exchange_weak(position, rescaled(position))) {
    }
    shared.preroll_frames.store(rescaled(shared.preroll_frames.load()));
    shared.start_frames.store(rescaled(shared.start_frames.load()));
    const std::uint64_t beat = rescaled(shared.beat_frames.load());
    shared.beat_frames.store(static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(beat, 1, std::numeric_limits<std::uint32_t>::max())));
    shared.metronome_phase_frames.store(rescaled(shared.metronome_phase_frames.load()));
    shared.metronome_anchor_frames.store(rescaled(shared.metronome_anchor_frames.load()));
    shared.timing_generation.fetch_add(1);
  }
  shared.publish(true, before);
}

}  // namespace audio
