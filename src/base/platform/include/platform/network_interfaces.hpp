#pragma once
// The IPv4 addresses of this machine's network interfaces, for the LAN room:
// where to broadcast a search and which addresses a musician can type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace platform {

struct InterfaceAddress {
  std::string interface;                 // "eth0"
  std::uint32_t address = 0;             // host byte order
  std::optional<std::uint32_t> broadcast;  // host byte order; none without one
};

// Every IPv4 address of every interface, in the order the system lists them.
// The error is the system's text. Thread-safe: yes. Blocks briefly (a netlink
// round trip in the calling thread's network namespace).
core::Result<std::vector<InterfaceAddress>> list_ipv4_interfaces();

}  // namespace platform
