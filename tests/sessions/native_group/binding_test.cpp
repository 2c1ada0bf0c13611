// Channels, bindings and their resets: activation and deactivation of the
// "lan" and "ws" channels, bind and unbind against the engine's set-list,
// and the local stop a lost channel leaves behind.
#include "harness.hpp"

using namespace native_group_test;
using group_test::make_plan;
using group_test::make_songs;
using group_test::make_transport;
using group_test::uniform;

TEST(NativeGroupBind, ChecksInOrderAndStoresNothingOnFailure) {
  const Json plan = make_plan(uniform(3));
  struct Case {
    const char* what;
    std::string code;
    std::vector<Json> songs;
    std::int64_t generation_delta;  // against the engine's set-list generation
    Json engine_plan;               // the plan id the engine reports
    std::optional<std::vector<group::Resource>> catalog;
    std::string expect;  // "" = bound
  };
  group::Resource bad_item{"song-0", Json::object(), 0, 0};
  const std::vector<Case> cases = {
      {"songs of another plan", "room", make_songs(make_plan(uniform(3), true, "other"), 0), 0, "plan-1",
       std::vector<group::Resource>{}, "group resources do not match the accepted plan"},
      {"no songs", "room", {}, 0, "plan-1", std::vector<group::Resource>{}, "empty resource plan"},
      {"an invalid catalog item", "room", make_songs(plan, 0), 0, "plan-1", std::vector<group::Resource>{bad_item},
       "invalid local group catalog"},
      {"a generation behind the engine", "room", make_songs(plan, 0), -1, "plan-1", std::nullopt,
       "native group registration changed"},
      {"the engine plays another plan", "room", make_songs(plan, 0), 0, "plan-9", std::nullopt,
       "native group registration changed"},
      {"no channel in that room", "elsewhere", make_songs(plan, 0), 0, "plan-1", std::nullopt,
       "native group connection is no longer active"},
      {"bound", "room", make_songs(plan, 1), 0, "plan-1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device device;
    activate(device, "lan", "1", "room");
    device.engine.status["planId"] = c.engine_plan;
    const auto engine_generation = device.engine.status["generation"].get<std::int64_t>();
    auto bound = native_group::bind(device.state, {c.code, plan, c.songs,
                                                   static_cast<std::uint64_t>(engine_generation + c.generation_delta),
                                                   c.catalog});
    const auto inner = device.inner();
    if (!c.expect.empty()) {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error(), c.expect);
      EXPECT_FALSE(inner.binding);
      continue;
    }
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_TRUE(inner.binding);
    EXPECT_EQ(inner.binding->registration, 7u);
    EXPECT_EQ(inner.binding->code, "room");
    // An empty catalog holds only what was bound: entries 1 and 2.
    ASSERT_TRUE(inner.binding->catalog);
    EXPECT_EQ(inner.binding->catalog->size(), 2u);
    EXPECT_TRUE(native_group::ready_binding(device.state, "room", plan));
    EXPECT_FALSE(native_group::ready_binding(device.state, "elsewhere", plan));
  }
}

TEST(NativeGroupBind, TakesTheRunOfTheRoomsLastCommandForTheSamePlan) {
  Device device;
  const Json plan = make_plan(uniform(2));
  activate(device, "lan", "1", "room");
  Channel channel;
  // Not bound yet: the command is passed on, and remembered for the room.
  native_group::apply_group_command(device.state, "lan", "1", command("ui:1", make_transport(plan, 0, false, 0)),
                                    make_transport(plan, 0, false, 0), channel.reply(), channel.emitter());
  ASSERT_EQ(channel.emitted().size(), 1u);
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  EXPECT_EQ(device.inner().binding->run_id, "ui:1");
  // A second bind replaces the first; a plan the last command does not run gives no run.
  const Json other = make_plan(uniform(2), true, "plan-2");
  ASSERT_TRUE(device.bind("room", other, make_songs(other, 0)));
  const auto inner = device.inner();
  EXPECT_EQ(inner.binding->plan["id"], "plan-2");
  EXPECT_FALSE(inner.binding->run_id);
  EXPECT_FALSE(inner.previous_binding);
}

TEST(NativeGroupUnbind, StopsOnlyTheSetListItBound) {
  const Json plan = make_plan(uniform(2));
  struct Case {
    const char* what;
    bool bound;
    std::function<void(ScriptedEngine&)> meanwhile;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases = {
      {"still the bound set-list", true, [](ScriptedEngine&) {}, {"status", "pause", "cancel"}},
      {"another set-list started", true,
       [](ScriptedEngine& e) { e.status["generation"] = 8; }, {"status"}},
      {"another plan", true, [](ScriptedEngine& e) { e.status["planId"] = "plan-2"; }, {"status"}},
      {"the status fails", true, [](ScriptedEngine& e) { e.fail["status"] = "audio output unavailable"; },
       {"status", "pause", "cancel"}},
      {"nothing bound", false, [](ScriptedEngine&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device device;
    activate(device, "lan", "1", "room");
    if (c.bound) {
      ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
    }
    c.meanwhile(device.engine);
    device.engine.take_ops();
    const auto before = device.generation();
    EXPECT_TRUE(native_group::unbind(device.state));
    EXPECT_EQ(device.engine.take_ops(), c.ops);
    const auto inner = device.inner();
    EXPECT_EQ(inner.generation, before + 1);
    EXPECT_FALSE(inner.binding);
    EXPECT_TRUE(inner.transitions.empty());
    EXPECT_FALSE(inner.armed_start);
  }
  // A failed pause is reported, and cancel is not tried.
  Device device;
  activate(device, "lan", "1", "room");
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  device.engine.fail["pause"] = "audio output unavailable";
  device.engine.take_ops();
  auto unbound = native_group::unbind(device.state);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), "audio output unavailable");
  EXPECT_EQ(device.engine.take_ops(), (std::vector<std::string>{"status", "pause"}));
}

TEST(NativeGroupChannels, ActivationResetsOnlyForAnotherChannelOrRoom) {
  const Json plan = make_plan(uniform(2));
  Device device;
  activate(device, "lan", "1", "room");
  Channel channel;
  native_group::apply_group_command(device.state, "lan", "1", command("ui:5", "stop"), "stop", channel.reply(),
                                    channel.emitter());
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  auto generation = device.generation();

  struct Step {
    const char* what;
    std::function<void()> act;
    bool reset;        // the binding moved into previous_binding and the generation grew
    bool bound_after;  // a binding is still in place
  };
  const std::vector<Step> steps = {
      {"ws joins the room", [&] { activate(device, "ws", "s1", "room"); }, false, true},
      {"the same lan channel again", [&] { activate(device, "lan", "1", "room"); }, false, true},
      {"deactivation with another id", [&] { native_group::deactivate(device.state, "lan", "9"); }, false, true},
      {"lan with a new operation", [&] { activate(device, "lan", "2", "room"); }, true, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto inner = device.inner();
    EXPECT_EQ(inner.generation, generation + (step.reset ? 1 : 0));
    EXPECT_EQ(inner.binding.has_value(), step.bound_after);
    generation = inner.generation;
  }
  auto inner = device.inner();
  ASSERT_TRUE(inner.previous_binding);
  EXPECT_EQ(inner.previous_binding->code, "room");
  // The room stayed bound throughout, so its fence kept ui:5.
  EXPECT_FALSE(inner.fences.at("room").admissible("ui:4"));

  // Every channel closes; a binding of the room made before is displaced by
  // the next activation of that room, and the room's fence starts empty.
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  native_group::deactivate(device.state, "lan", "2");
  native_group::deactivate(device.state, "ws", "s1");
  EXPECT_TRUE(device.inner().transports.empty());
  generation = device.generation();
  activate(device, "lan", "3", "room");
  inner = device.inner();
  EXPECT_EQ(inner.generation, generation + 1);
  EXPECT_FALSE(inner.binding);
  EXPECT_TRUE(inner.fences.at("room").admissible("ui:4"));
}

TEST(NativeGroupChannels, ALostChannelStopsTheStartItArmed) {
  const Json plan = make_plan(uniform(2), false);
  Device device;
  activate(device, "lan", "1", "room");
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  Channel channel;
  const Json playing = make_transport(plan, 0, true, device.now() + 2000);
  native_group::apply_group_command(device.state, "lan", "1", command("ui:1", playing), playing, channel.reply(),
                                    channel.emitter());
  ASSERT_TRUE(device.pool.drain());
  ASSERT_EQ(channel.answers().size(), 1u);
  ASSERT_TRUE(device.inner().armed_start);
  device.engine.take_ops();

  native_group::deactivate(device.state, "lan", "1");
  ASSERT_TRUE(device.pool.drain());
  // The local stop hit the bound plan: the engine was paused and its set-list cancelled.
  EXPECT_EQ(device.engine.take_ops(), (std::vector<std::string>{"status", "pause", "cancel"}));
  const auto inner = device.inner();
  EXPECT_FALSE(inner.armed_start);
  // Its id "disconnect-{ms}" passed the fence, which now refuses the cancelled start.
  EXPECT_FALSE(inner.fences.at("room").admissible("ui:1"));

  // A start whose moment has passed is dropped without a stop.
  Device late;
  activate(late, "lan", "1", "room");
  ASSERT_TRUE(late.bind("room", plan, make_songs(plan, 0)));
  const Json soon = make_transport(plan, 0, true, late.now() + 500);
  native_group::apply_group_command(late.state, "lan", "1", command("ui:1", soon), soon, channel.reply(),
                                    channel.emitter());
  ASSERT_TRUE(late.pool.drain());
  // The moment passes; the worker's cycle it wakes polls the engine's status
  // for the bound run, which is not the deactivation's doing.
  ASSERT_TRUE(late.next_cycle(500));
  late.engine.take_ops();
  native_group::deactivate(late.state, "lan", "1");
  ASSERT_TRUE(late.pool.drain());
  EXPECT_EQ(late.engine.take_ops(), std::vector<std::string>{});
}

TEST(NativeGroupChannels, AbandonedTransitionsKeep128PairsOnceEach) {
  native_group::Inner inner;
  for (int i = 0; i < 129; ++i) native_group::push_history(inner, "room", "ui:" + std::to_string(i));
  ASSERT_EQ(inner.abandoned_transitions.size(), 128u);
  EXPECT_EQ(inner.abandoned_transitions.front().second, "ui:1");
  native_group::push_history(inner, "room", "ui:5");
  EXPECT_EQ(inner.abandoned_transitions.size(), 128u);
  EXPECT_EQ(inner.abandoned_transitions.back().second, "ui:128");
}
