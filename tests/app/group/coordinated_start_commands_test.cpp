// "native_group_start" and its cancel through the real dispatcher: a master
// device hosting a LAN room over loopback with a joiner, its live socket to
// the fake group server, and an automatic set bound on both devices. The
// start's waits and the socket's deadlines run in virtual time.
#include <gtest/gtest.h>

#include <future>

#include "core/clock.hpp"
#include "fakes/group_server/group_server_process.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "native_start/coordinated_start.hpp"
#include "native_start/layers.hpp"
#include "support/audio/engine_fixtures.hpp"
#include "support/group/live_socket_room.hpp"
#include "support/group/native_group_room.hpp"

namespace {

using namespace group_room;

constexpr const char* kCode = "654321";
const std::string kToken(48, 'c');

class CoordinatedStartCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.create_room(kCode, kToken);
    sockets_ = &wire_live_socket(master_, start_clock_, socket_clock_);
    start_ = master_.app().states().get_shared<native_start::NativeStartState>().get();
    tones_ = {setlist_test::write_tone(dir_, "a.wav", 4.0, 330.0), setlist_test::write_tone(dir_, "b.wav", 4.0, 440.0)};
    plan_ = group_test::make_plan(group_test::uniform(2, {.duration = 4.0, .brk = 0.5}), true);
    auto opened = open_room(master_, joiner_, kCode);
    ASSERT_TRUE(opened) << opened.error();
    const std::vector<Json> songs = {group_song(0, tones_[0], 4.0, 0.5), group_song(1, tones_[1], 4.0, 0.5)};
    for (GroupDevice* device : {&master_, &joiner_}) {
      auto prepared = prepare(*device, kCode, plan_, songs);
      ASSERT_TRUE(prepared) << prepared.error();
    }
    // Entry 0 prepared everywhere: the joiner reports itself ready for it.
    ASSERT_TRUE(local_session::publish_command(
        master_.lan(),
        *group::read_transport_action(group_test::make_transport(plan_, 0, false, local_session::clock_ms())), "ui:0"));
    ASSERT_TRUE(eventually([&] { return applied(master_, "ui:0") && applied(joiner_, "ui:0"); }));
    ASSERT_TRUE(eventually([&] {
      auto lan = local_session::native_snapshot(master_.lan(), master_.operation());
      if (!lan || !lan->participants.is_array() || lan->participants.size() < 2) return false;
      for (const auto& one : lan->participants)
        if (one.value("master", false) != true && one.value("ready", false) != true) return false;
      return true;
    })) << "the joiner never became ready";
    ASSERT_EQ(*master_.call("native_live_socket_open",
                            {{"id", "s1"}, {"url", server_.socket_url(kCode, "&master_token=" + kToken)}}),
              Json(nullptr));
    // Clock replies come on the socket's ticks: move its time until the
    // channel may coordinate.
    ASSERT_TRUE(eventually([&] {
      auto socket = native_live_socket::connection(*sockets_, "s1");
      if (socket && socket->snapshot()) return true;
      socket_clock_->advance(100);
      return false;
    })) << "the live socket never became ready to coordinate";
  }
  void TearDown() override {
    if (sockets_ != nullptr) (void)master_.call("native_live_socket_close", {{"id", "s1"}});
  }

  Json automatic() const { return group_test::make_transport(plan_, 0, true, local_session::clock_ms()); }
  std::future<app::Reply> start(const std::string& id) {
    return std::async(std::launch::async, [this, id] {
      Json args = {{"socketId", "s1"}, {"lanOperation", master_.operation()}, {"commandId", id},
                   {"action", automatic()}};
      return app::dispatch(master_.app(), table_, "native_group_start", std::move(args)).get();
    });
  }
  // Waits until the start and its renewal both wait in virtual time; a
  // start that ended instead shows its answer.
  ::testing::AssertionResult agreed(std::future<app::Reply>& reply) {
    if (eventually([&] { return start_clock_->waiters() >= 2 || reply.wait_for(0s) == std::future_status::ready; }) &&
        start_clock_->waiters() >= 2) {
      return ::testing::AssertionSuccess();
    }
    if (reply.wait_for(0s) != std::future_status::ready) return ::testing::AssertionFailure() << "still negotiating";
    auto done = reply.get();
    return ::testing::AssertionFailure() << "the start ended: " << (done ? done->dump() : done.error());
  }
  std::string frames() const {
    std::string out;
    for (const auto& f : server_.frames()) {
      const Json m = f.value("message", Json());
      if (!m.is_object() || m.value("type", "") == "clock") continue;
      out += f.value("dir", "") + " " + m.value("type", "") + " " + m.value("command_id", "") + " " +
             (m.contains("participants") ? m["participants"].dump() : "") + " " +
             (m.contains("accepted") ? m["accepted"].dump() : "") + "\n";
    }
    return out;
  }
  // The types of the start messages the server received for `id`, in order.
  std::vector<std::string> start_messages(const std::string& id) const {
    std::vector<std::string> types;
    for (const auto& message : server_.received()) {
      const std::string type = message.value("type", "");
      if (type.ends_with("_start") && message.value("command_id", "") == id) types.push_back(type);
    }
    return types;
  }
  std::size_t received(const std::string& type, const std::string& id) const {
    std::size_t n = 0;
    for (const auto& message : server_.received(type)) n += message.value("command_id", "") == id ? 1u : 0u;
    return n;
  }

  std::shared_ptr<core::VirtualClock> start_clock_ = std::make_shared<core::VirtualClock>(0);
  std::shared_ptr<core::VirtualClock> socket_clock_ = std::make_shared<core::VirtualClock>(0);
  group_server_test::GroupServerProcess server_;
  stem_test::TempDir dir_;
  std::vector<std::string> tones_;
  Json plan_;
  GroupDevice master_;
  GroupDevice joiner_;
  native_live_socket::NativeSocketState* sockets_ = nullptr;
  native_start::NativeStartState* start_ = nullptr;
  app::CommandTable table_ = app::build_command_table();
};

// Prepare, commit, release and confirm on both channels; the socket's
// commit is deferred to one second ahead; both devices carry the command
// out once released, and the confirmed start is renewed on both channels
// every 300 ms while its first transition is pending.
TEST_F(CoordinatedStartCommands, BothChannelsAgreeThenTheStartIsRenewedEvery300Ms) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The start is agreed within one real second of the session clock, which
  // the instrumented build is too slow to keep.
  GTEST_SKIP() << "timing is measured in the release build";
#endif
  auto reply = start("ui:7");
  // The start waits for its moment, its renewal for its first 300 ms.
  ASSERT_TRUE(agreed(reply));
  ASSERT_TRUE(eventually([&] { return received("confirm_start", "ui:7") == 1; }));
  EXPECT_EQ(start_messages("ui:7"),
            (std::vector<std::string>{"prepare_start", "commit_start", "release_start", "confirm_start"}));
  const auto commits = server_.received("commit_start");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["deferred"], true);
  ASSERT_TRUE(commits[0]["execute_at"].is_number());
  const auto prepares = server_.received("prepare_start");
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(prepares[0]["action"]["confirmationRequired"], true);
  EXPECT_EQ(nlohmann::json::parse(prepares[0]["action"]["queue"].dump()), nlohmann::json::parse(plan_.dump()));
  // The released command reaches the server's room at once.
  EXPECT_TRUE(server_.wait_frame([](const Json& f) {
    return f.value("dir", "") == "out" && f["message"].value("type", "") == "command" &&
           f["message"].value("command_id", "") == "ui:7";
  }));

  // The renewal runs in virtual time, well inside the start's real second.
  for (std::size_t renewal = 1; renewal <= 3; ++renewal) {
    start_clock_->advance(299);
    EXPECT_EQ(received("confirm_start", "ui:7"), renewal) << "renewed before 300 ms";
    start_clock_->advance(1);
    ASSERT_TRUE(eventually([&] { return received("confirm_start", "ui:7") == renewal + 1; }))
        << "renewal " << renewal << " never reached the server\n" << frames();
    ASSERT_TRUE(start_clock_->wait_for_waiters(2, 20s)) << frames();
  }
  // The agreed moment passes for the start: it answers done.
  start_clock_->advance(200);
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto done = reply.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  // The LAN carried the released start to the joiner, marked for confirmation.
  ASSERT_TRUE(eventually([&] { return applied(joiner_, "ui:7"); })) << frames();
  // The master carries it out too, once both of its channels confirmed it:
  // the LAN room and the server's "start_confirmed".
  EXPECT_TRUE(server_.wait_frame([](const Json& f) {
    return f.value("dir", "") == "out" && f["message"].value("type", "") == "start_confirmed" &&
           f["message"].value("runId", "") == "ui:7";
  }));
  EXPECT_TRUE(eventually([&] { return applied(master_, "ui:7"); })) << frames();
  for (const auto& command : joiner_.events().of_type("command")) {
    if (command.value("command_id", "") == "ui:7") {
      EXPECT_EQ(command["action"]["confirmationRequired"], true);
    }
  }
  // The musician's cancel ends the renewal of a confirmed start.
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:7"}}), Json(nullptr));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(start_->active_mutex);
    return start_->active == nullptr;
  }));
  const auto renewals = received("confirm_start", "ui:7");
  start_clock_->advance(900);
  EXPECT_EQ(received("confirm_start", "ui:7"), renewals);
}

// The musician's cancel after both channels confirmed but before the agreed
// moment: the socket withdraws the start and gets a stopping command, the
// LAN room gets the same command, this device's group carries it out, and
// the start answers that it was cancelled; the id does not start again.
TEST_F(CoordinatedStartCommands, ACancelBeforeTheMomentStopsTheStartOnBothChannels) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The start is agreed within one real second of the session clock, which
  // the instrumented build is too slow to keep.
  GTEST_SKIP() << "timing is measured in the release build";
#endif
  auto reply = start("ui:8");
  ASSERT_TRUE(agreed(reply));
  // The fake's record of a frame may trail its reply.
  ASSERT_TRUE(eventually([&] { return received("confirm_start", "ui:8") == 1; }));
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:8"}}), Json(nullptr));
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto done = reply.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Запуск отменён до общего срока");

  ASSERT_TRUE(server_.wait_received("cancel_start"));
  EXPECT_EQ(received("cancel_start", "ui:8"), 1u);
  std::optional<Json> stop;
  ASSERT_TRUE(eventually([&] {
    for (const auto& message : server_.received("command"))
      if (message.value("command_id", "").starts_with("native-cancel-")) stop = message;
    return stop.has_value();
  }));
  const std::string cancel_id = (*stop)["command_id"];
  EXPECT_EQ((*stop)["action"]["playing"], false);
  EXPECT_EQ((*stop)["action"]["cancelledStart"], "ui:8");
  // cancel_start goes out before the stopping command.
  std::size_t cancel_at = 0, stop_at = 0, index = 0;
  for (const auto& message : server_.received()) {
    ++index;
    if (message.value("type", "") == "cancel_start") cancel_at = index;
    if (message.value("command_id", "") == cancel_id) stop_at = index;
  }
  EXPECT_LT(cancel_at, stop_at);
  // The LAN room carries the stopping command to the joiner; no engine plays.
  EXPECT_TRUE(eventually([&] { return applied(joiner_, cancel_id); }));
  EXPECT_TRUE(eventually([&] { return master_.status()["playing"] == false && joiner_.status()["playing"] == false; }));
  // The renewal ended with the start: time moves, nothing more is confirmed.
  start_clock_->advance(900);
  EXPECT_EQ(received("confirm_start", "ui:8"), 1u);

  auto again = master_.call("native_group_start",
                            {{"socketId", "s1"}, {"lanOperation", master_.operation()}, {"commandId", "ui:8"},
                             {"action", automatic()}});
  EXPECT_FALSE(again);
}

// A start cancelled before it reaches admission is refused there, and
// neither channel hears of it.
TEST_F(CoordinatedStartCommands, AStartCancelledBeforeAdmissionIsRefused) {
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:10"}}), Json(nullptr));
  auto refused = master_.call("native_group_start", {{"socketId", "s1"},
                                                     {"lanOperation", master_.operation()},
                                                     {"commandId", "ui:10"},
                                                     {"action", automatic()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Запуск группы уже отменён");
  // A later start of another id still runs on both channels.
  auto reply = start("ui:11");
  ASSERT_TRUE(agreed(reply));
  EXPECT_TRUE(start_messages("ui:10").empty());
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:11"}}), Json(nullptr));
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(start_messages("ui:10").empty());
}

// A start whose socket commit is never answered is still negotiating; a
// new participant on the server's side stops it, and neither channel
// starts the set.
TEST_F(CoordinatedStartCommands, ARosterChangeStopsAStartInNegotiation) {
  server_.set("startAnswers", {{"prepare_start", "accept"}, {"commit_start", "silence"}});
  auto reply = start("ui:9");
  ASSERT_TRUE(server_.wait_received("commit_start"));
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  // A second native participant joins the room.
  Json roster = {{"type", "participants"},
                 {"participants",
                  {{{"id", "p1"}, {"name", ""}, {"master", true}, {"ready", true}, {"readyFor", nullptr},
                    {"connected", true}, {"startProtocol", 4}, {"queueFailureProtocol", 1}},
                   {{"id", "p99"}, {"name", "Peer"}, {"master", false}, {"ready", false}, {"readyFor", nullptr},
                    {"connected", true}, {"startProtocol", 4}, {"queueFailureProtocol", 1}}}}};
  server_.inject(kCode, roster);
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto done = reply.get();
  ASSERT_FALSE(done);
  EXPECT_TRUE(eventually([&] { return received("cancel_start", "ui:9") == 1; }));
  EXPECT_EQ(start_messages("ui:9"), (std::vector<std::string>{"prepare_start", "commit_start", "cancel_start"}));
  EXPECT_FALSE(applied(master_, "ui:9"));
  EXPECT_FALSE(applied(joiner_, "ui:9"));
  EXPECT_EQ(master_.status()["playing"], false);
  EXPECT_EQ(joiner_.status()["playing"], false);
}

}  // namespace
