#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/bounded_queue.hpp"
#include "audio/engine_clock.hpp"
#include "audio/loaded_stems.hpp"
#include "audio/playback_plan.hpp"
#include "audio/queued_frame.hpp"
#include "audio/shared_slot.hpp"
#include "core/poison_mutex.hpp"

namespace platform {
class StreamWake;
}

namespace audio {

// "None" for the u32 index fields.
inline constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kMaxOutputs = 16;
inline constexpr std::size_t kFrameQueueCapacity = 48'000;

using FrameQueue = BoundedQueue<QueuedFrame>;
using Unit = std::monostate;

// output_state codes.
enum OutputState : std::uint32_t {
  kOutputReady = 0,
  kOutputUnderrunStopped = 1,
  kOutputFailed = 2,
  kOutputConnecting = 3,
};

// The engine's one shared record. Commands, engine threads, render callbacks,
// the setlist player and the timelines all coordinate through these fields.
// Scalars are atomics: the transport writes them under `transport_lock`,
// real-time readers read them without it. The render path takes no lock.
// Lock order: transport_lock, then pending_start or setlist_error, then
// warning. Thread-safety of each member: see its comment.
struct EngineShared {
  explicit EngineShared(std::shared_ptr<const EngineTime> clock);
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  // Clock and positions.
  const std::shared_ptr<const EngineTime> epoch;  // the engine clock; zero at creation
  std::atomic<std::uint64_t> position_frames{0};  // CAS by the clock owner; set by the transport
  std::atomic<std::uint64_t> preroll_frames{0};
  std::atomic<std::uint64_t> start_frames{0};
  std::atomic<std::uint64_t> audible_at_ms{0};
  std::atomic<std::uint64_t> end_at_ms{0};
  std::atomic<std::uint64_t> start_deadline_ms{0};
  std::atomic<std::uint64_t> track_frames{0};
  std::atomic<std::uint64_t> duration_frames{0};
  std::atomic<std::uint32_t> sample_rate_hz{48'000};
  std::atomic<std::uint32_t> playback_rate_milli{1000};
  std::atomic<std::uint32_t> pending_start_rate_milli{1000};
  std::atomic<std::uint32_t> output_latency_us{0};

  // Transport, publishing and queues.
  core::PoisonMutex<Unit> transport_lock;
  std::atomic<bool> playing{false};
  std::atomic<std::uint64_t> transport_generation{0};
  std::atomic<std::uint64_t> revision{0};  // bumped under pending_start only
  core::PoisonMutex<std::int64_t> pending_start{-1};
  std::array<std::unique_ptr<FrameQueue>, kMaxOutputs> frame_queues;  // never replaced
  std::atomic<std::uint64_t> stream_generation{0};
  std::atomic<std::uint64_t> timing_generation{0};
  std::atomic<std::uint64_t> seek_count{0};
  std::atomic<std::uint64_t> pass_count{0};
  std::atomic<std::uint64_t> loop_wrap_count{0};
  std::atomic<std::uint64_t> underrun_count{0};  // + render underruns and device stream underruns
  std::atomic<std::uint32_t> output_state{kOutputReady};
  // Owner: audio output. The wake-ups of the open device streams, so a start
  // is written ahead of the silence they hold queued at once
  // (wake_output_for_start). Stored by the output thread with every open and
  // close; read by starts on any thread, never blocking.
  SharedSlot<std::vector<std::shared_ptr<platform::StreamWake>>> output_wakes;

  // Loaded material and mix.
  SharedSlot<LoadedStems> loaded_stems;
  SharedSlot<PlaybackPlan> playback_plan;
  std::atomic<std::uint32_t> backing_volume_milli{1000};
  std::atomic<std::uint32_t> backing_gain_milli{1000};
  std::atomic<std::int64_t> backing_offset_ms{0};
  core::PoisonMutex<std::vector<std::string>> output_ids{std::vector<std::string>{"output-1"}};
  std::atomic<std::uint32_t> output_count{1};

  // Metronome.
  std::atomic<bool> metronome_enabled{false};
  std::atomic<std::uint64_t> metronome_output_mask{1};
  std::atomic<std::uint32_t> metronome_volume_milli{650};
  std::atomic<std::uint32_t> metronome_sound{0};
  std::atomic<std::uint32_t> beat_frames{24'000};
  std::atomic<std::uint32_t> beats_per_bar{4};
  std::atomic<std::uint64_t> metronome_phase_frames{0};
  std::atomic<std::uint64_t> metronome_anchor_frames{0};

  // Setlist, group and companion host.
  std::atomic<bool> setlist_active{false};
  std::atomic<std::uint64_t> setlist_generation{0};
  SharedSlot<std::string> setlist_plan;
  std::atomic<std::uint32_t> setlist_index{kNoIndex};
  std::atomic<std::uint32_t> setlist_start_index{kNoIndex};
  std::atomic<std::uint32_t> setlist_prepared_index{kNoIndex};
  std::atomic<std::uint32_t> confirmed_entry_index{kNoIndex};
  std::atomic<std::uint64_t> confirmed_transition_at_ms{0};
  std::atomic<bool> group_permit_required{false};
  core::PoisonMutex<std::optional<std::string>> setlist_error;
  std::atomic<std::uint64_t> timeline_generation{0};
  core::PoisonMutex<std::optional<std::string>> warning;
  std::atomic<bool> pedalboard_start_pending{false};
  std::atomic<bool> pedalboard_preparing{false};
  std::atomic<bool> pedalboard_start_failed{false};
  std::atomic<bool> bridge_active{false};
  std::atomic<bool> bridge_host_silent{false};

  // The engine clock now, in ms with fraction. Thread-safe: yes. Real-time safe: yes.
  double now_ms_rt() const { return epoch->now_ms_rt(); }
  // The playback rate as a factor (a stored 0 reads as 0.001).
  // Thread-safe: yes. Real-time safe: yes.
  double playback_rate_rt() const;

  // Tells the time-stretch worker the engine changed. The reset form (start
  // false) empties every frame queue; the start form keeps them and records
  // the rate of the new start (the explicit one, else the current rate).
  // Takes the pending_start lock; may run under transport_lock.
  // Thread-safe: yes. Real-time safe: no.
  void publish(bool start, std::optional<double> explicit_rate = std::nullopt);

  // Ends any native setlist and group transition (fields only).
  // Thread-safe: yes. Real-time safe: no.
  void end_setlist();

  // Frees swapped-out records nobody holds any more.
  // Thread-safe: yes. Real-time safe: no.
  void reclaim_records();
};

// The song position in seconds: max(position − pre-roll, start) at the
// current rate, folded into the plan's loop. Thread-safe: yes. Real-time safe: no.
double position_seconds(const EngineShared& shared);
double position_seconds(const EngineShared& shared, const PlaybackPlan* plan);

}  // namespace audio
