#pragma once
// The native setlist player: a handed-over setlist is checked, its first song
// adopted into the running engine without a break in the sound, and the
// runner "tessaro-setlist" prepares every next song while the current one
// plays, swaps it in once the current song has ended and starts it after the
// song's break (or at the moment the group agreed).
//
// Everything done for one hand-over carries the setlist generation the start
// answered; whoever replaces or ends the setlist moves that generation and
// the runner stops at its next look.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/engine_shared.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/playback_records.hpp"

namespace audio {

class AudioEngine;

namespace setlist {

// What the player reaches besides the engine: the two timelines, the MIDI
// outputs and the companion host. The arming and sending functions are
// called with transport_lock held; they must not take it.
struct SetlistDevices {
  std::function<core::Result<void>(std::vector<ScheduledMidiCue> cues)> arm_midi;
  std::function<core::Result<void>(std::vector<ScheduledPresetBlock> blocks, bool replay_current)> arm_presets;
  std::function<core::Result<void>(const std::string& port, std::span<const MidiOutputMessage> messages)> send_midi;
  std::shared_ptr<kestrin::ManagedCore> host;  // null: every warm-up finds the host not running
  // What the companion-host requests wait on (its 60 s limits, the retries).
  std::shared_ptr<const core::Clock> host_clock = core::process_clock();
};

// The failure routine of a hand-over: when `generation` is still the
// setlist's, logs the reason and stores "Следующая песня не подготовлена. …"
// with the sentence for the playing state. Takes transport_lock, then the
// setlist error's lock. Thread-safe: yes. Real-time safe: no.
void fail(EngineShared& shared, std::uint64_t generation, std::string_view reason);

// fail() for a runner thread that could not be created; answers the text.
// Thread-safe: yes. Real-time safe: no.
std::string fail_spawn(EngineShared& shared, std::uint64_t generation, std::string_view error);

// Whether the hand-over is still the engine's setlist on that song and, with
// a deadline (an execute-at time of a song that needs a warm-up), whether
// there is still time: deadline > latency + now. Takes no lock.
// Thread-safe: yes. Real-time safe: no.
bool warmup_still_current(const EngineShared& shared, std::uint64_t generation, const std::string& track_id,
                          std::uint32_t entry_index, std::optional<double> deadline_ms, double latency_ms);

// The companion-host targets a song's presets drive directly (blocks with a
// bank are left out), distinct, in block order. Thread-safe: yes.
std::vector<std::string> quorrel_targets(std::span<const ScheduledPresetBlock> blocks);

// Every check of a handed-over list, in order, with its text; changes
// nothing. Reads the stem files of group songs. Thread-safe: yes.
core::Result<void> check_songs(EngineShared& shared, std::span<const SetlistSongInput> songs);

// Owns the runner threads: a new hand-over leaves the old runner to notice
// its generation moved; finished runners are joined at the next start, and
// every one is stopped and joined when the player goes.
// Thread-safe: yes.
class SetlistPlayer {
 public:
  SetlistPlayer() = default;
  ~SetlistPlayer();
  SetlistPlayer(const SetlistPlayer&) = delete;
  SetlistPlayer& operator=(const SetlistPlayer&) = delete;

  // Checks the songs, adopts song 0 into the engine (which must hold its
  // plan already), arms its timelines and starts the runner for the rest.
  // `measured_against_ms` is the engine's output latency when the songs'
  // own latencies were read; absent, they were read just now. Answers the
  // new setlist generation. Takes transport_lock, then the stem
  // cache's lock after releasing it. Not with transport_lock held.
  // Thread-safe: yes. Real-time safe: no.
  core::Result<std::uint64_t> start(const std::shared_ptr<AudioEngine>& engine, std::vector<SetlistSongInput> songs,
                                    SetlistDevices devices, std::optional<double> measured_against_ms = std::nullopt);
  // Whether the runner of the last hand-over still runs (for tests, which
  // wait for it to wait again or to end). Thread-safe: yes.
  bool runner_running() const;

 private:
  struct Runner {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> finished;
    core::JoinableThread thread;
  };
  void reap_locked(bool all);

  mutable std::mutex mutex_;
  std::vector<Runner> runners_;  // guarded by mutex_
};

}  // namespace setlist
}  // namespace audio
