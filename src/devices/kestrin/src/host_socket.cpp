#include "host_socket.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "kestrin/kestrin_core.hpp"

namespace kestrin {

namespace {
constexpr std::string_view kTimedOut = "Quorrel response timed out";
constexpr std::string_view kTooLarge = "Quorrel response is too large";

bool brought_bytes(const core::Result<platform::TcpClient::Received>& read) {
  return read && !read->timed_out && !read->closed();
}

std::string_view string_member(const Json& request, std::string_view name) {
  if (!request.is_object()) return {};
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The preparation a request polls or cancels: none for any other request.
std::string_view polled_preparation(const Json& request) {
  const std::string_view command = string_member(request, "command");
  if (command != "preparationStatus" && command != "cancelPreparation") return {};
  return string_member(request, "requestId");
}

// The preparation an answer carries on: its prepare was answered pending
// with an identity, or a poll with the identity it asked about. A cancel
// ends the preparation, and a refusal ends the chain whatever it says.
std::string_view carried_preparation(const Json& request, const KestrinResponse& reply) {
  if (!reply.ok || reply.request_id.empty()) return {};
  if (is_long_command(request)) return reply.pending ? std::string_view(reply.request_id) : std::string_view();
  const bool its_poll =
      string_member(request, "command") == "preparationStatus" && string_member(request, "requestId") == reply.request_id;
  return its_poll ? std::string_view(reply.request_id) : std::string_view();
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

bool QuietTime::allows(Instant now, std::string_view polls) const {
  if (!sent_) return true;
  if (!reply_within_) return false;
  if (!polls.empty() && polls == preparation_) return true;
  return now - *sent_ >= kQuietTime;
}

void QuietTime::sent(Instant at, bool ordinary) {
  sent_ = at;
  ordinary_ = ordinary;
  // Until its reply came, no reply is known to have come within it, nor
  // to have carried a preparation on.
  reply_within_ = false;
  preparation_.clear();
}

void QuietTime::answered(Instant at) {
  reply_within_ = sent_ && ordinary_ && at - *sent_ <= kQuietTime;
}

void QuietTime::carried_on(std::string id) { preparation_ = std::move(id); }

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
                                                    std::chrono::nanoseconds reply_wait, bool ordinary,
                                                    std::string_view polls) {
  std::array<char, 1> byte;
  const auto there = stream.receive(byte, std::chrono::nanoseconds(0));
  if (brought_bytes(there)) return core::Unexpected(ExchangeError{std::string(kUnaskedReplyText), true});
  // A connection the host closed is left for the request to find, as it
  // always was: a new one would reach whatever listens now, and what this
  // one learned of its host would no longer hold.
  const bool open = there && there->timed_out;
  if (open && !quiet.allows(stream.now(), polls))
    return core::Unexpected(ExchangeError{std::string(kQuietNotOverText), true, true});
  if (auto sent = stream.send_all(request_line); !sent) return core::Unexpected(ExchangeError{std::move(sent.error())});
  quiet.sent(stream.now(), ordinary);
  auto line = read_reply_line(stream, reply_wait);
  if (!line) return core::Unexpected(ExchangeError{std::move(line.error())});
  quiet.answered(stream.now());
  return std::move(*line);
}

core::Expected<KestrinResponse, ExchangeError> exchange_request(HostStream& stream, QuietTime& quiet,
                                                                const Json& request,
                                                                std::optional<bool> async_preparation) {
  const auto wait = reply_time(request, async_preparation);
  auto line = exchange(stream, quiet, request_line(request), wait, wait == kReplyTime, polled_preparation(request));
  if (!line) return core::Unexpected(std::move(line.error()));
  auto reply = read_reply(*line, request);
  if (!reply) return core::Unexpected(ExchangeError{std::move(reply.error())});
  quiet.carried_on(std::string(carried_preparation(request, *reply)));
  return std::move(*reply);
}

}  // namespace kestrin
