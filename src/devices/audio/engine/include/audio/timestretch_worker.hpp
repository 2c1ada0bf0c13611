#pragma once
// The producer of the frame queues: mixes the loaded stems per output a
// chunk at a time, stretches them to the playback rate without a change of
// pitch, stamps each frame with its song time and queues it.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <span>
#include <vector>

#include "audio/loaded_stems.hpp"
#include "audio/playback_plan.hpp"

namespace core {
class Clock;
}

namespace audio {

struct EngineShared;

inline constexpr std::uint32_t kStretchChunkFrames = 2048;
// Frames kept queued ahead: at the least, less what a device takes at once.
inline constexpr std::size_t kStretchFillTarget = 24'000;
// What the worker makes beyond the target at each refill, back to back,
// before it waits for playback to take the queues down to the target: more
// than a sound server takes in one burst, so that every wake-up finds room.
inline constexpr std::size_t kStretchRefillFrames = 8192;
inline constexpr std::size_t kAlignmentLead = 4096;        // frames ahead before a swap

// A stem set: the loaded stems, or the stem states of a plan block.
struct StemSet {
  std::span<const LoadedStem> stems;
  std::uint32_t sample_rate = 48'000;  // the rate the stems' PCM was prepared at
};

// Adds the enabled stems routed to `mask` into an interleaved stereo
// destination of `sample_count` floats, starting at song frame `first_frame`
// (engine rate). Thread-safe: yes. Real-time safe: yes.
void mix_stems_into(const StemSet& set, std::uint64_t first_frame, std::uint32_t engine_rate_hz,
                    std::int64_t backing_offset_ms, std::uint64_t output_mask, float* destination,
                    std::size_t sample_count);

// Where a song frame is read from under a loop [S, D): frames at or past D
// wrap back into the loop. `frames_left` is how far the mapping runs on
// without a wrap (none without a loop). Thread-safe: yes. Real-time safe: yes.
struct LoopMapping {
  std::uint64_t frame = 0;
  std::optional<std::uint64_t> frames_left;
};
LoopMapping map_loop_frame(const PlaybackPlan& plan, std::uint32_t rate_hz, std::uint64_t frame);

// One piece of a chunk, mixed from one place and one stem set.
struct ChunkPiece {
  std::uint32_t offset = 0;           // first frame of the piece within the chunk
  std::uint32_t frames = 0;           // at least 1
  std::uint64_t source_frame = 0;     // song frame it maps to
  const PlanBlock* block = nullptr;   // block in force; null without blocks
};
// Cuts the chunk of `frames` song frames from `cursor` at loop wraps and at
// block starts. Thread-safe: yes. Real-time safe: no.
std::vector<ChunkPiece> cut_chunk(const PlaybackPlan& plan, std::uint32_t rate_hz, std::uint64_t cursor,
                                  std::uint32_t frames);

// The worker's state between passes. One per engine; also driven directly by
// the benchmark and the tests. Thread-safe: one thread at a time.
class TimestretchWorker {
 public:
  explicit TimestretchWorker(EngineShared& shared);
  ~TimestretchWorker();
  TimestretchWorker(const TimestretchWorker&) = delete;
  TimestretchWorker& operator=(const TimestretchWorker&) = delete;

  enum class Pass { Produced, Full, Idle };
  // One pass of the loop: mixes, stretches and queues one chunk (Produced),
  // or finds the queues full enough (Full) or nothing loaded (Idle).
  // Real-time safe: no.
  Pass pass();
  // How long the thread may wait after such a pass before the next one, in
  // ms of real time: 0 after Produced; while playing with full queues (a
  // refill's worth above their target), until playback would bring them to
  // the target; else a long wait that a publish or a start cuts short.
  // Real-time safe: no.
  double wait_ms(Pass pass) const;

 private:
  struct State;
  void report_underruns();
  void rebuild(std::uint64_t revision);
  std::uint64_t alignment_consumed() const;
  std::size_t fill_level() const;
  void mix_chunk(const LoadedStems& loaded, const PlaybackPlan* plan);
  bool stretch();
  void publish_frames();

  EngineShared& shared_;
  std::unique_ptr<State> state_;
};

// The thread body: passes, and waits between them on the worker's real-time
// clock for its deadline, a publish, a start of playback or `stop`.
// Real-time safe: no.
void timestretch_worker(std::shared_ptr<EngineShared> shared, std::stop_token stop);
// The same loop waiting on `time` (tests run it in virtual time). A publish
// or a start wakes it early only through the engine's own worker clock, so
// with another clock it sees them at its next deadline. Real-time safe: no.
void timestretch_worker(std::shared_ptr<EngineShared> shared, std::stop_token stop, const core::Clock& time);

}  // namespace audio
