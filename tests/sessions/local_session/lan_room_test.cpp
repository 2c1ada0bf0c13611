// A LAN room over real loopback sockets, with time injected: the master and
// its joiners are devices of this process on one virtual clock; scripted raw
// peers stand in where a test needs bytes the program would never send.
#include <gtest/gtest.h>

#include "lan_harness.hpp"
#include "support/group/plan_builders.hpp"
#include "support/failure.hpp"

using namespace lan_test;
using group_test::make_plan;
using group_test::make_transport;
using group_test::uniform;

namespace {

constexpr double kMasterBase = 1'700'000'000'000.0;
constexpr double kJoinerBase = 1'700'000'000'000.0 - 1234.5;  // the joiner's clock runs 1234.5 ms behind

struct Room : ::testing::Test {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  std::uint16_t discovery = free_udp_port();
  Device master{clock, {kMasterBase, 25, discovery}};
  Device joiner{clock, {kJoinerBase, 0, discovery}};

  std::uint16_t open_room(const std::string& code = "123456") {
    auto reply = master.host(code, "Zed");
    EXPECT_TRUE(reply) << reply.error();
    return reply ? room_port(*reply) : 0;
  }
  group::TransportAction action(const Json& value) { return *group::read_transport_action(value); }
};

}  // namespace

TEST_F(Room, HostsAndIsFoundThroughLoopbackByItsCode) {
  auto hosted = master.host("123456", "  Zed the master of a very long name indeed ");
  ASSERT_TRUE(hosted) << hosted.error();
  EXPECT_EQ((*hosted)["master"], true);
  EXPECT_EQ((*hosted)["connected"], true);
  EXPECT_EQ((*hosted)["nativeTime"], true);
  EXPECT_EQ((*hosted)["operation"], 1);
  EXPECT_TRUE((*hosted)["transport"].is_null());
  EXPECT_EQ((*hosted)["addresses"].size(), 1u);
  auto first = master.events().wait_type("participants");
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["participants"].size(), 1u);
  EXPECT_EQ((*first)["participants"][0]["id"], "lan-master");
  EXPECT_EQ((*first)["participants"][0]["name"], "Zed the master of a very long na");
  EXPECT_EQ((*first)["participants"][0]["ready"], true);
  EXPECT_EQ((*first)["operation"], 1);

  auto joined = joiner.join("123456", " Alice ", "   ");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["connected"], true);
  EXPECT_EQ((*joined)["master"], false);
  EXPECT_EQ((*joined)["nativeTime"], true);
  EXPECT_EQ((*joined)["clockOffset"], kMasterBase - kJoinerBase);
  EXPECT_TRUE((*joined)["addresses"].empty());

  auto seen = joiner.events().wait_type("participants");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["participants"].size(), 2u);
  EXPECT_EQ((*seen)["participants"][1]["name"], "Alice");
  EXPECT_EQ((*seen)["participants"][1]["startProtocol"], 4);
  auto at_master = master.events().wait_type("participants", 2);
  ASSERT_TRUE(at_master);
  EXPECT_EQ((*at_master)["participants"].size(), 2u);
}

TEST_F(Room, APublishedCommandReachesTheJoinerOnItsOwnClock) {
  const auto port = open_room();
  ASSERT_TRUE(joiner.join("123456", "Alice", loopback(port)));
  const Json plan = make_plan(uniform(3));
  ASSERT_TRUE(local_session::publish_command(master.state(), action(make_transport(plan, 1, false, kMasterBase + 5000)),
                                             "ui:1"));
  auto command = joiner.events().wait_type("command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["action"]["executeAt"], kJoinerBase + 5000);
  EXPECT_EQ((*command)["native_clock"], true);
  EXPECT_EQ((*command)["command_id"], "ui:1");
  EXPECT_EQ((*command)["operation"], 1);
  // The master's own interface hears it too, on its clock; the readiness reset came first.
  const auto types = master.events().types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "participants");
  EXPECT_EQ(types.back(), "command");
  EXPECT_EQ(master.events().all().back()["action"]["executeAt"], kMasterBase + 5000);
}

TEST_F(Room, JoinFailuresAndTheAddressText) {
  EXPECT_EQ(failure_of(joiner.join("1", "A", "host.local:5000")), "Введите адрес в формате 192.168.1.10:12345");
  EXPECT_EQ(failure_of(joiner.join("1", "A", "10.0.0.1")), "Введите адрес в формате 192.168.1.10:12345");

  // Nobody answers the search: connected false once its passes have passed.
  Pending pending(*clock, joiner.join_async("654321", "A", std::nullopt));
  const double searching_from = clock->now_ms();
  ASSERT_TRUE(pending.run_to_answer());
  EXPECT_LE(clock->now_ms() - searching_from, 950.0) << "the search gives up within 950 ms";
  auto none = pending.get();
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["connected"], false);
  EXPECT_EQ((*none)["nativeTime"], true);
  EXPECT_TRUE((*none)["problem"].is_null());

  struct Script {
    std::function<void(RawPeer&)> master;
    std::string error;
    double wait_ms;
  };
  const Script scripts[] = {
      {[](RawPeer& p) { p.close(); }, "Группа не приняла подключение. Проверьте код группы", 0},
      {[](RawPeer&) {}, "Ведущее устройство не подтвердило подключение", 3000},
      {[](RawPeer& p) { p.send("{\"type\":\"error\"}\n"); }, "Группа не приняла подключение", 0},
      {[](RawPeer& p) { p.send("{\"type\":\"error\",\"message\":\"нет\"}\n"); }, "нет", 0},
      {[](RawPeer& p) { p.send("{\"participants\":{},\"type\":\"participants\"}\n"); },
       "Группа не подтвердила подключение", 0},
      {[](RawPeer& p) { p.send("not json\n"); }, "Не удалось прочитать ответ группы", 0},
      {[](RawPeer& p) { p.send("{\"type\":\"x\xff\"}\n"); }, "Соединение с ведущим устройством прервано", 0},
  };
  for (const auto& script : scripts) {
    RawListener listener;
    Pending join(*clock, joiner.join_async("1", "A", loopback(listener.port())));
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    auto hello_line = peer->json_line();
    ASSERT_TRUE(hello_line);
    EXPECT_EQ(*hello_line, hello("1", "A"));
    script.master(*peer);
    if (script.wait_ms > 0) {
      ASSERT_TRUE(join.waits_until(clock->now_ms() + script.wait_ms)) << script.error;
      clock->advance(script.wait_ms - 1);
      EXPECT_FALSE(join.ready(20ms)) << script.error;
      clock->advance(1);
    }
    ASSERT_TRUE(join.ready(5s)) << script.error;
    auto result = join.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), script.error);
  }
}

TEST_F(Room, LeaveHostAgainAndASecondCopy) {
  local_session::leave_command(master.state());  // without a session
  EXPECT_EQ(master.state().operation(), 1u);
  ASSERT_TRUE(master.host("1", "A"));
  ASSERT_TRUE(master.host("1", "A"));  // the first room frees its ports first
  EXPECT_EQ(master.state().operation(), 3u);
  Device other(clock, {kMasterBase, 0, discovery});
  EXPECT_EQ(failure_of(other.host("1", "B")), "локальное подключение уже использует другая копия Tessaro");
  local_session::leave_command(master.state());
  EXPECT_TRUE(other.host("1", "B"));
}

TEST_F(Room, AMasterStoppedAndOpenedAgainIsFoundAgainByItsCode) {
  open_room();
  ASSERT_TRUE(joiner.join("123456", "Alice", std::nullopt));
  local_session::leave_command(master.state());
  ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
  joiner.settle();

  // The room opens again on another port, with a command already published.
  const auto port = open_room();
  ASSERT_TRUE(local_session::publish_command(master.state(), action(Json("stop")), "ui:1"));
  clock->advance(500);
  auto snapshot = joiner.events().wait_type("recovery_snapshot");
  ASSERT_TRUE(snapshot);
  const auto types = joiner.events().types();
  const auto from = std::find(types.begin(), types.end(), "reconnecting");
  EXPECT_EQ(std::vector<std::string>(from, types.end()),
            (std::vector<std::string>{"reconnecting", "reconnected", "participants", "recovery_snapshot"}));
  EXPECT_EQ((*snapshot)["transport"]["action"], "stop");
  EXPECT_EQ((*snapshot)["transport"]["snapshot"], true);
  EXPECT_EQ((*snapshot)["operation"], 1);
  // The room lists the joiner again; later commands are applied.
  auto listed = master.events().wait_type("participants", 2);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["participants"].size(), 2u);
  ASSERT_TRUE(local_session::publish_command(master.state(), action(Json("stop")), "ui:2"));
  auto applied = joiner.events().wait_type("command");
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["command_id"], "ui:2");
  EXPECT_NE(port, 0);
}

// A host that a leave overtakes while it opens its sockets does not install
// its room: it ends it (freeing its ports) and says so.
TEST_F(Room, AHostOvertakenByALeaveEndsItsOwnRoom) {
  std::promise<void> go;
  std::promise<void> holding;
  master.core().executor->post([&] {
    holding.set_value();
    go.get_future().wait();
  });
  holding.get_future().wait();
  auto hosting = std::async(std::launch::async, [&] { return master.host("123456", "Zed"); });
  for (int i = 0; i < 1000 && master.state().operation() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(master.state().operation(), 1u);
  local_session::leave_command(master.state());
  go.set_value();
  auto hosted = hosting.get();
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error(), "Подключение группы отменено");
  EXPECT_EQ(failure_of(local_session::publish_command(master.state(), action(Json("stop")), "ui:1")),
            "это устройство не является локальным мастером");
  EXPECT_TRUE(master.host("123456", "Zed"));
}

// A join that a leave overtakes during its hello binds nothing to the native
// layers, emits nothing and closes its connection.
TEST_F(Room, AJoinOvertakenByALeaveBindsNothing) {
  auto layers = std::make_shared<LayerLog>();
  joiner.state().set_group_layers(layers);
  RawListener listener;
  auto pending = joiner.join_async("42", "Ann", loopback(listener.port()));
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->json_line());
  local_session::leave_command(joiner.state());
  peer->send_line(Json{{"lan_protocol", 2},
                       {"participants", Json::array()},
                       {"server_ms", kMasterBase},
                       {"transport", nullptr},
                       {"type", "participants"}});
  auto joined = pending.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Подключение группы отменено");
  EXPECT_TRUE(peer->closed());
  EXPECT_EQ(layers->calls(), (std::vector<std::string>{"local_closed 1", "deactivate 1"}));
  EXPECT_TRUE(joiner.events().all().empty());
}

// Trying codes until one is answered takes longer than any set lasts: a
// sender address gets a burst of 16 requests, then one a second, whatever
// code they name; the room's own code past that is not answered. A real
// join from another address is found at once meanwhile.
TEST_F(Room, GuessingTheCodeIsAnsweredTooSlowlyToFindIt) {
  const std::uint16_t port = open_room("123456");
  const std::string answer = "TS_SESSION 123456 " + std::to_string(port);
  UdpPeer scanner((127u << 24) | 2u);  // 127.0.0.2
  ASSERT_EQ(scanner.failure(), "");
  for (int guess = 0; guess < 16; ++guess) ASSERT_TRUE(scanner.send(discovery, "TS_DISCOVER " + std::to_string(guess)));
  ASSERT_TRUE(scanner.send(discovery, "TS_DISCOVER 123456"));
  master.settle();
  EXPECT_FALSE(scanner.receive(50ms));

  Pending<core::Result<Json>> join(*clock, joiner.join_async("123456", "Ann", std::nullopt));
  ASSERT_TRUE(join.ready(kPeerPatience));
  auto joined = join.get();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["connected"], true);

  // Half a second on: still nothing; a second on: one answer, and then none.
  clock->advance(500);
  ASSERT_TRUE(scanner.send(discovery, "TS_DISCOVER 123456"));
  master.settle();
  EXPECT_FALSE(scanner.receive(50ms));
  clock->advance(500);
  ASSERT_TRUE(scanner.send(discovery, "TS_DISCOVER 123456"));
  ASSERT_TRUE(scanner.send(discovery, "TS_DISCOVER 123456"));
  master.settle();
  EXPECT_EQ(scanner.receive(kPeerPatience), answer);
  EXPECT_FALSE(scanner.receive(50ms));
}
