#pragma once
// The guard of the preset automation's requests: an armed block still
// matters while its timeline and the engine's song swaps and seeks stand
// where they stood when it was armed.

#include <atomic>
#include <cstdint>

#include "kestrin/kestrin_core.hpp"

namespace kestrin {

// Taken when a block is armed. The counters belong to the preset timeline
// and the audio engine and outlive every capture.
struct AutomationScheduleCapture {
  const std::atomic<std::uint64_t>* timeline_generation = nullptr;
  std::uint64_t generation = 0;
  const std::atomic<std::uint64_t>* song_swap_counter = nullptr;
  std::uint64_t song_swaps = 0;
  const std::atomic<std::uint64_t>* seek_counter = nullptr;
  std::uint64_t seeks = 0;
};

// Thread-safe: yes. Real-time safe: yes. Takes no lock.
bool automation_schedule_current(const AutomationScheduleCapture& capture);
bool automation_schedule_current_2(AutomationScheduleCapture capture);

// A guarded request for an armed block. Thread-safe: yes.
Outcome guarded_request_for_automation(ManagedCore& core, Json request, const AutomationScheduleCapture& capture,
                                       const core::Clock& clock = *core::process_clock());

}  // namespace kestrin
