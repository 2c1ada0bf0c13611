#pragma once
// The one TCP stream to the companion host and its line framing. The socket
// calls live here alone; everything above speaks in results and texts.

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrin {

inline constexpr unsigned short kHostPort = 47621;
inline constexpr std::chrono::milliseconds kConnectTimeout{120};
inline constexpr std::chrono::milliseconds kSendTimeout{300};
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxReplyLineBytes = 262'144;

class HostSocket {
 public:
  HostSocket() = default;
  ~HostSocket();
  HostSocket(HostSocket&& other) noexcept;
  HostSocket& operator=(HostSocket&& other) noexcept;
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // Connects to 127.0.0.1:47621 within 120 ms ("Quorrel is not running"),
  // then sets the 300 ms send time-out and no-delay (the system's text when
  // either fails; the new socket is closed). Thread-safe: yes.
  static core::Result<HostSocket> connect();

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Sends every byte, resuming after interrupted sends.
  core::Result<void> send_all(std::string_view bytes);

  // Reads one reply line, without its line feed, by the steady-clock
  // deadline. Bytes after the line feed in the same read are dropped.
  core::Result<std::string> read_line(std::chrono::steady_clock::time_point deadline);

 private:
  explicit HostSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestrin
