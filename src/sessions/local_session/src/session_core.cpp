/*
 * Gives each host, join and leave a number and uses it to keep late work away from a newer
 * session. stop_current advances the number and ends the session it finds, install_session stores
 * a new session only while its expected number still holds, and the sink made by event_sink drops
 * events once the number has moved on. Outgoing stands apart from this: a locked queue that other
 * threads fill and the joiner loop empties.
 */
#include "session_core.hpp"

#include <cstdlib>
#include <string_view>

#include "core/json_sorted.hpp"
#include "group/messages.hpp"
#include "group/queue_rules.hpp"
#include "session_api.hpp"

namespace local_session {

// True means queued, not written: discard or close may still drop the line. The lock is released
// before the wake-up, so the woken loop does not find the mutex held by its waker.
bool Outgoing::send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    lines_.push_back(std::move(line));
  }
  wake_->notify_from_any_thread();
  return true;
}

std::optional<std::string> Outgoing::take() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void Outgoing::discard() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// The flag and the clearing share one lock, so no send can add a line after the queue was emptied.
void Outgoing::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  lines_.clear();
}

void LanSession::end() {
  // Cancelling comes first, because waiting on a task that runs until it is cancelled would not
  // return.
  if (token) token->cancel();
  for (const auto& task : tasks) task.wait();
}

LocalSessionState::Core::Core(LanOptions lan_options) : options(std::move(lan_options)) {
  // Unset options get their real sources here, so later code calls them without checking for empty
  // functions.
  if (!options.clock) options.clock = core::process_clock();
  if (!options.session_ms) options.session_ms = [] { return core::session_clock_ms(); };
  if (!options.wall_ms) options.wall_ms = [] { return protocol::system_wall_ms(); };
  if (!options.interfaces) options.interfaces = [] { return platform::list_ipv4_interfaces(); };
  // Whole-program tests on a shared machine: a search goes to 127.0.0.1
  // only, so nothing they send leaves it.
  if (const char* only = std::getenv("TESSARO_LAN_LOOPBACK_ONLY"); only != nullptr && std::string_view(only) == "1") {
    options.limited_broadcast = false;
    options.interfaces = [] { return core::Result<std::vector<platform::InterfaceAddress>>(); };
  }
  time = protocol::LanTime{options.session_ms, options.wall_ms};
  executor = std::make_unique<core::Executor>("tessaro-lan", options.clock);
  layers_ = std::make_shared<GroupLayers>();
}

std::shared_ptr<GroupLayers> LocalSessionState::Core::layers() const {
  std::lock_guard lock(layers_mutex_);
  return layers_;
}

void LocalSessionState::Core::set_layers(std::shared_ptr<GroupLayers> value) {
  std::lock_guard lock(layers_mutex_);
  // Null is replaced by a plain GroupLayers, so layers() does not return null and event_sink can
  // call the result unchecked.
  layers_ = value ? std::move(value) : std::make_shared<GroupLayers>();
}

LocalSessionState::LocalSessionState() : LocalSessionState(LanOptions{}) {}

LocalSessionState::LocalSessionState(LanOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

LocalSessionState::~LocalSessionState() {
  // The session's tasks run on the executor, so they are awaited while its thread still exists.
  stop_current(*core_);
  // No session task runs any more; the executor's thread ends before the
  // state goes, so nothing of the state is ever released on it.
  core_->executor.reset();
}

std::uint64_t LocalSessionState::operation() const { return core_->generation.load(); }

void LocalSessionState::set_group_layers(std::shared_ptr<GroupLayers> layers) { core_->set_layers(std::move(layers)); }

std::uint64_t stop_current(LocalSessionState::Core& core) {
  CurrentSession taken;
  std::uint64_t generation = 0;
  {
    // A poisoned lock still guards a session that must end.
    auto current = core.current.lock_ignoring_poison();
    // The number advances under the same lock that guards the session. With generation 4 this
    // yields 5, and an install still expecting 4 fails from here on.
    generation = core.generation.fetch_add(1) + 1;
    taken = std::move(*current);
    // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
    current->reset();
  }
  // Ending waits for tasks, so it happens outside the lock; a task that needs the lock to finish
  // would otherwise never end.
  if (taken) taken->end();
  return generation;
}

core::Result<void> install_session(LanSession session, LocalSessionState::Core& core, std::uint64_t expected) {
  {
    // Comparing and storing under one lock leaves no gap in which stop_current could advance the
    // number unnoticed.
    auto current = core.current.lock_ignoring_poison();
    if (core.generation.load() == expected) {
      *current = std::move(session);
      return {};
    }
  }
  // The refused session already has running tasks to stop; the lock is released by now, as in
  // stop_current.
  session.end();
  return core::fail("Подключение группы отменено");
}

Sink event_sink(const std::shared_ptr<LocalSessionState::Core>& core, Emitter emitter, std::uint64_t operation,
                std::string code) {
  // Taken once for the sink's whole life: a later set_group_layers affects only sinks made after
  // it.
  auto layers = core->layers();
  const std::string channel = std::to_string(operation);
  layers->activate(channel, code);
  // The native layers' answer to a command goes through the executor: the
  // sink may run with the session lock held, and the answer takes it.
  ReadyAnswer answer = [weak = std::weak_ptr<LocalSessionState::Core>(core), operation](const Json& message) {
    auto owner = weak.lock();
    if (!owner) return;
    // The job carries a weak reference, so one still waiting in the queue does not keep the state
    // alive.
    owner->executor->post([weak, operation, message] {
      if (auto state = weak.lock()) ready_command(*state, operation, message);
    });
  };
  Emit emit = [emitter, operation](const Json& payload) {
    Json out = payload;
    if (out.is_object() && !out.contains("operation")) out["operation"] = operation;
    emitter(core::json::sorted(out));
  };
  return [core, layers, channel, code = std::move(code), operation, emit, answer](Json event) {
    // Events of a session that has since been replaced or left end here, before they touch the
    // layers.
    if (core->generation.load() != operation || !event.is_object()) return;
    event["operation"] = operation;
    // Both spellings of the mark are removed, so a value that arrived with the event reaches
    // neither the layers nor the interface.
    event.erase("native_applied");
    if (auto action = event.find("action"); action != event.end() && action->is_object())
      action->erase("nativeApplied");
    const Json& type_value = group::member(event, "type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
    // A reconnecting session counts as lost too: its channel closes now and opens again under the
    // same id and code on "reconnected".
    const bool lost = type == "disconnected" || type == "reconnecting";
    if (lost) layers->local_closed(operation);
    if (type == "participants") layers->participants(operation, group::member(event, "participants"));
    if (type == "reconnected") layers->activate(channel, code);
    if (lost) layers->deactivate(channel);

    if (type == "start_confirmed") {
      layers->accept_confirmation(channel, event);
    } else if (type == "queue_aborted") {
      layers->abort_queue(channel, event, emit);
    } else if (type == "command" && group::member(event, "queue_abort").is_object()) {
      // Tested before native_clock, so a command carrying both is treated as an abort and not
      // observed as a command.
      layers->handle_queue_abort(channel, event, emit);
    } else if (type == "command" && group::member(event, "native_clock") == true) {
      layers->observe_command(channel, event, emit, answer);
    } else {
      emit(event);
    }
  };
}

}  // namespace local_session
