// The master's side of a room as scripted raw joiners meet it: admission by
// the hello, the limits, refusals, the heartbeat, readiness and its effects
// on starts and automatic sets, and bad input that leaves the room going.
#include <gtest/gtest.h>

#include "lan_harness.hpp"
#include "support/group/plan_builders.hpp"
#include "support/failure.hpp"

using namespace lan_test;
using group_test::make_plan;
using group_test::make_transport;
using group_test::uniform;

namespace {

constexpr double kBase = 1'700'000'000'000.0;

struct Master : ::testing::Test {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  Device master{clock, {kBase, 25, free_udp_port()}};
  std::uint16_t port = 0;

  void SetUp() override {
    auto reply = master.host("123456", "Zed");
    ASSERT_TRUE(reply) << reply.error();
    port = room_port(*reply);
  }
  // A raw joiner admitted to the room, its snapshot read.
  RawPeer admitted(const std::string& name, int lan = 2, int start = 4, int failure = 1) {
    RawPeer peer = RawPeer::connect_to(port);
    peer.send_line(hello("123456", name, lan, start, failure));
    auto first = peer.json_line();
    EXPECT_TRUE(first && (*first)["type"] == "participants") << name;
    return peer;
  }
  // The next line of `peer` whose type is `type`.
  std::optional<Json> next_of(RawPeer& peer, const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      auto line = peer.json_line();
      if (!line) return std::nullopt;
      if (type_of(*line) == type) return line;
    }
    return std::nullopt;
  }
  group::TransportAction action(const Json& value) { return *group::read_transport_action(value); }
  core::Result<void> send(const Json& value, const std::string& id) {
    return local_session::publish_command(master.state(), action(value), id);
  }
};

Json ready_for(const Json& plan, std::size_t entry) {
  return Json{{"entryId", plan["entries"][entry]["entryId"]}, {"planId", plan["id"]}, {"queuePrepared", true}};
}

}  // namespace

TEST_F(Master, HellosThatAreClosedSilently) {
  const std::string cases[] = {
      "not json\n",
      core::json::dump(hello("123456 ", "A")) + "\n",
      core::json::dump(hello("123456", "   ")) + "\n",
      "{\"ready\":true,\"readyFor\":null,\"type\":\"ready\"}\n",
      "{\"code\":\"123456\",\"code\":\"123456\",\"name\":\"A\",\"type\":\"hello\"}\n",
      std::string("\x00\x01\x02\n", 4),
      std::string(1 << 20, 'x') + "yz",  // longer than a line may be, no line feed yet
  };
  for (const auto& bytes : cases) {
    RawPeer peer = RawPeer::connect_to(port);
    peer.send(bytes);
    EXPECT_TRUE(peer.closed()) << bytes.substr(0, 40);
    EXPECT_TRUE(peer.pending().empty()) << bytes.substr(0, 40);
  }
  // The room is unchanged: only the master is listed to the next joiner.
  RawPeer peer = admitted("Bob");
  auto listed = master.events().wait_type("participants", 2);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["participants"].size(), 2u);
}

TEST_F(Master, ASilentPeerHasFiveSecondsAndPilesUpNoMore) {
  RawPeer silent = RawPeer::connect_to(port);
  master.settle();
  clock->advance(4999);
  master.settle();
  EXPECT_FALSE(silent.closed(20ms));
  clock->advance(1);
  EXPECT_TRUE(silent.closed());

  // At most 16 connections wait for their hello; one more is closed at once.
  std::vector<RawPeer> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(RawPeer::connect_to(port));
  master.settle();
  RawPeer extra = RawPeer::connect_to(port);
  EXPECT_TRUE(extra.closed());
  EXPECT_FALSE(waiting.back().closed(20ms));
  // Once they have said hello, others may come.
  for (auto& peer : waiting) peer.send_line(hello("123456", "W"));
  for (auto& peer : waiting) EXPECT_TRUE(peer.json_line());
  RawPeer later = admitted("Later");
}

TEST_F(Master, ThirtyTwoParticipantsAtMost) {
  std::vector<RawPeer> peers;
  for (int i = 0; i < 31; ++i) peers.push_back(admitted("P" + std::to_string(i)));
  RawPeer one_more = RawPeer::connect_to(port);
  one_more.send_line(hello("123456", "Late"));
  EXPECT_TRUE(one_more.closed());
  EXPECT_TRUE(one_more.pending().empty());
  peers.pop_back();  // one leaves: a place is free again
  master.settle();
  RawPeer again = admitted("Again");
}

TEST_F(Master, OlderPeersGetWallClockTimesAndNoHeartbeat) {
  RawPeer old = RawPeer::connect_to(port);
  old.send_line(hello("123456", "Old", 1));
  auto snapshot = old.json_line();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["server_ms"], kBase + 25);  // wall clock, 25 ms ahead
  EXPECT_EQ((*snapshot)["lan_protocol"], 2);
  RawPeer modern = admitted("New");
  old.send_line(Json{{"id", 3}, {"type", "ping"}});
  old.send_line(Json{{"id", 4}, {"type", "clock"}});
  modern.send_line(Json{{"id", 3}, {"type", "ping"}});
  EXPECT_EQ(next_of(modern, "pong"), (Json{{"id", 3}, {"type", "pong"}}));
  modern.send_line(Json{{"id", 4}, {"type", "clock"}});
  EXPECT_EQ(next_of(modern, "clock"), (Json{{"id", 4}, {"server_ms", kBase}, {"type", "clock"}}));

  ASSERT_TRUE(send(make_transport(make_plan(uniform(2)), 0, false, kBase + 700), "ui:1"));
  auto command = next_of(old, "command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["action"]["executeAt"], kBase + 725);
  EXPECT_EQ(next_of(modern, "command").value()["action"]["executeAt"], kBase + 700);

  // Time passes: the old peer is never pinged and stays; the modern one that
  // does not answer its pings is dropped 6 s after its snapshot.
  walk(*clock, {&master}, 5999);
  EXPECT_FALSE(modern.closed(20ms));
  clock->advance(1);
  EXPECT_TRUE(modern.closed());
  walk(*clock, {&master}, 20'000, 500);
  EXPECT_FALSE(old.closed(20ms));
  EXPECT_EQ(old.pending().find("\"ping\""), std::string::npos);
}

TEST_F(Master, BadLinesInTheLoopAreIgnored) {
  RawPeer rude = admitted("Rude");
  RawPeer polite = admitted("Polite");
  for (const std::string& bytes :
       {std::string("garbage\n"), std::string("\x01\x02\x03\n"), std::string("{\"type\":\"ready\"\n"),
        std::string("{\"type\":\"shout\"}\n"), std::string("{\"id\":1,\"id\":2,\"type\":\"ping\"}\n"),
        std::string("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]\n"),
        std::string("{\"ready\":true,\"readyFor\":{\"planId\":\"x\",\"entryId\":\"y\"},\"type\":\"ready\"}\n")}) {
    rude.send(bytes);
  }
  rude.send_line(Json{{"id", 9}, {"type", "ping"}});
  EXPECT_EQ(next_of(rude, "pong"), (Json{{"id", 9}, {"type", "pong"}}));
  ASSERT_TRUE(send(Json("stop"), "ui:1"));
  EXPECT_TRUE(next_of(polite, "command"));
  // A readyFor naming no current target changed nobody's readiness.
  for (const auto& event : master.events().of_type("participants"))
    for (const auto& p : event["participants"]) {
      if (p["name"] == "Rude") {
        EXPECT_EQ(p["ready"], false);
      }
    }

  // An over-long line inside the loop ends that joiner only.
  rude.send(std::string((1 << 20) + 10, 'x'));
  EXPECT_TRUE(rude.closed());
  ASSERT_TRUE(send(Json("play"), "ui:2"));
  EXPECT_TRUE(next_of(polite, "command"));
}

TEST_F(Master, RefusalsWhileASetRunsOrAStartIsNegotiated) {
  const Json plan = make_plan(uniform(3));
  ASSERT_TRUE(send(make_transport(plan, 0, false, kBase), "ui:1"));
  // Preparing a start keeps newcomers out.
  Json playing = make_transport(plan, 0, true, kBase);
  ASSERT_TRUE(local_session::prepare_start_locked(master.state(), 1, action(playing), "ui:2"));
  {
    RawPeer peer = RawPeer::connect_to(port);
    peer.send_line(hello("123456", "Late"));
    EXPECT_EQ(peer.json_line(),
              (Json{{"message", "Согласуется запуск группы. Повторите вход через несколько секунд."}, {"type", "error"}}));
    EXPECT_TRUE(peer.closed());
  }
  clock->advance(3000);  // the prepared start expires
  // A playing confirmed automatic set.
  playing["confirmationRequired"] = true;
  ASSERT_TRUE(send(playing, "ui:3"));
  struct Case {
    int lan, start, failure;
    std::string message;
  };
  const Case cases[] = {
      {2, 4, 0, "Обновите приложение для входа в автоматический сет с обработкой отказов."},
      {2, 3, 1, "Обновите приложение для входа в автоматический сет с обработкой отказов."},
      {1, 4, 1, "Обновите приложение для входа в автоматический сет с обработкой отказов."},
      {2, 4, 1, "Автоматический сет уже запущен. Для нового входа остановите и заново подготовьте группу."},
  };
  for (const auto& c : cases) {
    RawPeer peer = RawPeer::connect_to(port);
    peer.send_line(hello("123456", "Late", c.lan, c.start, c.failure));
    EXPECT_EQ(peer.json_line(), (Json{{"message", c.message}, {"type", "error"}}));
    EXPECT_TRUE(peer.closed());
  }
  // Only the master was ever listed.
  for (const auto& event : master.events().of_type("participants")) EXPECT_EQ(event["participants"].size(), 1u);
}

TEST_F(Master, AJoinerLostDuringAConfirmedSetAbortsTheQueue) {
  RawPeer leaving = admitted("Leaving");
  RawPeer staying = admitted("Staying");
  const Json plan = make_plan(uniform(3));
  ASSERT_TRUE(send(make_transport(plan, 1, false, kBase), "ui:1"));
  for (RawPeer* peer : {&leaving, &staying})
    peer->send_line(Json{{"ready", true}, {"readyFor", ready_for(plan, 1)}, {"type", "ready"}});
  Json playing = make_transport(plan, 1, true, kBase + 500);
  playing["confirmationRequired"] = true;
  // Readiness arrives over the network: publish once both are ready.
  core::Result<void> published = core::fail("");
  for (int i = 0; i < 100 && !published; ++i) {
    published = send(playing, "ui:2");
    if (!published) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(published) << published.error();
  ASSERT_TRUE(next_of(staying, "command"));
  leaving.close();

  auto notice = next_of(staying, "queue_aborted");
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["runId"], "ui:2");
  EXPECT_EQ((*notice)["entryId"], "plan-1:1");
  EXPECT_EQ((*notice)["planId"], "plan-1");
  EXPECT_EQ((*notice)["message"], "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.");
  const std::string lost = (*notice)["sender_id"];
  EXPECT_EQ(lost.rfind("lan-", 0), 0u);
  auto at_master = master.events().wait_type("queue_aborted");
  ASSERT_TRUE(at_master);
  EXPECT_EQ((*at_master)["sender_id"], lost);
  auto after = next_of(staying, "participants");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["participants"].size(), 2u);
  // The same run cannot be published again; a stop under a new id can.
  EXPECT_EQ(failure_of(send(playing, "ui:2")), "Отменённому запуску нужна новая команда подготовки.");
  EXPECT_TRUE(send(Json("stop"), "ui:3"));
}

TEST_F(Master, NotReadyWhileAStartIsArmedCancelsItForTheRoom) {
  RawPeer peer = admitted("Bob");
  const Json plan = make_plan(uniform(3));
  ASSERT_TRUE(send(make_transport(plan, 0, false, kBase), "ui:1"));
  ASSERT_TRUE(next_of(peer, "command"));
  peer.send_line(Json{{"ready", true}, {"readyFor", ready_for(plan, 0)}, {"type", "ready"}});
  const Json playing = make_transport(plan, 0, true, kBase);
  core::Result<void> prepared = core::fail("");
  for (int i = 0; i < 100 && !prepared; ++i) {
    prepared = local_session::prepare_start_locked(master.state(), 1, action(playing), "ui:2");
    if (!prepared) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(local_session::commit_start(master.state(), 1, "ui:2", master.session_now() + 500));
  auto started = next_of(peer, "command");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["action"]["executeAt"], master.session_now() + 500);

  clock->advance(100);
  peer.send_line(Json{{"ready", false}, {"readyFor", nullptr}, {"type", "ready"}});
  auto cancel = next_of(peer, "command");
  ASSERT_TRUE(cancel);
  const std::string id = (*cancel)["command_id"];
  EXPECT_EQ(id.rfind("lan-cancel-lan-", 0), 0u) << id;
  EXPECT_EQ((*cancel)["action"]["playing"], false);
  EXPECT_EQ((*cancel)["action"]["cancelledStart"], "ui:2");
  EXPECT_EQ((*cancel)["action"]["executeAt"], kBase + 100);
  auto at_master = master.events().wait_type("command", 3);
  ASSERT_TRUE(at_master);
  EXPECT_EQ((*at_master)["command_id"], id);
  EXPECT_EQ((*at_master)["native_clock"], true);
}

TEST_F(Master, ReadinessInEveryFormAJoinerMaySendIt) {
  // Each case publishes entry 1 of its own plan ("p<n>", entries "p<n>:0",
  // "p<n>:1"); `ready_for` names them by "P" and "E".
  struct Case {
    const char* what;
    std::optional<bool> automatic;  // the plan's autoAdvance
    Json ready_for;                 // as the joiner sends it
    bool counted;                   // the master records the joiner as ready for entry 1
  };
  const Case cases[] = {
      {"object", true, Json{{"entryId", "E"}, {"planId", "P"}, {"queuePrepared", true}}, true},
      {"three elements", true, Json{"P", "E", true}, true},
      {"two elements, manual plan", std::nullopt, Json{"P", "E"}, true},
      {"two elements, automatic plan", true, Json{"P", "E"}, false},
      {"three elements, another entry", true, Json{"P", "other", true}, false},
      {"four elements", true, Json{"P", "E", true, 1}, false},
      {"one element", true, Json{"P"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string plan_id = "p" + std::to_string(n);
    const std::string entry_id = plan_id + ":1";
    Json ready_for = c.ready_for;
    for (auto& v : ready_for) {
      if (v == "P") v = plan_id;
      if (v == "E") v = entry_id;
    }
    const std::string name = "R" + std::to_string(n);
    RawPeer peer = admitted(name);
    const Json plan = make_plan(uniform(2), c.automatic, plan_id);
    auto sent = send(make_transport(plan, 1, false, kBase), "ui:" + std::to_string(n));
    ASSERT_TRUE(sent) << c.what << ": " << sent.error();
    ASSERT_EQ(plan["entries"][1]["entryId"], entry_id);
    ASSERT_TRUE(next_of(peer, "command")) << c.what;
    master.events().clear();
    peer.send_line(Json{{"ready", true}, {"readyFor", ready_for}, {"type", "ready"}});
    // A ping answered after the report shows the master has read it.
    peer.send_line(Json{{"id", 1}, {"type", "ping"}});
    ASSERT_TRUE(next_of(peer, "pong")) << c.what;
    master.settle();
    std::optional<Json> listed;
    for (const auto& event : master.events().of_type("participants"))
      for (const auto& p : event.at("participants"))
        if (p.at("name") == name) listed = p;
    if (!c.counted) {
      EXPECT_FALSE(listed && listed->at("ready") == true) << c.what;
      continue;
    }
    ASSERT_TRUE(listed) << c.what;
    EXPECT_EQ(listed->at("ready"), true) << c.what;
    Json expect{{"entryId", entry_id}, {"planId", plan_id}};
    if (c.automatic) expect["queuePrepared"] = true;
    EXPECT_EQ(listed->at("readyFor"), expect) << c.what;
  }
}

// A joiner whose connection falls more than the broadcast's 64 messages behind
// gets the room as it is now instead of what it missed; an older peer also
// gets the last command as a line of its own, in its wall-clock times.
TEST_F(Master, AJoinerThatFallsBehindGetsAFreshSnapshot) {
  RawPeer modern = admitted("New");
  RawPeer old = RawPeer::connect_to(port);
  old.send_line(hello("123456", "Old", 1));
  ASSERT_TRUE(old.json_line());
  const Json plan = make_plan(uniform(2));
  ASSERT_TRUE(send(make_transport(plan, 0, false, kBase + 100), "ui:1"));
  for (RawPeer* peer : {&modern, &old}) ASSERT_TRUE(next_of(*peer, "command"));

  // The connections stand still while 70 commands are published.
  std::promise<void> go;
  std::promise<void> holding;
  master.core().executor->post([&] {
    holding.set_value();
    go.get_future().wait();
  });
  holding.get_future().wait();
  for (int i = 2; i < 71; ++i) ASSERT_TRUE(send(Json("stop"), "ui:" + std::to_string(i)));
  ASSERT_TRUE(send(make_transport(plan, 1, false, kBase + 900), "ui:71"));
  go.set_value();
  master.settle();
  ASSERT_TRUE(send(Json("play"), "ui:72"));

  struct Expect {
    RawPeer* peer;
    double execute_at;  // of ui:71 as this peer reads it
    std::vector<std::string> lines;
  };
  Expect expects[] = {{&modern, kBase + 900, {"participants ui:71", "command ui:72"}},
                      {&old, kBase + 925, {"participants ui:71", "command ui:71", "command ui:72"}}};
  for (auto& e : expects) {
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != "command ui:72") {
      auto line = e.peer->json_line();
      ASSERT_TRUE(line) << testing::PrintToString(seen);
      const std::string type = type_of(*line);
      if (type == "participants" && line->contains("transport")) {
        const Json& transport = line->at("transport");
        ASSERT_TRUE(transport.is_object()) << *line;
        EXPECT_EQ(transport["action"]["executeAt"], e.execute_at);
        seen.push_back("participants " + transport["command_id"].get<std::string>());
      } else if (type == "command") {
        const std::string id = line->at("command_id");
        if (id == "ui:71") {
          EXPECT_EQ(line->at("action").at("executeAt"), e.execute_at);
        }
        seen.push_back("command " + id);
      }
    }
    EXPECT_EQ(seen, e.lines);
  }
}
