#pragma once
// The one TCP stream to the companion host and its line framing, over the
// platform's TCP client; everything above speaks in results and texts.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/tcp_client.hpp"

namespace kestrin {

inline constexpr std::string_view kHostAddress = "127.0.0.1";
inline constexpr unsigned short kHostPort = 47621;
inline constexpr std::chrono::milliseconds kConnectTimeout{120};
inline constexpr std::chrono::milliseconds kSendTimeout{300};
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxReplyLineBytes = 262'144;

// Connects to 127.0.0.1:47621 within 120 ms ("Quorrel is not running", the
// cause not reported), then sets the 300 ms send time-out and no-delay (the
// system's text when either fails; the new socket is closed).
// Thread-safe: yes.
core::Result<platform::TcpClient> connect_host();

// Reads one reply line, without its line feed, within `wait` (real time: the
// kernel's socket waits). Bytes after the line feed in the same read are
// dropped. Thread-safe: no (one stream, one reader).
core::Result<std::string> read_line(platform::TcpClient& socket, std::chrono::nanoseconds wait);

}  // namespace kestrin
