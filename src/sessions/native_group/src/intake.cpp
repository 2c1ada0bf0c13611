// Which received commands this device carries out, once per command id
// across its channels, and when: coordinated transitions wait until every
// channel of the room has confirmed.
#include <cmath>

#include "core.hpp"
#include "core/json_sorted.hpp"

namespace native_group {

namespace {

// Anything but a string becomes empty, which the checks on ids below then turn away.
std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

// Commands that need no confirmation go straight to apply_group_command. The others are kept in
// the room's pending transition and applied once its barrier allows it, here or in
// accept_confirmation. A command refused along the way is dropped without calling reply or emit.
void observe_group_command(const std::shared_ptr<Core>& core, std::string_view transport_view,
                           std::string_view channel_view, Json message, Json action, Reply reply, Emitter emit) {
  if (!group::confirmation_required(action)) {
    apply_group_command(core, transport_view, channel_view, std::move(message), std::move(action), std::move(reply),
                        std::move(emit));
    return;
  }
  const std::string transport(transport_view);
  const std::string channel(channel_view);
  // Done before inner_mutex is taken, because accept_confirmation locks it itself. The
  // confirmation is stored by channel, so a barrier built further down still receives it.
  if (const Json& confirmation = member(message, "confirmation"); confirmation.is_object())
    accept_confirmation(core, transport, channel, confirmation);
  const std::string command_id = text_or_empty(member(message, "command_id"));
  // Captures copies, since the command may run later from accept_confirmation, when this call's
  // arguments are gone.
  std::function<void()> held = [core, transport, channel, message, action, reply, emit] {
    apply_group_command(core, transport, channel, message, action, reply, emit);
  };
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    const double now = core->native_now();
    auto entry = inner.transports.find(transport);
    // A message from a channel that is no longer the one bound to its transport is ignored.
    if (entry == inner.transports.end() || entry->second.channel_id != channel) return;
    const std::string code = entry->second.code;
    for (const auto& [c, id] : inner.abandoned_transitions)
      if (c == code && id == command_id) return;
    if (auto failure = inner.queue_failures.find(code);
        failure != inner.queue_failures.end() && failure->second.failure.run_id == command_id)
      return;
    // apply_group_command puts the same id and action to this fence again when the held command
    // runs.
    if (!inner.fences[code].admit(command_id, action)) return;

    auto transition = inner.transitions.find(code);
    // A further copy of the command, say from the room's second channel, finds its transition here
    // and joins it; another run id builds a new barrier.
    if (transition == inner.transitions.end() || transition->second.readiness.run_id() != command_id) {
      std::vector<std::string> keys;
      for (const auto& [name, bound] : inner.transports)
        if (bound.code == code) keys.push_back(channel_key(name, bound.channel_id));
      const Json& at = member(action, "executeAt");
      // A missing time becomes NaN, which the finite check below rejects together with an empty id
      // or plan id.
      const double deadline = at.is_number() ? at.get<double>() : std::nan("");
      const std::string plan_id = text_or_empty(member(member(action, "queue"), "id"));
      if (command_id.empty() || !std::isfinite(deadline) || plan_id.empty() || keys.empty()) return;
      ConfirmationBarrier barrier(command_id, plan_id, keys, deadline);
      // Confirmations can arrive before the command they belong to, so those already stored are
      // replayed into the new barrier.
      for (const auto& [key, confirmation] : inner.confirmations) barrier.record(key, confirmation, now);
      // Makes an execution still running for an earlier command fail its next check.
      ++inner.generation;
      // Replaces the transition of another run, and its held commands go with it without being
      // run.
      inner.transitions.insert_or_assign(code, PendingTransition{std::move(barrier), {}});
      inner.last_commands[code] = Json{{"action", action}, {"command_id", command_id}};
      transition = inner.transitions.find(code);
    }
    auto& pending = transition->second;
    // Execution::check refuses a transition on this same condition, so a command arriving this
    // late is not started.
    if (pending.readiness.ready(now)) return;
    if (pending.readiness.armed()) {
      run.push_back(std::move(held));
    } else if (pending.held_commands.size() < kMaxHeldCommands) {
      // With two channels, both copies can be held. On release the first starts the execution and
      // the second joins it as a waiter, provided the room is bound here. A third copy arriving
      // while two are held is dropped.
      pending.held_commands.push_back(std::move(held));
      // The exchange empties the list under the lock, so a held command is run once, whether
      // released here or by accept_confirmation.
      if (pending.readiness.waiting(now)) run = std::exchange(pending.held_commands, {});
    }
  }
  // Run after the lock is released, because apply_group_command takes inner_mutex again.
  for (auto& command : run) command();
}

// Decides under inner_mutex whether to start an execution, join one, repeat its answer or pass the
// message to the interface, then acts on it after unlocking. When an execution starts, reply and
// emit go with it and are called from there.
void apply_group_command(const std::shared_ptr<Core>& core, std::string_view transport_view,
                         std::string_view channel_view, Json message, Json action, Reply reply, Emitter emit) {
  // Only this device's own execution marks a message as applied.
  if (message.is_object()) {
    message.erase("native_applied");
    if (auto inner_action = message.find("action"); inner_action != message.end() && inner_action->is_object())
      inner_action->erase("nativeApplied");
  }
  if (member(message, "type") != "command") {
    emit(message);
    return;
  }
  const Json& id = member(message, "command_id");
  // Such a message is passed on without being carried out or answered: an id of 128 bytes is
  // accepted, one of 129 is not.
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      id.get_ref<const std::string&>().size() > kMaxCommandIdBytes) {
    emit(message);
    return;
  }
  const std::string command_id = id.get<std::string>();
  const std::string transport(transport_view);
  const std::string channel(channel_view);

  std::optional<Json> answer;
  std::optional<Json> notice;
  bool pass_on = false;
  std::optional<ExecutionContext> start;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    auto entry = inner.transports.find(transport);
    if (entry == inner.transports.end() || entry->second.channel_id != channel) return;
    const std::string code = entry->second.code;
    // A run already recorded as failed is answered as not ready, without reaching the fence or
    // replacing the last command.
    if (auto failure = inner.queue_failures.find(code);
        failure != inner.queue_failures.end() && failure->second.failure.run_id == command_id) {
      answer = not_ready_answer();
    } else {
      if (!inner.fences[code].admit(command_id, action)) return;
      // The command's own transition stays, because Execution::check needs to find it under this
      // command id.
      if (auto transition = inner.transitions.find(code);
          transition != inner.transitions.end() && transition->second.readiness.run_id() != command_id)
        inner.transitions.erase(transition);
      inner.last_commands[code] = Json{{"action", action}, {"command_id", command_id}};
      // A failure still recorded here belongs to another run, as this run's own was handled above.
      inner.queue_failures.erase(code);

      if (!inner.binding || inner.binding->code != code) {
        // Without a binding for this room nothing can be played here. If there is an abort notice
        // it is emitted in place of the message and the sender is told not ready; otherwise the
        // message goes out and reply is not called.
        notice = queue_aborted_notice(*core, inner, code, message);
        if (notice) answer = not_ready_answer();
        pass_on = true;
      } else if (auto execution = inner.executions.find(command_id); execution != inner.executions.end()) {
        // An execution from an older generation has been superseded. If A got generation 8 and B
        // then got 9, a repeat of A that passes the fence stops here.
        if (execution->second.generation != inner.generation) return;
        if (execution->second.answer) {
          // A finished execution answers repeats from its stored result, without touching the
          // engine or emitting again.
          answer = *execution->second.answer;
        } else if (execution->second.waiters.size() < kMaxWaiters) {
          // The list already holds the first command's reply, so three repeats fit under the limit
          // of four and later ones are dropped.
          execution->second.waiters.push_back(std::move(reply));
          return;
        } else {
          return;
        }
      } else {
        const Json& at = member(action, "executeAt");
        // At native time 4800 a playing command for 5000 is armed; from 5000 on, or when not
        // playing, any earlier armed start is cleared.
        if (member(action, "playing") == true && at.is_number() && at.get<double>() > core->native_now()) {
          inner.armed_start = ArmedStart{code, command_id, action};
        } else {
          inner.armed_start.reset();
        }
        // Supersedes whatever runs now. The same number is kept in the execution entry and its
        // context, so both can be compared with the current one later.
        const std::uint64_t generation = ++inner.generation;
        inner.executions.insert_or_assign(command_id, CommandExecution{{std::move(reply)}, std::nullopt, generation});
        inner.execution_order.push_back(command_id);
        // The oldest entry goes first: adding a 129th id forgets the first one and its answer.
        while (inner.execution_order.size() > kMaxExecutions) {
          inner.executions.erase(inner.execution_order.front());
          inner.execution_order.pop_front();
        }
        start = ExecutionContext{generation, std::move(action), command_id, std::move(message), std::move(emit)};
      }
    }
  }
  if (start) {
    // Started outside inner_mutex, which the execution takes itself. The lambda is mutable so that
    // the context can be moved out of it.
    core->spawn_blocking([core, context = std::move(*start)]() mutable { execute_group_command(core, std::move(context)); });
    return;
  }
  if (answer) reply(*answer);
  if (notice) {
    emit(*notice);
  } else if (pass_on) {
    emit(message);
  }
}

// A command given on this device stops the group's playback, but only if it names the bound plan;
// otherwise just the fence takes note of it.
void admit_local_command(const std::shared_ptr<Core>& core, const std::string& code, const std::string& command_id,
                         const Json& action) {
  std::optional<NativeGroupBinding> binding;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    if (!inner.fences[code].admit(command_id, action)) return;
    if (!inner.binding || inner.binding->code != code ||
        member(inner.binding->plan, "id") != member(member(action, "queue"), "id"))
      return;
    // Copied before the registration is reset below, since stop_blocking needs it to recognise the
    // set-list in the engine.
    binding = *inner.binding;
    generation = ++inner.generation;
    inner.armed_start.reset();
    inner.transitions.erase(code);
    inner.binding->registration.reset();
  }
  // Run here rather than queued behind other blocking work: the caller is a
  // blocking job itself and waits for the stop anyway.
  stop_blocking(core, *binding, generation);
}

void observe_group_command(NativeGroupState& state, std::string_view transport, std::string_view channel,
                           Json message, Json action, Reply reply, Emitter emit) {
  observe_group_command(state.core(), transport, channel, std::move(message), std::move(action), std::move(reply),
                        std::move(emit));
}

void apply_group_command(NativeGroupState& state, std::string_view transport, std::string_view channel, Json message,
                         Json action, Reply reply, Emitter emit) {
  apply_group_command(state.core(), transport, channel, std::move(message), std::move(action), std::move(reply),
                      std::move(emit));
}

void admit_local_command(NativeGroupState& state, const std::string& code, const std::string& command_id,
                         const Json& action) {
  admit_local_command(state.core(), code, command_id, action);
}

// Stops the engine unless a newer generation came while waiting for execution_lock, or the engine
// now holds another set-list.
void stop_blocking(const std::shared_ptr<Core>& core, const NativeGroupBinding& binding, std::uint64_t generation) {
  std::lock_guard execution(core->execution_lock);
  if (!current(*core, generation)) return;
  auto status = core->drive("status", Json::object());
  // A failed status call or a missing registration counts as still ours, so in doubt the engine is
  // stopped.
  const bool still_ours = !status || !binding.registration ||
                          (member(*status, "planId") == member(binding.plan, "id") &&
                           unsigned_of(member(*status, "generation")) == binding.registration);
  if (!still_ours) return;
  // Cancel follows only a successful pause, and a failure of either is not reported to the caller.
  if (core->drive("pause", Json::object())) (void)core->drive("cancel", Json::object());
}

}  // namespace native_group
