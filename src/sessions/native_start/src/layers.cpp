/*
 * Forwards LAN and socket session events to the start and group functions, adding the tag "lan" or
 * "ws" where those must tell the transports apart. Start calls work on start_ and group calls on
 * group_; these methods keep no state of their own. Reply and emit callbacks are moved along, so
 * they are handed over for good. socket_send covers the opposite direction, from a group report
 * out to a socket.
 */
#include "native_start/layers.hpp"

#include "core/json.hpp"

namespace native_start {
namespace {

Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() ? *it : Json(nullptr);
}

}  // namespace

// The namespace must be spelled out: inside the class the bare name finds this method, not the
// free function.
void LanLayers::local_closed(std::uint64_t operation) { native_start::local_closed(start_, operation); }

void LanLayers::participants(std::uint64_t operation, const Json& participants) {
  lan_roster(start_, operation, participants);
}

void LanLayers::observe_command(std::string_view channel, const Json& event, local_session::Emit emit,
                                local_session::ReadyAnswer answer) {
  // A LAN event carries its action inside itself, so it is lifted out here, as null when absent.
  // The free function takes the reply before the emitter, the reverse of this method's order.
  native_start::observe_command(start_, "lan", channel, event, member_or_null(event, "action"), std::move(answer),
                                std::move(emit));
}

void SocketLayers::activate(std::string_view socket_id, std::string_view code) {
  native_group::activate(group_, "ws", socket_id, code);
}

void SocketLayers::deactivate(std::string_view socket_id) { native_group::deactivate(group_, "ws", socket_id); }

void SocketLayers::socket_closed(std::string_view socket_id) { native_start::socket_closed(start_, socket_id); }

void SocketLayers::socket_roster(std::string_view socket_id, const Json& participants) {
  native_start::socket_roster(start_, socket_id, participants);
}

void SocketLayers::observe_command(std::string_view socket_id, const Json& message, const Json& action,
                                   native_live_socket::ReplySender reply, native_live_socket::MessageEmitter emit) {
  native_start::observe_command(start_, "ws", socket_id, message, action, std::move(reply), std::move(emit));
}

void SocketLayers::accept_confirmation(std::string_view socket_id, const Json& message) {
  native_group::accept_confirmation(group_, "ws", socket_id, message);
}

void SocketLayers::abort_queue(std::string_view socket_id, const Json& message,
                               native_live_socket::MessageEmitter emit) {
  native_group::abort_queue(group_, "ws", socket_id, message, std::move(emit));
}

void SocketLayers::handle_queue_abort(std::string_view socket_id, const Json& message,
                                      native_live_socket::MessageEmitter emit) {
  native_group::handle_queue_abort(group_, "ws", socket_id, message, std::move(emit));
}

native_group::ChannelSend socket_send(native_live_socket::NativeSocketState& sockets) {
  // Holds a reference, so sockets must outlive the returned function. The connection is looked up
  // anew for every report, and a failed lookup becomes the result of that send.
  return [&sockets](std::string_view channel, const Json& report) -> core::Result<void> {
    auto socket = native_live_socket::connection(sockets, channel);
    if (!socket) return core::fail(socket.error());
    return socket->send(report);
  };
}

}  // namespace native_start
