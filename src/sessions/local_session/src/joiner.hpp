#pragma once
// The joiner's side of a room: the connection and hello, and the loop that
// owns the link to the master for the session's whole life: it forwards the
// master's messages in this device's clock, writes the lines the device's
// services queue, keeps the clocks aligned and the link alive, and after a
// loss reconnects inside a bounded window.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "local_session/async.hpp"
#include "line_link.hpp"
#include "session_core.hpp"

namespace local_session {

inline constexpr double kConnectDeadlineMs = 2000;
inline constexpr double kFirstReplyDeadlineMs = 3000;
inline constexpr std::size_t kMaxReconnectAttempts = 12;
inline constexpr double kReconnectWindowMs = 120'000;
inline constexpr double kFreshWindowAfterMs = 30'000;

// Connects within 2 s: the socket, "timed out", or the system's text.
struct ConnectTimedOut {};
using Connected = std::variant<boost::asio::ip::tcp::socket, ConnectTimedOut, std::string>;
async::awaitable<Connected> connect_tcp(core::Executor& executor, boost::asio::ip::tcp::endpoint to,
                                        const std::shared_ptr<async::Notifier>& wake,
                                        const async::CancelToken* token);

struct Handshake {
  std::shared_ptr<LineLink> link;  // reading, positioned after the first line
  Json snapshot;                   // the master's first line with the clock fields
};
// The hello and the master's first line; the text of a refusal or failure.
// The link's wake is `wake`. Abandoned (failed) when the token is cancelled.
async::awaitable<core::Result<Handshake>> connect_to_master(LocalSessionState::Core& core,
                                                            boost::asio::ip::tcp::socket socket,
                                                            const std::string& code, const std::string& name,
                                                            std::shared_ptr<async::Notifier> wake,
                                                            const async::CancelToken* token);

// A master's participant list held to what the master itself keeps to: at
// most kMaxParticipants members, names as the room shows them (cleaned and
// cut as the master cleans a joiner's). Anything else is left as it is.
void clean_participants(Json& message);

// Master clock minus local clock and whether the master keeps session-clock
// times, from a first line.
bool uses_session_clock(const Json& first_line);
double first_clock_offset(const Json& first_line);

struct JoinerArgs {
  Handshake first;
  std::shared_ptr<JoinerShared> shared;
  std::shared_ptr<async::CancelToken> token;
  Sink sink;
  std::string code;
  std::string name;
  boost::asio::ip::tcp::endpoint master;
  bool discovery = false;  // the room was found by its code, not a typed address
};
async::awaitable<void> joiner_session_loop(LocalSessionState::Core& core, JoinerArgs args);

// Parses "192.168.1.10:12345" or "[::1]:12345" (no host names).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace local_session
