#pragma once
// What the commands and the group layers ask of the LAN session. Each
// function says on which threads it may run; none may run on the LAN
// executor's own thread unless it says so.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "group/messages.hpp"
#include "local_session/local_session_state.hpp"

namespace local_session {

// Emits one "local-session-event" payload to the web view; never blocks.
using EventEmitter = std::function<void(const core::json::Json&)>;

// "local_session_host": ends any session and opens this device's room; the
// LocalSessionStatus. Blocks until the room is open (a task thread).
core::Result<core::json::Json> host_command(LocalSessionState& state, EventEmitter emitter, const std::string& code,
                                            const std::string& name);
// "local_session_join": ends any session, finds the master by the code or at
// the typed address and joins its room; the LocalSessionStatus (connected
// false when no master answered). Blocks (a task thread).
core::Result<core::json::Json> join_command(LocalSessionState& state, EventEmitter emitter, const std::string& code,
                                            const std::string& name, const std::optional<std::string>& address);
// "local_session_leave": cancels this session's native starts, ends its group
// binding and the session. Blocks until its tasks ended (a task thread).
void leave_command(LocalSessionState& state);

// The session clock in milliseconds. Thread-safe: yes.
double clock_ms();

// "local_session_ready": a joiner's readiness report to its master; nothing
// on a master or without a session. Thread-safe: yes.
core::Result<void> apply_ready(LocalSessionState& state, bool ready, const std::optional<group::QueueReadyFor>& ready_for);

// "local_session_send": publishes a transport command to this device's room.
// Thread-safe: yes.
core::Result<void> publish_command(LocalSessionState& state, const group::TransportAction& action,
                                   const std::string& command_id);

// The two-phase start of the interface ("local_session_prepare_start",
// "local_session_commit_start", "local_session_cancel_start").
// Thread-safe: yes.
core::Result<void> prepare_start_locked(LocalSessionState& state, std::uint64_t operation,
                                        const group::TransportAction& action, const std::string& command_id);
core::Result<void> commit_start(LocalSessionState& state, std::uint64_t operation, const std::string& command_id,
                                double execute_at);
core::Result<void> cancel_start_locked(LocalSessionState& state, std::uint64_t operation,
                                       const std::string& command_id);

// The LAN half of the coordinated start, for its task. Thread-safe: yes.
core::Result<void> native_prepare(LocalSessionState& state, std::uint64_t operation, const core::json::Json& action,
                                  const std::string& command_id);
core::Result<void> native_commit(LocalSessionState& state, std::uint64_t operation, const std::string& command_id,
                                 double execute_at);
core::Result<void> native_release(LocalSessionState& state, std::uint64_t operation, const std::string& command_id);
void native_cancel(LocalSessionState& state, std::uint64_t operation, const std::string& start_id,
                   const core::json::Json& cancel_action, const std::string& cancel_id);
struct NativeSnapshot {
  std::string code;
  core::json::Json participants;  // the participants list, or null
};
core::Result<NativeSnapshot> native_snapshot(LocalSessionState& state, std::uint64_t operation);
// A new start confirmation of the running confirmed set (first, then every
// renewal). Thread-safe: yes.
core::Result<void> native_confirm(LocalSessionState& state, std::uint64_t operation, const std::string& command_id);

// The master's own group worker: its transition readiness and its engine's
// queue failures, recorded under "lan-master". Nothing on a joiner or for
// another operation. Thread-safe: yes.
void master_transition_ready(LocalSessionState& state, std::uint64_t operation, const group::TransitionReady& report);
void master_queue_failure(LocalSessionState& state, std::uint64_t operation, const group::QueueFailure& failure);

// A joiner's own line to its master ("transition_ready", "queue_failure"),
// queued only while the link is up: "LAN переподключается" while it is not,
// "локальное соединение закрыто" once the loop has ended. Nothing on a
// master or for another operation. Thread-safe: yes.
core::Result<void> send_to_master(LocalSessionState& state, std::uint64_t operation, const core::json::Json& line);

// The native group worker's report on the "lan" channel `channel` (the
// operation number in decimal, a leading plus allowed): a "transition_ready"
// or a "queue_failure" object. On a master it is recorded in the room as
// "lan-master" (a failure published after the session lock is released); on
// a joiner it is queued for the master. Errors: "invalid LAN lease",
// "local session state poisoned", "Подключение LAN изменилось" (another
// session since), "LAN переподключается", and for a closed session or link
// "LAN закрыт" (a transition report) or "Подключение LAN закрыто" (a
// failure). Thread-safe: yes; not with the session lock held.
core::Result<void> deliver_group_report(LocalSessionState& state, std::string_view channel,
                                        const core::json::Json& report);

}  // namespace local_session
