#pragma once
// Finding a room's master on the local network: a joiner broadcasts
// "TS_DISCOVER {code}" to every usable interface broadcast address, the
// limited broadcast address and the loopback address; the master answers
// "TS_SESSION {code} {port}" for as long as its room is open.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_session/async.hpp"
#include "core/result.hpp"
#include "platform/network_interfaces.hpp"
#include "session_core.hpp"

namespace local_session {

inline constexpr std::size_t kDatagramBytes = 128;
inline constexpr int kDiscoveryPasses = 3;
inline constexpr double kDiscoveryPassMs = 300;
inline constexpr double kDiscoveryTotalMs = 950;

// Not loopback, link-local, unspecified, multicast or the benchmark range.
bool usable_address(std::uint32_t address);
// Broadcast addresses of usable interface addresses, in listed order
// (duplicates kept).
std::vector<std::uint32_t> broadcasts_of(const std::vector<platform::InterfaceAddress>& interfaces);
// "a.b.c.d:port" of every usable address, sorted as text, each once.
std::vector<std::string> addresses_of(const std::vector<platform::InterfaceAddress>& interfaces, std::uint16_t port);
// The interface broadcasts, then 255.255.255.255, then 127.0.0.1, each once.
std::vector<boost::asio::ip::udp::endpoint> discovery_targets(const std::vector<std::uint32_t>& broadcasts,
                                                             std::uint16_t port, bool limited_broadcast = true);

// Whether a request datagram asks for this room (white space around it is
// allowed).
bool asks_for_room(std::string_view datagram, std::string_view code);
// The port of a reply that names this room; none for anything else.
std::optional<std::uint16_t> session_reply_port(std::string_view datagram, std::string_view code);

// The machine's broadcast addresses; a failed listing is logged and empty.
std::vector<std::uint32_t> interface_broadcasts(const LocalSessionState::Core& core);
// The addresses a musician can type on another device.
std::vector<std::string> local_addresses(const LocalSessionState::Core& core, std::uint16_t port);

// The master's answerer, until the token is cancelled.
async::awaitable<void> answer_discovery(core::Executor& executor, boost::asio::ip::udp::socket socket,
                                        std::shared_ptr<async::CancelToken> token, std::string code,
                                        std::uint16_t port);

// Searches the room; the master's address, none when nobody answered, or the
// system's text when the search could not start. Ends early (none) when the
// token, if any, is cancelled.
async::awaitable<core::Result<std::optional<boost::asio::ip::tcp::endpoint>>> discover_master(
    LocalSessionState::Core& core, std::string code, std::shared_ptr<async::CancelToken> token);

}  // namespace local_session
