// Two devices on a network of their own: each in a network namespace, joined
// by a veth pair, so the joiner finds the room by a real broadcast on the
// fixed discovery port and nothing leaves this machine.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <cstdlib>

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
