// "native_group_start" and its cancel through the real dispatcher: a master
// device hosting a LAN room over loopback with a joiner, its live socket to
// the fake group server, and an automatic set bound on both devices. The
// start's waits and the socket's deadlines run in virtual time.
#include <fstream>

#include "local_session/protocol.hpp"
#include "support/failure.hpp"
#include "support/group/coordinated_start.hpp"

namespace {

using namespace coordinated_start_test;

class CoordinatedStartCommands : public StartFixture {};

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
  ASSERT_TRUE(agreed(reply, "ui:7"));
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
    // The start's own wait was measured from the session clock, which goes
    // on in real time: on a loaded machine its moment may already have come
    // in virtual time, and then the renewal waits alone.
    ASSERT_TRUE(eventually([&] {
      const bool answered = reply.wait_for(0s) == std::future_status::ready;
      return renewing("ui:7") && (answered || start_clock_->waiters() >= 1);
    })) << "the renewal ended\n"
        << frames();
  }
  // The agreed moment passes for the start: it answers done.
  start_clock_->advance(200);
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto done = reply.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  // The LAN carried the released start to the joiner, marked for confirmation.
  ASSERT_TRUE(eventually([&] { return applied(joiner_, "ui:7"); })) << frames();
  // The server passes the master's confirmation to the room, which the
  // master's own socket channel waits for before it plays the start (heard
  // in the three-device start benchmark).
  EXPECT_TRUE(server_.wait_frame([](const Json& f) {
    return f.value("dir", "") == "out" && f["message"].value("type", "") == "start_confirmed" &&
           f["message"].value("runId", "") == "ui:7" && f["message"].value("planId", "") == "plan-1";
  }));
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
  ASSERT_TRUE(agreed(reply, "ui:8"));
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

// A server whose clock runs 5 s ahead: the socket's commit names the
// moment the LAN room commits to, on the server's clock.
class SkewedServer : public StartFixture {
 protected:
  SkewedServer() : StartFixture({.skew_ms = 5'000}) {}
};

TEST_F(SkewedServer, TheCommitNamesTheLansMomentOnTheServersClock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the start is agreed within one real second, which the instrumented build is too slow to keep";
#endif
  auto reply = start("ui:30");
  ASSERT_TRUE(agreed(reply, "ui:30")) << frames();
  const auto commits = server_.received("commit_start");
  ASSERT_EQ(commits.size(), 1u);
  auto socket = native_live_socket::connection(*sockets_, "s1");
  ASSERT_TRUE(socket);
  const auto offset = socket->state().clock_offset;
  ASSERT_TRUE(offset);
  EXPECT_NEAR(*offset, 5'000, 1'000);
  ASSERT_TRUE(eventually([&] { return heard(joiner_, "ui:30"); }));
  double lan_moment = 0;
  for (const auto& command : joiner_.events().of_type("command"))
    if (command.value("command_id", "") == "ui:30") lan_moment = command["action"]["executeAt"].get<double>();
  EXPECT_NEAR(commits[0]["execute_at"].get<double>() - lan_moment, *offset, 50);
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:30"}}), Json(nullptr));
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
}

// A server whose clock steps 20 ms just before a start: the socket checks
// the reading that shows the step with one more request, and the start's
// messages wait for its answer, so that the commit names the LAN's moment by
// the offset the step left, not by the one held before it.
class SteppingServer : public StartFixture {
 protected:
  // Fine readings: the test answers the socket's clock requests itself.
  SteppingServer() : StartFixture({.fine_clock = true}) {}
};

TEST_F(SteppingServer, AStartWaitsForTheRecheckOfAStepAndNamesItsMomentByTheNewOffset) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the start is agreed within one real second, which the instrumented build is too slow to keep";
#endif
  auto socket = native_live_socket::connection(*sockets_, "s1");
  ASSERT_TRUE(socket);
  const double before = *socket->state().clock_offset;
  // Answers clock request number `n` of the connection's as read 20 ms ahead.
  const auto answer_stepped = [&](std::size_t n) {
    const Json request = server_.received("clock").at(n - 1);
    server_.inject(kCode, {{"type", "clock"},
                           {"sent_at", request["sent_at"]},
                           {"server_ms", local_session::protocol::system_wall_ms() + before + 20}});
  };
  server_.set("answerClocks", false);
  const std::size_t asked = server_.received("clock").size();
  ASSERT_TRUE(eventually([&] {
    if (server_.received("clock").size() > asked) return true;
    socket_clock_->advance(100);
    return false;
  }));
  answer_stepped(asked + 1);
  ASSERT_TRUE(eventually([&] { return socket->state().clock_disputed; })) << "the stepped reading was taken at once";
  socket_clock_->advance(1);
  ASSERT_TRUE(server_.wait_received("clock", asked + 2)) << "no recheck";

  const std::size_t waiting = socket_clock_->waiters();
  auto reply = start("ui:31");
  // The prepare waits on the socket's clock for the recheck's answer: a
  // text queued on the socket after that reaches the server with nothing
  // of the start before it (the socket takes no answer to a clock request
  // it did not send).
  EXPECT_TRUE(socket_clock_->wait_for_waiters(waiting + 1));
  ASSERT_EQ(*master_.call("native_live_socket_send", {{"id", "s1"}, {"data", R"({"sent_at":1,"type":"clock"})"}}),
            Json(nullptr));
  ASSERT_TRUE(server_.wait_received("clock", asked + 3)) << "the mark never reached the server";
  EXPECT_TRUE(server_.received("prepare_start").empty()) << "the start went before the recheck's answer";
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  answer_stepped(asked + 2);
  const auto went = agreed(reply, "ui:31");
  // A start that still waits for the check is let go before the test ends.
  if (!went) (void)master_.call("native_group_start_cancel", {{"commandId", "ui:31"}});
  ASSERT_TRUE(went) << frames();
  // The test reads the clock for its answers somewhere in round trips of a
  // few milliseconds (more on a busy machine), which the estimate takes for
  // a step of about 20 ms, not the offset held before; the commit goes by
  // that estimate.
  const double after = *socket->state().clock_offset;
  EXPECT_NEAR(after, before + 20, 10);
  const auto commits = server_.received("commit_start");
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_TRUE(eventually([&] { return heard(joiner_, "ui:31"); }));
  double lan_moment = 0;
  for (const auto& command : joiner_.events().of_type("command"))
    if (command.value("command_id", "") == "ui:31") lan_moment = command["action"]["executeAt"].get<double>();
  EXPECT_NEAR(commits[0]["execute_at"].get<double>() - lan_moment, after, 1);
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:31"}}), Json(nullptr));
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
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
  ASSERT_TRUE(agreed(reply, "ui:11"));
  EXPECT_TRUE(start_messages("ui:10").empty());
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:11"}}), Json(nullptr));
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(start_messages("ui:10").empty());
}

// Starts waiting for their turn hold no worker of the task pool: while one
// negotiation holds the turn, more waiting starts than the pool has workers
// leave another task command free to answer at once. Each waiting start was
// displaced by the next one's admission and, given the turn, withdraws; the
// last one finds its set stopped by those withdrawals.
TEST_F(CoordinatedStartCommands, StartsWaitingTheirTurnLeaveTheTaskPoolFree) {
  const std::string note = dir_ / "note.txt";
  std::ofstream(note) << "still answered";
  const unsigned waiting = std::max(8u, app::App::task_workers());
  std::vector<std::future<app::Reply>> starts;
  std::unique_lock turn(start_->start_lock);
  // One after the other, each admitted before the next comes.
  for (unsigned i = 0; i < waiting; ++i) {
    const std::string id = "ui:" + std::to_string(20 + i);
    starts.push_back(start(id));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(start_->pending_mutex);
      return start_->pending != nullptr && start_->pending->command_id == id;
    })) << id << " was not admitted";
  }
  const std::string last = "ui:" + std::to_string(20 + waiting - 1);
  auto other = app::dispatch(master_.app(), table_, "read_text", Json{{"path", note}});
  EXPECT_EQ(other.wait_for(20s), std::future_status::ready) << "a task command waited behind the starts";
  turn.unlock();
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  auto text = other.get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "still answered");
  // The withdrawals before it stopped the set the last one was to start;
  // should it still negotiate, the musician stops it.
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", last}}), Json(nullptr));
  for (unsigned i = 0; i < waiting; ++i) {
    ASSERT_EQ(starts[i].wait_for(60s), std::future_status::ready) << i;
    auto done = starts[i].get();
    EXPECT_FALSE(done) << i;
    if (i + 1 < waiting) {
      EXPECT_EQ(failure_of(done), "Запуск группы отменён") << i;
    }
  }
  for (unsigned i = 0; i + 1 < waiting; ++i) {
    const std::string id = "ui:" + std::to_string(20 + i);
    EXPECT_TRUE(eventually([&] { return received("cancel_start", id) == 1; })) << id << "\n" << frames();
    EXPECT_EQ(start_messages(id), std::vector<std::string>{"cancel_start"}) << id;
  }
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
