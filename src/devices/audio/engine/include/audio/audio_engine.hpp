#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine_shared.hpp"
#include "audio/engine_status.hpp"
#include "audio/output_command.hpp"
#include "audio/start_gate.hpp"
#include "platform/output_host.hpp"
#include "audio/stem_cache.hpp"
#include "audio/temp_file_sweep.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"

namespace audio {

struct AudioStemStateInput;
struct PerformancePlanInput;

// What "audio_clock" answers.
struct ClockSample {
  double now_ms = 0.0;
  std::uint64_t generation = 0;
  double output_latency_ms = 0.0;
};

// The audio engine: one per process, created at start-up and shared by
// reference with the commands, the engine threads and the render callbacks.
// It owns its threads: the temp-file sweeper, the output thread, the
// time-stretch worker and the executor "tessaro-group-start" that runs
// scheduled starts. The destructor stops and joins every one of them.
class AudioEngine {
 public:
  // On the monotonic clock, counted from this moment.
  AudioEngine();
  // The same engine on another clock (tests run scheduled starts on virtual
  // time); milliseconds of `clock` are the engine clock.
  explicit AudioEngine(std::shared_ptr<const core::Clock> clock);
  // Stops and joins the engine's threads. Not from one of them.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // The accessors below hand out parts that guard themselves.
  // Thread-safe: yes. Real-time safe: yes.
  const std::shared_ptr<EngineShared>& shared() const { return shared_; }
  std::atomic<std::uint64_t>& midi_timeline_generation() const { return *midi_timeline_generation_; }
  // The counter itself, for a worker that may outlive the engine.
  const std::shared_ptr<std::atomic<std::uint64_t>>& midi_timeline_generation_counter() const {
    return midi_timeline_generation_;
  }
  std::atomic<std::uint64_t>& preset_timeline_generation() const { return *preset_timeline_generation_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& preset_timeline_generation_counter() const {
    return preset_timeline_generation_;
  }
  const std::shared_ptr<core::PoisonMutex<StemCache>>& stem_cache() const { return stem_cache_; }
  // The only way to the output thread.
  core::PoisonMutex<OutputChannel::Sender>& output_commands() const { return *output_commands_; }
  // Held by output set-up for its whole run; only ever try-locked.
  std::mutex& driver_open_lock() { return driver_open_lock_; }
  // The token of the last device open; empty until the first one.
  core::PoisonMutex<std::shared_ptr<DriverOpenToken>>& driver_open_token() { return driver_open_token_; }

  // Engine clock sample without locks. Thread-safe: yes. Real-time safe: yes.
  ClockSample clock() const;

  // Transport: main, group and setlist threads. Thread-safe: yes. Real-time safe: no.
  void play();
  void pause();
  void seek(double seconds);
  // Answers the rate in force afterwards.
  double set_playback_rate(double rate);
  void set_offset(double ms);
  void set_volumes(std::optional<double> backing, std::optional<double> metro);
  void set_backing_volume(double volume);
  void set_metronome_enabled(bool on);
  void set_metronome_sound(std::uint32_t sound);
  void set_metronome_grid(double bpm, std::uint32_t beats, double phase_seconds);
  void click_only(double duration);
  void unload();

  // Makes playback run (the playing flag and its counters). `timed`: a
  // scheduled start that has just set the moment it is heard; any other
  // start drops such a moment. Callers hold transport_lock.
  // Thread-safe: yes. Real-time safe: no.
  static void start_playback(EngineShared& shared, bool timed = false);

  // The gate play() asks before it starts playback; without one every play
  // starts. Read and replaced with transport_lock held.
  // Thread-safe: callers hold transport_lock. Real-time safe: no.
  StartGate* start_gate_locked() const { return start_gate_.get(); }
  void set_start_gate_locked(std::shared_ptr<StartGate> gate) { start_gate_ = std::move(gate); }

  // Whether a command aimed at one song still concerns it.
  // Thread-safe: yes (a momentary answer without transport_lock). Real-time safe: no.
  bool entry_matches(std::string_view track_id, std::optional<std::uint32_t> entry_index) const;

  // Scheduled start: the start runs on "tessaro-group-start" at the
  // deadline. Main, group and setlist threads. Thread-safe: yes. Real-time safe: no.
  core::Result<void> request_start(double deadline_ms, std::uint64_t generation,
                                   std::optional<double> seconds, std::optional<double> latency_ms);
  core::Result<void> play_at(std::uint64_t generation, double deadline_ms,
                             std::optional<double> seconds, double latency_ms);
  void cancel_start(std::uint64_t generation);

  // Thread-safe: yes. Real-time safe: no.
  EngineStatus status_snapshot() const;

  // Installs a performance plan built against the loaded stems; a changed
  // loop relocates the position into song time. Thread-safe: yes. Real-time safe: no.
  core::Result<void> apply_performance_plan(PerformancePlanInput plan);

  // Mix state of loaded stems: "audio_set_stems" (the first input naming a
  // stem decides) and "audio_set_stem" (every stem with the id). Both swap in
  // a changed copy of the set. Thread-safe: yes. Real-time safe: no.
  core::Result<void> set_stems(const std::vector<AudioStemStateInput>& states);
  core::Result<void> set_stem(const AudioStemStateInput& state);

  // The waveform outline of one loaded stem (the first one when `stem_id` is
  // absent or names none), normalised to the loudest bucket; empty when
  // nothing is loaded. Takes no lock. Thread-safe: yes. Real-time safe: no.
  std::vector<float> peaks(std::uint64_t buckets, const std::optional<std::string>& stem_id) const;

 private:
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<core::PoisonMutex<StemCache>> stem_cache_;
  std::shared_ptr<std::atomic<std::uint64_t>> midi_timeline_generation_;
  std::shared_ptr<std::atomic<std::uint64_t>> preset_timeline_generation_;
  std::unique_ptr<core::PoisonMutex<OutputChannel::Sender>> output_commands_;
  std::mutex driver_open_lock_;
  core::PoisonMutex<std::shared_ptr<DriverOpenToken>> driver_open_token_;
  std::shared_ptr<StartGate> start_gate_;  // guarded by transport_lock

  // Arms the timer of a scheduled start whose caller's latency was taken
  // while the device's own figure read `measured_ms`, to run at `at_ms`.
  // With group_start_mutex_.
  void arm_start_locked(std::uint64_t generation, double deadline_ms, std::optional<double> seconds,
                        double latency_ms, double measured_ms, double at_ms);

  // Scheduled starts: one timer at a time on the executor (a newer start
  // supersedes the older, which could only have found its generation gone).
  std::unique_ptr<core::Executor> group_start_;
  std::mutex group_start_mutex_;
  core::TimerId group_start_timer_ = 0;  // guarded by group_start_mutex_
  bool group_start_closed_ = false;      // guarded by group_start_mutex_: the engine is going

  std::stop_source stop_;  // ends the time-stretch worker
  core::JoinableThread sweeper_;
  core::JoinableThread output_thread_;
  core::JoinableThread stretch_thread_;
};

// The start step of a scheduled start, run on "tessaro-group-start" when
// the engine clock reaches the deadline: starts playback unless generation
// + 1 was superseded, the output is unavailable or the group gate is closed.
// `remaining_ms` is the deadline minus the engine clock at the call (≤ 0
// when late). `moment_ms`, when given, is when the start is heard (what a
// late step skips moves it on), for the renderers to put it there.
// Thread-safe: yes. Real-time safe: no.
void scheduled_start_step(EngineShared& shared, std::uint64_t generation, double deadline_ms,
                          std::optional<double> seconds, double latency_ms, double remaining_ms,
                          std::optional<double> moment_ms = std::nullopt);

// Long-lived engine threads. The output thread opens devices through `host`
// (null: the process's output layer, `audio::output_host()`) and ends once
// every sender of `commands` is gone. The time-stretch worker ends when
// `stop` is requested (and the worker woken). Thread bodies, one of each per
// engine. Real-time safe: no.
void output_thread(std::shared_ptr<EngineShared> shared, std::shared_ptr<OutputChannel> commands,
                   std::shared_ptr<platform::OutputHost> host = nullptr);
void timestretch_worker(std::shared_ptr<EngineShared> shared, std::stop_token stop);

}  // namespace audio
