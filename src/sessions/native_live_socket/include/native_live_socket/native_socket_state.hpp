#pragma once

namespace native_live_socket {

// Live sockets to the group server: none at start-up.
class NativeSocketState {
 public:
  NativeSocketState() = default;
};

}  // namespace native_live_socket
