#include "host_socket.hpp"

#include <algorithm>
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
  // A host that writes a stray line and then its answer must not hold the
  // answer back until the next request carries this side's acknowledgement:
  // it would come just after that request went out and be taken for its.
  if (auto set = socket.set_quick_ack(true); !set) return core::fail(std::move(set.error()));
  return socket;
}

std::chrono::nanoseconds QuietTime::length() const {
  const std::size_t kept = std::min(answers_, kAnswerTimesKept);
  const std::chrono::nanoseconds quickest =
      kept == 0 ? std::chrono::nanoseconds(kPresumedAnswerTime)
                : *std::min_element(answer_times_.begin(), answer_times_.begin() + static_cast<std::ptrdiff_t>(kept));
  return std::min<std::chrono::nanoseconds>(2 * quickest + kQuietMargin, kLongestQuiet);
}

std::chrono::nanoseconds QuietTime::left(Instant now) const {
  if (!sent_) return std::chrono::nanoseconds::zero();
  return std::max<std::chrono::nanoseconds>(*sent_ + length() - now, std::chrono::nanoseconds::zero());
}

void QuietTime::kept() {
  if (!unconfirmed_) return;
  answer_times_[answers_ % kAnswerTimesKept] = *unconfirmed_;
  ++answers_;
  unconfirmed_.reset();
}

void QuietTime::sent(Instant at) {
  sent_ = at;
  unconfirmed_.reset();
}

void QuietTime::answered(Instant at, bool ordinary) {
  if (!ordinary || !sent_) return;
  const auto answer = std::max<std::chrono::nanoseconds>(at - *sent_, {});
  if (answer <= length()) {
    unconfirmed_ = answer;
    return;
  }
  // Slower than its quicker answers promised: the host is slower now (a
  // loaded machine, plug-ins at work), and only this answer speaks for it.
  // It counts at once, since it can only make the quiet time longer.
  answer_times_[0] = answer;
  answers_ = 1;
  unconfirmed_.reset();
}

core::Result<void> refuse_unasked(HostStream& stream, std::chrono::nanoseconds wait) {
  std::array<char, 1> byte;
  if (brought_bytes(stream.receive(byte, wait))) return core::fail(std::string(kUnaskedReplyText));
  return {};
}

core::Result<std::string> read_reply_line(HostStream& stream, std::chrono::nanoseconds wait) {
  const auto deadline = stream.now() + wait;
  std::string line;
  line.reserve(512);
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    const auto left = deadline - stream.now();
    if (left <= std::chrono::nanoseconds::zero()) return core::fail(std::string(kTimedOut));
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

core::Expected<std::string, ExchangeError> exchange(HostStream& stream, QuietTime& quiet, std::string_view request_line,
                                                    std::chrono::nanoseconds reply_wait, bool ordinary) {
  if (auto unasked = refuse_unasked(stream, quiet.left(stream.now())); !unasked)
    return core::Unexpected(ExchangeError{std::move(unasked.error()), true});
  quiet.kept();
  if (auto sent = stream.send_all(request_line); !sent) return core::Unexpected(ExchangeError{std::move(sent.error())});
  quiet.sent(stream.now());
  auto line = read_reply_line(stream, reply_wait);
  if (!line) return core::Unexpected(ExchangeError{std::move(line.error())});
  quiet.answered(stream.now(), ordinary);
  return std::move(*line);
}

}  // namespace kestrin
