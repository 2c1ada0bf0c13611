/*
 * Tells whether a room still holds a transition of the given run that its readiness barrier does
 * not yet call ready; an unknown room or another run gives false.
 */
#include "core.hpp"
#include "native_group/native_group_state.hpp"

namespace native_group {

bool transition_pending(NativeGroupState& state, std::string_view code, std::string_view run_id) {
  Core& core = *state.core();
  const double now = core.native_now();
  std::lock_guard lock(core.inner_mutex);
  auto found = core.inner.transitions.find(std::string(code));
  return found != core.inner.transitions.end() && found->second.readiness.run_id() == run_id &&
         !found->second.readiness.ready(now);
}

}  // namespace native_group
