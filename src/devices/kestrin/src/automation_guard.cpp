/*
 * Ties a request to an armed block by comparing three live counters with their captured values
 * each time the guard is tested.
 */
#include "automation_guard.hpp"
#include "core/json.hpp"

namespace kestrin {

bool automation_schedule_current(const AutomationScheduleCapture& capture) {
  return capture.timeline_generation->load() == capture.generation &&
         capture.song_swap_counter->load() == capture.song_swaps && capture.seek_counter->load() == capture.seeks;
}

bool automation_schedule_current_2(AutomationScheduleCapture capture) { return automation_schedule_current(capture); }

Outcome guarded_request_for_automation(ManagedCore& core, Json request, const AutomationScheduleCapture& capture,
                                       const core::Clock& clock) {
  // Capturing by reference is enough, because the guard runs on the calling thread before this
  // call returns.
  return guarded_request(core, std::move(request), [&capture] { return automation_schedule_current(capture); },
                         clock);
}

}  // namespace kestrin
