#pragma once
// The coordinated start between the channels and the native group: what a
// LAN session and a live socket hand over passes the start's observation
// first, and a closed channel or a changed roster stops the start.

#include <memory>

#include "native_group/lan_layers.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "native_start/native_start_state.hpp"

namespace native_start {

class LanLayers : public native_group::LanGroupLayers {
 public:
  LanLayers(native_group::NativeGroupState& group, NativeStartState& start)
      : native_group::LanGroupLayers(group), start_(start) {}

  void local_closed(std::uint64_t operation) override;
  void participants(std::uint64_t operation, const core::json::Json& participants) override;
  void observe_command(std::string_view channel, const core::json::Json& event, local_session::Emit emit,
                       local_session::ReadyAnswer answer) override;

 private:
  NativeStartState& start_;
};

class SocketLayers : public native_live_socket::SocketLayers {
 public:
  SocketLayers(native_group::NativeGroupState& group, NativeStartState& start) : group_(group), start_(start) {}

  void activate(std::string_view socket_id, std::string_view code) override;
  void deactivate(std::string_view socket_id) override;
  void socket_closed(std::string_view socket_id) override;
  void socket_roster(std::string_view socket_id, const Json& participants) override;
  void observe_command(std::string_view socket_id, const Json& message, const Json& action,
                       native_live_socket::ReplySender reply, native_live_socket::MessageEmitter emit) override;
  void accept_confirmation(std::string_view socket_id, const Json& message) override;
  void abort_queue(std::string_view socket_id, const Json& message,
                   native_live_socket::MessageEmitter emit) override;
  void handle_queue_abort(std::string_view socket_id, const Json& message,
                          native_live_socket::MessageEmitter emit) override;

 private:
  native_group::NativeGroupState& group_;
  NativeStartState& start_;
};

// The group worker's reports on the "ws" channel: queued on the live socket.
native_group::ChannelSend socket_send(native_live_socket::NativeSocketState& sockets);

}  // namespace native_start
