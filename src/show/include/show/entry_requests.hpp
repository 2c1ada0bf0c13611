#pragma once
// Requests made for one song: they act only while the audio engine still has
// the entry the caller expected, and tell the engine when the song's preset
// did not get ready. The engine is asked without any engine lock while the
// companion-host lock is held, and told only after that lock was released.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kestrin/banks.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/kestrin_records.hpp"

namespace audio {
class AudioEngine;
}

namespace kestrin {

// The song and queue entry the interface believes is current.
struct ExpectedEntry {
  std::optional<std::string> track_id;
  std::optional<std::uint32_t> entry_index;
};

// True without an expected track; otherwise whether the engine still has it.
// Thread-safe: yes. Takes no lock.
bool expected_entry_guard(const std::optional<std::string>& track_id, const audio::AudioEngine& engine,
                          std::optional<std::uint32_t> entry_index);

// A guarded request whose guard is the expected entry (always given).
Outcome guarded_request_for_bank(ManagedCore& core, Json request, const audio::AudioEngine& engine,
                                 const std::string& track_id, std::optional<std::uint32_t> entry_index,
                                 const core::Clock& clock = *core::process_clock());

// "prepare" for the expected entry; "pedalboard song changed" once it is no
// longer the engine's. With an expected track, anything but a reply with
// `prepared` tells the engine that the preset is not ready.
// Thread-safe: yes. Blocks up to 60 s.
core::Result<KestrinResponse> prepare_preset(ManagedCore& core, audio::AudioEngine& engine,
                                             const std::string& target_id, std::uint8_t program,
                                             std::span<const std::pair<std::uint8_t, std::uint8_t>> controls,
                                             const ExpectedEntry& expected,
                                             const core::Clock& clock = *core::process_clock());

// Preloads a bank. With an expected track it asks "status" first and loads
// only when the bank is not already resident and ready; every failure then
// tells the engine that the preset is not ready. Thread-safe: yes.
core::Result<KestrinResponse> load_bank(ManagedCore& core, audio::AudioEngine& engine, const std::string& bank_id,
                                        std::span<const KesBankSlot> slots, const ExpectedEntry& expected,
                                        const core::Clock& clock = *core::process_clock());

// The guarded request of "activate", "control" and "activateBankSlot" for
// the expected entry, then the report to the engine (only with an expected
// track): ready when it succeeded and, if `needs_activated`, the reply says
// `activated`. Thread-safe: yes.
core::Result<KestrinResponse> entry_request(ManagedCore& core, audio::AudioEngine& engine, Json request,
                                            const ExpectedEntry& expected, bool needs_activated,
                                            const core::Clock& clock = *core::process_clock());

// "activateBankSlot" of a named bank, without lease or controls, for the
// expected entry, with the same report. Thread-safe: yes.
core::Result<KestrinResponse> activate_bank_slot_for_entry(ManagedCore& core, audio::AudioEngine& engine,
                                                           const std::string& bank_id, std::uint8_t slot,
                                                           const ExpectedEntry& expected,
                                                           const core::Clock& clock = *core::process_clock());

}  // namespace kestrin
