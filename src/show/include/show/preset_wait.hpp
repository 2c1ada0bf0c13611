#pragma once
// The preset wait: a song whose initial pedalboard preset is still being
// prepared does not start on "audio_play"; the play waits, and starts the
// moment the preparation is reported ready, unless a newer play, pause, seek,
// start or song change came meanwhile. A failed preparation refuses the start
// (the engine status then says why). Nothing polls: the report starts it.
//
// The engine's flags stay where the status reads them: pedalboard_start_pending
// (the preparation runs), pedalboard_preparing, pedalboard_start_failed.
// Whoever ends a preparation reports it here (through check_expected_entry or
// preparation_ended); only then does a waiting play start.
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/start_gate.hpp"

namespace audio {

class AudioEngine;

class PresetWait final : public StartGate {
 public:
  // A play while the preparation runs and playback is stopped waits for it;
  // otherwise the play starts unless the last preparation failed.
  bool may_start(EngineShared& shared, std::uint64_t generation) override;

  // The preparation of the current song's initial preset ended: the flags
  // say so, and a waiting play of the current generation starts when it is
  // ready and the output can play. Caller holds transport_lock.
  // Thread-safe: callers hold transport_lock. Real-time safe: no.
  void preparation_ended(EngineShared& shared, bool ready);

  // Someone who owns the flags (the preset timeline) has cleared the
  // pending mark: a waiting play of the current generation starts, unless
  // the preparation failed. Caller holds transport_lock.
  // Thread-safe: callers hold transport_lock. Real-time safe: no.
  void pending_cleared(EngineShared& shared);

 private:
  std::optional<std::uint64_t> waiting_;  // the generation of the waiting play; guarded by transport_lock
};

// The engine's preset wait, installed as its start gate on first use (start-
// up installs it). Not with transport_lock held. Thread-safe: yes.
PresetWait& preset_wait(AudioEngine& engine);

// The same, taking transport_lock: for whoever cleared the pending mark
// without holding it. Thread-safe: yes. Real-time safe: no.
void start_waiting_play(AudioEngine& engine);

// A preparation for one song ended (`prepared` or not): when the engine still
// has that song (and entry, while a setlist runs), the preset wait is told.
// Takes transport_lock. Thread-safe: yes. Real-time safe: no.
void check_expected_entry(AudioEngine& engine, std::string_view track_id,
                          std::optional<std::uint32_t> entry_index, bool prepared);

}  // namespace audio
