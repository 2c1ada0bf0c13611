#pragma once
// Which group-server addresses a live socket may connect to, and the address
// it then connects to: the caller's query with this program's protocol
// levels put last. Pure; any thread.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace native_live_socket {

struct SocketTarget {
  std::string url;   // the address to connect to
  std::string code;  // the room code, 6 ASCII digits
};

// The checks and texts of "native_live_socket_open", in their order.
core::Result<SocketTarget> socket_target(std::string_view url);

}  // namespace native_live_socket
