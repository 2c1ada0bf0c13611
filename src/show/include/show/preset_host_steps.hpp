#pragma once
// What preparing and activating a preset block mean in the companion host:
// taking over the bank the setlist reserved ahead of the song change,
// loading a bank, preparing and activating a program, activating a bank
// slot, sending controls. Each step checks the host's reply and answers
// done, failed with the reason the preset timeline reports, or abandoned
// when its guard says the schedule moved on meanwhile (nothing to report).
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/playback_records.hpp"

namespace audio {

struct HostStep {
  enum class Outcome { done, failed, abandoned };
  Outcome outcome = Outcome::done;
  std::string reason;                       // failed: why, as the warning shows it
  std::optional<std::uint64_t> generation;  // a program preparation: the host's generation for it
};

// Each step: `host` null means the companion host is not running. The
// guards read only atomics; they are asked while the connection is held.
// Thread-safe: yes (the client serialises its requests). Real-time safe: no.

// Takes over the bank reserved for the song (status, then adoption of the
// staged bank unless it is already resident), holding the connection
// throughout. Guard: the schedule-current test.
HostStep adopt_reserved_bank(kestrin::ManagedCore* host, const ReservedNextBank& reserved,
                             const kestrin::Guard& schedule_current, const core::Clock& clock);
// Loads `bank` unless the host holds it already. Guard: the schedule-current test.
HostStep load_bank(kestrin::ManagedCore* host, const kestrin::ScheduledPedalboardBank& bank,
                   const kestrin::Guard& schedule_current, const core::Clock& clock);
// Prepares the route's program; done yields the host's generation for it.
// Guard: the schedule-current test.
HostStep prepare_program(kestrin::ManagedCore* host, const ScheduledPresetRoute::Quorrel& route,
                         const kestrin::Guard& schedule_current, const core::Clock& clock);
// The companion-host part of activating `block`: the reserved bank's initial
// slot, else the bank's initial slot, else the prepared program (with the
// generation its preparation gave), else the route's controls; nothing for
// MIDI and "none" routes. Guard: the block-current test.
HostStep activate_on_host(kestrin::ManagedCore* host, const ScheduledPresetBlock& block,
                          std::optional<std::uint64_t> prepared_generation, const kestrin::Guard& block_current,
                          const core::Clock& clock);

}  // namespace audio
