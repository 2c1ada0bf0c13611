// The interface registers the set-list it prepared for a room, and ends that
// registration whenever it takes the engine back for something else.
#include <cmath>

#include "core.hpp"
#include "group/catalog.hpp"
#include "group/plan_checks.hpp"

namespace native_group {

// Checks the request, confirms with the engine that its current set-list is still the requested
// one, then stores the binding. execution_lock is held from the status check to the end, so no
// group command can change the engine in between; it is taken before inner_mutex.
core::Result<void> bind(NativeGroupState& state, BindRequest request) {
  const auto& core = state.core();
  if (auto valid = group::plan::validate_binding(request.queue, request.songs); !valid)
    return core::fail(valid.error());
  TS_TRY(merged, group::catalog::merge(request.catalog ? std::move(*request.catalog) : std::vector<group::Resource>{},
                                       request.queue, request.songs));
  // Shared and const, so copying a binding, as execute_group_command does under inner_mutex,
  // copies a pointer and not the resources.
  auto catalog = std::make_shared<const std::vector<group::Resource>>(std::move(merged));

  std::lock_guard execution(core->execution_lock);
  TS_TRY(status, core->drive("status", Json::object()));
  if (unsigned_of(member(status, "generation")) != request.generation ||
      member(status, "planId") != member(request.queue, "id"))
    return core::fail("native group registration changed");
  // The songs' latencies were read from this engine a moment ago; without
  // a reading their figures are taken as they are.
  std::optional<double> engine_latency;
  if (auto clock = core->drive("clock", Json::object())) {
    const Json& latency = member(*clock, "outputLatencyMs");
    if (latency.is_number() && std::isfinite(latency.get<double>())) engine_latency = latency.get<double>();
  }
  std::lock_guard lock(core->inner_mutex);
  Inner& inner = core->inner;
  bool connected = false;
  // Looked up after the driver calls, since the room's channels may have gone while those ran.
  for (const auto& [name, bound] : inner.transports) connected = connected || bound.code == request.code;
  if (!connected) return core::fail("native group connection is no longer active");
  std::optional<std::string> run_id;
  std::optional<Json> last;
  if (auto found = inner.last_commands.find(request.code); found != inner.last_commands.end()) last = found->second;
  if (auto message = message_for_plan(last, request.queue)) {
    const Json& id = member(*message, "command_id");
    if (id.is_string()) run_id = id.get<std::string>();
  }
  inner.previous_binding.reset();
  // The queue is moved away here, so the checks that read its id have to come before this.
  inner.binding = NativeGroupBinding{request.generation, request.code, std::move(request.songs), std::move(run_id),
                                     std::move(request.queue), std::move(catalog), engine_latency};
  return {};
}

core::Result<void> unbind(NativeGroupState& state) {
  const auto& core = state.core();
  std::optional<NativeGroupBinding> taken;
  {
    // The state is cleared before waiting for execution_lock: a running execution sees the new
    // generation at its next check and gives up, instead of holding this call through its
    // preparation.
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    ++inner.generation;
    inner.armed_start.reset();
    inner.transitions.clear();
    inner.confirmations.clear();
    inner.previous_binding.reset();
    taken = std::move(inner.binding);
    // A moved-from optional still holds a value, so it has to be reset explicitly.
    inner.binding.reset();
  }
  // With no binding the engine is left alone, so a second call does nothing there.
  if (!taken) return {};
  std::lock_guard execution(core->execution_lock);
  auto status = core->drive("status", Json::object());
  // Another set-list started meanwhile: it is not ours to stop.
  if (status && taken->registration &&
      (member(*status, "planId") != member(taken->plan, "id") ||
       unsigned_of(member(*status, "generation")) != taken->registration))
    return {};
  // Also reached when the status call failed or the registration was already reset by a running
  // command. If pause fails, its error is returned and cancel is not tried.
  TS_TRY(paused, core->drive("pause", Json::object()));
  (void)paused;
  TS_TRY(cancelled, core->drive("cancel", Json::object()));
  (void)cancelled;
  return {};
}

}  // namespace native_group
