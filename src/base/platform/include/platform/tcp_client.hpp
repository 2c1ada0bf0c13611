#pragma once
// A TCP client socket with time-outs: connecting within a time, sending
// whole buffers, and reading what arrives within a time. Error texts are the
// system's, in the form of core::os_error_text, so callers can word their
// own failures around them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace platform {

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to a dotted IPv4 address and port, giving up after `timeout`
  // ("Connection timed out (os error 110)"). A refused connection is the
  // system's text. Thread-safe: yes. Blocks up to `timeout`.
  static core::Result<TcpClient> connect(std::string_view ipv4, std::uint16_t port,
                                         std::chrono::milliseconds timeout);

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Socket options; the error is the system's text.
  core::Result<void> set_send_timeout(std::chrono::microseconds timeout);
  core::Result<void> set_receive_timeout(std::chrono::microseconds timeout);
  core::Result<void> set_no_delay(bool on);
  // Acknowledges what arrives at once instead of with the next bytes sent,
  // so that a peer whose small writes wait for the acknowledgement of the
  // one before (Nagle's algorithm) sends each when it writes it, rather than
  // when this side next sends. The system leaves that mode by itself, so
  // every receive asks for it again (a failure there is the read's).
  core::Result<void> set_quick_ack(bool on);

  // Sends every byte, resuming after interrupted sends; a peer that went
  // away never raises SIGPIPE. A send that cannot finish within the send
  // time-out fails with the system's would-block text; one that sends
  // nothing fails with "failed to write whole buffer".
  core::Result<void> send_all(std::string_view bytes);

  // What one read brought: some bytes, nothing because the peer closed the
  // connection, or nothing because the time ran out.
  struct Received {
    std::size_t bytes = 0;
    bool timed_out = false;
    bool closed() const { return bytes == 0 && !timed_out; }
  };
  // Waits at most `timeout` for bytes (interrupted waits resume for the rest
  // of it; zero reads only what has already arrived), then reads at most
  // `buffer.size()` of them. A receive time-out
  // set on the socket that expires counts as timed out too; any other
  // failure is the system's text.
  core::Result<Received> receive(std::span<char> buffer, std::chrono::nanoseconds timeout);

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  core::Result<void> apply_quick_ack();
  int fd_ = -1;
  bool quick_ack_ = false;
};

}  // namespace platform
