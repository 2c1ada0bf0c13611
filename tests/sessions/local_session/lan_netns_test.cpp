// Two devices on a network of their own: each in a network namespace, joined
// by a veth pair, so the joiner finds the room by a real broadcast on the
// fixed discovery port and nothing leaves this machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "lan_harness.hpp"
#include "support/failure.hpp"

using namespace lan_test;

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A pair of namespaces joined by veth: 10.77.0.1/24 and 10.77.0.2/24.
class Wire {
 public:
  Wire() {
    const std::string id = std::to_string(::getpid() % 100000);
    a_ = "tsla" + id;
    b_ = "tslb" + id;
    const std::string va = "tva" + id, vb = "tvb" + id;
    ok_ = run("ip netns add " + a_) && run("ip netns add " + b_) &&
          run("ip link add " + va + " type veth peer name " + vb) && run("ip link set " + va + " netns " + a_) &&
          run("ip link set " + vb + " netns " + b_) &&
          run("ip -n " + a_ + " addr add 10.77.0.1/24 brd + dev " + va) &&
          run("ip -n " + b_ + " addr add 10.77.0.2/24 brd + dev " + vb) && run("ip -n " + a_ + " link set " + va + " up") &&
          run("ip -n " + b_ + " link set " + vb + " up") && run("ip -n " + a_ + " link set lo up") &&
          run("ip -n " + b_ + " link set lo up");
  }
  ~Wire() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // Runs `ip ARGS` inside the namespace.
  bool ip(const std::string& netns, const std::string& args) const { return run("ip -n " + netns + " " + args); }
  std::string device(const std::string& netns) const {
    return (netns == a_ ? "tva" : "tvb") + std::to_string(::getpid() % 100000);
  }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// Runs `work` on a thread inside the namespace; threads it starts (a
// device's executor) stay there.
template <class F>
auto inside(const std::string& netns, F work) {
  return std::async(std::launch::async, [netns, work]() mutable {
           const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
           ::close(fd);
           return work();
         })
      .get();
}

// UDP datagrams from any source address: a raw socket writes the IPv4 and
// UDP headers itself (the kernel fills in the IP checksum).
class ForgedSender {
 public:
  ForgedSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~ForgedSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  ForgedSender(const ForgedSender&) = delete;
  ForgedSender& operator=(const ForgedSender&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(std::uint32_t from, std::uint32_t to, std::uint16_t port, std::string_view payload) const {
    std::array<unsigned char, 28 + 128> packet{};
    const std::size_t size = 28 + std::min<std::size_t>(payload.size(), 128);
    const auto put16 = [&](std::size_t at, std::uint32_t v) {
      packet[at] = static_cast<unsigned char>(v >> 8);
      packet[at + 1] = static_cast<unsigned char>(v);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
      put16(at, v >> 16);
      put16(at + 2, v & 0xFFFF);
    };
    packet[0] = 0x45;  // IPv4, a header of five words
    put16(2, static_cast<std::uint32_t>(size));
    packet[8] = 64;  // time to live
    packet[9] = IPPROTO_UDP;
    put32(12, from);
    put32(16, to);
    put16(20, 40000 + (from & 0x3FFF));
    put16(22, port);
    put16(24, static_cast<std::uint32_t>(size - 20));  // no UDP checksum: 0
    std::memcpy(packet.data() + 28, payload.data(), size - 28);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(to);
    return ::sendto(fd_, packet.data(), size, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
           static_cast<ssize_t>(size);
  }

 private:
  int fd_;
};

// A namespace's UDP counters and the queue of its discovery socket, read
// from files opened inside it.
class UdpCounters {
 public:
  UdpCounters() : snmp_(::open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC)),
                  sockets_(::open("/proc/thread-self/net/udp", O_RDONLY | O_CLOEXEC)) {}
  ~UdpCounters() {
    if (snmp_ >= 0) ::close(snmp_);
    if (sockets_ >= 0) ::close(sockets_);
  }
  UdpCounters(const UdpCounters&) = delete;
  UdpCounters& operator=(const UdpCounters&) = delete;

  // "InDatagrams", "RcvbufErrors", … of the "Udp:" lines.
  std::uint64_t counter(const std::string& name) const {
    std::istringstream lines(read(snmp_));
    std::string names, values, line;
    while (std::getline(lines, line)) {
      if (line.rfind("Udp: ", 0) != 0) continue;
      if (names.empty()) names = line;
      else values = line;
    }
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stoull(value);
    }
    return 0;
  }
  // Bytes waiting to be read on the socket bound to `port`.
  std::uint64_t queued(std::uint16_t port) const {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::istringstream lines(read(sockets_));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local.size() > 5 && local.substr(local.size() - 5) == wanted) {
        return std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
    return 0;
  }

 private:
  static std::string read(int fd) {
    std::string out;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }
  int snmp_, sockets_;
};

}  // namespace

TEST(LanNetwork, AJoinerFindsTheRoomByBroadcastAcrossAWire) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  Wire wire;
  if (!wire.ok()) GTEST_SKIP() << "this machine does not let the test create network namespaces and veth pairs";
  auto clock = std::make_shared<core::VirtualClock>();
  const double base = 1'700'000'000'000.0;
  auto make = [&](double offset) {
    local_session::LanOptions options;
    options.clock = clock;
    options.session_ms = [clock, b = base + offset] { return b + clock->now_ms(); };
    options.wall_ms = options.session_ms;
    return std::make_unique<local_session::LocalSessionState>(options);  // the real port and interfaces
  };
  Recorder master_events, joiner_events;
  auto master = inside(wire.a(), [&] { return make(0); });
  auto joiner = inside(wire.b(), [&] { return make(-300); });

  auto hosted = inside(wire.a(), [&] { return local_session::host_command(*master, master_events.emitter(), "777001", "Stage"); });
  ASSERT_TRUE(hosted) << hosted.error();
  ASSERT_EQ((*hosted)["addresses"].size(), 1u);
  const std::string address = (*hosted)["addresses"][0];
  EXPECT_EQ(address.rfind("10.77.0.1:", 0), 0u) << address;

  auto joined = inside(wire.b(), [&] {
    return local_session::join_command(*joiner, joiner_events.emitter(), "777001", "Bass", std::nullopt);
  });
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["connected"], true);
  EXPECT_EQ((*joined)["clockOffset"], 300.0);

  ASSERT_TRUE(local_session::publish_command(
      *master, *group::read_transport_action(Json{{"executeAt", base + 2000},
                                                  {"playing", false},
                                                  {"position", 0.0},
                                                  {"rate", 1.0},
                                                  {"trackId", "song"},
                                                  {"type", "transport"}}),
      "ui:1"));
  auto command = joiner_events.wait_type("command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["action"]["executeAt"], base + 1700);

  // A second copy in the same namespace finds the fixed port taken.
  auto second = inside(wire.a(), [&] { return make(0); });
  Recorder ignored;
  EXPECT_EQ(failure_of(inside(wire.a(), [&] { return local_session::host_command(*second, ignored.emitter(), "1", "B"); })),
            "локальное подключение уже использует другая копия Tessaro");
  local_session::leave_command(*joiner);
  local_session::leave_command(*master);
}

// One device on the master's network sends one request for a random code
// from each of 6000 forged addresses (more than the master remembers) a
// minute after a joiner joined, and goes on re-sending them. The joiner,
// whom the master answered before, joins again at once each time. The
// forged addresses are on no wire: the master's replies to them go back
// into the namespace of the sender, which drops them.
TEST(LanNetwork, AJoinerJoinsAgainWhileForgedSendersFloodDiscovery) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces and raw sockets needs root";
  Wire wire;
  if (!wire.ok() || !wire.ip(wire.a(), "route add 10.78.0.0/16 via 10.77.0.2 dev " + wire.device(wire.a())))
    GTEST_SKIP() << "this machine does not let the test create network namespaces and veth pairs";
  // The master's minute passes in virtual time; the joiner's search waits
  // on the real clock, as on stage.
  auto master_clock = std::make_shared<core::VirtualClock>();
  auto master = inside(wire.a(), [&] {
    local_session::LanOptions options;
    options.clock = master_clock;
    return std::make_unique<local_session::LocalSessionState>(options);
  });
  auto joiner = inside(wire.b(), [] { return std::make_unique<local_session::LocalSessionState>(); });
  auto forged = inside(wire.b(), [] { return std::make_unique<ForgedSender>(); });
  if (!forged->ok()) GTEST_SKIP() << "this machine does not let the test open a raw socket";
  auto counters = inside(wire.a(), [] { return std::make_unique<UdpCounters>(); });

  Recorder master_events;
  ASSERT_TRUE(inside(wire.a(), [&] { return local_session::host_command(*master, master_events.emitter(), "480517", "Stage"); }));
  std::vector<Recorder> joiner_events(7);
  const auto join = [&](int i) {
    return inside(wire.b(), [&] {
      return local_session::join_command(*joiner, joiner_events[static_cast<std::size_t>(i)].emitter(), "480517",
                                         "Bass " + std::to_string(i), std::nullopt);
    });
  };
  auto first = join(0);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["connected"], true);
  local_session::leave_command(*joiner);
  master_clock->advance(60'000);

  constexpr std::uint32_t kMaster = (10u << 24) | (77u << 16) | 1, kForged = (10u << 24) | (78u << 16);
  constexpr int kForgedCount = 6000;
  std::mt19937 random(7);
  std::vector<std::string> guesses;
  for (int i = 0; i < kForgedCount; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "TS_DISCOVER %06u", static_cast<unsigned>(random() % 1'000'000));
    guesses.emplace_back(text);
  }
  // Each forged address once, a hundred at a time, each hundred read by the
  // master before the next goes, so that none is lost in its socket's queue.
  const std::uint64_t taken_before = counters->counter("InDatagrams");
  const std::uint64_t dropped_before = counters->counter("RcvbufErrors");
  for (int i = 0; i < kForgedCount; ++i) {
    ASSERT_TRUE(forged->send(kForged + static_cast<std::uint32_t>(i), kMaster, 47821, guesses[static_cast<std::size_t>(i)]));
    if (i % 100 != 99) continue;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (counters->queued(47821) > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
  const std::uint64_t taken = counters->counter("InDatagrams") - taken_before;
  EXPECT_GE(taken, static_cast<std::uint64_t>(kForgedCount));
  EXPECT_EQ(counters->counter("RcvbufErrors") - dropped_before, 0u);

  // The flood goes on, a datagram a millisecond, while the joiner joins.
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    for (std::uint32_t i = 0; flooding; ++i) {
      (void)forged->send(kForged + i % kForgedCount, kMaster, 47821, guesses[i % kForgedCount]);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<double> join_ms;
  for (int i = 1; i <= 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto joined = join(i);
    join_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    EXPECT_TRUE(joined && (*joined)["connected"] == true) << (joined ? joined->dump() : joined.error());
    local_session::leave_command(*joiner);
  }
  flooding = false;
  flood.join();
  std::sort(join_ms.begin(), join_ms.end());
  std::printf("joins while %d forged senders flood discovery: min %.1f ms, median %.1f ms, max %.1f ms "
              "(forged datagrams taken in %llu, dropped %llu)\n",
              kForgedCount, join_ms.front(), join_ms[join_ms.size() / 2], join_ms.back(),
              static_cast<unsigned long long>(taken),
              static_cast<unsigned long long>(counters->counter("RcvbufErrors") - dropped_before));
  local_session::leave_command(*master);
}
