#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/loaded_stems.hpp"

namespace audio {

struct EngineShared;
struct Timing;

// One section of the song: its click grid and, when it names stems, the mix
// state of every loaded stem while it is in force.
struct PlanBlock {
  double start_seconds = 0.0;  // song seconds, strictly increasing across blocks
  double bpm = 120.0;          // beats per minute of song time
  double phase_seconds = 0.0;  // song time of the grid's first beat
  std::uint32_t beats = 4;     // beats per bar; beat 0 is accented
  std::shared_ptr<const std::vector<LoadedStem>> stem_states;
  std::uint32_t stem_sample_rate = 0;  // engine rate of the stems in stem_states; 0 without them
};

// The musical structure of the loaded song; immutable once published.
struct PlaybackPlan {
  std::optional<double> duration_seconds;    // song end
  std::optional<double> loop_start_seconds;  // loop [start, duration) when present
  std::vector<PlanBlock> blocks;
  std::optional<std::string> track_id;
};

// The block in force at song time `seconds`: the last one starting at or
// before it, or the first when it lies before all of them; null without
// blocks. Thread-safe: yes. Real-time safe: yes.
const PlanBlock* block_at(std::span<const PlanBlock> blocks, double seconds);

// Counts the loop passes of `plan` between two positions of the clock owner,
// read with the rate, sample rate, pre-roll and start point of `timing`, and
// moves `pass_count`, `loop_wrap_count` and `seek_count` by them in one step.
// Thread-safe: yes. Real-time safe: yes.
void advance_loop_counters(EngineShared& shared, const PlaybackPlan* plan, const Timing& timing,
                           std::uint64_t old_position, std::uint64_t new_position);

}  // namespace audio
