#pragma once
// The master's side of a room: the accept loop and one service per joining
// device, which admits it by its hello, sends it the room snapshot and every
// room broadcast converted to its clock, runs the heartbeat and applies its
// readiness, transition and queue-failure reports.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "local_session/async.hpp"
#include "room.hpp"

namespace local_session {

// Connections that have not yet sent their hello. A newcomer that finds
// them all taken closes the oldest of them: silent peers cannot pile up, and
// however many a device keeps open, the next joiner is let in.
inline constexpr std::size_t kMaxAwaitingHello = 16;
inline constexpr double kHelloWaitMs = 5000;

async::awaitable<void> accept_lan_clients(core::Executor& executor, boost::asio::ip::tcp::acceptor acceptor,
                                          std::shared_ptr<Room> room, std::shared_ptr<async::CancelToken> token);

}  // namespace local_session
