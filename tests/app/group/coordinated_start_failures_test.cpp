// How "native_group_start" fails: one channel refusing while the other
// agrees, the live socket lost while a phase waits, the LAN room changing
// under a negotiation, and junk from the server in the middle of a start.
// Whatever happens, neither half of the room starts the set, the other
// channel is told to withdraw, and the channels can start again later.
#include <algorithm>

#include "support/group/coordinated_start.hpp"

namespace {

using namespace coordinated_start_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A start that is to be agreed must get through its four phases within one
// real second of the session clock, which the instrumented build is too
// slow to keep; there only the failures themselves are checked.
constexpr bool kAgreesInTime = false;
#else
constexpr bool kAgreesInTime = true;
#endif

class CoordinatedStartFailures : public StartFixture {
 protected:
  // The start `id` failed with `text` and left nothing behind: no device
  // plays, the set's command reached neither the LAN room nor the server's
  // room, the LAN room carried the stopping command, and no start is pending.
  void expect_withdrawn(std::future<app::Reply>& reply, const std::string& id,
                        const std::vector<std::string>& texts) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << frames();
    auto done = reply.get();
    ASSERT_FALSE(done) << "the start succeeded";
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), done.error()) != texts.end())
        << "the start failed with: " << done.error();
    EXPECT_TRUE(eventually([&] { return lan_stop_for(joiner_, id).has_value(); }))
        << "the LAN room never heard the start withdrawn";
    EXPECT_TRUE(eventually([&] { return !negotiating(); }));
    EXPECT_FALSE(heard(joiner_, id));
    EXPECT_FALSE(applied(master_, id));
    EXPECT_FALSE(server_relayed(id)) << frames();
    EXPECT_EQ(master_.status()["playing"], false);
    EXPECT_EQ(joiner_.status()["playing"], false);
  }
  // The withdrawal reached the server: cancel_start first, then the
  // stopping command that names the start.
  void expect_server_withdrawal(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return stop_sent_for(id).has_value(); })) << frames();
    EXPECT_EQ(received("cancel_start", id), 1u);
    const Json stop = *stop_sent_for(id);
    EXPECT_EQ(stop["action"]["playing"], false);
    std::size_t cancel_at = 0, stop_at = 0, index = 0;
    for (const auto& message : server_.received()) {
      ++index;
      if (message.value("type", "") == "cancel_start" && message.value("command_id", "") == id) cancel_at = index;
      if (message.value("command_id", "") == stop.value("command_id", "")) stop_at = index;
    }
    EXPECT_LT(cancel_at, stop_at);
  }
  // Runs the socket's request deadline once the start waits for its reply.
  void run_out_the_deadline(std::future<app::Reply>& reply) {
    ASSERT_TRUE(socket_clock_->wait_for_waiters(1, 20s)) << frames();
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "the start did not wait for the server";
    socket_clock_->advance(999);
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "the server's deadline came early";
    socket_clock_->advance(1);
  }
  // A later start of `id` is agreed on both channels; cancelled again
  // before its moment, it stops everywhere.
  void later_start_agrees(const std::string& cue_id, const std::string& id) {
    ASSERT_NO_FATAL_FAILURE(cue(cue_id));
    server_.set("startAnswers", {{"prepare_start", "accept"}, {"commit_start", "accept"}});
    auto reply = start(id);
    if (kAgreesInTime) {
      ASSERT_TRUE(agreed(reply, id)) << frames();
      // The fake's record of a frame may trail its reply.
      EXPECT_TRUE(eventually([&] { return received("confirm_start", id) == 1; })) << frames();
      EXPECT_EQ(start_messages(id),
                (std::vector<std::string>{"prepare_start", "commit_start", "release_start", "confirm_start"}));
    }
    EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", id}}), Json(nullptr));
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    auto done = reply.get();
    if (kAgreesInTime) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "Запуск отменён до общего срока");
    }
    EXPECT_TRUE(eventually([&] { return !negotiating(); }));
  }
};

// One channel refuses a phase that the other accepts (or both refuse): the
// start fails with the server's text when the server refused or timed out,
// else the LAN's; a LAN refusal still waits for the server's answer. The
// server withdraws what it prepared, the LAN room withdraws what it held
// back, and the stopping command reaches both rooms.
TEST_F(CoordinatedStartFailures, APhaseRefusedByOneChannelStartsNeitherHalf) {
  struct Case {
    const char* name;
    const char* prepare;
    const char* commit;
    // Entry 1 was never cued, so the LAN room refuses to prepare it: its
    // joiner is ready for entry 0 only. The server accepts either.
    std::size_t entry;
    bool server_silent;
    const char* text;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"the server refuses the prepare the LAN accepted", "refuse", "accept", 0, false, "Сервер отклонил запуск.",
       {"prepare_start", "cancel_start"}},
      {"the server refuses the commit the LAN holds back", "accept", "refuse", 0, false, "Сервер отклонил запуск.",
       {"prepare_start", "commit_start", "cancel_start"}},
      {"the server never answers the prepare the LAN accepted", "silence", "accept", 0, true,
       "WS не подтвердил запуск вовремя", {"prepare_start", "cancel_start"}},
      {"the LAN refuses the prepare the server accepted", "accept", "accept", 1, false,
       "участники ещё не готовы к этой записи очереди", {"prepare_start", "cancel_start"}},
      {"the LAN refuses at once, the server's answer is still awaited", "silence", "accept", 1, true,
       "WS не подтвердил запуск вовремя", {"prepare_start", "cancel_start"}},
      {"both refuse the prepare: the server's text", "refuse", "accept", 1, false, "Сервер отклонил запуск.",
       {"prepare_start", "cancel_start"}},
  };
  int counter = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ui:" + std::to_string(++counter);
    server_.set("startAnswers", {{"prepare_start", c.prepare}, {"commit_start", c.commit}});
    auto reply = start(id, c.entry);
    ASSERT_TRUE(server_.wait_frame([&](const Json& f) {
      return f.value("dir", "") == "in" && f["message"].is_object() &&
             f["message"].value("type", "") == "prepare_start" && f["message"].value("command_id", "") == id;
    }));
    if (c.server_silent) {
      ASSERT_NO_FATAL_FAILURE(run_out_the_deadline(reply));
    }
    ASSERT_NO_FATAL_FAILURE(expect_withdrawn(reply, id, {c.text}));
    ASSERT_NO_FATAL_FAILURE(expect_server_withdrawal(id));
    EXPECT_EQ(start_messages(id), c.messages) << frames();
    // The withdrawal reset the room's readiness: the musician cues again.
    ASSERT_NO_FATAL_FAILURE(cue("ui:" + std::to_string(++counter)));
  }
  const std::string cue_id = "ui:" + std::to_string(++counter);
  ASSERT_NO_FATAL_FAILURE(later_start_agrees(cue_id, "ui:" + std::to_string(++counter)));
}

// The server refuses the release while the LAN room releases the start to
// its joiner: the LAN room's stopping command follows before the agreed
// moment, and when the moment passes no device plays.
TEST_F(CoordinatedStartFailures, AReleaseRefusedByTheServerIsStoppedOnTheLanBeforeTheMoment) {
  if (!kAgreesInTime) GTEST_SKIP() << "the LAN releases only within the start's real second";
  server_.set("startAnswers", {{"prepare_start", "accept"}, {"commit_start", "accept"}, {"release_start", "refuse"}});
  auto reply = start("ui:11");
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << frames();
  // The agreed moment lies at most one second after the commit, which came
  // before this answer.
  const double moment_passed = local_session::clock_ms() + 1000;
  auto done = reply.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Сервер отклонил запуск.");
  ASSERT_NO_FATAL_FAILURE(expect_server_withdrawal("ui:11"));
  EXPECT_EQ(start_messages("ui:11"),
            (std::vector<std::string>{"prepare_start", "commit_start", "release_start", "cancel_start"}));
  EXPECT_FALSE(server_relayed("ui:11"));
  // The joiner holds a released start until the room confirms it, which
  // never comes; the LAN room's stopping command ends it there.
  std::optional<std::string> stop;
  ASSERT_TRUE(eventually([&] { return (stop = lan_stop_for(joiner_, "ui:11")).has_value(); }));
  EXPECT_TRUE(eventually([&] { return applied(joiner_, *stop); }));
  // The moment is measured on the devices' own clocks, in real time.
  ASSERT_TRUE(eventually([&] { return local_session::clock_ms() > moment_passed + 200; }));
  EXPECT_EQ(master_.status()["playing"], false);
  EXPECT_EQ(joiner_.status()["playing"], false);
  EXPECT_TRUE(eventually([&] { return !negotiating(); }));
}

// The live socket ends while a phase waits for the server: killed, cut
// without a closing handshake, or closed properly. The start fails at once,
// the LAN room withdraws its half, nothing plays; the socket reconnects
// (to a restarted server, too) and a later start is agreed.
TEST_F(CoordinatedStartFailures, TheSocketLostWhileAPhaseWaitsFailsTheStartAndReconnects) {
  enum class End { killed, cut, closed };
  struct Case {
    const char* name;
    End end;
    const char* waiting;  // the phase left without an answer
  };
  const std::vector<Case> cases = {
      {"the server killed while the commit waits", End::killed, "commit_start"},
      {"the connection cut while the prepare waits", End::cut, "prepare_start"},
      {"the connection closed while the commit waits", End::closed, "commit_start"},
  };
  int counter = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ui:" + std::to_string(++counter);
    const bool prepare_waits = std::string(c.waiting) == "prepare_start";
    server_.set("startAnswers",
                {{"prepare_start", prepare_waits ? "silence" : "accept"}, {"commit_start", prepare_waits ? "accept" : "silence"}});
    auto reply = start(id);
    ASSERT_TRUE(server_.wait_frame([&](const Json& f) {
      return f.value("dir", "") == "in" && f["message"].is_object() &&
             f["message"].value("type", "") == c.waiting && f["message"].value("command_id", "") == id;
    }));
    ASSERT_TRUE(socket_clock_->wait_for_waiters(1, 20s)) << "the start is not waiting for the server";
    switch (c.end) {
      case End::killed:
        server_.kill();
        break;
      case End::cut:
        server_.control({{"op", "drop"}, {"code", kCode}});
        break;
      case End::closed:
        server_.disconnect(kCode);
        break;
    }
    // The loss fails the waiting request, and cancels the start; whichever
    // the start sees first is its answer.
    ASSERT_NO_FATAL_FAILURE(expect_withdrawn(reply, id, {"Подключение WS прервано", "Запуск группы отменён"}));
    if (c.end == End::killed) {
      server_.start();
      server_.create_room(kCode, kToken);
    }
    // Back-off, the new welcome and the first clock reply, in virtual time.
    ASSERT_NO_FATAL_FAILURE(socket_ready());
    EXPECT_FALSE(server_relayed(id));
    ASSERT_NO_FATAL_FAILURE(cue("ui:" + std::to_string(++counter)));
  }
  const std::string cue_id = "ui:" + std::to_string(++counter);
  ASSERT_NO_FATAL_FAILURE(later_start_agrees(cue_id, "ui:" + std::to_string(++counter)));
}

// The LAN room changes while a start negotiates: the joiner turns unready
// while the prepare waits, or leaves while the commit waits. The start is
// cancelled, withdrawn from the server and from the LAN room, and nothing
// plays.
TEST_F(CoordinatedStartFailures, AJoinerTurningUnreadyOrLeavingStopsTheStart) {
  struct Case {
    const char* name;
    const char* waiting;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the joiner turns unready while the prepare waits", "prepare_start",
       [&] { ASSERT_EQ(*joiner_.call("local_session_ready", {{"ready", false}}), Json(nullptr)); }},
      {"the joiner leaves while the commit waits", "commit_start",
       [&] { ASSERT_EQ(*joiner_.call("local_session_leave"), Json(nullptr)); }},
  };
  int counter = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ui:" + std::to_string(++counter);
    const bool prepare_waits = std::string(c.waiting) == "prepare_start";
    server_.set("startAnswers",
                {{"prepare_start", prepare_waits ? "silence" : "accept"}, {"commit_start", prepare_waits ? "accept" : "silence"}});
    auto reply = start(id);
    ASSERT_TRUE(server_.wait_frame([&](const Json& f) {
      return f.value("dir", "") == "in" && f["message"].is_object() &&
             f["message"].value("type", "") == c.waiting && f["message"].value("command_id", "") == id;
    }));
    ASSERT_TRUE(socket_clock_->wait_for_waiters(1, 20s));
    ASSERT_NO_FATAL_FAILURE(c.change());
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << frames();
    auto done = reply.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Запуск группы отменён");
    ASSERT_NO_FATAL_FAILURE(expect_server_withdrawal(id));
    EXPECT_TRUE(eventually([&] { return !negotiating(); }));
    EXPECT_FALSE(heard(joiner_, id));
    EXPECT_FALSE(server_relayed(id));
    EXPECT_EQ(master_.status()["playing"], false);
    EXPECT_EQ(joiner_.status()["playing"], false);
    if (prepare_waits) {
      EXPECT_TRUE(eventually([&] { return lan_stop_for(joiner_, id).has_value(); }));
      ASSERT_NO_FATAL_FAILURE(cue("ui:" + std::to_string(++counter)));
    }
  }
}

// A device that asks to join while a start negotiates is kept out, and the
// start goes on; one that joins while the start still waits for its turn
// changes the room the start was admitted for, and the start stops before
// it sends anything.
TEST_F(CoordinatedStartFailures, ANewDeviceKeptOutDuringTheNegotiationOrStoppingAStartThatWaits) {
  GroupDevice newcomer;
  server_.set("startAnswers", {{"prepare_start", "silence"}, {"commit_start", "accept"}});
  auto first = start("ui:11");
  ASSERT_TRUE(server_.wait_received("prepare_start"));
  auto refused = join_room(newcomer, kCode, address_, "Newcomer");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Согласуется запуск группы"), std::string::npos) << refused.error();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(negotiating());
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:11"}}), Json(nullptr));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_NO_FATAL_FAILURE(expect_withdrawn(first, "ui:11", {"Запуск группы отменён"}));
  ASSERT_NO_FATAL_FAILURE(cue("ui:12"));

  // The next start is admitted while another negotiation holds the turn.
  std::unique_lock turn(start_->start_lock);
  auto second = start("ui:13");
  ASSERT_TRUE(eventually([&] { return negotiating(); }));
  auto joined = join_room(newcomer, kCode, address_, "Newcomer");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(start_->pending_mutex);
    return start_->pending != nullptr && start_->pending->token.stop_requested();
  })) << "the new roster did not stop the waiting start";
  turn.unlock();
  ASSERT_NO_FATAL_FAILURE(expect_withdrawn(second, "ui:13", {"Запуск группы отменён"}));
  EXPECT_TRUE(eventually([&] { return received("cancel_start", "ui:13") == 1; })) << frames();
  EXPECT_EQ(start_messages("ui:13"), std::vector<std::string>{"cancel_start"});
  EXPECT_TRUE(eventually([&] { return lan_stop_for(newcomer, "ui:13").has_value(); }));
  EXPECT_EQ(newcomer.status()["playing"], false);
}

// Junk from the server while the prepare waits — text that is not JSON, a
// binary frame, JSON that is not an object, a message of an unknown type,
// replies for another start or of another phase — neither ends the socket
// nor answers the start; the server's real answer then carries the start on.
TEST_F(CoordinatedStartFailures, JunkFromTheServerMidStartDoesNotBreakIt) {
  server_.set("startAnswers", {{"prepare_start", "silence"}, {"commit_start", "accept"}});
  auto reply = start("ui:11");
  ASSERT_TRUE(server_.wait_received("prepare_start"));
  ASSERT_TRUE(socket_clock_->wait_for_waiters(1, 20s));
  const std::size_t upgrades = [&] {
    std::size_t n = 0;
    for (const auto& f : server_.frames()) n += f.value("dir", "") == "http" ? 1u : 0u;
    return n;
  }();
  server_.inject(kCode, "{\"type\": \"start_prepared\", \"command_id\": \"ui:11\", \"accepted\": tru");
  server_.inject_binary(kCode, R"({"type":"start_prepared","command_id":"ui:11","accepted":false})");
  server_.inject(kCode, "[1, 2, 3]");
  server_.inject(kCode, "\"start_prepared\"");
  server_.inject(kCode, {{"type", "mystery"}, {"command_id", "ui:11"}, {"accepted", false}});
  server_.inject(kCode, {{"type", "start_prepared"}, {"command_id", "ui:99"}, {"accepted", false}});
  server_.inject(kCode, {{"type", "start_committed"}, {"command_id", "ui:11"}, {"accepted", false}});
  server_.inject(kCode, {{"type", "start_prepared"}, {"command_id", 11}, {"accepted", false}});
  // The socket's task has taken every frame before the one that answers.
  server_.inject(kCode, {{"type", "start_prepared"}, {"command_id", "ui:11"}, {"accepted", true}});
  ASSERT_TRUE(server_.wait_received("commit_start")) << frames();
  const auto phases = start_messages("ui:11");
  ASSERT_GE(phases.size(), 2u) << frames();
  EXPECT_EQ(phases[0], "prepare_start");
  EXPECT_EQ(phases[1], "commit_start");
  std::size_t now_upgrades = 0;
  for (const auto& f : server_.frames()) now_upgrades += f.value("dir", "") == "http" ? 1u : 0u;
  EXPECT_EQ(now_upgrades, upgrades) << "the socket reconnected";
  if (kAgreesInTime) {
    ASSERT_TRUE(agreed(reply, "ui:11")) << frames();
  }
  EXPECT_EQ(*master_.call("native_group_start_cancel", {{"commandId", "ui:11"}}), Json(nullptr));
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  auto done = reply.get();
  if (kAgreesInTime) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Запуск отменён до общего срока");
  }
  auto socket = native_live_socket::connection(*sockets_, "s1");
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->snapshot()) << "the socket is no longer ready to coordinate";
}

}  // namespace
