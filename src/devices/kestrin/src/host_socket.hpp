#pragma once
// The one TCP stream to the companion host and its line framing, over the
// platform's TCP client; everything above speaks in results and texts.

#include <chrono>
#include <cstddef>
#include <span>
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

// What the reply framing reads from: the host's side of the connection.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual core::Result<void> set_receive_timeout(std::chrono::microseconds timeout) = 0;
  // As platform::TcpClient::receive: a zero wait reads only what has
  // already arrived.
  virtual core::Result<platform::TcpClient::Received> receive(std::span<char> buffer,
                                                              std::chrono::nanoseconds wait) = 0;
};

// The connection's socket as a ReplyStream.
class SocketReplies final : public ReplyStream {
 public:
  explicit SocketReplies(platform::TcpClient& socket) : socket_(socket) {}
  core::Result<void> set_receive_timeout(std::chrono::microseconds timeout) override {
    return socket_.set_receive_timeout(timeout);
  }
  core::Result<platform::TcpClient::Received> receive(std::span<char> buffer,
                                                      std::chrono::nanoseconds wait) override {
    return socket_.receive(buffer, wait);
  }

 private:
  platform::TcpClient& socket_;
};

// The host answers each request with one line, and the stream carries no
// request identities: a line the host sends unasked can be told apart only
// when it is found where no reply can be, that is before a request went
// out, or behind the reply to one. Once that happens some request may have
// taken a line that was not its reply, and every later reply may be one
// behind, so the exchange fails with kUnaskedReplyText and the connection
// must be given up. A line that comes while a request waits looks exactly
// like its reply and is taken as it.
// Thread-safe: no (one stream, one reader, under the companion-host lock).

// Before a request goes out: fails with kUnaskedReplyText when anything has
// arrived since the last reply, without waiting. A closed or failed stream
// is left for the exchange to find.
core::Result<void> refuse_unasked(ReplyStream& stream);

// Reads the reply line to the request just sent, without its line feed,
// within `wait` (real time: the kernel's socket waits). More bytes behind
// the line, in the same read or already arrived, fail with
// kUnaskedReplyText.
core::Result<std::string> read_reply_line(ReplyStream& stream, std::chrono::nanoseconds wait);

}  // namespace kestrin
