/*
 * Plays a scripted host that speaks JSON lines over a loopback port, and supplies a self-advancing
 * clock and request builders for its tests. An acceptor thread gives each connection a reader
 * thread, which records a line, asks the script for an answer and writes it; lines due at a set
 * time get writer threads of their own. mutex_ guards the recorded lines, the open links and the
 * thread list, while a link's own mutex keeps writes apart from its close. Shutting down ends
 * accepting first, then wakes the readers, then joins the threads.
 */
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
  // The flags were read first, so IFF_UP is added to those already set instead of replacing them.
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}();

}  // namespace

// Moves the time by exactly what is missing, so the inner wait finds its deadline reached: at 1000
// ms a deadline of 1002 advances by 2, and a deadline already past moves nothing.
core::Wake SleepAdvancedClock::wait_until(double deadline_ms, std::stop_token stop,
                                          const std::function<bool()>& woken) const {
  if (woken) {
    std::fprintf(stderr, "SleepAdvancedClock: a wait that a notification ends needs a core::VirtualClock\n");
    std::abort();
  }
  // fetch_add returns the count before the increment, so a lone waiter sees 0 and an overlapping
  // one sees at least 1.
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

Json control_request(int value) {
  Json out = Json::object();
  out["command"] = "control";
  out["targetId"] = "rack-1";
  Json cc = Json::object();
  cc["cc"] = 1;
  cc["value"] = value;
  out["ccs"] = Json::array({cc});
  return out;
}

FakeHost::Script refusing_with_one_stray(StrayTiming timing, int met) {
  // Held by shared_ptr because std::function copies its target: copies of the script share one
  // flag, and the stray line is sent once among them.
  auto strayed = std::make_shared<std::atomic<bool>>(false);
  return [timing, met, strayed](const Json& request) {
    if (request.value("command", "") != "control") {
      Answer a = Answer::ok({{"protocolVersion", 3}, {"capabilities", {"asyncPreparation"}}});
      a.delay = timing.answer;
      return a;
    }
    const int value = request["ccs"][0]["value"].get<int>();
    Answer a = Answer::line(R"({"ok":false,"error":"refused control )" + std::to_string(value) + R"("})");
    a.delay = timing.answer;
    // The flag is touched only for the value `met`, since && stops earlier for others. With answer
    // 20 ms and stray 50 ms, the stray line is due 30 ms after the refusal; with stray 5 ms it
    // comes 15 ms before.
    if (value == met && !strayed->exchange(true)) a.unasked_at = {{timing.stray, R"({"ok":true})" "\n"}};
    return a;
  };
}

std::vector<int> control_values(const FakeHost& host) {
  std::vector<int> out;
  for (const auto& line : host.lines()) {
    auto request = core::json::parse(line);
    if (request && request->value("command", "") == "control") out.push_back((*request)["ccs"][0]["value"].get<int>());
  }
  return out;
}

FakeHost::FakeHost(Script script)
    : FakeHost(ConnectionScript([script = std::move(script)](const Json& request, int) { return script(request); })) {}

FakeHost::FakeHost(ConnectionScript script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47621);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Another process may still hold the port for a moment.
  int bound = -1;
  // Up to 500 tries 20 ms apart, about 10 s; an error other than a busy port ends the tries at
  // once.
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

void FakeHost::stop_listening() {
  // The exchange lets one call do the work. The acceptor notices the flag within its 20 ms poll
  // and is joined before the close, so it does not poll a closed descriptor.
  if (!listening_.exchange(false)) return;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
}

void FakeHost::stop() {
  if (stopping_.exchange(true)) return;
  stop_listening();
  {
    std::lock_guard lock(mutex_);
    // Shutting down makes a blocked recv return, while the close is left to the connection's own
    // thread.
    for (const auto& link : links_) ::shutdown(link->fd, SHUT_RDWR);
  }
  // A connection's thread may start a writer while the others are joined.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that the joins run without mutex_, which the ending threads need; the loop
      // repeats until a pass finds no thread added meanwhile.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

std::vector<std::string> FakeHost::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeHost::commands() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    auto value = core::json::parse(line);
    // A line without a command still yields "?", so positions match those of lines().
    out.push_back(value && value->contains("command") ? (*value)["command"].get<std::string>() : "?");
  }
  return out;
}

void FakeHost::accept_loop() {
  while (listening_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->number = ++connections_;
    // The link and its thread are added under one lock, so stop() finds both or neither.
    std::lock_guard lock(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { serve(link); });
  }
}

void FakeHost::send_unasked(const std::string& piece) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    if (!links_.empty()) link = links_.back();
  }
  if (link) send_piece(*link, piece);
}

// Returns false when the link is closed or the send fails. The wait for the client's side is
// bounded at about 2 s, and running out of it still counts as written.
bool FakeHost::send_piece(Link& link, const std::string& piece) {
  {
    std::lock_guard lock(link.mutex);
    if (!link.open || ::send(link.fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return false;
  }
  // Loopback data is in the client's queue once nothing of it waits in ours
  // (acknowledged, which the client may delay): waited for without holding
  // the link, so that the other writer's lines keep their times meanwhile.
  for (int waited = 0; waited < 2000; ++waited) {
    {
      std::lock_guard lock(link.mutex);
      int queued = 0;
      if (!link.open || ::ioctl(link.fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeHost::serve(std::shared_ptr<Link> link) {
  const int fd = link->fd;
  std::string buffer;
  char chunk[65536];
  bool open = true;
  std::vector<std::string> held;  // the previous answer's `before_next`
  while (open) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    const auto arrived = std::chrono::steady_clock::now();
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One recv may bring several lines or part of one: "a\nb\nc" serves a and b and keeps c for
    // the next chunk. Lines completed by the same chunk share its arrival time.
    for (std::size_t feed; open && (feed = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, feed);
      buffer.erase(0, feed + 1);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      for (const auto& piece : held) send_piece(*link, piece);
      auto request = core::json::parse(line);
      Answer answer = script_(request ? *request : Json(), link->number);
      for (auto& [after, piece] : answer.unasked_at) {
        std::lock_guard lock(mutex_);
        // Tested under mutex_, which stop() takes to collect the threads it joins.
        if (stopping_.load()) break;
        threads_.emplace_back([this, link, at = arrived + after, piece = std::move(piece)] {
          std::this_thread::sleep_until(at);
          if (!stopping_.load()) send_piece(*link, piece);
        });
      }
      // Measured from arrival, so time spent in the script counts: a 20 ms delay after a 5 ms
      // script sleeps 15 ms.
      std::this_thread::sleep_until(arrived + answer.delay);
      bool whole = true;
      for (std::size_t i = 0; whole && i < answer.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(answer.gap);
        whole = send_piece(*link, answer.pieces[i]);
      }
      if (whole) ++answered_;
      held = std::move(answer.before_next);
      if (answer.close || stopping_.load()) open = false;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // Off the list first, so that stop() never shuts a closed descriptor.
  std::lock_guard lock(mutex_);
  std::erase(links_, link);
  // Waits for a send in progress; later writers see `open` false and leave alone a descriptor
  // number the system may have reused. The order is mutex_, then the link's mutex.
  std::lock_guard writing(link->mutex);
  link->open = false;
  ::close(fd);
}

}  // namespace kestrin_test
