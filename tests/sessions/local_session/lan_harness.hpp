#pragma once
// Devices of a LAN room inside one test process: each has its own session
// state and executor on one shared virtual clock, session and wall clocks
// derived from it (so clock offsets are exact), and a recorder of the events
// its sessions emit. Peers outside the room code are raw TCP sockets that
// record what they receive.

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "local_session/group_layers.hpp"
#include "local_session/local_session_state.hpp"
#include "local_session/session_commands.hpp"
#include "session_core.hpp"

namespace lan_test {

using core::json::Json;
using namespace std::chrono_literals;

// How long a raw peer waits for what it expects. Generous: a room admitting
// dozens of peers in a sanitizer build on a loaded machine takes seconds per
// line, and only a failing test ever waits it out. Tests that expect nothing
// pass their own short limit.
inline constexpr std::chrono::milliseconds kPeerPatience = 30s;

inline std::string type_of(const Json& event) {
  return event.is_object() && event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>()
                                                                                 : std::string();
}

// Every event a device's sessions emitted, in order.
class Recorder {
 public:
  local_session::EventEmitter emitter() {
    return [this](const Json& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  std::vector<Json> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : all())
      if (type_of(e) == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(type_of(e));
    return out;
  }
  // Waits (in real time, at most `limit`) until `count` events of `type`.
  std::optional<Json> wait_type(const std::string& type, std::size_t count = 1,
                                std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) {
        if (type_of(e) == type && ++n == count) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

// A UDP port nobody uses right now, for a room's discovery in a test.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// An interface address that is never on this machine's wires: it only makes
// the host reply list an address, from which a test reads the room's port.
inline constexpr std::uint32_t kListedAddress = (10u << 24) | (255u << 16) | (255u << 8) | 1u;

struct DeviceOptions {
  double session_base = 1'700'000'000'000.0;
  double wall_offset = 0;  // wall clock minus session clock
  std::uint16_t discovery_port = 0;
  // Added to the session clock at every reading after the first: two
  // readings never agree, so a message built twice is told apart.
  double session_tick = 0;
};

class Device {
 public:
  Device(std::shared_ptr<core::VirtualClock> clock, DeviceOptions options)
      : clock_(clock), state_(make_options(clock, options)) {}

  local_session::LocalSessionState& state() { return state_; }
  Recorder& events() { return events_; }
  local_session::LocalSessionState::Core& core() { return *state_.core(); }
  double session_now() const { return state_.core()->options.session_ms(); }

  core::Result<Json> host(const std::string& code, const std::string& name = "Master") {
    return local_session::host_command(state_, events_.emitter(), code, name);
  }
  core::Result<Json> join(const std::string& code, const std::string& name, std::optional<std::string> address) {
    return local_session::join_command(state_, events_.emitter(), code, name, address);
  }
  // A join on a thread of its own, for joins that need virtual time to move.
  std::future<core::Result<Json>> join_async(const std::string& code, const std::string& name,
                                             std::optional<std::string> address) {
    return std::async(std::launch::async, [=, this] { return join(code, name, address); });
  }

  // Lets the executor handle what the sockets have delivered by now.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(5ms);
      std::promise<void> done;
      state_.core()->executor->post([&] { done.set_value(); });
      done.get_future().wait();
    }
  }

 private:
  static local_session::LanOptions make_options(const std::shared_ptr<core::VirtualClock>& clock,
                                                const DeviceOptions& o) {
    local_session::LanOptions options;
    options.clock = clock;
    options.session_ms = [clock, base = o.session_base, tick = o.session_tick,
                          readings = std::make_shared<std::atomic<std::uint64_t>>(0)] {
      return base + clock->now_ms() + tick * static_cast<double>(readings->fetch_add(1));
    };
    options.wall_ms = [clock, base = o.session_base + o.wall_offset] { return base + clock->now_ms(); };
    options.discovery_port = o.discovery_port;
    options.interfaces = [] {
      return core::Result<std::vector<platform::InterfaceAddress>>(
          std::vector<platform::InterfaceAddress>{{"test0", kListedAddress, std::nullopt}});
    };
    options.limited_broadcast = false;
    return options;
  }

  std::shared_ptr<core::VirtualClock> clock_;
  Recorder events_;
  local_session::LocalSessionState state_;
};

// The native layers as a log of what the session asked of them, in order;
// events are emitted as the default layers emit them. Thread-safe.
class LayerLog : public local_session::GroupLayers {
 public:
  void activate(std::string_view channel, std::string_view code) override {
    add("activate " + std::string(channel) + " " + std::string(code));
  }
  void deactivate(std::string_view channel) override { add("deactivate " + std::string(channel)); }
  void local_closed(std::uint64_t operation) override { add("local_closed " + std::to_string(operation)); }
  void accept_confirmation(std::string_view, const Json& event) override {
    add("accept_confirmation " + event.value("runId", std::string()));
  }
  void observe_command(std::string_view, const Json& event, local_session::Emit emit,
                       local_session::ReadyAnswer) override {
    add("observe_command " + event.value("command_id", std::string()));
    emit(event);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& call) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  // Waits (in real time, at most `limit`) until `call` was made.
  bool wait_for(const std::string& call, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Moves virtual time in steps, letting the devices handle their sockets
// after each: real writes take real time, and one jump past a write's 2 s
// limit while it is in flight would look like a peer that stopped reading.
inline void walk(core::VirtualClock& clock, std::initializer_list<Device*> devices, double ms, double step = 250) {
  double left = ms;
  while (left > 0) {
    const double now = std::min(step, left);
    clock.advance(now);
    left -= now;
    for (Device* device : devices) device->settle();
  }
}

// A call that waits on virtual time, run on a thread of its own. Time moves
// only when the test moves it; should the test end early (a failed
// assertion), time is moved on until the call has answered, so that the
// future's destructor never waits for a moment that would not come.
template <typename T>
class Pending {
 public:
  Pending(core::VirtualClock& clock, std::future<T> future) : clock_(clock), future_(std::move(future)) {}
  ~Pending() {
    for (int i = 0; i < 60 && future_.valid() && future_.wait_for(10ms) != std::future_status::ready; ++i) {
      clock_.advance(1'000);
    }
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  bool ready(std::chrono::milliseconds limit = 0ms) { return future_.wait_for(limit) == std::future_status::ready; }
  T get() { return future_.get(); }
  // Moves time to each moment the session waits for, once it waits there,
  // until the call answers; false when it has not after `moments` of them.
  bool run_to_answer(int moments = 100) {
    for (int i = 0; i < moments; ++i) {
      if (ready()) return true;
      // No moment left: the call is answering from what it has.
      if (clock_.wait_for_deadline(200ms)) clock_.advance_to_next_deadline();
    }
    return ready(5s);
  }
  // Waits (in real time, at most `limit`) until the earliest moment the
  // session waits for is `at_ms`: a timer of a step already done is gone.
  bool waits_until(double at_ms, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (clock_.next_deadline_ms() != at_ms) {
      if (std::chrono::steady_clock::now() >= until || ready()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  core::VirtualClock& clock_;
  std::future<T> future_;
};

// The room's TCP port from a host reply.
inline std::uint16_t room_port(const Json& host_reply) {
  const std::string address = host_reply.at("addresses").at(0).get<std::string>();
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}
inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP peer driven by the test: what it writes goes out as given; what it
// reads comes back line by line.
// Whether `fd` is ready for `events` (something to read: POLLIN) before
// `until`. A signal that cuts the wait short (a fuzzer's timer) resumes it
// for the rest.
inline bool ready(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}
inline bool readable(int fd, std::chrono::steady_clock::time_point until) { return ready(fd, POLLIN, until); }

class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    if (fd_ >= 0) {
      int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  // A peer connected to 127.0.0.1:port, or one that is not connected and
  // says why (`failure`).
  static RawPeer connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return failed("socket", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // A signal (a fuzzer's timer) that cuts the wait short leaves the
      // connection under way: it is waited for, not given up.
      const int error = errno == EINTR ? finish_connecting(fd) : errno;
      if (error != 0) {
        ::close(fd);
        return failed("connect", error);
      }
    }
    return RawPeer(fd);
  }
  RawPeer(RawPeer&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        eof_(other.eof_),
        failure_(std::move(other.failure_)) {}
  RawPeer& operator=(RawPeer&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      buffer_ = std::move(other.buffer_);
      eof_ = other.eof_;
      failure_ = std::move(other.failure_);
    }
    return *this;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Why connect_to made no connection: the call that failed and the system's
  // text ("connect: Connection refused").
  const std::string& failure() const { return failure_; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_line(const Json& value) { return send(core::json::dump(value) + "\n"); }
  // The next line, or none when the limit passes or the peer closed.
  std::optional<std::string> line(std::chrono::milliseconds limit = kPeerPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return out;
      }
      if (!fill(until)) return std::nullopt;
    }
  }
  std::optional<Json> json_line(std::chrono::milliseconds limit = kPeerPatience) {
    auto text = line(limit);
    if (!text) return std::nullopt;
    auto value = core::json::parse(*text);
    if (!value) return std::nullopt;
    return *value;
  }
  // Whether the other side closed within `limit` (reading and dropping what came before).
  bool closed(std::chrono::milliseconds limit = kPeerPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fill(until)) {
    }
    return eof_;
  }
  const std::string& pending() const { return buffer_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_ || fd_ < 0) return false;
    if (!readable(fd_, until)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR) n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The outcome (0 or an errno) of a connect that a signal interrupted.
  static int finish_connecting(int fd) {
    if (!ready(fd, POLLOUT, std::chrono::steady_clock::now() + kPeerPatience)) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
  static RawPeer failed(const char* call, int error) {
    RawPeer peer(-1);
    peer.failure_ = std::string(call) + ": " + std::strerror(error);
    return peer;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::string failure_;
};

// A UDP socket on a loopback address of the test's choosing (127.0.0.1 to
// 127.255.255.254 all reach this machine), sending datagrams to a local port
// and reading what comes back.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint32_t address = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      failure_ = std::string(fd_ < 0 ? "socket: " : "bind: ") + std::strerror(errno);
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  // Empty when the socket is ready, else why it is not.
  const std::string& failure() const { return failure_; }
  bool send(std::uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  }
  // The next datagram, or none when `limit` passes first.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    if (!readable(fd_, std::chrono::steady_clock::now() + limit)) return std::nullopt;
    char bytes[256];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    if (n < 0) return std::nullopt;
    return std::string(bytes, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string failure_;
};

inline Json hello(const std::string& code, const std::string& name, int lan = 2, int start = 4, int failure = 1) {
  return Json{{"code", code},
              {"lan_protocol", lan},
              {"name", name},
              {"queue_failure_protocol", failure},
              {"start_protocol", start},
              {"type", "hello"}};
}

// A TCP listener on 127.0.0.1 that hands each accepted connection to the test.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() { close(); }
  std::uint16_t port() const { return port_; }
  std::optional<RawPeer> accept(std::chrono::milliseconds limit = kPeerPatience) {
    if (!readable(fd_, std::chrono::steady_clock::now() + limit)) return std::nullopt;
    int fd = ::accept(fd_, nullptr, nullptr);
    while (fd < 0 && errno == EINTR) fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return std::nullopt;
    return RawPeer(fd);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace lan_test
