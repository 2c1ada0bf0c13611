#pragma once
// Warming the next song's initial pedalboard bank in the companion host while
// the current song plays: the bank is staged beside the resident one under a
// lease of its own (or found resident already), and the reservation rides on
// the next song's first preset block to the preset timeline, which adopts it
// at the song's start instead of loading the bank then.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/playback_records.hpp"

namespace audio::setlist {

// Whether the song's first preset block needs the host at the song's start:
// it lies at the first plan block (1 ms late still counts) and carries a
// bank, or a companion-host route with a program. Thread-safe: yes.
bool warmup_needed(std::span<const ScheduledPresetBlock> presets, const PerformancePlanInput& plan);

// The bank the first block starts the song with: its own bank, else one slot
// made from its companion-host route under the id "native-initial-" and the
// SHA-256 of the route, so the same route always names the same bank.
// None when the block has neither. Thread-safe: yes.
std::optional<kestrin::ScheduledPedalboardBank> initial_bank(const ScheduledPresetBlock& block);

// "pid-wall clock ns-counter", a new one per call. Thread-safe: yes.
std::string new_lease_id();

struct WarmupResult {
  enum class Status { done, abandoned, failed };
  Status status = Status::done;
  std::string error;                   // failed: why
  std::optional<std::string> release;  // done with a staged bank: the lease to discard after the start
};

// The warm-up of `presets` (its first block gets the reservation). Every
// request goes through the guard; every way out other than done releases a
// lease it took. The runner's thread, without any engine lock.
// Thread-safe: yes. Real-time safe: no (blocks on the host, up to 60 s).
WarmupResult warm_up(kestrin::ManagedCore* host, std::vector<ScheduledPresetBlock>& presets,
                     std::span<const std::string> protected_targets, const kestrin::Guard& guard,
                     const core::Clock& clock);

}  // namespace audio::setlist
