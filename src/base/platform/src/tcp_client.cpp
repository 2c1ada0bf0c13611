/*
 * A blocking IPv4 TCP client whose connect and receive keep to a deadline. Connecting is done on a
 * non-blocking socket so that the wait can be bounded, after which the socket is switched to
 * blocking. Receiving polls up to its deadline before it reads, while sending relies on the
 * socket's own time-out. Each object owns one descriptor, with -1 standing for none.
 */
#include "platform/tcp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/os_error.hpp"

namespace platform {

namespace {

core::Result<void> system_failure(int error) { return core::fail(core::os_error_text(error)); }

// Splits into whole seconds and a remainder below one million, as the kernel requires: 1500000
// becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::microseconds timeout) {
  // Zero would mean "no time-out at all" to the kernel.
  if (timeout.count() <= 0) timeout = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  return tv;
}

// A negative time would be rejected by ppoll; zero makes it look once without blocking.
timespec to_timespec(std::chrono::nanoseconds left) {
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  return timespec{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
}

// Waits until the socket is ready for `events` or the deadline passes;
// interrupted waits resume. A deadline already passed still looks once.
// Answers false on time-out, else the poll error.
core::Result<bool> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interruptions do not lengthen the total wait.
    const auto left = deadline - std::chrono::steady_clock::now();
    // ppoll takes nanoseconds: the kernel's own socket time-outs may expire
    // late by a fraction of their length, this wait keeps a deadline exact.
    const timespec wait = to_timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    pollfd p{fd, events, 0};
    const int n = ::ppoll(&p, 1, &wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    // Errors and hang-ups count as ready too; the caller's next socket call reveals them.
    return n > 0;
  }
}

}  // namespace

TcpClient::~TcpClient() { close(); }

// The source is left with -1, so its destructor does not close the descriptor that moved here.
TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), quick_ack_(std::exchange(other.quick_ack_, false)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  // Without this test, self-assignment would close the object's own connection.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    quick_ack_ = std::exchange(other.quick_ack_, false);
  }
  return *this;
}

void TcpClient::close() {
  // Clearing the field makes a second call harmless; the number may by then belong to another open
  // file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

core::Result<TcpClient> TcpClient::connect(std::string_view ipv4, std::uint16_t port,
                                           std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &address.sin_addr) != 1)
    return core::fail("invalid IPv4 address: " + std::string(ipv4));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  // From here the object owns the descriptor, so every early return closes it.
  TcpClient client(fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for.
    if (errno != EINPROGRESS && errno != EINTR) return core::fail(core::os_error_text(errno));
    TS_TRY(ready, wait_ready(fd, POLLOUT, deadline));
    if (!ready) return core::fail(core::os_error_text(ETIMEDOUT));
    int error = 0;
    socklen_t length = sizeof error;
    // A socket becomes writable when connecting fails as well; only this option tells the outcome.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return core::fail(core::os_error_text(errno));
    if (error != 0) return core::fail(core::os_error_text(error));
  }
  // Blocking from here on: sends and reads are bounded by the socket's own
  // time-outs and by receive's wait.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return core::fail(core::os_error_text(errno));
  return client;
}

core::Result<void> TcpClient::set_send_timeout(std::chrono::microseconds timeout) {
  const timeval tv = to_timeval(timeout);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return system_failure(errno);
  return {};
}

// Receive does its waiting in poll, so this limit matters only if the read after it still blocks.
core::Result<void> TcpClient::set_receive_timeout(std::chrono::microseconds timeout) {
  const timeval tv = to_timeval(timeout);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return system_failure(errno);
  return {};
}

core::Result<void> TcpClient::set_no_delay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return system_failure(errno);
  return {};
}

core::Result<void> TcpClient::set_quick_ack(bool on) {
  // Remembered because the kernel may leave quick-ack mode by itself; receive sets it again before
  // each wait.
  quick_ack_ = on;
  return apply_quick_ack();
}

core::Result<void> TcpClient::apply_quick_ack() {
  const int value = quick_ack_ ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value) != 0) return system_failure(errno);
  return {};
}

// The kernel may take only part: of 10 bytes it may accept 6, and the next pass sends the other 4.
// The send time-out bounds each pass, not the whole, and a failure can leave some bytes already
// sent.
core::Result<void> TcpClient::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writing to a closed connection then gives an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) return core::fail(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Zero bytes with the flag set means time-out; zero bytes without it means the peer closed its
// side, provided the buffer is not empty.
core::Result<TcpClient::Received> TcpClient::receive(std::span<char> buffer, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (quick_ack_) {
    if (auto set = apply_quick_ack(); !set) return core::fail(std::move(set.error()));
  }
  for (;;) {
    TS_TRY(ready, wait_ready(fd_, POLLIN, deadline));
    if (!ready) return Received{0, true};
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return Received{static_cast<std::size_t>(n), false};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) return Received{0, true};
    return core::fail(core::os_error_text(error));
  }
}

}  // namespace platform
