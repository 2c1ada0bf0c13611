#include "host_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "platform/open_url.hpp"

namespace kestrin {

namespace {

constexpr std::string_view kNotRunning = "Quorrel is not running";

std::string system_text(int error_number) { return platform::os_error_text(error_number); }

timeval to_timeval(std::chrono::nanoseconds left) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left);
  // Zero would mean "no time-out at all" to the kernel.
  if (micros.count() <= 0) micros = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micros.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(micros.count() % 1'000'000);
  return tv;
}

// Connects without blocking longer than the time-out; false on any failure.
bool connect_within(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
      break;
    }
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

HostSocket::~HostSocket() { close(); }

HostSocket::HostSocket(HostSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HostSocket& HostSocket::operator=(HostSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HostSocket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

core::Result<HostSocket> HostSocket::connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(std::string(kNotRunning));
  HostSocket socket(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kHostPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_within(fd, address, kConnectTimeout)) return core::fail(std::string(kNotRunning));

  const timeval send_timeout = to_timeval(kSendTimeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0)
    return core::fail(system_text(errno));
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return core::fail(system_text(errno));
  return socket;
}

core::Result<void> HostSocket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a host that went away must not end the program by SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(system_text(errno));
    }
    if (n == 0) return core::fail(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::string> HostSocket::read_line(std::chrono::steady_clock::time_point deadline) {
  std::string line;
  line.reserve(512);
  char chunk[kReadChunkBytes];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return core::fail(std::string("Quorrel response timed out"));
    const timeval receive_timeout = to_timeval(deadline - now);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0)
      return core::fail(system_text(errno));
    // The kernel lets long socket time-outs expire late (by up to an eighth
    // of their length); a precise wait keeps the deadline a deadline.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::ppoll(&readable, 1, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return core::fail(std::string("Quorrel response timed out"));
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT)
        return core::fail(std::string("Quorrel response timed out"));
      return core::fail("could not read Quorrel response: " + system_text(error));
    }
    if (n == 0) return core::fail(std::string("Quorrel connection closed"));
    const std::string_view piece(chunk, static_cast<std::size_t>(n));
    const std::size_t feed = piece.find('\n');
    line.append(piece.substr(0, feed));
    if (line.size() > kMaxReplyLineBytes) return core::fail(std::string("Quorrel response is too large"));
    if (feed != std::string_view::npos) return line;
  }
}

}  // namespace kestrin
