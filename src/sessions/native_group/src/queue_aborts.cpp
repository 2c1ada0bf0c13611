// Aborts of an automatic set that come back from the group, and the end of
// a coordinated start whose authority lapsed: the engine stops the set's
// automatic transitions, and the room remembers the failure until every
// channel has echoed it.
#include "core.hpp"
#include "core/log.hpp"
#include "local_session/group_queue_failure.hpp"

namespace native_group {

namespace {

constexpr std::string_view kTarget = "native_group";

using local_session::group_queue_failure::matches_run;

// The room `transport` with `channel` is bound to, when its last command runs
// the failed set.
std::optional<std::string> room_of_run(const Inner& inner, const std::string& transport, const std::string& channel,
                                       const group::QueueFailure& failure) {
  const auto bound = inner.transports.find(transport);
  if (bound == inner.transports.end() || bound->second.channel_id != channel) return std::nullopt;
  const auto last = inner.last_commands.find(bound->second.code);
  if (last == inner.last_commands.end() || !matches_run(failure, last->second)) return std::nullopt;
  return bound->second.code;
}

// Stops the set in the engine first and records the failure second. If the engine cannot be
// reached, nothing is recorded and no notice goes out, so the room's state stays as it was.
void abort_queue_blocking(const std::shared_ptr<Core>& core, const std::string& transport, const std::string& channel,
                          const group::QueueFailure& failure, const Json& notice, const Emitter& emit) {
  // Held across the engine call, so the worker, which only tries this lock, skips its own engine
  // steps meanwhile. inner_mutex is taken inside it and released before drive is called.
  std::lock_guard execution(core->execution_lock);
  std::optional<NativeGroupBinding> binding;
  {
    std::lock_guard lock(core->inner_mutex);
    if (!room_of_run(core->inner, transport, channel, failure)) return;
    binding = binding_for_plan(core->inner, core->inner.transports.at(transport).code, failure);
  }
  // Without a registration there is no engine generation to name, so the failure is only recorded.
  // This happens when a second transport reports the same abort, since the first record cleared
  // the registration or dropped the previous binding.
  if (binding && binding->registration) {
    auto reply = core->drive("failFuture", Json{{"generation", *binding->registration}, {"planId", failure.plan_id}});
    if (!reply) {
      core::log::warn(kTarget, "native queue abort could not reach the audio engine: " + reply.error());
      return;
    }
  }
  bool told_before = false;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    // The mutex was free during the engine call, so the transport may have moved or a newer
    // command arrived; the room is looked up again before anything is written.
    const auto code = room_of_run(inner, transport, channel, failure);
    if (!code) return;
    const auto pending = inner.queue_failures.find(*code);
    // Must be read before recording, which adds this transport to the told set; read afterwards it
    // would be true every time and the notice would never go out. A repeat on "lan" is silent,
    // while a first abort on "ws" still emits.
    told_before = pending != inner.queue_failures.end() && set_contains(transport, pending->second);
    record_queue_failure(*core, inner, *code, failure, transport);
  }
  if (!told_before) emit(notice);
}

}  // namespace

void abort_queue(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel, Json notice,
                 Emitter emit) {
  auto failure = group::read_queue_failure(notice);
  if (!failure) return;
  // The job can outlive the call, so the views are copied into strings it owns.
  core->spawn_blocking([core, transport = std::string(transport), channel = std::string(channel),
                        failure = std::move(*failure), notice = std::move(notice), emit = std::move(emit)] {
    abort_queue_blocking(core, transport, channel, failure, notice, emit);
  });
}

void handle_queue_abort(const std::shared_ptr<Core>& core, std::string_view transport_view,
                        std::string_view channel_view, const Json& message, Emitter emit) {
  const Json& notice = member(message, "queue_abort");
  auto failure = group::read_queue_failure(notice);
  if (!failure || !matches_run(*failure, message)) return;
  const std::string transport(transport_view);
  const std::string channel(channel_view);
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    const auto bound = inner.transports.find(transport);
    if (bound == inner.transports.end() || bound->second.channel_id != channel) return;
    const std::string code = bound->second.code;
    const Json& id = member(message, "command_id");
    // A command id that is not a string is never admitted. An admitted command becomes the room's
    // last one, which the later job needs in order to find the run.
    const bool admitted =
        id.is_string() && inner.fences[code].admit(id.get_ref<const std::string&>(), member(message, "action"));
    if (admitted) {
      inner.last_commands[code] = message;
    } else {
      // A command the fence refuses still carries its abort through when the room's last command
      // runs the same failed set; otherwise it is dropped.
      const auto last = inner.last_commands.find(code);
      if (last == inner.last_commands.end() || !matches_run(*failure, last->second)) return;
    }
  }
  abort_queue(core, transport, channel, notice, std::move(emit));
}

void fail_future_for_command_blocking(const std::shared_ptr<Core>& core, const std::string& code,
                                      const std::string& command_id) {
  std::lock_guard execution(core->execution_lock);
  std::optional<group::QueueFailure> failure;
  std::optional<NativeGroupBinding> binding;
  {
    std::lock_guard lock(core->inner_mutex);
    const Inner& inner = core->inner;
    const auto last = inner.last_commands.find(code);
    // A newer command may have replaced the one the caller means, and its set must keep running.
    if (last == inner.last_commands.end() || member(last->second, "command_id") != command_id) return;
    failure = queue_failure_for_command(last->second, nullptr);
    if (!failure) return;
    binding = binding_for_plan(inner, code, *failure);
  }
  if (!binding || !binding->registration) return;
  auto reply = core->drive("failFuture", Json{{"generation", *binding->registration}, {"planId", failure->plan_id}});
  // Unlike an abort that came from the group, this failure is recorded only when the engine
  // answers that it accepted the stop.
  if (!reply || member(*reply, "accepted") != true) return;
  std::lock_guard lock(core->inner_mutex);
  // No transport is marked as told, so the worker reports the failure on the room's channels.
  // Recording checks the last command again, since the mutex was released meanwhile.
  record_queue_failure(*core, core->inner, code, *failure, std::nullopt);
}

void abort_queue(NativeGroupState& state, std::string_view transport, std::string_view channel, Json notice,
                 Emitter emit) {
  abort_queue(state.core(), transport, channel, std::move(notice), std::move(emit));
}

void handle_queue_abort(NativeGroupState& state, std::string_view transport, std::string_view channel,
                        const Json& message, Emitter emit) {
  handle_queue_abort(state.core(), transport, channel, message, std::move(emit));
}

void fail_future_for_command_blocking(NativeGroupState& state, std::string_view code, std::string_view command_id) {
  fail_future_for_command_blocking(state.core(), std::string(code), std::string(command_id));
}

}  // namespace native_group
