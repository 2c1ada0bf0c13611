// The live socket to the group server: the interface opens it by an id of
// its own, writes JSON messages on it and closes it. The work is the
// native_live_socket module's; none of these commands waits for the network.
#include "app/command_table.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "native_start/coordinated_start.hpp"

namespace app {
namespace {

using native_live_socket::NativeSocketState;

Reply nothing(core::Result<void> done) {
  if (!done) return core::fail(done.error());
  return Json(nullptr);
}

Reply native_live_socket_open(Invocation& call) {
  TS_TRY(state, call.state<NativeSocketState>());
  TS_TRY(id, call.arg<std::string>("id"));
  TS_TRY(url, call.arg<std::string>("url"));
  return nothing(native_live_socket::open(*state, id, url));
}

Reply native_live_socket_send(Invocation& call) {
  TS_TRY(state, call.state<NativeSocketState>());
  TS_TRY(id, call.arg<std::string>("id"));
  TS_TRY(data, call.arg<std::string>("data"));
  return nothing(native_live_socket::send(*state, id, data));
}

Reply native_live_socket_close(Invocation& call) {
  TS_TRY(state, call.state<NativeSocketState>());
  TS_TRY(id, call.arg<std::string>("id"));
  native_live_socket::close(*state, id);
  return Json(nullptr);
}

Reply native_group_start(Invocation& call) {
  TS_TRY(state, call.state<native_start::NativeStartState>());
  TS_TRY(socket_id, call.arg<std::string>("socketId"));
  TS_TRY(operation, call.arg<std::uint64_t>("lanOperation"));
  TS_TRY(command_id, call.arg<std::string>("commandId"));
  TS_TRY(action, call.arg<Json>("action"));
  // A start that waits for its turn must not hold a worker of the task pool.
  native_start::native_group_start(*state, socket_id, operation, command_id, std::move(action),
                                   [answer = call.answer_later()](core::Result<void> done) {
                                     answer(nothing(std::move(done)));
                                   });
  return Json(nullptr);
}

Reply native_group_start_cancel(Invocation& call) {
  TS_TRY(state, call.state<native_start::NativeStartState>());
  TS_TRY(command_id, call.arg<std::string>("commandId"));
  native_start::cancel(*state, command_id);
  return Json(nullptr);
}

}  // namespace

void add_live_socket_commands(CommandTable& table) {
  table.add("native_live_socket_open", Mode::Now, {"id", "url"}, native_live_socket_open);
  table.add("native_live_socket_send", Mode::Now, {"id", "data"}, native_live_socket_send);
  table.add("native_live_socket_close", Mode::Now, {"id"}, native_live_socket_close);
  table.add("native_group_start", Mode::Task, {"socketId", "lanOperation", "commandId", "action"},
            native_group_start);
  table.add("native_group_start_cancel", Mode::Now, {"commandId"}, native_group_start_cancel);
}

}  // namespace app
