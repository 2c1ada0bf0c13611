/*
 * Sends preset and bank requests to the companion host on behalf of a song entry and tells the
 * engine how they turned out. When a track is expected, a guard asks the engine whether that entry
 * is still its current one, and a request the guard turned down comes back as the song-changed
 * error. The verdict is reported only after the request has returned, and a request without a
 * track reports nothing.
 */
#include "show/entry_requests.hpp"

#include "audio/audio_engine.hpp"
#include "show/preset_wait.hpp"

namespace kestrin {

namespace {

core::Result<KestrinResponse> song_changed() { return core::fail(std::string(kSongChanged)); }

// Holds both arguments by reference, so the guard must not outlive the call it is made for. Each
// evaluation asks the engine afresh.
Guard guard_for(const audio::AudioEngine& engine, const ExpectedEntry& expected) {
  return [&engine, &expected] { return expected_entry_guard(expected.track_id, engine, expected.entry_index); };
}

// Tells the engine how the song's preset turned out; only for a request tied
// to a song, and never with the companion-host lock held.
void report(audio::AudioEngine& engine, const ExpectedEntry& expected, bool ready) {
  if (expected.track_id) audio::check_expected_entry(engine, *expected.track_id, expected.entry_index, ready);
}

// An outcome has three cases: an error is passed on, success without a reply means the guard
// refused, and a reply is moved out.
core::Result<KestrinResponse> reply_or_song_changed(Outcome outcome) {
  if (!outcome) return core::fail(std::move(outcome.error()));
  if (!*outcome) return song_changed();
  return std::move(**outcome);
}

}  // namespace

bool expected_entry_guard(const std::optional<std::string>& track_id, const audio::AudioEngine& engine,
                          std::optional<std::uint32_t> entry_index) {
  // Without a track there is nothing to compare, so the request always goes ahead.
  return !track_id || engine.entry_matches(*track_id, entry_index);
}

Outcome guarded_request_for_bank(ManagedCore& core, Json request, const audio::AudioEngine& engine,
                                 const std::string& track_id, std::optional<std::uint32_t> entry_index,
                                 const core::Clock& clock) {
  return guarded_request(core, std::move(request),
                         [&] { return engine.entry_matches(track_id, entry_index); }, clock);
}

core::Result<KestrinResponse> prepare_preset(ManagedCore& core, audio::AudioEngine& engine,
                                             const std::string& target_id, std::uint8_t program,
                                             std::span<const std::pair<std::uint8_t, std::uint8_t>> controls,
                                             const ExpectedEntry& expected, const core::Clock& clock) {
  Json request = Json::object();
  request["command"] = "prepare";
  request["targetId"] = target_id;
  request["program"] = program;
  request["ccs"] = controls_json(controls);
  auto result = reply_or_song_changed(guarded_request(core, std::move(request), guard_for(engine, expected), clock));
  // Only a failure is reported here: a prepared preset is not yet an activated one, so success
  // leaves the engine's verdict open.
  if (!result || !result->prepared) report(engine, expected, false);
  return result;
}

core::Result<KestrinResponse> load_bank(ManagedCore& core, audio::AudioEngine& engine, const std::string& bank_id,
                                        std::span<const KesBankSlot> slots, const ExpectedEntry& expected,
                                        const core::Clock& clock) {
  // A load tied to no song is sent straight away: no guard, no status question first and no check
  // of which bank the reply names.
  if (!expected.track_id) return request(core, bank_request(bank_id, slots), clock);
  const std::string& track_id = *expected.track_id;
  // TS_TRY returns from the enclosing function; inside this lambda every early exit still reaches
  // the single failure report below.
  auto attempt = [&]() -> core::Result<KestrinResponse> {
    Json status = Json::object();
    status["command"] = "status";
    TS_TRY(current, reply_or_song_changed(
                        guarded_request_for_bank(core, status, engine, track_id, expected.entry_index, clock)));
    // A bank that is already resident is answered without loading it again. The id is compared as
    // well, since a ready bank may be a different one.
    if (current.bank_ready && current.bank_id == bank_id) return current;
    TS_TRY(loaded, reply_or_song_changed(guarded_request_for_bank(core, bank_request(bank_id, slots), engine,
                                                                  track_id, expected.entry_index, clock)));
    if (loaded.bank_ready && loaded.bank_id == bank_id) return loaded;
    return core::fail(std::string("Quorrel did not prepare the requested pedalboard bank"));
  };
  auto result = attempt();
  if (!result) report(engine, expected, false);
  return result;
}

core::Result<KestrinResponse> entry_request(ManagedCore& core, audio::AudioEngine& engine, Json request,
                                            const ExpectedEntry& expected, bool needs_activated,
                                            const core::Clock& clock) {
  auto result = reply_or_song_changed(guarded_request(core, std::move(request), guard_for(engine, expected), clock));
  // Both outcomes are reported. With needs_activated, a reply that did not activate counts as not
  // ready, yet the caller still receives it as a successful result; without it any reply counts as
  // ready.
  report(engine, expected, result.has_value() && (!needs_activated || result->activated));
  return result;
}

core::Result<KestrinResponse> activate_bank_slot_for_entry(ManagedCore& core, audio::AudioEngine& engine,
                                                           const std::string& bank_id, std::uint8_t slot,
                                                           const ExpectedEntry& expected, const core::Clock& clock) {
  auto result = reply_or_song_changed(
      activate_bank_slot(core, bank_id, slot, {}, std::nullopt, guard_for(engine, expected), clock));
  // A reply without activation is reported as not ready but returned unchanged, so callers must
  // look at activated themselves.
  report(engine, expected, result.has_value() && result->activated);
  return result;
}

}  // namespace kestrin
