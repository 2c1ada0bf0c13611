#pragma once
// The one TCP stream to the companion host and its line framing, over the
// platform's TCP client; everything above speaks in results and texts.

#include <chrono>
#include <cstddef>
#include <optional>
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
inline constexpr std::string_view kUnaskedReplyText = "Quorrel sent a reply that no request asked for";

// Connects to 127.0.0.1:47621 within 120 ms ("Quorrel is not running", the
// cause not reported), then sets the 300 ms send time-out and no-delay (the
// system's text when either fails; the new socket is closed).
// Thread-safe: yes.
core::Result<platform::TcpClient> connect_host();

// The host's side of the stream, cut into reply lines. The host answers each
// request with one line, but a host may also send a line nobody asked for;
// the stream carries no request identities, so such a line is told apart by
// when it came: whatever had arrived before a request went out, a line begun
// then included, can never be its reply, and when more than one line comes
// for one request, neither can be trusted to be its reply.
// Thread-safe: no (one stream, one reader, under the companion-host lock).
class ReplyReader {
 public:
  // Discards what arrived unasked, without waiting: the complete lines, and
  // the start of an unfinished one, whose rest is then skipped when it
  // comes. A host that keeps sending fails with kUnaskedReplyText; a closed
  // or failed stream is left for the exchange to find.
  core::Result<void> discard_unread(platform::TcpClient& socket);
  // Reads the reply line to the request just sent, without its line feed,
  // within `wait` (real time: the kernel's socket waits). More bytes behind
  // the line, in the same read or already arrived, fail the exchange with
  // kUnaskedReplyText.
  core::Result<std::string> read_line(platform::TcpClient& socket, std::chrono::nanoseconds wait);
  // For a new connection.
  void reset() { skipped_ = std::nullopt; }

 private:
  // Bytes of an unasked line whose line feed has not come yet; none when the
  // stream stands at the start of a line.
  std::optional<std::size_t> skipped_;
};

}  // namespace kestrin
