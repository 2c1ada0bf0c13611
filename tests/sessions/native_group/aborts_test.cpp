// Aborts of an automatic set that come back from the group, this device's
// own engine failures, and the end of a coordinated start whose authority
// lapsed: what reaches the engine, what the room remembers and what the
// interface hears.
#include "harness.hpp"

using namespace native_group_test;
using group_test::make_plan;
using group_test::make_songs;
using group_test::make_transport;
using group_test::uniform;
using local_session::group_transition::ConfirmationBarrier;

namespace {

// Every failFuture call is expected to carry this as its generation. It is the binding's
// registration number, not the generation counter of the inner state that the tests compare before
// and after.
constexpr std::uint64_t kRegistration = 7;
// Used both for notices from the group and for the one built on this device, so the two must agree
// to the letter.
const char* const kAbortText = "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

// One room reached over two channels, lan with id 1 and ws with id s1, running run ui:1 of plan-1
// with its start still awaiting confirmation.
struct Aborts : ::testing::Test {
  Device device;
  Json plan = make_plan(uniform(3), true);
  Json message;
  Channel lan;
  Channel ws;

  void SetUp() override {
    native_group::activate(device.state, "lan", "1", "room");
    native_group::activate(device.state, "ws", "s1", "room");
    ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
    Json action = make_transport(plan, 0, true, device.now() - 100);
    // Marks the set as one that runs under start confirmation. Without the flag a local failure
    // builds no abort notice, as a later test shows.
    action["confirmationRequired"] = true;
    message = Json{{"action", action}, {"command_id", "ui:1"}};
    // The command id, the binding's run id and the barrier all have to name ui:1, because an abort
    // is matched against the run it names. The barrier waits for both channels and lapses 60000
    // after the present clock reading.
    device.change([&](native_group::Inner& inner) {
      inner.last_commands["room"] = message;
      inner.binding->run_id = "ui:1";
      inner.transitions.insert_or_assign(
          "room", native_group::PendingTransition{
                      ConfirmationBarrier("ui:1", "plan-1", {"lan:1", "ws:s1"}, device.now() + 60'000), {}});
    });
    // The worker's first cycle, at the activation, is over.
    ASSERT_TRUE(device.wait_cycles(1));
    // Discards what the setup itself made the engine and the senders record, so the tests count
    // only their own effects.
    device.engine.take_ops();
    device.sends.take();
  }
  // A notice as a peer sends it, with a sender_id, which the notice built on this device lacks.
  // The defaults name the running set, and a test changes only the part it is about.
  Json notice(const std::string& run = "ui:1", const std::string& entry = "plan-1:1") {
    return Json{{"entryId", entry}, {"message", kAbortText}, {"planId", "plan-1"},
                {"runId", run},     {"sender_id", "lan-master"}, {"type", "queue_aborted"}};
  }
  // Supplies the channel id that matches the transport, then waits for the pool, because the
  // abort's effects are complete only once its queued work has run.
  void abort(const std::string& transport, const Json& value, Channel& channel) {
    native_group::abort_queue(device.state, transport, transport == "lan" ? "1" : "s1", value, channel.emitter());
    ASSERT_TRUE(device.pool.drain());
  }
};

TEST_F(Aborts, AnAbortOfTheRunningSetStopsTheEngineAndIsShownOncePerChannel) {
  const auto generation = device.generation();
  abort("lan", notice(), lan);
  EXPECT_EQ(device.engine.last_args("failFuture"), Json({{"generation", kRegistration}, {"planId", "plan-1"}}));
  auto inner = device.inner();
  ASSERT_EQ(inner.queue_failures.count("room"), 1u);
  EXPECT_EQ(inner.queue_failures["room"].told, std::set<std::string>{"lan"});
  EXPECT_EQ(inner.queue_failures["room"].failure.entry_id, "plan-1:1");
  EXPECT_TRUE(inner.transitions.empty());
  // The pending start is not just removed: its room and run are remembered as abandoned.
  EXPECT_EQ(inner.abandoned_transitions.back(), std::make_pair(std::string("room"), std::string("ui:1")));
  // Each recorded abort moves the generation on by one, so the repeat below brings it to two above
  // the start.
  EXPECT_EQ(inner.generation, generation + 1);
  EXPECT_FALSE(inner.binding->registration);
  EXPECT_EQ(lan.emitted(), std::vector<Json>{notice()});

  // Again on the same channel: recorded again (the binding holds no
  // registration any more, so the engine is not asked), not shown again.
  device.engine.take_ops();
  abort("lan", notice(), lan);
  EXPECT_EQ(lan.emitted().size(), 1u);
  EXPECT_EQ(device.generation(), generation + 2);

  // A second, different failure of the same run over the other channel: the
  // first failure stays, this channel joins the told ones and sees it.
  abort("ws", notice("ui:1", "plan-1:2"), ws);
  // The earlier value was a copy of the state, so it has to be fetched again to see the second
  // abort.
  inner = device.inner();
  EXPECT_EQ(inner.queue_failures["room"].failure.entry_id, "plan-1:1");
  EXPECT_EQ(inner.queue_failures["room"].told, (std::set<std::string>{"lan", "ws"}));
  EXPECT_EQ(ws.emitted().size(), 1u);
}

// Each case departs from a valid notice in one point only. All four must leave the engine, the
// channel, the generation and the recorded failures as they were.
TEST_F(Aborts, AbortsThatDoNotBelongHereLeaveNoTrace) {
  struct Case {
    const char* what;
    std::string transport, channel;
    Json notice;
  };
  Json malformed = notice();
  // The id must be a string, so a number makes the notice unreadable as a failure record.
  malformed["runId"] = 5;
  const std::vector<Case> cases = {
      {"another run", "lan", "1", notice("ui:0")},
      {"a channel no longer bound", "lan", "2", notice()},
      {"an unbound transport", "other", "1", notice()},
      {"a malformed notice", "lan", "1", malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel;
    const auto generation = device.generation();
    // Called directly because the fixture's helper would always supply the bound channel id.
    native_group::abort_queue(device.state, c.transport, c.channel, c.notice, channel.emitter());
    ASSERT_TRUE(device.pool.drain());
    EXPECT_EQ(device.engine.count("failFuture"), 0u);
    EXPECT_TRUE(channel.emitted().empty());
    EXPECT_EQ(device.generation(), generation);
    EXPECT_TRUE(device.inner().queue_failures.empty());
  }
}

// The engine comes first: if its call fails, nothing is recorded, shown or removed. The pending
// start therefore survives, and the same notice can succeed when it arrives again.
TEST_F(Aborts, AnEngineThatCannotBeReachedLeavesTheAbortForItsNextNotice) {
  device.engine.fail["failFuture"] = "audio engine gone";
  abort("lan", notice(), lan);
  EXPECT_TRUE(device.inner().queue_failures.empty());
  EXPECT_EQ(device.inner().transitions.size(), 1u);
  EXPECT_TRUE(lan.emitted().empty());
  device.engine.fail.clear();
  abort("lan", notice(), lan);
  EXPECT_EQ(device.inner().queue_failures.count("room"), 1u);
  EXPECT_EQ(lan.emitted().size(), 1u);
}

TEST_F(Aborts, ACommandCarryingAnAbortIsAdmittedButNeverApplied) {
  Json carrying = command("ui:2", message["action"]);
  carrying["queue_abort"] = notice("ui:2", "plan-1:1");
  // The command's queue has to carry the same plan id as the abort inside it.
  carrying["action"]["queue"]["id"] = "plan-1";
  native_group::handle_queue_abort(device.state, "ws", "s1", carrying, ws.emitter());
  ASSERT_TRUE(device.pool.drain());
  const auto inner = device.inner();
  // Stored as the room's last command although it is not played, so that later commands are judged
  // against it.
  EXPECT_EQ(inner.last_commands.at("room"), carrying);
  ASSERT_EQ(inner.queue_failures.count("room"), 1u);
  EXPECT_EQ(inner.queue_failures.at("room").failure.run_id, "ui:2");
  EXPECT_EQ(ws.emitted(), std::vector<Json>{carrying["queue_abort"]});
  // A failFuture is the only engine call allowed. Any other would mean that the action itself was
  // carried out.
  for (const auto& op : device.engine.take_ops()) EXPECT_EQ(op, "failFuture");
  // Behind the fence now, but for the same run: the abort is repeated, not shown again.
  native_group::handle_queue_abort(device.state, "ws", "s1", carrying, ws.emitter());
  ASSERT_TRUE(device.pool.drain());
  EXPECT_EQ(ws.emitted().size(), 1u);
  // An abort that names another run than its own command: nothing.
  Json foreign = command("ui:3", message["action"]);
  // The command is ui:3 but its abort names ui:1. The command must not be admitted either, so the
  // last one remains ui:2.
  foreign["queue_abort"] = notice("ui:1");
  native_group::handle_queue_abort(device.state, "ws", "s1", foreign, ws.emitter());
  ASSERT_TRUE(device.pool.drain());
  EXPECT_EQ(device.inner().last_commands.at("room"), carrying);
}

TEST_F(Aborts, ALocalFailureIsReportedUntilTheChannelsEchoIt) {
  std::optional<Json> local;
  device.change([&](native_group::Inner& inner) {
    // Builds the notice from the room's command and also records the failure in the state it is
    // given, so it runs inside the change.
    local = native_group::queue_aborted_notice(*device.state.core(), inner, "room", message);
  });
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, Json({{"entryId", "plan-1:0"}, {"message", kAbortText}, {"planId", "plan-1"}, {"runId", "ui:1"},
                          {"type", "queue_aborted"}}));
  // A failure found here starts with no channel told, unlike one that came in over a channel,
  // which counts that channel at once.
  EXPECT_TRUE(device.inner().queue_failures.at("room").told.empty());
  ASSERT_TRUE(device.next_cycle());
  EXPECT_EQ(device.sends.take().size(), 2u);  // both channels
  // The echo over ws adds ws to the told channels, so the next cycle reports to lan alone.
  abort("ws", notice("ui:1", "plan-1:0"), ws);
  EXPECT_EQ(ws.emitted().size(), 1u);
  // Drops sends made up to now, so the count below belongs to one cycle.
  device.sends.take();
  ASSERT_TRUE(device.next_cycle());
  const auto sent = device.sends.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["transport"], "lan");

  // A set that does not run under start confirmation is not aborted by a local failure.
  Json manual = message;
  manual["action"].erase("confirmationRequired");
  device.change([&](native_group::Inner& inner) {
    EXPECT_FALSE(native_group::queue_aborted_notice(*device.state.core(), inner, "room", manual));
  });
}

TEST_F(Aborts, ALapsedCommandFailsOnlyWhileItIsTheRoomsLast) {
  struct Case {
    const char* what;
    std::function<void(native_group::Inner&, ScriptedEngine&)> setup;
    // Whether the engine is asked at all is kept apart from whether a failure is recorded.
    // Recording also needs the engine to accept, so a refusal or an error gives true and false.
    bool called;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"still the last command", [](native_group::Inner&, ScriptedEngine&) {}, true, true},
      {"refused by the engine", [](native_group::Inner&, ScriptedEngine& e) { e.accept_fail_future = false; }, true,
       false},
      {"an engine error", [](native_group::Inner&, ScriptedEngine& e) { e.fail["failFuture"] = "gone"; }, true, false},
      {"a newer command", [](native_group::Inner& i, ScriptedEngine&) { i.last_commands["room"]["command_id"] = "ui:2"; },
       false, false},
      {"an unregistered binding", [](native_group::Inner& i, ScriptedEngine&) { i.binding->registration.reset(); },
       false, false},
      {"an entry past the queue", [](native_group::Inner& i, ScriptedEngine&) {
         i.last_commands["room"]["action"]["entryIndex"] = 9;
       }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device for each case, since the setups alter its state and its engine. Only the plan
    // and the message come from the fixture.
    Device d;
    native_group::activate(d.state, "lan", "1", "room");
    ASSERT_TRUE(d.bind("room", plan, make_songs(plan, 0)));
    d.change([&](native_group::Inner& inner) {
      inner.last_commands["room"] = message;
      inner.binding->run_id = "ui:1";
      // Runs after the common state is in place, so that it can override one part of it.
      c.setup(inner, d.engine);
    });
    d.engine.take_ops();
    // Does its work before returning, so the checks follow without draining the pool.
    native_group::fail_future_for_command_blocking(d.state, "room", "ui:1");
    EXPECT_EQ(d.engine.count("failFuture"), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(d.engine.last_args("failFuture"), Json({{"generation", kRegistration}, {"planId", "plan-1"}}));
    }
    EXPECT_EQ(d.inner().queue_failures.count("room"), c.recorded ? 1u : 0u);
  }
}

}  // namespace
