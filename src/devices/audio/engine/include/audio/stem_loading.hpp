#pragma once
// Replacing the song in the engine: stems prepared through the stem cache,
// installed only when nothing newer happened on the transport meanwhile;
// and the rescaling of the frame-valued fields when the sample rate or the
// playback rate changes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "records/playback_records.hpp"
#include "audio/stem_cache.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace audio {

class AudioEngine;
struct EngineShared;

// Runs a job on a blocking pool (the runtime's, or a thread of the caller's);
// a job that is dropped without running counts as a failed job.
using BlockingRunner = std::function<void(std::function<void()>)>;

// The whole load: ends any setlist, stops playback, claims a new transport
// generation, then prepares and installs the stems on `run_blocking` and
// waits. Answers the song's length in seconds at rate 1.
// Thread-safe: yes. Real-time safe: no (blocks for the decoding).
core::Result<double> spawn_load_stems(AudioEngine& engine, std::vector<AudioStemInput> stems,
                                      const BlockingRunner& run_blocking);

// The blocking part: refuses an empty list and a song of more than
// kMaxSongStems stems before preparing any, prepares the stems (several at
// once, one per core, with the outcome of preparing them in list order:
// the first failure in the list ends the load with its text), then
// installs the set under transport_lock unless the transport generation
// moved past `generation` ("audio loading superseded"). A load that does
// not install leaves the engine as it was; what it prepared stays cached.
// Thread-safe: yes. Real-time safe: no.
core::Result<double> load_stems_into_engine(EngineShared& shared, core::PoisonMutex<StemCache>& cache,
                                            const std::vector<AudioStemInput>& stems, std::uint64_t generation);

// Moves every frame-valued field to a new sample rate (rounding to nearest);
// publishes nothing, its callers do. Thread-safe: callers hold transport_lock.
void rescale_for_sample_rate(EngineShared& shared, std::uint32_t new_rate);

// Moves every frame-valued field to a new playback rate, which the caller
// has checked, and makes a start publish at the old rate.
// Thread-safe: callers hold transport_lock. Real-time safe: no.
void rescale_for_rate(EngineShared& shared, double rate);

// The most stems one song may have. The time-stretch worker mixes every
// stem of every output within the time of the audio it makes; a thousand
// stems take a quarter of one core of a fast machine, and a small one must
// still keep up with a wide margin (bench/bench_stem_count measures it).
inline constexpr std::size_t kMaxSongStems = 128;

// "too many stems: N, at most M" beyond kMaxSongStems.
// Thread-safe: yes. Real-time safe: no.
core::Result<void> check_stem_count(std::size_t count);

// The mix values as the engine keeps them: volume limited to 0..2, offset
// limited to −5000..5000 ms and rounded half away from zero.
// Thread-safe: yes. Real-time safe: yes.
float stored_stem_volume(double volume);
std::int64_t stored_stem_offset_ms(double offset_ms);

}  // namespace audio
