// The session's event sink: what it stamps and strips, which layer sees each
// event first, what it hands over entirely, and what it drops once its
// session is gone.
#include <gtest/gtest.h>

#include "lan_harness.hpp"
#include "local_session/group_layers.hpp"

using namespace lan_test;

namespace {

// Records every call in order and emits as the native layers would.
class Layers : public local_session::GroupLayers {
 public:
  // Each entry holds the method name, the channel or operation number and, for activate, the code.
  // The test compares the whole list, so a missing, extra or misplaced call fails it.
  std::vector<std::string> calls;
  // The commands as observe_command received them, kept before native_applied is added below, so
  // the test can see what the sink had already removed.
  std::vector<Json> observed;
  void activate(std::string_view channel, std::string_view code) override {
    calls.push_back("activate " + std::string(channel) + " " + std::string(code));
  }
  void deactivate(std::string_view channel) override { calls.push_back("deactivate " + std::string(channel)); }
  void local_closed(std::uint64_t operation) override { calls.push_back("local_closed " + std::to_string(operation)); }
  void participants(std::uint64_t operation, const Json&) override {
    calls.push_back("participants " + std::to_string(operation));
  }
  void accept_confirmation(std::string_view channel, const Json&) override {
    calls.push_back("accept_confirmation " + std::string(channel));
  }
  // Passes the event on whole, while handle_queue_abort below passes on only the object nested
  // under queue_abort. That difference tells the two routes apart in the emitted events.
  void abort_queue(std::string_view channel, const Json& event, local_session::Emit emit) override {
    calls.push_back("abort_queue " + std::string(channel));
    emit(event);
  }
  // Json's at throws when the key is absent, so this double relies on the sink sending it only
  // commands that carry queue_abort.
  void handle_queue_abort(std::string_view channel, const Json& event, local_session::Emit emit) override {
    calls.push_back("handle_queue_abort " + std::string(channel));
    emit(event.at("queue_abort"));
  }
  // Marks a copy with 3, where the commands sent in the test claim 7, so a surviving claim cannot
  // be mistaken for the layer's own mark. The ready answer is left unused.
  void observe_command(std::string_view channel, const Json& event, local_session::Emit emit,
                       local_session::ReadyAnswer) override {
    calls.push_back("observe_command " + std::string(channel));
    observed.push_back(event);
    Json applied = event;
    applied["native_applied"] = 3;
    emit(applied);
  }
};

}  // namespace

TEST(LanSink, StampsStripsHandsOverAndDropsWhenStale) {
  auto clock = std::make_shared<core::VirtualClock>();
  Device device(clock, {});
  auto layers = std::make_shared<Layers>();
  device.state().set_group_layers(layers);
  const auto operation = local_session::stop_current(device.core());
  // Making the sink is enough to activate the layers: the operation, 1 here, becomes the channel
  // name and 777 the code.
  auto sink = local_session::event_sink(device.state().core(), device.events().emitter(), operation, "777");
  EXPECT_EQ(layers->calls, (std::vector<std::string>{"activate 1 777"}));
  layers->calls.clear();

  // The 99 is a foreign operation number. It must come out as 1, like the operation of every other
  // event.
  sink(Json{{"participants", Json::array()}, {"type", "participants"}, {"operation", 99}});
  // Carries the claim twice, as native_applied on the event and as nativeApplied inside the
  // action. Both must be gone before the layer sees it.
  sink(Json{{"action", {{"executeAt", 1.0}, {"nativeApplied", 7}}},
            {"command_id", "a:1"},
            {"native_applied", 7},
            {"native_clock", true},
            {"type", "command"}});
  // A plain verb without native_clock. It is emitted without reaching observe_command, so nothing
  // puts native_applied back after the sink strips it.
  sink(Json{{"action", "play"}, {"command_id", "a:2"}, {"native_applied", 7}, {"type", "command"}});
  sink(Json{{"runId", "a:1"}, {"type", "start_confirmed"}});
  sink(Json{{"runId", "a:1"}, {"type", "queue_aborted"}});
  // Also of type command, but queue_abort sends it to handle_queue_abort instead of
  // observe_command, which is why the latter appears once in the list.
  sink(Json{{"command_id", "a:1"}, {"queue_abort", {{"type", "queue_aborted"}}}, {"type", "command"}});
  sink(Json{{"type", "disconnected"}});
  sink(Json{{"type", "reconnected"}});
  EXPECT_EQ(layers->calls, (std::vector<std::string>{"participants 1", "observe_command 1", "accept_confirmation 1",
                                                      "abort_queue 1", "handle_queue_abort 1", "local_closed 1",
                                                      "deactivate 1", "activate 1 777"}));
  ASSERT_EQ(layers->observed.size(), 1u);
  EXPECT_FALSE(layers->observed[0].contains("native_applied"));
  EXPECT_FALSE(layers->observed[0]["action"].contains("nativeApplied"));

  const auto events = device.events().all();
  // Eight events went in and one was kept back, which leaves seven. The assertion also guards the
  // fixed indexes below.
  ASSERT_EQ(events.size(), 7u);  // the confirmation is never emitted
  for (const auto& event : events) EXPECT_EQ(event["operation"], 1);
  EXPECT_EQ(events[1]["native_applied"], 3);  // added by the layer that applied it
  EXPECT_FALSE(events[2].contains("native_applied"));  // a peer's claim is dropped
  EXPECT_EQ(type_of(events[3]), "queue_aborted");
  // The nested object was sent without an operation, so the 1 shows that stamping covers it too.
  EXPECT_EQ(events[4], (Json{{"operation", 1}, {"type", "queue_aborted"}}));  // the command's queue_abort object
  EXPECT_EQ(type_of(events[5]), "disconnected");
  EXPECT_EQ(type_of(events[6]), "reconnected");

  // Once another host, join or leave came, this sink's events go nowhere.
  local_session::stop_current(device.core());
  // Cleared after the stop, so a call found below can only come from the stale sink.
  layers->calls.clear();
  sink(Json{{"type", "disconnected"}});
  sink(Json{{"participants", Json::array()}, {"type", "participants"}});
  EXPECT_TRUE(layers->calls.empty());
  EXPECT_EQ(device.events().all().size(), 7u);
}
