// The live socket commands through the real dispatcher and the program's
// managed states: argument texts, and one socket opened to the fake group
// server whose events reach the page as "native-live-socket".
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/managed_states.hpp"
#include "fakes/group_server/group_server_process.hpp"

namespace {

using app::Json;
using namespace std::chrono_literals;

// Keeps each emitted event in arrival order so a test can look back over the whole history. The
// mutex guards seen_, because emit may run on a different thread from the test that waits.
class Sink final : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // The name is copied into a string because the view need not outlive this call, while the
    // entry stays for the sink's whole life.
    seen_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  void channel_send(std::uint32_t, std::uint64_t, const Json&) override {}
  // Waits for the socket event of that name; for "message", one whose data
  // has that type.
  bool wait(const std::string& name, const std::string& message_type = "") {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first sleep and scans from the start, so an event that came
    // before the call counts too. After 20 seconds without a match the result is false.
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& [event, payload] : seen_) {
        if (event != "native-live-socket" || payload["event"] != name) continue;
        // With an empty message_type the first test ends the check, so events that carry no data
        // are never asked for a type.
        if (message_type.empty() || payload["data"]["type"] == message_type) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller can loop over it without the lock while emit goes on appending.
  std::vector<std::pair<std::string, Json>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> seen_;
};

// GoogleTest builds a new fixture for each test, so sockets and recorded events do not carry over
// from one test to the next.
class LiveSocketCommands : public ::testing::Test {
 protected:
  LiveSocketCommands() : table_(app::build_command_table()) {
    app_.set_event_sink(&sink_);
    app::register_managed_states(app_);
  }
  // Blocks until the command has replied, which keeps the steps of a test in order.
  app::Reply call(const std::string& name, Json args) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }

  // Declared before app_ so that it is destroyed after it: the app is given a plain pointer to
  // this sink.
  Sink sink_;
  app::App app_;
  app::CommandTable table_;
};

TEST_F(LiveSocketCommands, RefusalsAreTheirTexts) {
  struct Case {
    const char* name;
    Json args;
    const char* text;
  };
  // Each open case spoils one argument and keeps the other well formed, so the text shows which
  // check refused it.
  const std::vector<Case> cases = {
      {"native_live_socket_open", {{"id", ""}, {"url", "wss://h/live-sessions/ws?code=123456"}},
       "invalid socket identity"},
      {"native_live_socket_open", {{"id", std::string(129, 'i')}, {"url", "wss://h/live-sessions/ws?code=123456"}},
       "invalid socket identity"},
      {"native_live_socket_open", {{"id", "a"}, {"url", "wss://h/live-sessions/ws?code=12"}}, "invalid room code"},
      {"native_live_socket_open", {{"id", "a"}, {"url", "ws://h/live-sessions/ws?code=123456"}},
       "invalid group socket endpoint"},
      {"native_live_socket_send", {{"id", "nobody"}, {"data", "{}"}}, "group socket closed"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.text);
  }
  // Only the name of the absent key is looked for here, not the full wording.
  auto missing = call("native_live_socket_open", Json{{"id", "a"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("url"), std::string::npos);
  // Closing an unknown id succeeds with null, while sending to the same id above is an error.
  EXPECT_EQ(*call("native_live_socket_close", {{"id", "nobody"}}), Json(nullptr));
}

TEST_F(LiveSocketCommands, OpenSendAndCloseReachThePage) {
  group_server_test::GroupServerProcess server;
  server.create_room("654321", std::string(48, 'b'));
  ASSERT_EQ(*call("native_live_socket_open", {{"id", "u1"}, {"url", server.socket_url("654321")}}), Json(nullptr));
  ASSERT_TRUE(sink_.wait("open"));
  // The server's greeting reaches the page as a parsed message. It is waited
  // for before closing: a close drops what the socket has not read yet.
  ASSERT_TRUE(sink_.wait("message", "welcome"));
  ASSERT_EQ(*call("native_live_socket_send", {{"id", "u1"}, {"data", R"({"type":"ready","ready":true})"}}),
            Json(nullptr));
  // Confirms delivery on the server's side before the close is asked for.
  ASSERT_TRUE(server.wait_received("ready"));
  ASSERT_EQ(*call("native_live_socket_close", {{"id", "u1"}}), Json(nullptr));
  ASSERT_TRUE(sink_.wait("close"));
  // Goes through the full history, not just the awaited events, so a stray event or a foreign id
  // fails the test.
  for (const auto& [event, payload] : sink_.seen()) {
    EXPECT_EQ(event, "native-live-socket");
    EXPECT_EQ(payload["id"], "u1");
  }
}

TEST_F(LiveSocketCommands, CoordinatedStartIsRefusedBeforeAnyChannelIsUsedUnlessItCan) {
  // Passes the action checks, so a case that uses it is refused for some other reason.
  const Json automatic = {{"playing", true}, {"queue", {{"autoAdvance", true}}}};
  struct Case {
    Json args;
    std::string text;
  };
  // No socket "s" was ever opened, yet the first three cases get the argument text: arguments are
  // checked before the socket is looked up. The last case has good arguments and so reaches the
  // lookup.
  const std::vector<Case> cases = {
      {{{"socketId", "s"}, {"lanOperation", 1}, {"commandId", "p:1"}, {"action", {{"playing", false}}}},
       "Некорректный нативный запуск группы"},
      {{{"socketId", "s"},
        {"lanOperation", 1},
        {"commandId", "p:1"},
        {"action", {{"playing", true}, {"queue", {{"autoAdvance", false}}}}}},
       "Некорректный нативный запуск группы"},
      {{{"socketId", "s"}, {"lanOperation", 1}, {"commandId", std::string(65, 'p')}, {"action", automatic}},
       "Некорректный нативный запуск группы"},
      {{{"socketId", "nobody"}, {"lanOperation", 1}, {"commandId", "p:1"}, {"action", automatic}},
       "Подключение WS закрыто"},
  };
  for (const auto& c : cases) {
    auto reply = call("native_group_start", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.text);
  }
  auto negative = call("native_group_start",
                       {{"socketId", "s"}, {"lanOperation", -1}, {"commandId", "p:1"}, {"action", automatic}});
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().find("lanOperation"), std::string::npos);

  // A follower's socket is never ready to coordinate.
  group_server_test::GroupServerProcess server;
  server.create_room("654321", std::string(48, 'b'));
  ASSERT_EQ(*call("native_live_socket_open", {{"id", "f"}, {"url", server.socket_url("654321")}}), Json(nullptr));
  ASSERT_TRUE(sink_.wait("open"));
  ASSERT_TRUE(server.wait_received("clock"));
  // Same arguments as the "nobody" case except for the socket, so the different text comes from
  // the open socket's state.
  auto follower = call("native_group_start",
                       {{"socketId", "f"}, {"lanOperation", 1}, {"commandId", "p:1"}, {"action", automatic}});
  ASSERT_FALSE(follower);
  EXPECT_EQ(follower.error(), "Нативный WS-канал ещё не готов к согласованию.");

  // A cancelled id is refused at admission once the channels are ready;
  // cancelling replies null for any id.
  EXPECT_EQ(*call("native_group_start_cancel", {{"commandId", "p:1"}}), Json(nullptr));
  // A 65-character id, a length that the start command refused above, is still accepted here.
  EXPECT_EQ(*call("native_group_start_cancel", {{"commandId", std::string(65, 'x')}}), Json(nullptr));
}

}  // namespace
