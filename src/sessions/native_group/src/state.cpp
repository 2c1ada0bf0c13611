/*
 * Keeps the state a group's channels share: the room each transport is bound to, each room's last
 * command, fence, transition and pending queue failure, and the binding whose plan the engine
 * plays. Activation and deactivation change it under inner_mutex, then leave engine calls and
 * local stops to background jobs once the lock is released. The paths that fail a set meet in
 * record_queue_failure, which the worker's delivery then reads. A job that needs both locks takes
 * execution_lock before inner_mutex, and each raised generation makes earlier generation numbers
 * outdated.
 */
#include <cmath>
#include <limits>
#include <thread>

#include "core.hpp"
#include "core/json_sorted.hpp"
#include "core/log.hpp"
#include "group/plan_checks.hpp"
#include "local_session/group_queue_failure.hpp"

namespace native_group {

namespace {

constexpr std::string_view kTarget = "native_group";

NativeGroupOptions with_defaults(NativeGroupOptions options) {
  // A missing driver answers with an error, so code that drives the engine takes its normal
  // failure path instead of calling an empty function.
  if (!options.driver)
    options.driver = [](std::string_view, Json) -> core::Result<Json> {
      return core::fail("native audio driver unavailable");
    };
  // Without an executor each job gets its own detached thread. The jobs started here hold the core
  // by shared_ptr, so they may outlast the state object.
  if (!options.blocking) options.blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  if (!options.native_clock) options.native_clock = [] { return core::session_clock_ms(); };
  if (!options.clock) options.clock = std::make_shared<core::MonotonicClock>();
  if (!options.lan_send)
    options.lan_send = [](std::string_view, const Json&) -> core::Result<void> {
      return core::fail("Подключение LAN закрыто");
    };
  return options;
}

bool plan_id_is(const Json& plan, const std::string& id) {
  const Json& value = member(plan, "id");
  return value.is_string() && value.get_ref<const std::string&>() == id;
}

// The engine must no longer wait for the transitions of a displaced binding.
std::optional<NativeGroupBinding> pending_run_snapshot(const Inner& inner) {
  if (!inner.binding) return std::nullopt;
  auto transition = inner.transitions.find(inner.binding->code);
  if (transition == inner.transitions.end()) return std::nullopt;
  NativeGroupBinding copy = *inner.binding;
  // The run id comes from the barrier, not the binding, so a snapshot always has one; activate
  // relies on this when it dereferences it.
  copy.run_id = transition->second.readiness.run_id();
  return copy;
}

// A stop this device issues when the channel that armed a start is gone.
void disconnect_task(const std::shared_ptr<Core>& core, std::string code, Json action) {
  core->spawn_blocking([core, code = std::move(code), action = std::move(action)] {
    const double now = core->native_now();
    std::uint64_t stamp = 0;
    // Builds a whole-number stamp for the command id: 1234.9 gives "disconnect-1234", while NaN,
    // zero and negative readings leave 0.
    if (std::isfinite(now) && now > 0) {
      // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such readings are
      // capped at the largest value first.
      stamp = now >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(now);
    } else if (now == std::numeric_limits<double>::infinity()) {
      stamp = std::numeric_limits<std::uint64_t>::max();
    }
    admit_local_command(core, code, "disconnect-" + std::to_string(stamp), action);
  });
}

}  // namespace

// Lookups can be chained without checks, because a missing key or a non-object gives a shared
// null. The result is a reference into value, so it must not outlive it.
const Json& member(const Json& value, std::string_view key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

// Accepts a non-negative number whether it is stored as signed or unsigned; -1, 3.0 and text give
// nothing.
std::optional<std::uint64_t> unsigned_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// "lan" and "c1" give "lan:c1". Confirmations and the barrier's channel list use this form, so a
// change here must reach both.
std::string channel_key(std::string_view transport, std::string_view channel) {
  std::string key(transport);
  key += ':';
  key += channel;
  return key;
}

NativeGroupState::NativeGroupState() : NativeGroupState(NativeGroupOptions{}) {}

NativeGroupState::NativeGroupState(NativeGroupOptions options) : core_(std::make_shared<Core>()) {
  core_->options = with_defaults(std::move(options));
}

// The worker thread holds the core too, so releasing core_ alone would not end it; it has to be
// stopped and joined.
NativeGroupState::~NativeGroupState() { stop_worker(*core_); }

// Replaces the whole set of options, so a callback left empty returns to its default rather than
// keeping its former value.
void NativeGroupState::configure(NativeGroupOptions options) { core_->options = with_defaults(std::move(options)); }

// start_worker refuses to run once a stop was requested, so a later activation still binds its
// channel but gets no worker.
void NativeGroupState::shutdown() { stop_worker(*core_); }

// Senders copy the callback under this mutex and call it after release. An empty one makes socket
// sends fail with an error.
void NativeGroupState::set_socket_send(ChannelSend send) {
  std::lock_guard lock(core_->socket_mutex);
  core_->socket_send = std::move(send);
}

void activate(NativeGroupState& state, std::string_view transport, std::string_view channel, std::string_view code) {
  activate(state.core(), transport, channel, code);
}

void deactivate(NativeGroupState& state, std::string_view transport, std::string_view channel) {
  deactivate(state.core(), transport, channel);
}

void activate(const std::shared_ptr<Core>& core, std::string_view transport_view, std::string_view channel_view,
              std::string_view code_view) {
  const std::string transport(transport_view);
  const std::string channel(channel_view);
  const std::string code(code_view);
  std::optional<NativeGroupBinding> failed_run;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    // Taken before the reset below clears the transitions, as the run the engine still waits for
    // could not be found afterwards.
    auto snapshot = pending_run_snapshot(inner);
    bool room_bound = false;
    for (const auto& [name, bound] : inner.transports) room_bound = room_bound || bound.code == code;
    // A room no channel is in starts with an empty fence.
    if (!room_bound) inner.fences[code] = CommandFence{};

    const auto before = inner.transports.find(transport);
    // True only when this transport announces the channel and room it already has, which must not
    // disturb a pending start.
    const bool same_channel =
        before != inner.transports.end() && before->second.channel_id == channel && before->second.code == code;
    bool reset = false;
    if (snapshot) {
      // With a transition pending, anything but such a repeat resets the group, even a second
      // transport joining the same room.
      reset = !(same_channel && inner.binding->code == code);
      if (reset) push_history(inner, inner.binding->code, *snapshot->run_id);
    } else {
      // With nothing pending, a reset needs the transport to change its channel, or a binding that
      // is left without transports or belongs to another room. A second transport joining the
      // bound room keeps the state.
      reset = (before != inner.transports.end() && before->second.channel_id != channel) ||
              (inner.binding && (inner.transports.empty() || inner.binding->code != code));
    }
    if (reset) {
      // The displaced binding is kept so that an abort arriving late for its plan can still find
      // its engine registration.
      if (inner.binding) inner.previous_binding = std::move(inner.binding);
      inner.binding.reset();
      inner.last_commands.erase(code);
      inner.queue_failures.erase(code);
      inner.armed_start.reset();
      inner.transitions.clear();
      inner.confirmations.clear();
      ++inner.generation;
      if (snapshot) failed_run = std::move(snapshot);
    }
    inner.transports[transport] = TransportBinding{channel, code};

    // Runs after the new binding is entered, or the new room's own fence would be removed. Rooms
    // that no transport is bound to any more lose their fence, last command and pending failure.
    std::set<std::string> bound_codes;
    for (const auto& [name, bound] : inner.transports) bound_codes.insert(bound.code);
    std::erase_if(inner.fences, [&](const auto& item) { return !bound_codes.contains(item.first); });
    std::erase_if(inner.last_commands, [&](const auto& item) { return !bound_codes.contains(item.first); });
    std::erase_if(inner.queue_failures, [&](const auto& item) { return !bound_codes.contains(item.first); });
  }
  // Started after inner_mutex is released, because the job takes execution_lock first and
  // inner_mutex inside it.
  if (failed_run) spawn_fail_previous_plan(core, std::move(*failed_run));
  // Comes after the transport is entered: a worker that finds neither transports nor transitions
  // ends at once.
  start_worker(core);
}

void deactivate(const std::shared_ptr<Core>& core, std::string_view transport_view, std::string_view channel_view) {
  const std::string transport(transport_view);
  const std::string channel(channel_view);
  std::optional<NativeGroupBinding> failed_run;
  std::optional<ArmedStart> armed;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    auto entry = inner.transports.find(transport);
    // A late call for a channel that was already replaced must not unbind its successor.
    if (entry == inner.transports.end() || entry->second.channel_id != channel) return;
    // Copied, since the entry is erased below while the code is still needed.
    const std::string code = entry->second.code;
    const auto transition = inner.transitions.find(code);
    if (transition != inner.transitions.end() && inner.binding && inner.binding->code == code) {
      failed_run = *inner.binding;
      failed_run->run_id = transition->second.readiness.run_id();
    }
    inner.transports.erase(entry);
    const std::string key = channel_key(transport, channel);
    inner.confirmations.erase(key);
    if (transition != inner.transitions.end()) {
      auto& barrier = transition->second.readiness;
      const auto& keys = barrier.channels();
      // The barrier is finished only if it counts the leaving channel, but the run enters the
      // history either way. The transition itself stays in the map.
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) barrier.finish();
      push_history(inner, code, barrier.run_id());
    }
    if (inner.armed_start && inner.armed_start->code == code) {
      ArmedStart taken = std::move(*inner.armed_start);
      inner.armed_start.reset();
      const Json& at = member(taken.action, "executeAt");
      // A stop is issued only for a start still ahead: with executeAt 5000, a clock at 4800 leads
      // to one and a clock at 5000 does not. The armed start is cleared in both cases.
      if (at.is_number() && core->native_now() < at.get<double>()) armed = std::move(taken);
    }
    ++inner.generation;
  }
  if (failed_run) spawn_fail_previous_plan(core, std::move(*failed_run));
  if (armed) {
    Json action = armed->action;
    if (action.is_object()) {
      // The stop reuses the armed action with playing turned off and names the command whose start
      // it cancels.
      action["playing"] = false;
      action["cancelledStart"] = armed->command_id;
    }
    disconnect_task(core, armed->code, std::move(action));
  }
}

// The answer holds only for the moment of the lock; a channel change or a recorded failure may
// raise the generation right after.
bool current(Core& core, std::uint64_t generation) {
  std::lock_guard lock(core.inner_mutex);
  return core.inner.generation == generation;
}

bool current(NativeGroupState& state, std::uint64_t generation) { return current(*state.core(), generation); }

bool ready_binding(NativeGroupState& state, std::string_view code, const Json& plan) {
  const auto& core = state.core();
  bool exists = false;
  bool room_match = false;
  bool plan_match = false;
  bool registered = false;
  {
    std::lock_guard lock(core->inner_mutex);
    if (const auto& binding = core->inner.binding) {
      exists = true;
      room_match = binding->code == code;
      plan_match = group::plan::same_plan(binding->plan, plan);
      registered = binding->registration.has_value();
    }
  }
  // The flags are copied out under the lock so that the warning, written without it, can name
  // which condition failed.
  if (exists && room_match && plan_match && registered) return true;
  core::log::warn(kTarget, "native group start not ready: binding=" + std::string(exists ? "true" : "false") +
                               ", room_match=" + (room_match ? "true" : "false") +
                               ", plan_match=" + (plan_match ? "true" : "false") +
                               ", registered=" + (registered ? "true" : "false"));
  return false;
}

std::optional<Json> message_for_plan(const std::optional<Json>& message, const Json& plan) {
  if (!message) return std::nullopt;
  // Passes the message on only if its queue is the same plan, so a command for another set counts
  // as no message.
  if (!group::plan::same_plan(member(member(*message, "action"), "queue"), plan)) return std::nullopt;
  return message;
}

bool deadline_passed(NativeGroupState& state, const Json& deadline) {
  // A deadline that is not a number never passes, and one equal to the current time has not passed
  // yet.
  if (!deadline.is_number()) return false;
  return state.core()->native_now() > deadline.get<double>();
}

// The current binding matches by room and plan id alone, while the previous one must also match
// the run, so that an abort of another run of the same plan does not pick it. The result is a
// copy, usable after inner_mutex is released.
std::optional<NativeGroupBinding> binding_for_plan(const Inner& inner, const std::string& code,
                                                   const group::QueueFailure& failure) {
  if (inner.binding && inner.binding->code == code && plan_id_is(inner.binding->plan, failure.plan_id))
    return inner.binding;
  if (inner.previous_binding && inner.previous_binding->code == code &&
      plan_id_is(inner.previous_binding->plan, failure.plan_id) && inner.previous_binding->run_id == failure.run_id)
    return inner.previous_binding;
  return std::nullopt;
}

// A run already listed keeps its place and is not added twice; beyond kMaxAbandoned the oldest
// entries go first.
void push_history(Inner& inner, const std::string& code, const std::string& command_id) {
  for (const auto& [c, id] : inner.abandoned_transitions)
    if (c == code && id == command_id) return;
  inner.abandoned_transitions.emplace_back(code, command_id);
  while (inner.abandoned_transitions.size() > kMaxAbandoned) inner.abandoned_transitions.pop_front();
}

bool set_contains(const std::string& transport, const PendingQueueFailure& pending) {
  return pending.told.contains(transport);
}

std::optional<group::QueueFailure> queue_failure_for_command(const Json& message, const Json* status) {
  const Json& action = member(message, "action");
  std::optional<std::uint64_t> index;
  // The engine's position wins over the command's, because the set may have moved on since the
  // command. With status index 2, command index 0 and three entries, the failure names the third
  // entry; an index of 3 gives none.
  if (status != nullptr) index = unsigned_of(member(*status, "entryIndex"));
  if (!index) index = unsigned_of(member(action, "entryIndex"));
  if (!index) return std::nullopt;
  const Json& run = member(message, "command_id");
  const Json& queue = member(action, "queue");
  const Json& plan = member(queue, "id");
  const Json& entries = member(queue, "entries");
  if (!run.is_string() || !plan.is_string() || !entries.is_array() || *index >= entries.size()) return std::nullopt;
  const Json& entry = member(entries[static_cast<std::size_t>(*index)], "entryId");
  if (!entry.is_string()) return std::nullopt;
  group::QueueFailure failure{run.get<std::string>(), plan.get<std::string>(), entry.get<std::string>()};
  if (!local_session::group_queue_failure::matches_run(failure, message)) return std::nullopt;
  return failure;
}

void record_queue_failure(Core& core, Inner& inner, const std::string& code, const group::QueueFailure& failure,
                          const std::optional<std::string>& transport) {
  (void)core;
  // The caller holds inner_mutex. A failure of a run the room no longer plays is dropped here,
  // which lets callers release the lock during engine calls.
  auto last = inner.last_commands.find(code);
  if (last == inner.last_commands.end() || !local_session::group_queue_failure::matches_run(failure, last->second))
    return;
  // The first failure recorded for a room stays, along with the transports already told; a later
  // one can only add its transport.
  auto [pending, added] = inner.queue_failures.try_emplace(code, PendingQueueFailure{failure, {}});
  if (transport) pending->second.told.insert(*transport);
  inner.armed_start.reset();
  if (auto transition = inner.transitions.find(code); transition != inner.transitions.end()) {
    push_history(inner, code, transition->second.readiness.run_id());
    inner.transitions.erase(transition);
  }
  ++inner.generation;
  // Without its registration the binding no longer counts as ready and the worker skips its steps,
  // though the plan stays known.
  if (inner.binding && inner.binding->code == code && plan_id_is(inner.binding->plan, failure.plan_id))
    inner.binding->registration.reset();
  if (inner.previous_binding && inner.previous_binding->code == code &&
      plan_id_is(inner.previous_binding->plan, failure.plan_id))
    inner.previous_binding.reset();
}

std::optional<Json> queue_aborted_notice(Core& core, Inner& inner, const std::string& code, const Json& message) {
  if (!group::confirmation_required(member(message, "action"))) return std::nullopt;
  auto failure = queue_failure_for_command(message, nullptr);
  if (!failure) return std::nullopt;
  auto last = inner.last_commands.find(code);
  if (last == inner.last_commands.end() || !local_session::group_queue_failure::matches_run(*failure, last->second))
    return std::nullopt;
  // Recorded without a transport, so the worker still reports the failure to the room's channels
  // besides the notice returned here.
  record_queue_failure(core, inner, code, *failure, std::nullopt);
  Json notice = local_session::group_queue_failure::failure_json(*failure);
  notice["type"] = "queue_aborted";
  notice["message"] = std::string(local_session::group_queue_failure::kAbortText);
  return core::json::sorted(notice);
}

void fail_previous_plan_blocking(const std::shared_ptr<Core>& core, const NativeGroupBinding& binding) {
  std::lock_guard execution(core->execution_lock);
  // A binding that was never registered gives the engine no generation to fail.
  if (!binding.registration) return;
  auto reply = core->drive("failFuture", Json{{"generation", *binding.registration}, {"planId", member(binding.plan, "id")}});
  if (!reply || member(*reply, "accepted") != true) return;
  std::lock_guard lock(core->inner_mutex);
  Inner& inner = core->inner;
  auto last = inner.last_commands.find(binding.code);
  if (last == inner.last_commands.end()) return;
  const Json& id = member(last->second, "command_id");
  // The room may have taken a new command meanwhile, so the run ids must agree. A last command
  // without a text id matches only a binding without a run id.
  const bool same_run = id.is_string() ? binding.run_id == id.get<std::string>() : !binding.run_id.has_value();
  if (!same_run) return;
  if (auto failure = queue_failure_for_command(last->second, nullptr))
    record_queue_failure(*core, inner, binding.code, *failure, std::nullopt);
}

// Goes through the executor because the job waits for execution_lock and the engine, which would
// hold up the activating or deactivating thread.
void spawn_fail_previous_plan(const std::shared_ptr<Core>& core, NativeGroupBinding binding) {
  core->spawn_blocking([core, binding = std::move(binding)] { fail_previous_plan_blocking(core, binding); });
}

}  // namespace native_group
