#include "host_socket.hpp"

#include <array>

namespace kestrin {

namespace {
constexpr std::string_view kTimedOut = "Quorrel response timed out";
constexpr std::string_view kTooLarge = "Quorrel response is too large";

bool brought_bytes(const core::Result<platform::TcpClient::Received>& read) {
  return read && !read->timed_out && !read->closed();
}
}  // namespace

core::Result<platform::TcpClient> connect_host() {
  auto connected = platform::TcpClient::connect(kHostAddress, kHostPort, kConnectTimeout);
  if (!connected) return core::fail(std::string("Quorrel is not running"));
  platform::TcpClient socket = std::move(*connected);
  if (auto set = socket.set_send_timeout(kSendTimeout); !set) return core::fail(std::move(set.error()));
  if (auto set = socket.set_no_delay(true); !set) return core::fail(std::move(set.error()));
  return socket;
}

core::Result<void> refuse_unasked(ReplyStream& stream) {
  std::array<char, 1> byte;
  if (brought_bytes(stream.receive(byte, std::chrono::nanoseconds(0))))
    return core::fail(std::string(kUnaskedReplyText));
  return {};
}

core::Result<std::string> read_reply_line(ReplyStream& stream, std::chrono::nanoseconds wait) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + wait;
  std::string line;
  line.reserve(512);
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return core::fail(std::string(kTimedOut));
    // Whole microseconds, truncated; the platform makes a zero at least 1 µs.
    if (auto set = stream.set_receive_timeout(std::chrono::duration_cast<std::chrono::microseconds>(left)); !set)
      return core::fail(std::move(set.error()));
    auto read = stream.receive(chunk, left);
    if (!read) return core::fail("could not read Quorrel response: " + read.error());
    const auto received = *read;
    if (received.timed_out) return core::fail(std::string(kTimedOut));
    if (received.closed()) return core::fail(std::string("Quorrel connection closed"));
    const std::string_view piece(chunk.data(), received.bytes);
    const std::size_t feed = piece.find('\n');
    line.append(piece.substr(0, feed));
    if (line.size() > kMaxReplyLineBytes) return core::fail(std::string(kTooLarge));
    if (feed == std::string_view::npos) continue;
    if (feed + 1 < piece.size()) return core::fail(std::string(kUnaskedReplyText));
    // What has already arrived behind the line is looked at too: a second
    // line there makes this one as doubtful as one in the same read.
    if (brought_bytes(stream.receive(chunk, std::chrono::nanoseconds(0))))
      return core::fail(std::string(kUnaskedReplyText));
    return line;
  }
}

}  // namespace kestrin
