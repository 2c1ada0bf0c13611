// The LAN commands through the real dispatcher: their argument readers, the
// texts of a device that is not a master, and a room opened, heard as
// "local-session-event" and left (on the fixed discovery port).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/event_sink.hpp"
#include "local_session/local_session_state.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;

// Records emitted events so that a test can compare them after the commands have run. The mutex
// lets emit and seen run on different threads, and the list keeps the order of arrival. Channel
// messages are dropped, since no test here looks at them.
class Sink final : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // The name is copied into a string because the view need not outlive the call.
    seen_.emplace_back(std::string(event), payload);
  }
  void channel_send(std::uint32_t, std::uint64_t, const Json&) override {}
  std::vector<std::pair<std::string, Json>> seen() const {
    // Returns a copy taken under the lock, so the caller can walk it while further events arrive.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> seen_;
};

class LanCommands : public ::testing::Test {
 protected:
  LanCommands() : table_(app::build_command_table()) {
    app_.set_event_sink(&sink_);
    app_.states().manage<local_session::LocalSessionState>();
  }
  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  // False for a reply that succeeded, so an unexpected success fails the check just as a wrong
  // text does.
  static bool mentions(const app::Reply& reply, const std::string& text) {
    return !reply && reply.error().find(text) != std::string::npos;
  }

  // Declared before app_, which holds a pointer to it: members are destroyed in reverse order, so
  // the sink outlives the app.
  Sink sink_;
  app::App app_;
  app::CommandTable table_;
};

}  // namespace

TEST_F(LanCommands, ArgumentsAndANonMaster) {
  auto clock = call("local_session_clock");
  ASSERT_TRUE(clock);
  EXPECT_TRUE((*clock)["nowMs"].is_number_float());

  // The accepted forms of readyFor: null, an object, a pair, and a pair with a flag. Four values,
  // tried below, are one too many.
  for (const Json& ready_for : {Json(nullptr), Json{{"planId", "p"}, {"entryId", "e"}}, Json{"p", "e"},
                                Json{"p", "e", true}}) {
    auto reply = call("local_session_ready", Json{{"ready", true}, {"readyFor", ready_for}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_TRUE(call("local_session_ready", Json{{"ready", false}}));
  EXPECT_TRUE(mentions(call("local_session_ready", Json{{"ready", true}, {"readyFor", Json{"p", "e", true, 1}}}),
                       "invalid length"));

  // A pause with nothing but a commandId fits no variant and fails in the reader. The stop below
  // is complete, so it gets as far as the master check.
  EXPECT_TRUE(mentions(call("local_session_send", Json{{"action", "pause"}, {"commandId", "a:1"}}),
                       "data did not match any variant of untagged enum TransportAction"));
  EXPECT_EQ(failure_of(call("local_session_send", Json{{"action", "stop"}, {"commandId", "a:1"}})),
            "это устройство не является локальным мастером");
  // The operation is checked before the role: 5 is refused as a changed connection, while 0, with
  // no room opened, passes on to the master check.
  EXPECT_EQ(failure_of(call("local_session_commit_start", Json{{"operation", 5}, {"commandId", "a:1"}, {"executeAt", 100}})),
            "Подключение группы изменилось");
  EXPECT_EQ(failure_of(call("local_session_commit_start", Json{{"operation", 0}, {"commandId", "a:1"}, {"executeAt", 100}})),
            "это устройство не является локальным мастером");
  EXPECT_TRUE(mentions(call("local_session_prepare_start", Json{{"operation", -1}, {"action", "play"}, {"commandId", "a"}}),
                       "invalid value"));
  // Cancelling succeeds even though this device is not a master.
  EXPECT_TRUE(call("local_session_cancel_start", Json{{"operation", 0}, {"commandId", "a:1"}}));
  EXPECT_TRUE(mentions(call("local_session_join", Json{{"code", "1"}, {"name", "A"}, {"address", "host:1"}}),
                       "Введите адрес в формате 192.168.1.10:12345"));
}

TEST_F(LanCommands, ARoomOpenedHeardAndLeft) {
  auto hosted = call("local_session_host", Json{{"code", "424242"}, {"name", "Stage"}});
  ASSERT_TRUE(hosted) << hosted.error();
  EXPECT_EQ((*hosted)["master"], true);
  const auto operation = (*hosted)["operation"].get<std::uint64_t>();
  // The same stop that was refused without a room is accepted now, and accounts for the "command"
  // event below.
  EXPECT_TRUE(call("local_session_send", Json{{"action", "stop"}, {"commandId", "a:1"}}));
  EXPECT_TRUE(call("local_session_cancel_start", Json{{"operation", operation}, {"commandId", "a:1"}}));
  auto left = call("local_session_leave");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->is_null());
  std::vector<std::string> types;
  for (const auto& [event, payload] : sink_.seen()) {
    EXPECT_EQ(event, "local-session-event");
    EXPECT_EQ(payload["operation"], operation);
    types.push_back(payload["type"]);
  }
  // The whole list is compared, so the cancel and the leave must not have added events of their
  // own by the time it was read.
  EXPECT_EQ(types, (std::vector<std::string>{"participants", "command"}));
}
