/*
 * Holds back a play request while the pedalboard's initial preset is being prepared, and starts it
 * when preparation ends well. may_start remembers the transport generation of the refused play;
 * pending_cleared starts playback only if that generation is still current. The free functions
 * take transport_lock around the gate's calls and install the gate on the engine at first use.
 */
#include "show/preset_wait.hpp"

#include <memory>

#include "audio/audio_engine.hpp"

namespace audio {

bool PresetWait::may_start(EngineShared& s, std::uint64_t generation) {
  if (s.pedalboard_start_pending.load() && !s.playing.load()) {
    waiting_ = generation;
    return false;
  }
  return !s.pedalboard_start_failed.load();
}

void PresetWait::preparation_ended(EngineShared& s, bool ready) {
  // The outcome is stored before pending drops, so whoever sees pending cleared also sees whether
  // preparation failed.
  s.pedalboard_start_failed.store(!ready);
  s.pedalboard_start_pending.store(false);
  s.pedalboard_preparing.store(false);
  pending_cleared(s);
}

void PresetWait::pending_cleared(EngineShared& s) {
  if (s.pedalboard_start_pending.load()) return;
  // The mark is consumed before the checks, so a play that fails one is dropped, not retried
  // later.
  const std::optional<std::uint64_t> waiting = std::exchange(waiting_, std::nullopt);
  // Any later play, pause, seek, start or song change moved the generation.
  if (s.pedalboard_start_failed.load() || !waiting || *waiting != s.transport_generation.load()) return;
  const std::uint32_t output = s.output_state.load();
  if (output != kOutputReady && output != kOutputUnderrunStopped) return;
  AudioEngine::start_playback(s);
}

void start_waiting_play(AudioEngine& engine) {
  // preset_wait locks and releases transport_lock itself, so it runs before the lock below.
  PresetWait& wait = preset_wait(engine);
  EngineShared& shared = *engine.shared();
  auto transport = shared.transport_lock.lock_ignoring_poison();
  wait.pending_cleared(shared);
}

PresetWait& preset_wait(AudioEngine& engine) {
  auto transport = engine.shared()->transport_lock.lock_ignoring_poison();
  if (auto* installed = dynamic_cast<PresetWait*>(engine.start_gate_locked())) return *installed;
  auto wait = std::make_shared<PresetWait>();
  PresetWait& ref = *wait;
  engine.set_start_gate_locked(std::move(wait));
  return ref;
}

void check_expected_entry(AudioEngine& engine, std::string_view track_id,
                          std::optional<std::uint32_t> entry_index, bool prepared) {
  PresetWait& wait = preset_wait(engine);
  EngineShared& shared = *engine.shared();
  auto transport = shared.transport_lock.lock_ignoring_poison();
  if (!engine.entry_matches(track_id, entry_index)) return;
  wait.preparation_ended(shared, prepared);
}

}  // namespace audio
