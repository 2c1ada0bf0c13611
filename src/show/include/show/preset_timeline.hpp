#pragma once
// The preset timeline: a song's preset blocks checked and armed, and the
// worker "tessaro-preset-timeline" that prepares each block ahead of its
// time and activates it at its time, over MIDI or in the companion host.
//
// The worker waits on the engine clock until the position reaches the next
// moment that matters (a preparation, an activation, a loop repeat or the
// loop end) and wakes early when playback changes; it never polls.
//
// Flags on the engine record: pedalboard_start_pending (the initial preset
// is still being prepared: a play waits), pedalboard_preparing (it is not
// yet activated), pedalboard_start_failed (it failed: the start is refused).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine_shared.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/playback_records.hpp"

namespace audio {

// What the status shows before the reason of a failed preset step.
inline constexpr std::string_view kPresetWarningPrefix =
    "Не удалось переключить пресет. Песня продолжает играть. Проверьте MIDI и Quorrel. ";

// Every limit of a timeline, in the order the texts below are answered.
// Pure. Thread-safe: yes.
core::Result<void> validate_preset_timeline(std::span<const ScheduledPresetBlock> blocks);

// The last block begun at `seconds` (1 ms early counts), and 0 both when
// block 0 has begun and when none has. Thread-safe: yes. Real-time safe: yes.
std::size_t find_block_at(std::span<const ScheduledPresetBlock> blocks, double seconds);

// Stores the preset warning: the prefix and the reason. Takes the warning
// lock. Thread-safe: yes. Real-time safe: no.
void set_warning(EngineShared& shared, std::string_view reason);

// A block that holds back the song's start until it is ready.
bool is_initialisation_block(const ScheduledPresetBlock& block);

// What the worker reaches besides the engine record.
struct PresetDevices {
  // Sends messages to an open MIDI output, stopping at the first failure.
  std::function<core::Result<void>(const std::string& port, std::span<const MidiOutputMessage> messages)> send_midi;
  std::shared_ptr<kestrin::ManagedCore> host;
  // The start-pending mark was just cleared (the initial preset is ready,
  // failed, or no longer needed): a play that waits for it decides now.
  // Called without any lock held.
  std::function<void()> start_released;
};

// One armed timeline as its worker plays it, one pass at a time.
// Thread-safe: no (its worker owns it), except `changed` (atomics only).
class PresetRun {
 public:
  struct Pass {
    bool ended = false;
    std::optional<double> look_at_ms;  // none: only when playback changes
  };

  PresetRun(std::shared_ptr<EngineShared> shared, std::shared_ptr<std::atomic<std::uint64_t>> generation,
            std::uint64_t armed_generation, std::vector<ScheduledPresetBlock> blocks, bool replay_current,
            bool start_mark, PresetDevices devices, std::shared_ptr<const core::Clock> clock);

  // One pass: prepares or activates what is due; answers when to look again.
  Pass pass();
  // Whether playback changed since the last pass in a way that moves the
  // next moment (generation, song, seek, start, pause, rate, plan).
  bool changed() const;

 private:
  enum class Outcome { done, failed, abandoned, ended };
  struct StepResult {
    Outcome outcome = Outcome::done;
    std::string reason;
    std::optional<std::uint64_t> generation;
  };
  struct Seen {
    std::uint64_t generation = 0;
    std::uint64_t song = 0;
    std::uint64_t seeks = 0;
    bool playing = false;
    std::uint64_t audible_at_ms = 0;
    std::uint32_t rate_milli = 0;
    const PlaybackPlan* plan = nullptr;
  };

  Seen sample() const;
  double position() const;
  bool generation_current() const;
  bool schedule_current() const;
  bool block_current() const;
  std::optional<double> when_position_reaches(double seconds, double pos) const;

  void prepare(ScheduledPresetBlock& block, double pos);
  void activate(ScheduledPresetBlock& block, double pos);
  void skip_after_failure(double pos, bool parked_when_armed);
  void drop_state();
  // The mend for a start-pending mark that no worker would clear: once
  // `next` has left the initialisation block while the schedule holds.
  void leave_initialisation();
  void release_start();

  StepResult adopt_reserved(const ReservedNextBank& reserved);
  StepResult load_bank(const kestrin::ScheduledPedalboardBank& bank);
  StepResult prepare_program(const ScheduledPresetRoute::Quorrel& route);
  StepResult activate_on_host(const ScheduledPresetBlock& block);
  StepResult host_outcome(const kestrin::Outcome& outcome);

  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::uint64_t armed_generation_;
  std::uint64_t song_generation_;
  std::vector<ScheduledPresetBlock> blocks_;
  PresetDevices devices_;
  std::shared_ptr<const core::Clock> clock_;
  bool start_mark_;  // the arming set the pending flags and nobody has cleared them yet

  std::size_t next_ = 0;
  bool restore_ = false;
  bool prepared_ = false;
  std::optional<std::uint64_t> prepared_generation_;
  bool repeat_armed_ = false;
  std::uint64_t seek_count_ = 0;
  std::uint64_t loop_wraps_ = 0;
  bool ended_ = false;
  bool started_ = false;
  Seen seen_;
  std::shared_ptr<const PlaybackPlan> plan_;  // keeps seen_.plan alive for comparison
};

// Owns the preset timeline's workers. Arming never waits for an old worker
// (it may be inside a companion-host request): the old one is told to stop
// and is joined once it has ended, at a later arming or when the owner goes.
// Thread-safe: yes.
class PresetTimeline {
 public:
  PresetTimeline() = default;
  ~PresetTimeline();
  PresetTimeline(const PresetTimeline&) = delete;
  PresetTimeline& operator=(const PresetTimeline&) = delete;

  // Arms `blocks`: the generation moves first (a running worker ends even
  // when the list is refused), the warning and the three flags are cleared,
  // then the list is checked (its text when refused), and a non-empty list
  // gets a worker. Thread-safe: yes. Real-time safe: no.
  core::Result<void> arm(std::shared_ptr<EngineShared> shared,
                         std::shared_ptr<std::atomic<std::uint64_t>> generation,
                         std::vector<ScheduledPresetBlock> blocks, bool replay_current, PresetDevices devices,
                         std::shared_ptr<const core::Clock> clock);

 private:
  struct Worker {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> finished;
    core::JoinableThread thread;
  };
  void reap_locked(bool all);

  std::mutex mutex_;
  std::vector<Worker> workers_;  // guarded by mutex_; the last one may be current
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;  // guarded by mutex_: the last arming's
};

}  // namespace audio
