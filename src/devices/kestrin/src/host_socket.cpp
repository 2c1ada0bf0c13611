#include "host_socket.hpp"

#include <array>

namespace kestrin {

namespace {
constexpr std::string_view kTimedOut = "Quorrel response timed out";
constexpr std::string_view kTooLarge = "Quorrel response is too large";
// A host that has this much unasked data waiting is flooding the stream.
constexpr std::size_t kMaxUnreadBytes = 4 * kMaxReplyLineBytes;
}  // namespace

core::Result<platform::TcpClient> connect_host() {
  auto connected = platform::TcpClient::connect(kHostAddress, kHostPort, kConnectTimeout);
  if (!connected) return core::fail(std::string("Quorrel is not running"));
  platform::TcpClient socket = std::move(*connected);
  if (auto set = socket.set_send_timeout(kSendTimeout); !set) return core::fail(std::move(set.error()));
  if (auto set = socket.set_no_delay(true); !set) return core::fail(std::move(set.error()));
  return socket;
}

core::Result<void> ReplyReader::discard_unread(platform::TcpClient& socket) {
  std::array<char, kReadChunkBytes> chunk;
  std::size_t discarded = 0;
  for (;;) {
    auto read = socket.receive(chunk, std::chrono::nanoseconds(0));
    if (!read || read->timed_out || read->closed()) return {};
    const std::string_view piece(chunk.data(), read->bytes);
    discarded += piece.size();
    if (discarded > kMaxUnreadBytes) return core::fail(std::string(kUnaskedReplyText));
    const std::size_t last_feed = piece.rfind('\n');
    if (last_feed == std::string_view::npos) {
      skipped_ = skipped_.value_or(0) + piece.size();
    } else if (last_feed + 1 == piece.size()) {
      skipped_ = std::nullopt;
    } else {
      skipped_ = piece.size() - last_feed - 1;
    }
  }
}

core::Result<std::string> ReplyReader::read_line(platform::TcpClient& socket, std::chrono::nanoseconds wait) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + wait;
  std::string line;
  line.reserve(512);
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return core::fail(std::string(kTimedOut));
    // Whole microseconds, truncated; the platform makes a zero at least 1 µs.
    if (auto set = socket.set_receive_timeout(std::chrono::duration_cast<std::chrono::microseconds>(left)); !set)
      return core::fail(std::move(set.error()));
    auto read = socket.receive(chunk, left);
    if (!read) return core::fail("could not read Quorrel response: " + read.error());
    const auto received = *read;
    if (received.timed_out) return core::fail(std::string(kTimedOut));
    if (received.closed()) return core::fail(std::string("Quorrel connection closed"));
    std::string_view piece(chunk.data(), received.bytes);
    if (skipped_) {
      // The rest of a line that began before the request went out.
      const std::size_t feed = piece.find('\n');
      if (feed == std::string_view::npos) {
        *skipped_ += piece.size();
        if (*skipped_ > kMaxReplyLineBytes) return core::fail(std::string(kTooLarge));
        continue;
      }
      skipped_ = std::nullopt;
      piece.remove_prefix(feed + 1);
    }
    const std::size_t feed = piece.find('\n');
    line.append(piece.substr(0, feed));
    if (line.size() > kMaxReplyLineBytes) return core::fail(std::string(kTooLarge));
    if (feed == std::string_view::npos) continue;
    if (feed + 1 < piece.size()) return core::fail(std::string(kUnaskedReplyText));
    // What has already arrived behind the line is looked at too: a second
    // line there makes this one as doubtful as one in the same read.
    auto behind = socket.receive(chunk, std::chrono::nanoseconds(0));
    if (behind && !behind->timed_out && !behind->closed()) return core::fail(std::string(kUnaskedReplyText));
    return line;
  }
}

}  // namespace kestrin
