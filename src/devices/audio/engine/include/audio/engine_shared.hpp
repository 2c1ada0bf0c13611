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
#include "audio/loaded_stems.hpp"
#include "audio/playback_plan.hpp"
#include "audio/queued_frame.hpp"
#include "audio/shared_slot.hpp"
#include "core/clock.hpp"
#include "core/poison_mutex.hpp"

namespace platform {
class StreamWake;
}

namespace audio {

// "None" for the u32 index fields.
inline constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kMaxOutputs = 16;
inline constexpr std::size_t kFrameQueueCapacity = 48'000;
// The largest output latency a start is made early by, in ms.
inline constexpr double kMaxOutputLatencyMs = 2000.0;

using FrameQueue = BoundedQueue<QueuedFrame>;
using Unit = std::monostate;

// output_state codes.
enum OutputState : std::uint32_t {
  kOutputReady = 0,
  kOutputUnderrunStopped = 1,
  kOutputFailed = 2,
  kOutputConnecting = 3,
};

// The frame-valued timing as one consistent set: what a renderer needs to
// place a buffer in song time. A rate change rescales all of it at once.
struct Timing {
  std::uint64_t position_frames = 0;
  std::uint64_t preroll_frames = 0;
  std::uint64_t start_frames = 0;
  std::uint64_t metronome_phase_frames = 0;
  std::uint64_t metronome_anchor_frames = 0;
  std::uint64_t timing_generation = 0;
  std::uint32_t sample_rate_hz = 48'000;
  std::uint32_t playback_rate_milli = 1000;
  std::uint32_t beat_frames = 24'000;
  // The moment a scheduled start is heard, for the renderers to put it
  // there within their buffers: frame `start_anchor_frames` of the position
  // is heard at `start_moment_us` on the engine clock (µs; 0: no such
  // start). Only for the timing generation it was set in, and later only
  // when the start may skip what it is late by.
  std::uint64_t start_moment_us = 0;
  std::uint64_t start_anchor_frames = 0;
  std::uint64_t start_anchor_generation = 0;
  bool start_may_skip = false;
};

// The engine's one shared record. Commands, engine threads, render callbacks,
// the setlist player and the timelines all coordinate through these fields.
// Scalars are atomics: the transport writes them under `transport_lock`,
// real-time readers read them without it. The render path takes no lock.
// Lock order: transport_lock, then timing_write_lock, then pending_start or
// setlist_error, then warning.
//
// Each member says who writes it ("owner") and which threads read it. The
// threads: main (synchronous commands), group (the native group worker),
// pool (blocking jobs: loads, "audio_init"), output (the output thread),
// stretch (the time-stretch worker), render (the real-time callbacks),
// group-start (the scheduled-start executor), preset report (the thread that
// reports a preset preparation ended, to the show layer's start gate), timelines
// (MIDI-cue and preset timelines), setlist (the setlist player), power (stage power).
struct EngineShared {
  // `clock` is the engine clock: a monotonic clock made when the engine is,
  // so its milliseconds count from the engine's creation.
  explicit EngineShared(std::shared_ptr<const core::Clock> clock);
  // On a monotonic clock of its own, counted from now.
  EngineShared();
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  // Clock and positions.
  const std::shared_ptr<const core::Clock> clock;  // owner: set once at creation; threads: all (now_ms_rt, group-start waits)
  std::atomic<std::uint64_t> position_frames{0};  // owner: clock-owning render (CAS advance), transport, group-start, setlist cancel, plan and rate rescales; threads: render, stretch, main, group, timelines
  std::atomic<std::uint64_t> preroll_frames{0};  // owner: group-start (set), transport and setlist cancel (clear), rescales; threads: render, main, group, timelines
  std::atomic<std::uint64_t> start_frames{0};  // owner: group-start (set), transport and setlist cancel (clear), rescales; threads: main, group, timelines
  std::atomic<std::uint64_t> audible_at_ms{0};  // owner: group-start (set), transport, loads and setlist cancel (clear); threads: main, timelines
  std::atomic<std::uint64_t> end_at_ms{0};  // owner: clock-owning render (end of song), transport (clear); threads: main, group
  std::atomic<std::uint64_t> start_deadline_ms{0};  // owner: play_at (main, group, setlist), transport and setlist cancel (clear); threads: main, group
  std::atomic<std::uint64_t> track_frames{0};  // owner: loads (pool), click-only and unload (main); threads: main, group
  std::atomic<std::uint64_t> duration_frames{0};  // owner: loads (pool), rate changes, click-only and unload; threads: main
  std::atomic<std::uint32_t> sample_rate_hz{48'000};  // owner: output set-up (output thread, sample-rate rescale); threads: all
  std::atomic<std::uint32_t> playback_rate_milli{1000};  // owner: rate changes (main, group, setlist); threads: render, stretch, main, group, timelines
  std::atomic<std::uint32_t> pending_start_rate_milli{1000};  // owner: publish (any caller of it); threads: stretch
  std::atomic<std::uint32_t> output_latency_us{0};  // owner: clock-owning render (measured), "audio_init" (reset, pool); threads: main, group
  // How far what is heard trails the rendered position while playing: the
  // device's queue and latency behind the buffer just handed over, and that
  // buffer. Larger than output_latency_us, which a start skips the queue for.
  std::atomic<std::uint32_t> heard_delay_us{0};  // owner: clock-owning render (measured), "audio_init" (reset, pool); threads: MIDI timeline
  // How long before its moment a scheduled start must reach the clock
  // owner's stream for it to be written exactly in place (0: the stream
  // cannot place one, and a start goes to the head of its queue).
  std::atomic<std::uint32_t> start_place_lead_us{0};  // owner: clock-owning render (measured), "audio_init" (reset, pool); threads: group-start
  // The anchor of the last scheduled start (see Timing), written in the
  // start step's timing write and cleared by every other start.
  std::atomic<std::uint64_t> start_moment_us{0};  // owner: group-start (set), start_playback (clear); threads: render, output callbacks
  std::atomic<std::uint64_t> start_anchor_frames{0};  // owner: group-start; threads: render
  std::atomic<std::uint64_t> start_anchor_generation{0};  // owner: group-start; threads: render
  std::atomic<bool> start_may_skip{false};  // owner: group-start; threads: render

  // Transport, publishing and queues.
  core::PoisonMutex<Unit> transport_lock;  // owner: none (a lock); threads: main, group, pool, group-start, preset report, setlist
  core::PoisonMutex<Unit> timing_write_lock;  // owner: none (a lock, held by every Timing write); threads: main, group, pool, group-start, setlist
  std::atomic<std::uint64_t> timing_sequence{0};  // owner: Timing writes (odd while one is open); threads: render, stretch
  std::atomic<bool> playing{false};  // owner: transport, group-start, preset report, render (end, underruns), output set-up, setlist; threads: render, stretch, main, group, timelines, power
  std::atomic<std::uint64_t> transport_generation{0};  // owner: transport, play_at and cancel (CAS), loads, output set-up, setlist; threads: group-start, preset report, main, group
  std::atomic<std::uint64_t> revision{0};  // owner: publish only, under pending_start; threads: stretch, render
  core::PoisonMutex<std::int64_t> pending_start{-1};  // owner: publish; threads: stretch (also holds it while pushing frames)
  std::array<std::unique_ptr<FrameQueue>, kMaxOutputs> frame_queues;  // owner: stretch pushes, render pops, reset publish and the worker's swap empty them; never replaced
  std::atomic<std::uint64_t> stream_generation{0};  // owner: output thread, output set-up; threads: render, output callbacks
  std::atomic<std::uint64_t> timing_generation{0};  // owner: Timing writes (rate, sample rate, seek), plan and song swaps; threads: render
  // The loop-pass counters: seek_count (seeks, plan changes, song swaps, a
  // start with a warning, loop wraps), pass_count (starts, loop wraps) and
  // loop_wrap_count are read together through loop_counters(). Each event
  // moves exactly one of the three words below, a wrap only the wrap count,
  // so a reader never meets half of a wrap that looks like a seek and a
  // start; seek_count and pass_count are sums of them.
  std::atomic<std::uint64_t> jump_count{0};  // owner: count_jump (transport, plan changes, song swaps, start with a warning); threads: timelines
  std::atomic<std::uint64_t> start_count{0};  // owner: count_start (start_playback); threads: timelines
  std::atomic<std::uint64_t> loop_wrap_count{0};  // owner: count_wraps (render, loop wraps); threads: timelines
  std::atomic<std::uint64_t> underrun_count{0};  // owner: render (clock owner, bridge writer); threads: stretch (reports them)
  std::atomic<std::uint32_t> output_state{kOutputReady};  // owner: output set-up, stream errors, render (underrun stop), play and play_at (clear 1); threads: main, group, group-start, preset report
  // The wake-ups of the open device streams, so a start is written ahead of
  // the silence they hold queued at once (wake_output_for_start).
  SharedSlot<std::vector<std::shared_ptr<platform::StreamWake>>> output_wakes;  // owner: output thread (every open and close); threads: any start, never blocking

  // Loaded material and mix.
  SharedSlot<LoadedStems> loaded_stems;  // owner: loads (pool), stem mix commands (main), unload; threads: stretch, render (presence), main
  SharedSlot<PlaybackPlan> playback_plan;  // owner: plan commands, loads, unload; threads: render, stretch, main, group, timelines
  std::atomic<std::uint32_t> backing_volume_milli{1000};  // owner: "audio_volumes" (main); threads: render
  std::atomic<std::uint32_t> backing_gain_milli{1000};  // owner: "audio_backing_volume" (main), setlist; threads: render
  std::atomic<std::int64_t> backing_offset_ms{0};  // owner: "audio_set_offset" (main), click-only, setlist; threads: stretch
  core::PoisonMutex<std::vector<std::string>> output_ids{std::vector<std::string>{"output-1"}};  // owner: "audio_init" (pool); threads: main, pool (route masks)
  std::atomic<std::uint32_t> output_count{1};  // owner: "audio_init" (pool); threads: stretch, main

  // Metronome.
  std::atomic<bool> metronome_enabled{false};  // owner: "metro_enabled" (main); threads: render
  std::atomic<std::uint64_t> metronome_output_mask{1};  // owner: "audio_init" (pool); threads: render
  std::atomic<std::uint32_t> metronome_volume_milli{650};  // owner: "audio_volumes" (main); threads: render
  std::atomic<std::uint32_t> metronome_sound{0};  // owner: "metro_sound" (main); threads: render
  std::atomic<std::uint32_t> beat_frames{24'000};  // owner: "metro_set" and rate rescales (Timing writes); threads: render
  std::atomic<std::uint32_t> beats_per_bar{4};  // owner: "metro_set" (main); threads: render
  std::atomic<std::uint64_t> metronome_phase_frames{0};  // owner: "metro_set" and rate rescales (Timing writes); threads: render
  std::atomic<std::uint64_t> metronome_anchor_frames{0};  // owner: "metro_set" and rate rescales (Timing writes); threads: render

  // Setlist, group and companion host. The setlist fields are written by
  // the setlist player (its start and its runner, "tessaro-setlist") and the
  // group hooks under transport_lock; the engine only ever ends a setlist.
  std::atomic<bool> setlist_active{false};  // owner: setlist start (main, group), end_setlist; threads: main and pool (entry checks, status), group, power
  std::atomic<std::uint64_t> setlist_generation{0};  // owner: end_setlist (unload, click-only, loads, "audio_init", setlist cancel), setlist; threads: main, group, setlist
  SharedSlot<std::string> setlist_plan;  // owner: setlist start, end_setlist; threads: main, group
  std::atomic<std::uint32_t> setlist_index{kNoIndex};  // owner: setlist start, setlist runner (swap); threads: group-start (group gate), main, group, setlist
  std::atomic<std::uint32_t> setlist_start_index{kNoIndex};  // owner: setlist start; threads: group-start (group gate), group, setlist
  std::atomic<std::uint32_t> setlist_prepared_index{kNoIndex};  // owner: setlist start and runner, end_setlist; threads: main, group
  std::atomic<std::uint32_t> confirmed_entry_index{kNoIndex};  // owner: group permit (confirm_transition), setlist start, end_setlist; threads: group-start, setlist
  std::atomic<std::uint64_t> confirmed_transition_at_ms{0};  // owner: group permit (confirm_transition), setlist start, end_setlist; threads: group-start, setlist
  std::atomic<bool> group_permit_required{false};  // owner: setlist start, end_setlist; threads: group-start, group, setlist
  core::PoisonMutex<std::optional<std::string>> setlist_error;  // owner: group-start (gate text), setlist player; threads: main, group
  std::atomic<std::uint64_t> timeline_generation{0};  // owner: setlist runner (+1 at every swap); threads: timelines
  core::PoisonMutex<std::optional<std::string>> warning;  // owner: preset timeline, unload and click-only, loads (clear); threads: main, group, start_playback
  std::atomic<bool> pedalboard_start_pending{false};  // owner: preset preparation (not built yet; cleared by preset report, preset commands, loads, unload, "audio_init"); threads: main, preset report, power
  std::atomic<bool> pedalboard_preparing{false};  // owner: preset preparation (not built yet; cleared by preset report, preset commands, loads, unload, "audio_init"); threads: main, group
  std::atomic<bool> pedalboard_start_failed{false};  // owner: preset report, preset commands, loads, unload, "audio_init"; threads: main, preset report, group
  std::atomic<bool> bridge_active{false};  // owner: companion-host mode (nothing sets it yet; cleared by "audio_init"); threads: render, stretch, main
  std::atomic<bool> bridge_host_silent{false};  // owner: companion-host channel writer (output thread), "audio_init" (clear); threads: main, group

  // The engine clock now, in ms with fraction. Thread-safe: yes. Real-time safe: yes.
  double now_ms_rt() const { return clock->now_ms(); }
  // The loop-pass counters at one moment.
  struct LoopCounters {
    std::uint64_t seeks = 0;   // seek_count: every jump of the position, loop wraps included
    std::uint64_t passes = 0;  // pass_count: every start of playback and every loop wrap
    std::uint64_t wraps = 0;   // loop_wrap_count
    std::uint64_t jumps() const { return seeks - wraps; }    // jumps other than loop wraps
    std::uint64_t starts() const { return passes - wraps; }  // starts other than loop wraps
  };
  // The three counters as they stood together at one moment. Never waits
  // for a writer: a change between two readings of them makes it read
  // again, and each change is one atomic step. Thread-safe: yes.
  // Real-time safe: yes.
  LoopCounters loop_counters() const;
  // A seek, a plan change, a song swap or a start with a warning: moves
  // seek_count. Thread-safe: yes. Real-time safe: yes.
  void count_jump() { jump_count.fetch_add(1); }
  // A start of playback from not playing: moves pass_count.
  // Thread-safe: yes. Real-time safe: yes.
  void count_start() { start_count.fetch_add(1); }
  // `n` loop wraps: moves pass_count, loop_wrap_count and seek_count by `n`
  // in one step. Thread-safe: yes. Real-time safe: yes.
  void count_wraps(std::uint64_t n) { loop_wrap_count.fetch_add(n); }

  // The output latency a start meets now, in ms: none through the companion
  // bridge, else the measured figure. Thread-safe: yes. Real-time safe: yes.
  double start_latency_ms() const { return bridge_active.load() ? 0.0 : output_latency_us.load() / 1000.0; }
  // The playback rate as a factor (a stored 0 reads as 0.001).
  // Thread-safe: yes. Real-time safe: yes.
  double playback_rate_rt() const;

  // Holds a change of the frame-valued timing (the fields of `Timing` and
  // duration_frames) so that readers of read_timing see it whole: the rate,
  // the positions and the click grid move together or not at all. Writers
  // are serialised by timing_write_lock; keep the scope to the stores.
  // Thread-safe: yes. Real-time safe: no.
  class TimingWrite {
   public:
    explicit TimingWrite(EngineShared& shared);
    ~TimingWrite();
    TimingWrite(const TimingWrite&) = delete;
    TimingWrite& operator=(const TimingWrite&) = delete;

   private:
    EngineShared& shared_;
    core::PoisonMutex<Unit>::Guard lock_;
  };

  // One consistent reading of the timing set. Never waits: when a writer is
  // in the middle of a change for every one of a few attempts it answers
  // false and the caller keeps what it had. Thread-safe: yes. Real-time safe: yes.
  bool read_timing_rt(Timing& out) const;
  // The same for threads that may wait for a writer to finish.
  // Thread-safe: yes. Real-time safe: no.
  Timing read_timing() const;

  // Changes the playback rate in one step: the stored rate, the duration,
  // every frame-valued field rescaled to round(value × old ÷ new) and the
  // timing generation, then a start publish at the old rate. `new_rate` is
  // already limited by the caller; answers the rate before the change, or
  // nothing when the rate in force is within 0.0005 of it.
  // Thread-safe: yes. Real-time safe: no.
  std::optional<double> change_playback_rate(double new_rate);

  // Tells the time-stretch worker the engine changed. The reset form (start
  // false) empties every frame queue; the start form keeps them and records
  // the rate of the new start (the explicit one, else the current rate).
  // Takes the pending_start lock; may run under transport_lock.
  // Thread-safe: yes. Real-time safe: no.
  void publish(bool start, std::optional<double> explicit_rate = std::nullopt);

  // Wakes the time-stretch worker early from its wait (new work, playback
  // started, or the engine is ending), and the timelines waiting on the
  // engine clock. Thread-safe: yes. Real-time safe: no.
  void wake_worker() const;
  // What the worker waits on: real time, because it paces itself by the
  // audio device draining its queues, whatever clock the engine runs on.
  // Thread-safe: yes. Real-time safe: yes.
  const core::Clock& worker_time() const { return worker_time_; }

  // Ends any native setlist and group transition (fields only).
  // Thread-safe: yes. Real-time safe: no.
  void end_setlist();

  // Frees swapped-out records nobody holds any more.
  // Thread-safe: yes. Real-time safe: no.
  void reclaim_records();

 private:
  core::MonotonicClock worker_time_;  // owner: none; threads: stretch waits on it, wake_worker notifies
};

// The song position in seconds: max(position − pre-roll, start) at the
// current rate, folded into the plan's loop. Thread-safe: yes. Real-time safe: no.
double position_seconds(const EngineShared& shared);
double position_seconds(const EngineShared& shared, const PlaybackPlan* plan);

}  // namespace audio
