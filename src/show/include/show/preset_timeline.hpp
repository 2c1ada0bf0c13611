#pragma once
// The preset timeline: a song's preset blocks checked and armed, and the
// worker "tessaro-preset-timeline" that prepares each block ahead of its
// time and activates it at its time, over MIDI or in the companion host.
//
// The worker follows the heard position (show/heard_position.hpp), not the
// rendered one, which runs ahead of the speakers by the output latency: it
// waits on the engine clock until the position is heard at the next moment
// that matters (a preparation, an activation, a loop repeat arming or the
// loop's wrap), wakes early when playback changes, and never polls. A MIDI
// message goes out timed for the moment its block time is heard, so the
// MIDI layer writes it at the frame of that moment.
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
#include "show/heard_position.hpp"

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
  // Sends messages to an open MIDI output, to be played `heard_in_ms` from
  // now (0 or less: at once), stopping at the first failure.
  std::function<core::Result<void>(const std::string& port, std::span<const MidiOutputMessage> messages,
                                   double heard_in_ms)>
      send_midi;
  // How long ahead of its moment the MIDI layer wants a timed message for
  // `port` handed over, in ms (0, or none: messages leave at once).
  std::function<double(const std::string& port)> lead_ms;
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
  struct Seen {
    std::uint64_t generation = 0;
    std::uint64_t song = 0;
    std::uint64_t jumps = 0;  // seeks other than loop wraps
    bool playing = false;
    std::uint64_t audible_at_ms = 0;
    std::uint32_t rate_milli = 0;
    const PlaybackPlan* plan = nullptr;
  };
  // Where playback is, as one pass sees it.
  struct Where {
    midi::PlaybackView view;
    bool playing = false;
    double unfolded = 0.0;  // heard while playing, rendered while stopped; not folded into the loop
    double pos = 0.0;       // the same folded into the loop: what blocks are compared with
    std::uint64_t pass = 0;  // the loop pass of `unfolded`
    std::optional<std::pair<double, double>> loop;  // start, end
  };

  Seen sample() const;
  // Reads playback now; the guards a companion-host step asks while it
  // waits read it the same way, on the worker's thread.
  Where where() const;
  bool generation_current() const;
  bool schedule_current() const;
  bool block_current() const;
  // When the heard position reaches `seconds` in this pass of the loop, or
  // the loop's wrap when that comes first: the next moment to look.
  std::optional<double> when_position_reaches(double seconds, const Where& w) const;
  std::optional<double> next_wrap(const Where& w) const;
  // How many blocks the song can reach: while a loop holds, those before
  // its end.
  std::size_t reachable(const Where& w) const;
  // The block in force at `seconds`, among those the song can reach.
  std::size_t in_force_at(double seconds, const Where& w) const;
  // From now until block time `seconds` of this pass is heard, for a timed
  // send: never before the stretch of playback now heard began.
  double heard_in_ms(double seconds, const Where& w) const;
  void refresh_lead();

  void prepare(ScheduledPresetBlock& block, const Where& w);
  void activate(ScheduledPresetBlock& block, const Where& w);
  void skip_after_failure(double pos, bool parked_when_armed);
  void drop_state();
  // The mend for a start-pending mark that no worker would clear: once
  // `next` has left the initialisation block while the schedule holds.
  void leave_initialisation();
  void release_start();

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
  // When the armed repeat was due, in song seconds of the pass it was armed
  // in: its preparation is heard then, not at the block's own time.
  double repeat_prepare_at_ = 0.0;
  std::uint64_t jumps_ = 0;    // the seeks other than loop wraps, as last seen
  std::uint64_t pass_ = 0;     // the loop pass of the heard position, as last seen
  double since_sec_ = 0.0;     // where the stretch now heard began (not folded): a jump or a wrap
  mutable midi::HeardPosition heard_;  // the worker's thread only
  std::vector<std::string> ports_;  // every MIDI output the blocks send to
  double lead_ms_ = 0.0;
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
  // Whether the worker of the last arming still runs (for tests, which
  // wait for it to wait again or to end). Thread-safe: yes.
  bool worker_running() const;

 private:
  struct Worker {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> finished;
    core::JoinableThread thread;
  };
  void reap_locked(bool all);

  mutable std::mutex mutex_;
  std::vector<Worker> workers_;  // guarded by mutex_; the last one may be current
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;  // guarded by mutex_: the last arming's
};

}  // namespace audio
