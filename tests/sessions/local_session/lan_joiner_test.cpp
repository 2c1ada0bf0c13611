// The joiner's loop against a scripted master (which records the lines it
// receives) and against a real master that stops and opens its room again:
// clock requests, pings, the heartbeat, reconnection with its back-off and
// its events, and the recovery filter.
#include <gtest/gtest.h>

#include "lan_harness.hpp"
#include "local_session/group_layers.hpp"
#include "support/group/plan_builders.hpp"
#include "support/failure.hpp"

using namespace lan_test;
using group_test::make_plan;
using group_test::make_transport;
using group_test::uniform;

namespace {

constexpr double kMasterBase = 1'700'000'000'000.0;
constexpr double kJoinerBase = 1'700'000'000'000.0 - 1000.0;

Json first_line(double server_ms, Json transport = nullptr, int lan = 2) {
  Json line{{"participants", Json::array()}, {"server_ms", server_ms}, {"transport", transport}, {"type", "participants"}};
  if (lan != 0) line["lan_protocol"] = lan;
  return line;
}

struct Joiner : ::testing::Test {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  Device joiner{clock, {kJoinerBase, 0, free_udp_port()}};
  RawListener listener;

  // Joins the scripted master; the master's side of the connection.
  RawPeer join(Json first = first_line(kMasterBase)) {
    auto pending = joiner.join_async("42", "Ann", loopback(listener.port()));
    auto peer = listener.accept();
    EXPECT_TRUE(peer);
    EXPECT_EQ(peer->json_line(), hello("42", "Ann"));
    peer->send_line(first);
    auto joined = pending.get();
    EXPECT_TRUE(joined) << (joined ? "" : joined.error());
    return std::move(*peer);
  }
  // Every line the master received by now, by type.
  std::map<std::string, std::vector<Json>> received(RawPeer& peer) {
    joiner.settle();
    std::map<std::string, std::vector<Json>> out;
    while (auto line = peer.json_line(20ms)) out[type_of(*line)].push_back(*line);
    return out;
  }
};

}  // namespace

TEST_F(Joiner, ClockRequestsPingsAndTheOffsetTheyGive) {
  RawPeer master = join();
  auto lines = received(master);
  EXPECT_EQ(lines["clock"].size(), 1u);
  EXPECT_EQ(lines["ping"], (std::vector<Json>{Json{{"id", 1}, {"type", "ping"}}}));
  // Requests at 0, 100 and 200 ms, then every 2 s.
  struct Step {
    double to;
    std::size_t clocks, pings;
  };
  const Step steps[] = {{99, 0, 0}, {100, 1, 0}, {200, 1, 0}, {2000, 0, 1}, {2199, 0, 0}, {2200, 1, 0}, {4200, 1, 1}};
  double at = 0;
  std::uint64_t last_clock = 0;
  for (const auto& step : steps) {
    clock->advance(step.to - at);
    at = step.to;
    lines = received(master);
    EXPECT_EQ(lines["clock"].size(), step.clocks) << step.to;
    EXPECT_EQ(lines["ping"].size(), step.pings) << step.to;
    if (!lines["clock"].empty()) last_clock = lines["clock"].back()["id"];
    // Pongs keep the link.
    for (const auto& ping : lines["ping"]) master.send_line(Json{{"id", ping["id"]}, {"type", "pong"}});
  }
  EXPECT_EQ(last_clock, 5u);

  // A master ping is answered; one with a text id is not.
  master.send_line(Json{{"id", 7}, {"type", "ping"}});
  master.send_line(Json{{"id", "8"}, {"type", "ping"}});
  lines = received(master);
  EXPECT_EQ(lines["pong"], (std::vector<Json>{Json{{"id", 7}, {"type", "pong"}}}));

  // A clock reply moves the offset; later commands use it.
  master.send_line(Json{{"id", last_clock}, {"server_ms", kJoinerBase + at + 500}, {"type", "clock"}});
  master.send_line(Json{{"action", {{"executeAt", kJoinerBase + 10'000}}}, {"command_id", "a:1"}, {"type", "command"}});
  auto command = joiner.events().wait_type("command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["action"]["executeAt"], kJoinerBase + 9'500);
  EXPECT_EQ((*command)["native_clock"], true);
}

TEST_F(Joiner, AnOlderMasterGetsNoHeartbeatAndItsTimesStay) {
  RawPeer master = join(first_line(kMasterBase, nullptr, 0));
  clock->advance(30'000);
  auto lines = received(master);
  EXPECT_TRUE(lines.empty());
  master.send_line(Json{{"id", 7}, {"type", "ping"}});
  master.send_line(Json{{"runId", "a:1"}, {"type", "start_confirmed"}, {"validUntil", 5.0}});
  master.send_line(Json{{"action", {{"executeAt", kJoinerBase + 10'000}}}, {"command_id", "a:1"}, {"type", "command"}});
  auto command = joiner.events().wait_type("command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["action"]["executeAt"], kJoinerBase + 10'000);
  EXPECT_FALSE(command->contains("native_clock"));
  EXPECT_TRUE(received(master).empty());
  EXPECT_TRUE(joiner.events().of_type("start_confirmed").empty());
}

TEST_F(Joiner, SilentMasterIsLostAfterSixSecondsAndFoundAgain) {
  const Json last{{"action", {{"executeAt", kMasterBase + 100}, {"playing", true}}}, {"command_id", "ui:4"},
                  {"type", "command"}};
  RawPeer master = join(first_line(kMasterBase, last));
  master.close();  // the old connection is gone; the listener stays
  // Keep the loop from seeing the end of the stream before its heartbeat:
  // it sees the end at once, so this is the loss.
  auto reconnecting = joiner.events().wait_type("reconnecting");
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(failure_of(local_session::apply_ready(joiner.state(), true, std::nullopt)), "LAN переподключается");
  joiner.settle();
  clock->advance(499);
  joiner.settle();
  EXPECT_FALSE(listener.accept(20ms));
  clock->advance(1);
  auto back = listener.accept();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->json_line(), hello("42", "Ann"));
  back->send_line(first_line(kMasterBase + 500, last));
  auto snapshot = joiner.events().wait_type("recovery_snapshot");
  ASSERT_TRUE(snapshot);
  auto types = joiner.events().types();
  const auto from = std::find(types.begin(), types.end(), "reconnecting");
  EXPECT_EQ(std::vector<std::string>(from, types.end()),
            (std::vector<std::string>{"reconnecting", "reconnected", "participants", "recovery_snapshot"}));
  const Json reconnected = *joiner.events().wait_type("reconnected");
  EXPECT_EQ(reconnected["message"], "Связь восстановлена. Повторно подготовьте группу перед запуском.");
  EXPECT_EQ(reconnected["code"], "42");
  EXPECT_EQ(reconnected["master"], false);
  EXPECT_EQ((*snapshot)["transport"]["snapshot"], true);
  EXPECT_EQ((*snapshot)["transport"]["native_clock"], true);
  EXPECT_EQ((*snapshot)["transport"]["action"]["executeAt"], kJoinerBase + 100);
  EXPECT_TRUE(local_session::apply_ready(joiner.state(), true, std::nullopt));

  // Only an explicit stop is applied until recovery ends.
  back->send_line(Json{{"action", "play"}, {"command_id", "ui:5"}, {"type", "command"}});
  ASSERT_TRUE(joiner.events().wait_type("recovery_snapshot", 2));
  back->send_line(Json{{"action", "stop"}, {"command_id", "ui:6"}, {"type", "command"}});
  auto applied = joiner.events().wait_type("command");
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["command_id"], "ui:6");

  // Now the master goes silent: no pongs. 6 s after the last one the link is lost.
  walk(*clock, {&joiner}, 5900, 500);
  EXPECT_EQ(joiner.events().of_type("reconnecting").size(), 1u);
  walk(*clock, {&joiner}, 100, 100);
  EXPECT_TRUE(joiner.events().wait_type("reconnecting", 2));
}

TEST_F(Joiner, BackOffWithinOneWindowThenGivesUp) {
  RawPeer master = join();
  master.close();
  ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
  joiner.settle();
  // Each attempt's master closes at once; delays 0.5, 1, 2, 4, 8, then 10 s.
  const double delays[] = {500, 1000, 2000, 4000, 8000, 10'000, 10'000, 10'000, 10'000, 10'000, 10'000, 10'000};
  for (double delay : delays) {
    clock->advance(delay - 1);
    joiner.settle();
    ASSERT_FALSE(listener.accept(10ms)) << delay;
    clock->advance(1);
    auto attempt = listener.accept();
    ASSERT_TRUE(attempt) << delay;
    attempt->close();
    joiner.settle();
  }
  auto gave_up = joiner.events().wait_type("disconnected");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ((*gave_up)["message"], "Не удалось восстановить LAN-связь. Повторите вход по коду.");
  clock->advance(60'000);
  EXPECT_FALSE(listener.accept(20ms));
  EXPECT_EQ(failure_of(local_session::apply_ready(joiner.state(), true, std::nullopt)), "LAN переподключается");
}

TEST_F(Joiner, ARefusalAskingForAnUpdateEndsReconnectingAtOnce) {
  RawPeer master = join();
  master.close();
  ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
  joiner.settle();
  clock->advance(500);
  auto attempt = listener.accept();
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(attempt->json_line());
  const std::string text = "Обновите приложение для входа в автоматический сет с обработкой отказов.";
  attempt->send_line(Json{{"message", text}, {"type", "error"}});
  auto ended = joiner.events().wait_type("disconnected");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["message"], text);
  clock->advance(30'000);
  EXPECT_FALSE(listener.accept(20ms));
}

namespace {
// Stands in for the native group intake: answers every command at once with
// readiness for its target, as the native layer does, while the sink that
// called it may hold the session lock.
class AnsweringIntake : public local_session::GroupLayers {
 public:
  void observe_command(std::string_view, const Json& event, local_session::Emit emit,
                       local_session::ReadyAnswer answer) override {
    const Json& action = event["action"];
    Json ready_for = nullptr;
    if (action.is_object() && action.contains("queue"))
      ready_for = Json{{"entryId", action["queue"]["entries"][action["entryIndex"].get<std::size_t>()]["entryId"]},
                       {"planId", action["queue"]["id"]},
                       {"queuePrepared", true}};
    answer(Json{{"ready", true}, {"readyFor", ready_for}, {"type", "ready"}});
    emit(event);
  }
};
}  // namespace

TEST(LanIntake, TheNativeAnswerToACommandNeverWaitsForTheSessionLock) {
  auto clock = std::make_shared<core::VirtualClock>();
  const auto discovery = free_udp_port();
  Device master(clock, {kMasterBase, 0, discovery});
  Device joiner(clock, {kJoinerBase, 0, discovery});
  master.state().set_group_layers(std::make_shared<AnsweringIntake>());
  joiner.state().set_group_layers(std::make_shared<AnsweringIntake>());
  auto hosted = master.host("7", "M");
  ASSERT_TRUE(hosted);
  ASSERT_TRUE(joiner.join("7", "J", loopback(room_port(*hosted))));
  const Json plan = make_plan(uniform(2));
  // On the master the publication holds the session lock while the intake answers.
  auto sent = std::async(std::launch::async, [&] {
    return local_session::publish_command(master.state(),
                                          *group::read_transport_action(make_transport(plan, 1, false, kMasterBase)),
                                          "ui:1");
  });
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(sent.get());
  // The joiner's answer reached the master as its readiness for entry 1.
  std::optional<Json> ready;
  for (int i = 0; i < 200 && !ready; ++i) {
    for (const auto& event : master.events().of_type("participants"))
      for (const auto& p : event["participants"]) {
        if (p["name"] == "J" && p["ready"] == true) ready = p;
      }
    if (!ready) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["readyFor"]["entryId"], "plan-1:1");
}

TEST_F(Joiner, LeavingWhileItWaitsToReconnectEndsQuietly) {
  RawPeer master = join();
  master.close();
  ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
  joiner.settle();
  const auto before = joiner.events().all().size();
  local_session::leave_command(joiner.state());
  clock->advance(30'000);
  EXPECT_FALSE(listener.accept(20ms));
  EXPECT_EQ(joiner.events().all().size(), before);
}

TEST_F(Joiner, AStaleClockReplyOrABadOneLeavesTheOffset) {
  RawPeer master = join();
  auto lines = received(master);
  ASSERT_EQ(lines["clock"].size(), 1u);
  const auto id = lines["clock"][0]["id"];
  master.send_line(Json{{"id", 99}, {"server_ms", 0.0}, {"type", "clock"}});          // never asked
  master.send_line(Json{{"id", id}, {"server_ms", "soon"}, {"type", "clock"}});       // not a number
  master.send_line(Json{{"id", id}, {"server_ms", 1e300}, {"type", "clock"}});        // ages away
  master.send_line(Json{{"id", -1}, {"server_ms", 0.0}, {"type", "clock"}});          // not an id
  master.send_line(Json{{"action", {{"executeAt", kMasterBase + 10'000}}}, {"command_id", "a:1"}, {"type", "command"}});
  auto command = joiner.events().wait_type("command");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["action"]["executeAt"], kJoinerBase + 10'000);
}

namespace {
// A master that keeps no session clock: no heartbeat, so a connection lasts
// in virtual time for as long as the test keeps it open.
const Json kOlderMaster = first_line(kMasterBase, nullptr, 0);

// The next reconnection attempt comes exactly `delay` ms of virtual time
// from now and is answered; the master's side of the new connection.
std::optional<RawPeer> accept_after(core::VirtualClock& clock, Device& joiner, RawListener& listener, double delay) {
  joiner.settle();
  clock.advance(delay - 1);
  joiner.settle();
  if (listener.accept(10ms)) {
    ADD_FAILURE() << "an attempt came before " << delay << " ms";
    return std::nullopt;
  }
  clock.advance(1);
  auto peer = listener.accept();
  if (!peer) {
    ADD_FAILURE() << "no attempt after " << delay << " ms";
    return std::nullopt;
  }
  EXPECT_EQ(peer->json_line(), hello("42", "Ann"));
  peer->send_line(kOlderMaster);
  return peer;
}
}  // namespace

// How long the connection lasted decides whether its loss opens a new window
// (delays from 0.5 s again) or goes on with the old one's attempts.
TEST(JoinerWindow, AConnectionOfThirtySecondsOpensANewWindow) {
  struct Case {
    double lasted;      // ms the reconnected link stayed up
    double next_delay;  // before the attempt after its loss
  };
  const Case cases[] = {{10'000, 1000}, {29'999, 1000}, {30'000, 500}, {40'000, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lasted);
    auto clock = std::make_shared<core::VirtualClock>();
    Device joiner{clock, {kJoinerBase, 0, free_udp_port()}};
    RawListener listener;
    auto pending = joiner.join_async("42", "Ann", loopback(listener.port()));
    auto first = listener.accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->json_line());
    first->send_line(kOlderMaster);
    ASSERT_TRUE(pending.get());
    first->close();  // lost at once: the window opens with this loss
    ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
    auto second = accept_after(*clock, joiner, listener, 500);
    ASSERT_TRUE(second);
    ASSERT_TRUE(joiner.events().wait_type("reconnected"));
    joiner.settle();
    clock->advance(c.lasted);
    second->close();
    ASSERT_TRUE(joiner.events().wait_type("reconnecting", 2));
    ASSERT_TRUE(accept_after(*clock, joiner, listener, c.next_delay));
    ASSERT_TRUE(joiner.events().wait_type("reconnected", 2));
  }
}

// Short connections keep the window open; once 120 s have passed since it
// opened, the next loss gives up before the twelve attempts are used.
TEST(JoinerWindow, ShortConnectionsUseUpTheTwoMinuteWindow) {
  auto clock = std::make_shared<core::VirtualClock>();
  Device joiner{clock, {kJoinerBase, 0, free_udp_port()}};
  RawListener listener;
  auto pending = joiner.join_async("42", "Ann", loopback(listener.port()));
  auto link = listener.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->json_line());
  link->send_line(kOlderMaster);
  ASSERT_TRUE(pending.get());
  link->close();  // the window opens at 0
  // Reconnected after each delay, each link up 29 s: at 29.5, 59.5, 90.5 and
  // 119.5 s a loss still finds the window open (119 whole seconds).
  const double delays[] = {500, 1000, 2000, 4000};
  const double lasted[] = {29'000, 29'000, 29'000, 25'000};
  std::size_t losses = 1;
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    ASSERT_TRUE(joiner.events().wait_type("reconnecting", losses)) << i;
    auto next = accept_after(*clock, joiner, listener, delays[i]);
    ASSERT_TRUE(next) << i;
    ASSERT_TRUE(joiner.events().wait_type("reconnected", i + 1)) << i;
    joiner.settle();
    clock->advance(lasted[i]);
    next->close();
    ++losses;
  }
  EXPECT_EQ(clock->now_ms(), 119'500);
  ASSERT_TRUE(joiner.events().wait_type("reconnecting", losses));
  // The fifth attempt of the window, 8 s later, still comes; its link drops
  // at once at 127.5 s, and the window is used up.
  auto last = accept_after(*clock, joiner, listener, 8000);
  ASSERT_TRUE(last);
  ASSERT_TRUE(joiner.events().wait_type("reconnected", 5));
  last->close();
  auto gave_up = joiner.events().wait_type("disconnected");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ((*gave_up)["message"], "Не удалось восстановить LAN-связь. Повторите вход по коду.");
  joiner.settle();
  clock->advance(60'000);
  EXPECT_FALSE(listener.accept(20ms));
  EXPECT_EQ(failure_of(local_session::apply_ready(joiner.state(), true, std::nullopt)), "LAN переподключается");
}

namespace {
constexpr double kDayMs = 86'400'000;
constexpr const char* kSkewText =
    "Часы ведущего устройства расходятся с часами этого устройства больше чем на сутки. Проверьте дату и время.";
}  // namespace

// A master that answered a ping at 1 s and then fell silent is lost at 7 s,
// when its pong is 6 s old, not at the 8 s tick after it.
TEST_F(Joiner, APongAtOneSecondThenSilenceLosesTheMasterAtSeven) {
  RawPeer master = join();
  auto lines = received(master);
  ASSERT_EQ(lines["ping"].size(), 1u);
  walk(*clock, {&joiner}, 1000);
  master.send_line(Json{{"id", lines["ping"][0]["id"]}, {"type", "pong"}});
  joiner.settle();
  walk(*clock, {&joiner}, 5999);
  EXPECT_TRUE(joiner.events().of_type("reconnecting").empty());
  clock->advance(1);
  EXPECT_TRUE(joiner.events().wait_type("reconnecting"));
}

// The first offset is the master's clock against the middle of the hello's
// round trip, and a master whose clock is more than a day away is refused:
// whatever it names would never come, or long have passed.
TEST_F(Joiner, TheFirstOffsetComesFromTheMiddleOfTheHelloAndIsBounded) {
  struct Case {
    double round_trip;                 // virtual ms between the hello and the reply
    double server_ahead;               // server_ms minus the hello's send time
    std::optional<double> offset;      // the join's clockOffset; none: refused
  };
  const Case cases[] = {
      {400, 5200, 5000},  {0, kDayMs, kDayMs},       {0, -kDayMs, -kDayMs},
      {0, kDayMs + 1, {}}, {0, -kDayMs - 1, {}}, {0, 1e300, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_ahead);
    auto pending = joiner.join_async("42", "Ann", loopback(listener.port()));
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->json_line());
    const double sent = kJoinerBase + clock->now_ms();
    clock->advance(c.round_trip);
    peer->send_line(first_line(sent + c.server_ahead));
    auto joined = pending.get();
    if (!c.offset) {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error(), kSkewText);
      EXPECT_TRUE(peer->closed());
      continue;
    }
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ((*joined)["clockOffset"], *c.offset);
  }
}

// After a reconnection a confirmation of the master is not taken until the
// group has stopped: the stop that ends the recovery lets the next one in.
TEST_F(Joiner, ConfirmationsWaitForTheStopThatEndsRecovery) {
  auto layers = std::make_shared<LayerLog>();
  joiner.state().set_group_layers(layers);
  auto confirmation = [](const std::string& run) {
    return Json{{"planId", "plan-1"},
                {"runId", run},
                {"transition", nullptr},
                {"type", "start_confirmed"},
                {"validUntil", kMasterBase + 1500}};
  };
  RawPeer master = join();
  master.send_line(confirmation("ui:1"));
  ASSERT_TRUE(layers->wait_for("accept_confirmation ui:1"));
  master.close();
  ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
  joiner.settle();
  clock->advance(500);
  auto back = listener.accept();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->json_line());
  back->send_line(first_line(kMasterBase + 500));
  ASSERT_TRUE(joiner.events().wait_type("reconnected"));

  back->send_line(confirmation("ui:2"));
  back->send_line(Json{{"action", "play"}, {"command_id", "ui:3"}, {"type", "command"}});
  ASSERT_TRUE(joiner.events().wait_type("recovery_snapshot"));
  EXPECT_FALSE(layers->called("accept_confirmation ui:2"));
  back->send_line(Json{{"action", "stop"}, {"command_id", "ui:4"}, {"type", "command"}});
  ASSERT_TRUE(layers->wait_for("observe_command ui:4"));
  back->send_line(confirmation("ui:5"));
  EXPECT_TRUE(layers->wait_for("accept_confirmation ui:5"));
  EXPECT_FALSE(layers->called("accept_confirmation ui:2"));
}

// Commands and confirmations whose times lie more than a day from now are
// not followed, however the master came to send them.
TEST_F(Joiner, MasterTimesFarFromNowAreNotFollowed) {
  auto layers = std::make_shared<LayerLog>();
  joiner.state().set_group_layers(layers);
  RawPeer master = join();
  auto command = [](const std::string& id, double execute_at) {
    return Json{{"action", {{"executeAt", execute_at}}}, {"command_id", id}, {"type", "command"}};
  };
  auto confirmation = [](const std::string& run, double valid_until, Json transition = nullptr) {
    return Json{{"planId", "plan-1"},
                {"runId", run},
                {"transition", std::move(transition)},
                {"type", "start_confirmed"},
                {"validUntil", valid_until}};
  };
  const Json far_transition{{"entryId", "plan-1:1"}, {"entryIndex", 1}, {"executeAt", 1e300}};
  master.send_line(command("far:1", kMasterBase + kDayMs + 1));
  master.send_line(command("far:2", 1e300));
  master.send_line(command("far:3", -1e300));
  master.send_line(confirmation("far:4", kMasterBase - kDayMs - 1));
  master.send_line(confirmation("far:5", kMasterBase + 1500, far_transition));
  master.send_line(command("near:1", kMasterBase + kDayMs));
  master.send_line(confirmation("near:2", kMasterBase + 1500));
  ASSERT_TRUE(layers->wait_for("accept_confirmation near:2"));
  std::vector<std::string> followed;
  for (const auto& call : layers->calls())
    if (call.rfind("observe_command", 0) == 0 || call.rfind("accept_confirmation", 0) == 0) followed.push_back(call);
  EXPECT_EQ(followed, (std::vector<std::string>{"observe_command near:1", "accept_confirmation near:2"}));
}

// A device that answers the search for a room in the master's stead cannot
// make this one believe the master's clock is 1e300 ms away.
TEST(JoinerDiscovery, ASpoofedAnswerCannotSetAWildClockOffset) {
  auto clock = std::make_shared<core::VirtualClock>();
  const std::uint16_t discovery = free_udp_port();
  Device joiner{clock, {kJoinerBase, 0, discovery}};
  RawListener impostor;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(discovery);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::thread answerer([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) {
      char bytes[128];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0 && std::string(bytes, static_cast<std::size_t>(n)) == "TS_DISCOVER 42") {
        const std::string reply = "TS_SESSION 42 " + std::to_string(impostor.port());
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
    ::close(fd);
  });
  auto pending = joiner.join_async("42", "Ann", std::nullopt);
  auto peer = impostor.accept();
  answerer.join();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->json_line());
  peer->send_line(first_line(1e300));
  auto joined = pending.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), kSkewText);
  EXPECT_TRUE(joiner.events().all().empty());
}

namespace {

Json participant(const std::string& id, const Json& name) {
  return Json{{"connection", "local"}, {"id", id},      {"master", id == "lan-master"},
              {"name", name},          {"queueFailureProtocol", 1}, {"ready", false},
              {"readyFor", nullptr},   {"startProtocol", 4}};
}

Json participants_line(Json list, double server_ms = kMasterBase) {
  return Json{{"participants", std::move(list)}, {"server_ms", server_ms}, {"type", "participants"}};
}

// The names of a participants event, in order.
std::vector<std::string> names_of(const Json& event) {
  std::vector<std::string> out;
  for (const auto& p : event["participants"]) out.push_back(p["name"].is_string() ? p["name"].get<std::string>() : "?");
  return out;
}

}  // namespace

// A master is held to what it holds its joiners to: one that sends lines by
// the thousand is dropped, and the page hears a few of its lists, not all.
TEST_F(Joiner, AMasterThatFloodsIsDropped) {
  RawPeer master = join();
  ASSERT_TRUE(joiner.events().wait_type("participants"));
  std::string flood;
  for (int i = 0; i < 20'000; ++i)
    flood += core::json::dump(participants_line(Json::array({participant("lan-master", "M" + std::to_string(i))}))) +
             "\n";
  master.send(flood);
  EXPECT_TRUE(master.closed());
  ASSERT_TRUE(joiner.events().wait_type("reconnecting"));
  // The snapshot of the join and a burst of 32; no time passed for more.
  EXPECT_EQ(joiner.events().of_type("participants").size(), 1u + 32u);
}

// Lists that come faster than the master may send them are passed on in a
// burst of 32, then one every 50 ms: the newest takes the place of the one
// still waiting. Any other message goes after the list that waits.
TEST_F(Joiner, ParticipantListsFasterThanTheRoomSendsThemWaitAndTheNewestWins) {
  RawPeer master = join();
  ASSERT_TRUE(joiner.events().wait_type("participants"));
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += core::json::dump(participants_line(Json::array({participant("lan-master", "M" + std::to_string(i))}))) +
             "\n";
  master.send(lines + core::json::dump(Json{{"id", 1}, {"type", "ping"}}) + "\n");
  // The ping's answer shows the joiner read every list.
  for (;;) {
    auto line = master.json_line();
    ASSERT_TRUE(line);
    if (type_of(*line) == "pong") break;
  }
  joiner.settle();
  auto lists = joiner.events().of_type("participants");
  ASSERT_EQ(lists.size(), 33u);
  EXPECT_EQ(names_of(lists.back()), std::vector<std::string>{"M31"});
  // The rest wait for the budget, which holds one again after 50 ms.
  clock->advance(49);
  joiner.settle();
  EXPECT_EQ(joiner.events().of_type("participants").size(), 33u);
  clock->advance(1);
  ASSERT_TRUE(joiner.events().wait_type("participants", 34));
  EXPECT_EQ(names_of(joiner.events().of_type("participants").back()), std::vector<std::string>{"M39"});

  // Two more lists within the same 50 ms, then a command: the newer list
  // goes first, then the command.
  master.send(core::json::dump(participants_line(Json::array({participant("lan-master", "A")}))) + "\n" +
              core::json::dump(participants_line(Json::array({participant("lan-master", "B")}))) + "\n" +
              core::json::dump(Json{{"action", "stop"}, {"command_id", "ui:1"}, {"type", "command"}}) + "\n");
  ASSERT_TRUE(joiner.events().wait_type("command"));
  auto types = joiner.events().types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"participants", "command"}));
  EXPECT_EQ(names_of(joiner.events().of_type("participants").back()), std::vector<std::string>{"B"});
  clock->advance(1000);
  joiner.settle();
  EXPECT_EQ(joiner.events().of_type("participants").size(), 35u);
}

// The names a master lists reach the page as the master would have made
// them of a joiner's hello, in the join's snapshot and in later lists; a
// list holds at most 32 members.
TEST_F(Joiner, NamesAndListsAsTheMasterIsHeldToMakeThem) {
  const std::string spaces27(27, ' ');
  const struct {
    const char* what;
    Json sent;
    std::string shown;
  } cases[] = {
      {"an override and a bell", "\u202eEvil\x07", "Evil"},
      {"zero-width marks", "Z\u200bed\u2066", "Zed"},
      {"a blank the cut leaves at the end", "Stage" + spaces27 + "xyz", "Stage"},
      {"braille blanks", "\u2800Stage\u2800", "Stage"},
      {"invisible only", "\u200b\u2800\u3164", ""},
      {"5000 characters", std::string(5000, 'x'), std::string(32, 'x')},
      {"not a text", 7, "?"},
  };
  Json list = Json::array();
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    list.push_back(participant("lan-" + std::to_string(i), cases[i].sent));
    shown.push_back(cases[i].shown);
  }
  Json crowded = Json::array();
  for (int i = 0; i < 40; ++i) crowded.push_back(participant("lan-" + std::to_string(i), "P" + std::to_string(i)));

  Json first = first_line(kMasterBase);
  first["participants"] = list;
  RawPeer master = join(first);
  auto snapshot = joiner.events().wait_type("participants");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(names_of(*snapshot), shown);
  EXPECT_EQ((*snapshot)["participants"][6]["name"], 7);

  master.send_line(participants_line(list));
  master.send_line(participants_line(crowded));
  ASSERT_TRUE(joiner.events().wait_type("participants", 3));
  const auto lists = joiner.events().of_type("participants");
  EXPECT_EQ(names_of(lists[1]), shown);
  ASSERT_EQ(lists[2]["participants"].size(), 32u);
  EXPECT_EQ(lists[2]["participants"][31]["name"], "P31");
}
