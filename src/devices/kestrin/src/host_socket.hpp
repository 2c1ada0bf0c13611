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
#include "records/kestrin_response.hpp"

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
// the reply that request was owed then comes later, and it must not be
// taken by the next request: nothing in it, and nothing in when it comes
// (a host may grow slower at any request), would tell. So the next request
// goes out on the same connection only once that reply, had it still been
// owed, would have been found: half a second (the quiet time) after the
// last request went out, with nothing arriving since its reply, and only
// if that reply came within the quiet time of an ordinary exchange. Any
// other request goes out on a new connection, which no line of the old one
// reaches; it waits for nothing. So a stray line misleads at most the
// request it meets as long as the host answers each ordinary request
// within half a second; a slower answer misleads no other request either
// when the next one follows within half a second, or when the line its
// request took came later than that.
//
// A preparation's lines are the exception: the host answers its prepare
// and every poll of it with its identity, so the next poll, or the cancel,
// goes out at once on the connection when the last exchange there was that
// preparation's prepare or one of its polls, answered within the quiet time
// with `ok` and that identity, and nothing has come since. A host that keeps
// a preparation on the connection that started it can follow it then, and a
// preparation the host runs for a minute opens no connection for its polls.
// A stray line meets a chain of polls in one of four ways. Between two
// polls it is found before the next goes out, and that poll goes once on a
// new connection. Taken by a poll, it fails the preparation with "Quorrel
// preparation identity changed" when it says `ok` without this identity,
// and ends it with its text when it refuses; either way the chain is over
// and the answer it displaced is found as after any other exchange. When it
// repeats the identity, each later poll of the chain takes the answer of
// the poll before it, one reply behind; the chain's last request waits out
// the quiet time as any other, so the last answer owed is found before a
// request outside the chain goes out there, as long as the host answers
// within half a second.
// Thread-safe: no (one stream, one reader, under the companion-host lock).

inline constexpr std::chrono::milliseconds kQuietTime{500};

// Whether the next request may go out on the connection, from what the
// connection saw of its last exchange (its own time; nothing waits).
class QuietTime {
 public:
  using Instant = HostStream::Instant;
  // At `now`, the next request may go out on this connection: before its
  // first request, or once the quiet time after the last one went out has
  // passed and that one's reply came within it, in an ordinary exchange
  // (one with the 3.5 s deadline: a long command's answer comes when its
  // work is done, so a line that came sooner proves nothing). That nothing
  // came since the reply is for the exchange to find. A request that polls
  // or cancels the preparation `polls` (empty for any other) may also go
  // out at once, when that reply came within the quiet time and carried
  // this preparation on.
  bool allows(Instant now, std::string_view polls = {}) const;
  // The request went out at `at` (its last byte).
  void sent(Instant at, bool ordinary);
  // Its reply line came in whole at `at`.
  void answered(Instant at);
  // That reply said `ok` with the identity `id` of the preparation the
  // request started or polled.
  void carried_on(std::string id);

 private:
  std::optional<Instant> sent_;
  bool ordinary_ = true;
  bool reply_within_ = true;  // the last reply came within the quiet time of an ordinary exchange
  std::string preparation_;   // the preparation the last reply carried on, if any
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
  // The request was not sent, so it is safe to send on a new connection:
  // something had come unasked since the last reply, or (renew) the
  // connection may not carry it yet.
  bool unsent = false;
  // Nothing failed: the request goes on a new connection, which keeps what
  // the old one learned of its host.
  bool renew = false;
};

inline constexpr std::string_view kQuietNotOverText = "the connection's quiet time is not over";

// One exchange on a connection: refuses what came unasked since the last
// reply, refuses to send (renew) when the quiet time does not allow it and
// the host still holds the connection open, sends the request line, and
// reads its reply line within `reply_wait` of the end of sending. `polls`:
// the identity of the preparation the request polls or cancels, if it does.
core::Expected<std::string, ExchangeError> exchange(HostStream& stream, QuietTime& quiet, std::string_view request_line,
                                                    std::chrono::nanoseconds reply_wait, bool ordinary,
                                                    std::string_view polls = {});

// One request as the transport makes it on a connection: the exchange of
// its line within its reply time, the reply line read as its answer, and
// what the answer tells the quiet time of the preparation it starts or
// polls. A "status" answer's capabilities are left to the caller.
core::Expected<KestrinResponse, ExchangeError> exchange_request(HostStream& stream, QuietTime& quiet,
                                                                const Json& request,
                                                                std::optional<bool> async_preparation);

}  // namespace kestrin
