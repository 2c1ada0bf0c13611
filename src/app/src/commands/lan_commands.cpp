// The LAN room: host, join and leave, the session clock, readiness, the
// master's transport commands and its two-phase start. The work is the
// local_session module's; these read the arguments in the order the
// interface sends them and pass the answers on unchanged.
#include "app/command_table.hpp"
#include "group/messages.hpp"
#include "local_session/local_session_state.hpp"
#include "local_session/session_commands.hpp"

namespace app {
namespace {

using local_session::LocalSessionState;

// Maps a result that carries no value to a reply: success becomes JSON null, a failure keeps its
// own error.
Reply nothing(core::Result<void> done) {
  if (!done) return core::fail(done.error());
  return Json(nullptr);
}

// Session events go to the page as "local-session-event"; the handle lives
// longer than every session (the states go before the event sink).
local_session::EventEmitter session_events(Invocation& call) {
  // The emitter keeps a pointer to the App and not to the invocation: the dispatcher destroys the
  // invocation when the command returns, and a session emits events after that.
  const App* handle = &call.app();
  return [handle](const Json& payload) { handle->emit("local-session-event", payload); };
}

Reply local_session_host(Invocation& call) {
  // A TS_TRY that fails ends the command with its error, so the session is not touched until the
  // state and both arguments have been read.
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(code, call.arg<std::string>("code"));
  TS_TRY(name, call.arg<std::string>("name"));
  return local_session::host_command(*state, session_events(call), code, name);
}

Reply local_session_join(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(code, call.arg<std::string>("code"));
  TS_TRY(name, call.arg<std::string>("name"));
  // A missing address is no error here; the module receives the empty optional and decides what it
  // means.
  TS_TRY(address, call.optional_arg<std::string>("address"));
  return local_session::join_command(*state, session_events(call), code, name, address);
}

Reply local_session_leave(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  local_session::leave_command(*state);
  return Json(nullptr);
}

Reply local_session_clock(Invocation&) {
  Json reply = Json::object();
  // JSON has no number for NaN or infinity, so a reading that is not finite is answered as null.
  reply["nowMs"] = core::json::finite_or_null(local_session::clock_ms());
  return reply;
}

Reply local_session_ready(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(ready, call.arg<bool>("ready"));
  // readyFor may be left out while ready may not; the optional goes to apply_ready as it was read.
  TS_TRY(ready_for, call.optional_arg<group::QueueReadyFor>("readyFor"));
  return nothing(local_session::apply_ready(*state, ready, ready_for));
}

Reply local_session_send(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(action, call.arg<group::TransportAction>("action"));
  TS_TRY(command_id, call.arg<std::string>("commandId"));
  return nothing(local_session::publish_command(*state, action, command_id));
}

// First half of the two-phase start. Prepare takes an action but no time and commit a time but no
// action, so it takes both calls to describe one start; operation and commandId appear in prepare,
// commit and cancel alike.
Reply local_session_prepare_start(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(operation, call.arg<std::uint64_t>("operation"));
  TS_TRY(action, call.arg<group::TransportAction>("action"));
  TS_TRY(command_id, call.arg<std::string>("commandId"));
  return nothing(local_session::prepare_start_locked(*state, operation, action, command_id));
}

Reply local_session_commit_start(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(operation, call.arg<std::uint64_t>("operation"));
  TS_TRY(command_id, call.arg<std::string>("commandId"));
  TS_TRY(execute_at, call.arg<double>("executeAt"));
  return nothing(local_session::commit_start(*state, operation, command_id, execute_at));
}

Reply local_session_cancel_start(Invocation& call) {
  TS_TRY(state, call.state<LocalSessionState>());
  TS_TRY(operation, call.arg<std::uint64_t>("operation"));
  TS_TRY(command_id, call.arg<std::string>("commandId"));
  return nothing(local_session::cancel_start_locked(*state, operation, command_id));
}

}  // namespace

// Host, join and leave are Task and run through the App's task pool; the others are Now and run
// inside the dispatching call. The names in braces must stay the same as the keys the handlers
// read. A command name registered twice aborts the program.
void add_lan_commands(CommandTable& table) {
  table.add("local_session_host", Mode::Task, {"code", "name"}, local_session_host);
  table.add("local_session_join", Mode::Task, {"code", "name", "address"}, local_session_join);
  table.add("local_session_leave", Mode::Task, {}, local_session_leave);
  // As a Now command the clock is read during the call itself, with no wait in a task queue
  // between request and reading.
  table.add("local_session_clock", Mode::Now, {}, local_session_clock);
  table.add("local_session_ready", Mode::Now, {"ready", "readyFor"}, local_session_ready);
  table.add("local_session_send", Mode::Now, {"action", "commandId"}, local_session_send);
  table.add("local_session_prepare_start", Mode::Now, {"operation", "action", "commandId"},
            local_session_prepare_start);
  table.add("local_session_commit_start", Mode::Now, {"operation", "commandId", "executeAt"},
            local_session_commit_start);
  table.add("local_session_cancel_start", Mode::Now, {"operation", "commandId"}, local_session_cancel_start);
}

}  // namespace app
