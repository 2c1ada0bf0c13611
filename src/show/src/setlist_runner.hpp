#pragma once
// The body of the thread "tessaro-setlist".
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/stem_cache.hpp"
#include "show/setlist_player.hpp"

namespace audio::setlist {

// What the start hands the runner; the runner owns all of it.
struct RunnerInput {
  std::shared_ptr<EngineShared> shared;
  std::weak_ptr<AudioEngine> engine;  // for the scheduled starts; gone: the runner ends
  std::shared_ptr<core::PoisonMutex<StemCache>> cache;
  std::uint64_t generation = 0;
  SetlistSongInput current;  // song 0, without its cues and presets
  std::vector<SetlistSongInput> remaining;
  std::vector<std::string> protected_targets;
  SetlistDevices devices;
  // The engine's output latency when the set was handed over (ms): the songs'
  // own latencies hold it, plus the musician's correction.
  double handover_latency_ms = 0.0;
};

// How a refusal names a song and a stem's file to the musician: the song's
// title (its track id when it came without one) and the file's name.
std::string song_name(const SetlistSongInput& song);
std::string file_name_of(const std::string& path);

// Prepares, swaps in and starts each remaining song in turn; ends when they
// are used up, when the hand-over is superseded (or `stop` is requested), or
// after a failure recorded with fail(). Thread: "tessaro-setlist".
void run(RunnerInput input, std::stop_token stop);

}  // namespace audio::setlist
