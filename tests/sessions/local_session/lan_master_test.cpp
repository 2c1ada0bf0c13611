// The master's side of a room as scripted raw joiners meet it: admission by
// the hello, the limits, refusals, the heartbeat, readiness and its effects
// on starts and automatic sets, and bad input that leaves the room going.
#include <gtest/gtest.h>

#include <functional>

#include "core/json_sorted.hpp"
#include "lan_harness.hpp"
#include "support/failure.hpp"
#include "support/group/plan_builders.hpp"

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

TEST_F(Master, ASilentPeerHasFiveSecondsAndTheOldestMakesRoom) {
  RawPeer silent = RawPeer::connect_to(port);
  master.settle();
  clock->advance(4999);
  master.settle();
  EXPECT_FALSE(silent.closed(20ms));
  clock->advance(1);
  EXPECT_TRUE(silent.closed());

  // At most 16 connections wait for their hello; a newcomer closes the
  // oldest of them, not itself.
  std::vector<RawPeer> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(RawPeer::connect_to(port));
    master.settle();
  }
  RawPeer extra = RawPeer::connect_to(port);
  EXPECT_TRUE(waiting.front().closed());
  EXPECT_TRUE(waiting.front().pending().empty());
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i].closed(5ms)) << i;
  extra.send_line(hello("123456", "Extra"));
  EXPECT_TRUE(extra.json_line());
  // Those that said hello no longer wait: others may come.
  for (std::size_t i = 1; i < waiting.size(); ++i) waiting[i].send_line(hello("123456", "W" + std::to_string(i)));
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_TRUE(waiting[i].json_line()) << i;
  RawPeer later = admitted("Later");
}

// A device that keeps 16 silent connections open, and opens each again as
// soon as it is closed, keeps nobody out.
TEST_F(Master, SilentPeersReopenedInALoopLockNobodyOut) {
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::promise<void> holding;
  std::thread squatter([&] {
    std::vector<RawPeer> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(RawPeer::connect_to(port));
    master.settle();
    holding.set_value();
    while (!stop) {
      for (auto& peer : silent) {
        if (!peer.closed(0ms)) continue;
        peer = RawPeer::connect_to(port);
        ++reopened;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  holding.get_future().wait();
  Device joiner(clock, {kBase - 500, 0, free_udp_port()});
  auto joined = joiner.join("123456", "Bass", loopback(port));
  // The joiner took a silent peer's place, which the squatter takes again.
  for (int i = 0; i < 200 && reopened == 0; ++i) std::this_thread::sleep_for(5ms);
  stop = true;
  squatter.join();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["connected"], true);
  auto listed = joiner.events().wait_type("participants");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["participants"].size(), 2u);
  EXPECT_GE(reopened.load(), 1);
}

TEST_F(Master, ThirtyTwoParticipantsAtMost) {
  std::vector<RawPeer> peers;
  for (int i = 0; i < 31; ++i) peers.push_back(admitted("P" + std::to_string(i)));
  RawPeer one_more = RawPeer::connect_to(port);
  one_more.send_line(hello("123456", "Late"));
  EXPECT_EQ(one_more.json_line(),
            (Json{{"message", "Группа заполнена: в ней уже 32 устройства."}, {"type", "error"}}));
  EXPECT_TRUE(one_more.closed());
  peers.pop_back();  // one leaves: a place is free again
  master.settle();
  RawPeer again = admitted("Again");
}

// What the others see of a name is what can be read: marks that hide text,
// reorder it or break lines are taken out; a name that is then empty, or
// that another member (the master included) goes by, is refused with a word.
TEST_F(Master, NamesAsTheRoomShowsThem) {
  RawPeer bob = admitted("\u202eB\u200bo\x07" "b\u2066 ");
  struct Case {
    const char* what;
    std::string name;
    const char* refusal;
  };
  const char* taken = "Это имя уже занято в группе. Выберите другое имя устройства.";
  const char* empty = "Укажите имя устройства, чтобы войти в группу.";
  const Case cases[] = {
      {"blank", "   ", empty},
      {"only invisible marks", "\u200b\u202e\ufeff\u2028\u00ad", empty},
      {"the master's name", "Zed", taken},
      {"the master's name in other case", " zED ", taken},
      {"a member's name behind an override", "\u202dBOB", taken},
      {"the master's name and blanks a cut leaves", "Zed" + std::string(29, ' ') + "xyz", taken},
      {"a member's name and a braille blank", "Bob\u2800", taken},
      {"a member's name after a blank that ignores rendering", "\u17b4bob", taken},
      {"only braille blanks", "\u2800\u2800", empty},
  };
  for (const auto& c : cases) {
    RawPeer peer = RawPeer::connect_to(port);
    peer.send_line(hello("123456", c.name));
    EXPECT_EQ(peer.json_line(), (Json{{"message", c.refusal}, {"type", "error"}})) << c.what;
    EXPECT_TRUE(peer.closed()) << c.what;
  }
  RawPeer ann = admitted("\u05d0\u200fAnn\u180e\ufe0f\u3164");
  master.settle();
  auto listed = master.events().of_type("participants");
  ASSERT_FALSE(listed.empty());
  std::vector<std::string> names;
  for (const auto& p : listed.back()["participants"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "Bob", "\u05d0Ann"}));
}

// The master's own name is shown, and compared with joiners' names, as a
// joiner's is: blank ends go, also those the cut to 32 characters leaves.
TEST_F(Master, TheMastersOwnNameIsShownAsAJoinersIs) {
  auto hosted = master.host("654321", "\u2800Stage" + std::string(27, ' ') + "xyz");
  ASSERT_TRUE(hosted) << hosted.error();
  auto listed = master.events().of_type("participants");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back()["participants"][0]["name"], "Stage");
  RawPeer peer = RawPeer::connect_to(room_port(*hosted));
  peer.send_line(hello("654321", "stage"));
  EXPECT_EQ(peer.json_line(),
            (Json{{"message", "Это имя уже занято в группе. Выберите другое имя устройства."}, {"type", "error"}}));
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

// A joiner that is lost, or that says it is not ready, while a confirmed
// automatic set plays stops the set's automatic transitions for the room.
TEST_F(Master, AJoinerLostOrNotReadyDuringAConfirmedSetAbortsTheQueue) {
  struct Case {
    const char* what;
    std::function<void(RawPeer&)> fail;
  };
  const Case cases[] = {
      {"its connection ends", [](RawPeer& peer) { peer.close(); }},
      {"it reports not ready",
       [](RawPeer& peer) { peer.send_line(Json{{"ready", false}, {"readyFor", nullptr}, {"type", "ready"}}); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (round > 0) {
      auto reply = master.host("123456", "Zed");
      ASSERT_TRUE(reply);
      port = room_port(*reply);
    }
    const std::string base = "ui" + std::to_string(++round) + ":";
    RawPeer failing = admitted("Failing");
    RawPeer staying = admitted("Staying");
    const Json plan = make_plan(uniform(3));
    ASSERT_TRUE(send(make_transport(plan, 1, false, kBase), base + "1"));
    for (RawPeer* peer : {&failing, &staying})
      peer->send_line(Json{{"ready", true}, {"readyFor", ready_for(plan, 1)}, {"type", "ready"}});
    Json playing = make_transport(plan, 1, true, kBase + 500);
    playing["confirmationRequired"] = true;
    // Readiness arrives over the network: publish once both are ready.
    core::Result<void> published = core::fail("");
    for (int i = 0; i < 100 && !published; ++i) {
      published = send(playing, base + "2");
      if (!published) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(published) << published.error();
    ASSERT_TRUE(next_of(staying, "command"));
    master.events().clear();
    c.fail(failing);

    auto notice = next_of(staying, "queue_aborted");
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["runId"], base + "2");
    EXPECT_EQ((*notice)["entryId"], "plan-1:1");
    EXPECT_EQ((*notice)["planId"], "plan-1");
    EXPECT_EQ((*notice)["message"],
              "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.");
    const std::string sender = (*notice)["sender_id"];
    EXPECT_EQ(sender.rfind("lan-", 0), 0u);
    auto at_master = master.events().wait_type("queue_aborted");
    ASSERT_TRUE(at_master);
    EXPECT_EQ((*at_master)["sender_id"], sender);
    ASSERT_TRUE(next_of(staying, "participants"));
    // The same run cannot be published again; a stop under a new id can.
    EXPECT_EQ(failure_of(send(playing, base + "2")), "Отменённому запуску нужна новая команда подготовки.");
    EXPECT_TRUE(send(Json("stop"), base + "3"));
  }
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

namespace {
constexpr double kDayMs = 86'400'000;
}  // namespace

// What the master refuses to publish, each case in a room of its own: the
// command id, the state by itself, and the state against the room.
TEST_F(Master, WhatPublishingRefuses) {
  const Json plan = make_plan(uniform(3));
  std::vector<RawPeer> peers;  // joiners of the current case's room
  auto cue = [&](std::size_t entry, const std::string& id) {
    ASSERT_TRUE(send(make_transport(plan, entry, false, kBase), id));
  };
  auto state = [&](double rate, double position, double execute_at) {
    return Json{{"type", "transport"}, {"trackId", "t"},           {"position", position},
                {"playing", false},    {"rate", rate},             {"executeAt", execute_at}};
  };
  Json playing = make_transport(plan, 0, true, kBase);
  Json confirmed = playing;
  confirmed["confirmationRequired"] = true;
  Json changed_queue = make_transport(plan, 0, false, kBase);
  changed_queue["queue"]["entries"][2]["breakAfterSec"] = 4;
  Json cancelling = make_transport(plan, 0, true, kBase);
  cancelling["cancelledStart"] = "ui:0";

  struct Case {
    const char* what;
    std::function<void()> setup;
    Json action;
    std::string id;
    const char* error;
  };
  const std::string invalid = "invalid transport command";
  const std::string not_ready = "участники ещё не готовы к этой записи очереди";
  const std::string update = "Обновите все устройства для автоматического сета с обработкой отказов.";
  const std::vector<Case> cases = {
      {"an id of 65 bytes", {}, Json("stop"), std::string(65, 'i'), "invalid command id"},
      {"an empty id", {}, Json("stop"), "", "invalid command id"},
      {"an id older than the last", [&] { ASSERT_TRUE(send(Json("stop"), "ui:5")); }, Json("stop"), "ui:4",
       "команда транспорта устарела"},
      {"a rate past 4", {}, state(4.0000001, 0, kBase), "ui:1", invalid.c_str()},
      {"a negative position", {}, state(1, -0.5, kBase), "ui:1", invalid.c_str()},
      {"a playing state naming a cancelled start", [&] { cue(0, "ui:1"); }, cancelling, "ui:2", invalid.c_str()},
      {"a start more than a day ahead", {}, state(1, 0, kBase + kDayMs + 1), "ui:1", invalid.c_str()},
      {"a start more than a day ago", {}, state(1, 0, kBase - kDayMs - 1), "ui:1", invalid.c_str()},
      {"a start at the end of time", {}, state(1, 0, 1e300), "ui:1", invalid.c_str()},
      {"the master alone plays an entry nobody cued", {}, playing, "ui:1", not_ready.c_str()},
      {"another entry than the one cued", [&] { cue(1, "ui:1"); }, playing, "ui:2", not_ready.c_str()},
      {"a changed queue under the same id", [&] { cue(0, "ui:1"); }, changed_queue, "ui:2",
       "изменённой очереди нужен новый идентификатор"},
      {"an automatic set with a joiner without failure handling",
       [&] {
         peers.push_back(admitted("Old", 2, 4, 0));
         cue(0, "ui:1");
       },
       playing, "ui:2", update.c_str()},
      {"a confirmed set with a joiner on an older start protocol",
       [&] {
         peers.push_back(admitted("Old", 2, 3, 1));
         cue(0, "ui:1");
       },
       confirmed, "ui:2", update.c_str()},
      {"an unconfirmed set does not ask for the start protocol",
       [&] {
         peers.push_back(admitted("Old", 2, 3, 1));
         cue(0, "ui:1");
       },
       playing, "ui:2", not_ready.c_str()},
      {"an automatic set after its queue was aborted",
       [&] {
         cue(0, "ui:1");
         ASSERT_TRUE(send(playing, "ui:2"));
         local_session::master_queue_failure(master.state(), master.state().operation(),
                                             group::QueueFailure{"ui:2", "plan-1", "plan-1:0"});
       },
       playing, "ui:3", "Очередь группы отменена. Повторно подготовьте песни перед запуском."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peers.clear();
    auto reply = master.host("123456", "Zed");
    ASSERT_TRUE(reply);
    port = room_port(*reply);
    if (c.setup) c.setup();
    master.events().clear();
    auto sent = send(c.action, c.id);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    EXPECT_TRUE(master.events().of_type("command").empty());
  }
  // The bounds themselves pass.
  EXPECT_TRUE(send(state(4.0, 0, kBase + kDayMs), "ok:1"));
  EXPECT_TRUE(send(state(1, 0, kBase - kDayMs), "ok:2"));
}

// A start is prepared only under an id the room would still publish, and
// only as a playing state of a queue under a sound id.
TEST_F(Master, WhatPreparingAStartRefuses) {
  const Json plan = make_plan(uniform(3));
  const std::uint64_t op = master.state().operation();
  ASSERT_TRUE(send(make_transport(plan, 0, false, kBase), "ui:5"));
  auto prepare = [&](const Json& value, const std::string& id) {
    return local_session::prepare_start_locked(master.state(), op, action(value), id);
  };
  const std::string bad = "некорректный запрос согласования запуска";
  Json no_queue = make_transport(plan, 0, true, kBase);
  no_queue.erase("queue");
  no_queue.erase("entryIndex");
  EXPECT_EQ(failure_of(prepare(make_transport(plan, 0, true, kBase), "ui:4")), "команда запуска устарела");
  EXPECT_EQ(failure_of(prepare(make_transport(plan, 0, false, kBase), "ui:6")), bad);
  EXPECT_EQ(failure_of(prepare(no_queue, "ui:6")), bad);
  EXPECT_EQ(failure_of(prepare(make_transport(plan, 0, true, kBase), "")), bad);
  EXPECT_TRUE(prepare(make_transport(plan, 0, true, kBase), "ui:6"));
}

// A published command ends a start that was only prepared; a command sent
// to the room ends a committed one too.
TEST_F(Master, PublishingEmptiesTheStartGate) {
  const Json plan = make_plan(uniform(3));
  const Json playing = make_transport(plan, 0, true, kBase);
  {
    const std::uint64_t op = master.state().operation();
    ASSERT_TRUE(send(make_transport(plan, 0, false, kBase), "ui:1"));
    ASSERT_TRUE(local_session::native_prepare(master.state(), op, playing, "ui:2"));
    ASSERT_TRUE(local_session::native_commit(master.state(), op, "ui:2", master.session_now() + 600));
    ASSERT_TRUE(local_session::prepare_start_locked(master.state(), op, action(playing), "ui:3"));
    // The held start goes out: the start prepared meanwhile is over.
    ASSERT_TRUE(local_session::native_release(master.state(), op, "ui:2"));
    EXPECT_EQ(failure_of(local_session::commit_start(master.state(), op, "ui:3", master.session_now() + 500)),
              "согласование запуска отменено или устарело");
  }
  {
    auto reply = master.host("123456", "Zed");
    ASSERT_TRUE(reply);
    const std::uint64_t op = master.state().operation();
    ASSERT_TRUE(send(make_transport(plan, 0, false, kBase), "ui:1"));
    ASSERT_TRUE(local_session::native_prepare(master.state(), op, playing, "ui:2"));
    ASSERT_TRUE(local_session::native_commit(master.state(), op, "ui:2", master.session_now() + 600));
    // A command from the interface ends the held start as well.
    ASSERT_TRUE(send(Json("stop"), "ui:3"));
    EXPECT_EQ(failure_of(local_session::native_release(master.state(), op, "ui:2")),
              "согласованный старт отменён или его срок устарел");
  }
}

// A joiner that answered a ping at 1 s and then fell silent is dropped at
// 7 s, when its pong is 6 s old, not at the 8 s tick after it.
TEST_F(Master, APongAtOneSecondThenSilenceEndsTheJoinerAtSeven) {
  RawPeer peer = admitted("Quiet");
  auto ping = next_of(peer, "ping");
  ASSERT_TRUE(ping);
  walk(*clock, {&master}, 1000);
  peer.send_line(Json{{"id", (*ping)["id"]}, {"type", "pong"}});
  master.settle();
  walk(*clock, {&master}, 5999);
  EXPECT_FALSE(peer.closed(20ms));
  clock->advance(1);
  EXPECT_TRUE(peer.closed());
}

// A joiner that writes lines faster than any device of the group would is
// dropped; until then, the participants messages its readiness causes are
// merged, so the room and the interface see a few of them.
TEST_F(Master, AJoinerThatFloodsItsReadinessIsDropped) {
  RawPeer calm = admitted("Calm");
  RawPeer flood = admitted("Flood");
  master.settle();
  master.events().clear();
  std::string lines;
  for (int i = 0; i < 5000; ++i)
    lines += core::json::dump(Json{{"ready", i % 2 == 0}, {"readyFor", nullptr}, {"type", "ready"}}) + "\n";
  flood.send(lines);
  EXPECT_TRUE(flood.closed());
  master.settle();
  const auto published = master.events().of_type("participants").size();
  EXPECT_LE(published, 34u);  // a burst of 32, the merged one and the leave
  // The room goes on for the others.
  walk(*clock, {&master}, 100);
  ASSERT_TRUE(send(Json("stop"), "ui:1"));
  auto command = next_of(calm, "command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["command_id"], "ui:1");
  const auto listed = master.events().of_type("participants");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back()["participants"].size(), 2u);
}

// Readiness that changes faster than 20 times a second, but within what a
// joiner may send, keeps the joiner; the room hears of it at most 20 times a
// second after a burst, and the last list it hears is the newest.
TEST_F(Master, ReadinessFasterThanTheRoomRedrawsIsMerged) {
  RawPeer busy = admitted("Busy");
  master.settle();
  master.events().clear();
  const int steps = 40;  // of 250 ms: 10 s
  for (int step = 0; step < steps; ++step) {
    std::string lines;
    for (int i = 0; i < 12; ++i)  // 48 a second
      lines += core::json::dump(Json{{"ready", (step * 12 + i) % 2 == 0}, {"readyFor", nullptr}, {"type", "ready"}}) +
               "\n";
    lines += core::json::dump(Json{{"id", step}, {"type", "ping"}}) + "\n";
    busy.send(lines);
    // The master has read them once it answers the ping; its own pings are
    // answered, as a device does.
    for (;;) {
      auto line = busy.json_line();
      ASSERT_TRUE(line) << step;
      if (type_of(*line) == "ping") busy.send_line(Json{{"id", (*line)["id"]}, {"type", "pong"}});
      if (type_of(*line) == "pong") break;
    }
    walk(*clock, {&master}, 250);
  }
  EXPECT_FALSE(busy.closed(20ms));
  const auto listed = master.events().of_type("participants");
  EXPECT_LE(listed.size(), 32u + 10 * 20 + 1);
  EXPECT_GE(listed.size(), 32u + 10 * 20 - 10);
  ASSERT_EQ(listed.back()["participants"].size(), 2u);
  EXPECT_EQ(listed.back()["participants"][1]["ready"], false);  // the last line said false
}

// The participants message the interface gets with a command is the one the
// joiners got: built once, under the room's lock. A session clock that moves
// at every reading tells two builds apart.
TEST(MasterPublication, TheInterfaceGetsTheParticipantsTheJoinersGot) {
  auto clock = std::make_shared<core::VirtualClock>();
  Device master(clock, {kBase, 0, free_udp_port(), 0.25});
  auto hosted = master.host("9", "M");
  ASSERT_TRUE(hosted);
  RawPeer peer = RawPeer::connect_to(room_port(*hosted));
  peer.send_line(hello("9", "J"));
  ASSERT_TRUE(peer.json_line());
  const Json plan = make_plan(uniform(2));
  for (std::size_t entry : {0u, 1u}) {
    ASSERT_TRUE(local_session::publish_command(
        master.state(), *group::read_transport_action(make_transport(plan, entry, false, master.session_now())),
        "ui:" + std::to_string(entry)));
    std::optional<Json> wire;
    for (int i = 0; i < 10 && !wire; ++i) {
      auto line = peer.json_line();
      ASSERT_TRUE(line);
      if (type_of(*line) == "participants") wire = line;
    }
    ASSERT_TRUE(wire);
    const auto events = master.events().all();
    ASSERT_GE(events.size(), 2u);
    Json heard = events[events.size() - 2];
    ASSERT_EQ(type_of(heard), "participants");
    heard.erase("operation");
    EXPECT_EQ(core::json::dump(core::json::sorted(heard)), core::json::dump(core::json::sorted(*wire)));
  }
}
