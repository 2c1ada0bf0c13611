/*
 * Lists the machine's IPv4 interface addresses from one getifaddrs call, in host byte order; an
 * interface with several such addresses gives an entry for each.
 */
#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "core/os_error.hpp"

namespace platform {

namespace {
std::uint32_t host_order(const sockaddr* address) {
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}
}  // namespace

core::Result<std::vector<InterfaceAddress>> list_ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::fail(core::os_error_text(errno));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.interface = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.address = host_order(it->ifa_addr);
    // The flag comes first because a point-to-point link keeps its peer's address in the same
    // storage.
    if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
        it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = host_order(it->ifa_broadaddr);
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
