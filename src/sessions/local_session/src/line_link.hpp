#pragma once
// One TCP connection of a LAN session carrying newline-delimited JSON: a
// reader that splits what arrives into lines (keeping one ready line at a
// time, so a peer that floods is read only as fast as its lines are used),
// and a writer that sends one line under a deadline. Executor thread only.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "local_session/async.hpp"

namespace local_session {

// No line of a peer may be longer than this; a longer one is a read failure
// before more of it is kept.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// Bytes taken from the socket at once, as the session's buffered reader.
inline constexpr std::size_t kReadChunkBytes = 8192;
// Every line write must finish within this time.
inline constexpr double kWriteDeadlineMs = 2000;
// Lines one peer may send, either way: bursts of up to kLineBurst, and no
// more than kLinesPerSecond on average. The program's own joiners send a few
// a second (pings, clock samples, readiness, transition reports every
// 100 ms), its masters a few dozen at most (the room's participant lists,
// paced to 20 a second, commands and confirmations); a peer that goes past
// the budget is not a device to keep, and its link is dropped.
inline constexpr double kLineBurst = 200;
inline constexpr double kLinesPerSecond = 100;

struct LineEvent {
  enum class Kind { line, end, failure };
  Kind kind = Kind::line;
  std::string text;  // the line without its terminator (and a CR before it)
};

class LineLink : public std::enable_shared_from_this<LineLink> {
 public:
  using tcp = boost::asio::ip::tcp;

  // `wake` is notified whenever a line (or the end) is ready to take.
  LineLink(tcp::socket socket, std::shared_ptr<async::Notifier> wake, std::size_t max_line = kMaxLineBytes);
  ~LineLink();

  // Starts the reader; lines are then offered through `take`.
  void start_reading();
  // The ready line, end or failure, if any; taking it lets the reader go on.
  std::optional<LineEvent> take();
  bool has_event() const { return ready_.has_value(); }

  enum class Written { ok, cancelled, timed_out, failed };
  // Writes `line` and a line feed before the deadline (executor clock),
  // looking at the token first every time it resumes. Anything but ok may
  // leave the line partly sent, so the caller ends the link.
  async::awaitable<Written> send_line(std::string line, const async::CancelToken* token, double deadline_ms);
  // The same within 2 s: true only when the whole line went out.
  async::awaitable<bool> write_line(std::string line, const async::CancelToken& token);

  // Shuts down the sending direction and closes the socket; the reader ends.
  void close();
  bool closed() const { return closed_; }
  // The reader's own loop (started by start_reading).
  async::awaitable<void> read_loop();
  const std::shared_ptr<async::Notifier>& wake() const { return wake_; }
  tcp::socket& socket() { return socket_; }

 private:
  std::optional<LineEvent> extract_line();

  tcp::socket socket_;
  std::shared_ptr<async::Notifier> wake_;
  std::shared_ptr<async::Notifier> room_;  // the reader waits here while a line is ready
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::optional<LineEvent> ready_;
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace local_session
