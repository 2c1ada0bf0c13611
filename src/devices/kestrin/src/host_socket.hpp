#pragma once
// The one TCP stream to the companion host and its line framing, over the
// platform's TCP client; everything above speaks in results and texts.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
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
// cause not reported), then sets the 300 ms send time-out, no-delay and
// quick acknowledgements (the system's text when one fails; the new socket
// is closed).
// Thread-safe: yes.
core::Result<platform::TcpClient> connect_host();

// What an exchange talks to: the host's side of the connection.
class HostStream {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~HostStream() = default;
  // The time the stream's waits run on.
  virtual Instant now() const = 0;
  // As platform::TcpClient::send_all.
  virtual core::Result<void> send_all(std::string_view bytes) = 0;
  virtual core::Result<void> set_receive_timeout(std::chrono::microseconds timeout) = 0;
  // As platform::TcpClient::receive: a zero wait reads only what has
  // already arrived.
  virtual core::Result<platform::TcpClient::Received> receive(std::span<char> buffer,
                                                              std::chrono::nanoseconds wait) = 0;
};

// The connection's socket as a HostStream, on the kernel's real time.
class SocketStream final : public HostStream {
 public:
  explicit SocketStream(platform::TcpClient& socket) : socket_(socket) {}
  Instant now() const override { return std::chrono::steady_clock::now(); }
  core::Result<void> send_all(std::string_view bytes) override { return socket_.send_all(bytes); }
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
// taken a line that was not its reply, so the exchange fails with
// kUnaskedReplyText and the connection must be given up. A line that comes
// while a request waits looks exactly like its reply and is taken as it;
// the reply that request was owed then comes later. For that reply to be
// found where no reply can be, and not taken by the next request, the next
// request goes out only once the connection has stayed quiet for as long as
// that reply can take: the quiet time below, counted from the moment the
// previous request went out. A reply that comes when the host usually
// answers leaves little of it to wait; one that came early leaves the rest.
// Thread-safe: no (one stream, one reader, under the companion-host lock).

inline constexpr std::size_t kAnswerTimesKept = 16;
inline constexpr std::chrono::milliseconds kPresumedAnswerTime{50};
inline constexpr std::chrono::milliseconds kQuietMargin{20};
inline constexpr std::chrono::milliseconds kLongestQuiet{500};

// What a connection knows of how long its host takes to answer. A host is
// taken at its word that no answer of it takes longer than twice its
// quickest and 20 ms: the quiet time is twice the quickest of the last 16
// answer times of ordinary exchanges (those with the 3.5 s deadline: a long
// command's answer comes when its work is done) and 20 ms more, at most
// 500 ms. Less would not do: a line taken for an answer may have come at
// once, and the answer it stood in for may then come that late, looking
// like the next request's own. An answer time counts only once the quiet
// time after its exchange passed with nothing arriving, so that it is known
// to have been its own answer (a stray line may have come quicker than the
// host can answer); until one has, the host is presumed to take 50 ms (a
// quiet time of 120 ms). An answer that comes after the quiet time then
// asked for shows a host slower than its quicker answers said: those are
// forgotten, and it counts at once.
class QuietTime {
 public:
  using Instant = HostStream::Instant;
  // The quiet time the connection asks for now.
  std::chrono::nanoseconds length() const;
  // What is left of it at `now` before the next request may go out; zero
  // before the first request.
  std::chrono::nanoseconds left(Instant now) const;
  // The quiet time before a request passed with nothing arriving.
  void kept();
  // The request went out at `at` (its last byte).
  void sent(Instant at);
  // Its reply line came in whole at `at`.
  void answered(Instant at, bool ordinary);

 private:
  std::optional<Instant> sent_;
  // The last exchange's answer time, until the quiet time after it passed.
  std::optional<std::chrono::nanoseconds> unconfirmed_;
  std::array<std::chrono::nanoseconds, kAnswerTimesKept> answer_times_{};
  std::size_t answers_ = 0;  // confirmed so far; the newest at (answers_ - 1) % kAnswerTimesKept
};

// Before a request goes out: waits `wait` for anything the host sends, and
// fails with kUnaskedReplyText as soon as anything arrives or has arrived
// since the last reply. A closed or failed stream is left for the exchange
// to find.
core::Result<void> refuse_unasked(HostStream& stream, std::chrono::nanoseconds wait);

// Reads the reply line to the request just sent, without its line feed,
// within `wait` (on the stream's time: the kernel's socket waits). More
// bytes behind the line, in the same read or already arrived, fail with
// kUnaskedReplyText.
core::Result<std::string> read_reply_line(HostStream& stream, std::chrono::nanoseconds wait);

// Why an exchange failed.
struct ExchangeError {
  std::string text;
  // Something came unasked during the quiet time before the request, which
  // was therefore not sent: it is safe to send on a new connection.
  bool unsent = false;
};

// One exchange on a connection: waits out the quiet time, sends the request
// line, and reads its reply line within `reply_wait` of the end of sending.
core::Expected<std::string, ExchangeError> exchange(HostStream& stream, QuietTime& quiet, std::string_view request_line,
                                                    std::chrono::nanoseconds reply_wait, bool ordinary);

}  // namespace kestrin
