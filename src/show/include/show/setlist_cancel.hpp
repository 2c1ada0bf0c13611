#pragma once
// Acting on the native setlist from outside its runner: ending it, and the
// native group driver's hooks (the size check of a group setlist, the
// permit for the next transition, the withdrawal of a plan's transitions).
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "records/playback_records.hpp"

namespace audio {

class AudioEngine;

namespace setlist {

// Ends the running setlist (if any) and its automatic advance, and withdraws
// a scheduled start that has not begun to sound. A start that already plays
// is left alone, as is the last setlist error. Never fails.
// Takes transport_lock (and the publish lock inside it).
// Thread-safe: yes. Real-time safe: no.
void cancel(AudioEngine& engine);

// The size limits of a group setlist: "too many native songs" beyond 256,
// "too many native stems" beyond 32 stem sets or 128 stems in one. An empty
// list passes (the start refuses it). Takes no lock. Thread-safe: yes.
core::Result<void> check_limits(std::span<const SetlistSongInput> songs);

// The group's permit for the transition to `entry_index` until `valid_until_ms`
// (engine clock): accepted only for the running group setlist of that
// generation and plan, for the current or the next entry after the first,
// within 1600 ms from now, without a setlist error, and never moving back
// to an earlier entry or a shorter window. Takes transport_lock, then the
// setlist error's lock. Thread-safe: yes. Real-time safe: no.
bool confirm_transition(AudioEngine& engine, std::uint64_t generation, std::string_view plan_id,
                        std::uint32_t entry_index, double valid_until_ms);

// Ends the group setlist of that generation and plan after the group's
// coordination failed: every pending start gives up, a start that has not
// begun to sound is stopped, and the reason stays in the setlist error.
// Answers false (changing nothing) for another generation or plan.
// Takes transport_lock. Thread-safe: yes. Real-time safe: no.
bool abort_group(AudioEngine& engine, std::uint64_t generation, std::string_view plan_id);

}  // namespace setlist
}  // namespace audio
