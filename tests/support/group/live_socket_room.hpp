#pragma once
// A device of the room that also reaches the group server over the live
// socket: its coordinated start and live sockets wired as start-up wires
// them, and what the interface does with a socket there (wait until it knows
// the room and the server's clock, send the master's commands on the
// server's clock). Shared by the room tests and the group start benchmarks.
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "native_start/coordinated_start.hpp"
#include "native_start/layers.hpp"
#include "support/group/native_group_room.hpp"

namespace group_room {

// The coordinated start's waits run on `start_clock`, the socket's deadlines,
// back-off and clock ticks on `socket_clock`; unset, on the program's clock.
inline native_live_socket::NativeSocketState& wire_live_socket(GroupDevice& device,
                                                               std::shared_ptr<const core::Clock> start_clock = nullptr,
                                                               std::shared_ptr<const core::Clock> socket_clock = nullptr) {
  auto& app = device.app();
  auto& states = app.states();
  // Made before the sockets, so that it outlives their closing.
  auto& start = states.manage<native_start::NativeStartState>();
  native_live_socket::SocketOptions socket_options;
  socket_options.clock = std::move(socket_clock);
  socket_options.emit = [&app](const Json& payload) { app.emit("native-live-socket", payload); };
  auto& sockets = states.manage<native_live_socket::NativeSocketState>(std::move(socket_options));
  native_start::StartOptions options;
  options.group = &device.group();
  options.lan = &device.lan();
  options.sockets = &sockets;
  options.clock = std::move(start_clock);
  options.spawn = [&app](std::function<void()> task) { app.spawn_task(std::move(task)); };
  options.blocking = [&app](std::function<void()> job) { app.spawn_blocking(std::move(job)); };
  start.configure(std::move(options));
  device.lan().set_group_layers(std::make_shared<native_start::LanLayers>(device.group(), start));
  sockets.set_layers(std::make_shared<native_start::SocketLayers>(device.group(), start));
  device.group().set_socket_send(native_start::socket_send(sockets));
  return sockets;
}

// What socket `id` learned of the server: the room's code and the server's
// clock minus this device's native clock, once it has both.
struct SocketView {
  std::string code;
  double clock_offset = 0;
  Json roster;
};
inline std::optional<SocketView> socket_view(native_live_socket::NativeSocketState& sockets, const std::string& id) {
  auto socket = native_live_socket::connection(sockets, id);
  if (!socket) return std::nullopt;
  const auto state = socket->state();
  if (!state.connected || state.code.empty() || !state.clock_offset) return std::nullopt;
  return SocketView{state.code, *state.clock_offset, state.roster};
}

// The group command `command_id` with `action` sent on socket `id` as the
// interface sends it: through "native_live_socket_send", its moment carried
// to the server's clock.
inline core::Result<void> send_socket_command(GroupDevice& device, native_live_socket::NativeSocketState& sockets,
                                              const std::string& id, Json action, const std::string& command_id) {
  const auto view = socket_view(sockets, id);
  if (!view) return core::fail("the live socket does not know the server's clock yet");
  if (action.contains("executeAt") && action["executeAt"].is_number())
    action["executeAt"] = action["executeAt"].get<double>() + view->clock_offset;
  const Json message = {{"action", action}, {"command_id", command_id}, {"type", "command"}};
  TS_TRY(sent, device.call("native_live_socket_send", {{"id", id}, {"data", message.dump()}}));
  (void)sent;
  return {};
}

// Whether the device passed command `id` from a live socket to the
// interface as applied here.
inline bool applied_from_socket(const GroupDevice& device, const std::string& id) {
  for (const auto& message : device.events().socket_messages("command"))
    if (message.value("command_id", "") == id && message.contains("native_applied")) return true;
  return false;
}

// Whether every participant of `roster` but the master is ready for something.
inline bool others_ready(const Json& roster) {
  if (!roster.is_array()) return false;
  for (const auto& one : roster) {
    if (one.value("master", false) == true) continue;
    if (one.value("ready", false) != true || !one.contains("readyFor") || one["readyFor"].is_null()) return false;
  }
  return true;
}

}  // namespace group_room
