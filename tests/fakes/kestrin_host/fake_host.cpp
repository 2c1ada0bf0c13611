#include "fakes/kestrin_host/fake_host.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrin_test {

namespace {

// The port is fixed, so test runs from other build trees would meet on it.
// Where the system allows, this process gets a network namespace of its own
// (before any thread starts), with only its loopback interface up; elsewhere
// the tests rely on ctest's resource lock.
const bool own_network = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}();

}  // namespace

core::Wake SleepAdvancedClock::wait_until(double deadline_ms, std::stop_token stop,
                                          const std::function<bool()>& woken) const {
  if (woken) {
    std::fprintf(stderr, "SleepAdvancedClock: a wait that a notification ends needs a core::VirtualClock\n");
    std::abort();
  }
  if (waiting_.fetch_add(1) != 0) {
    std::fprintf(stderr, "SleepAdvancedClock: two threads wait at once; they need a core::VirtualClock\n");
    std::abort();
  }
  if (const double now = time_.now_ms(); deadline_ms > now) time_.advance(deadline_ms - now);
  const core::Wake wake = time_.wait_until(deadline_ms, std::move(stop));
  waiting_.fetch_sub(1);
  return wake;
}

Json status_request() {
  Json out = Json::object();
  out["command"] = "status";
  return out;
}

FakeHost::FakeHost(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47621);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Another process may still hold the port for a moment.
  int bound = -1;
  for (int attempt = 0; attempt < 500; ++attempt) {
    bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (bound == 0 || errno != EADDRINUSE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (bound != 0 || ::listen(listener_, 16) != 0) {
    std::perror("fake host cannot listen on 127.0.0.1:47621");
    std::abort();
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHost::~FakeHost() { stop(); }

void FakeHost::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::vector<std::string> FakeHost::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeHost::commands() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    auto value = core::json::parse(line);
    out.push_back(value && value->contains("command") ? (*value)["command"].get<std::string>() : "?");
  }
  return out;
}

void FakeHost::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHost::send_unasked(const std::string& piece) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!open_fds_.empty()) fd = open_fds_.back();
  }
  if (fd >= 0) send_piece(fd, piece);
}

bool FakeHost::send_piece(int fd, const std::string& piece) {
  if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return false;
  // Loopback data is in the client's queue once nothing of it waits in ours.
  for (int waited = 0; waited < 2000; ++waited) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeHost::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  std::vector<std::string> held;  // the previous answer's `before_next`
  while (open) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t feed; open && (feed = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, feed);
      buffer.erase(0, feed + 1);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      for (const auto& piece : held) send_piece(fd, piece);
      auto request = core::json::parse(line);
      Answer answer = script_(request ? *request : Json());
      std::this_thread::sleep_for(answer.delay);
      bool whole = true;
      for (std::size_t i = 0; whole && i < answer.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(answer.gap);
        whole = send_piece(fd, answer.pieces[i]);
      }
      if (whole) ++answered_;
      held = std::move(answer.before_next);
      if (answer.close || stopping_.load()) open = false;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace kestrin_test
