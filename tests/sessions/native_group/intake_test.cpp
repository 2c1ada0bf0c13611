// Received group commands: which the device carries out, once per command id
// across its channels; the executor's steps against the engine, its limits
// and failures; the answers and what the interface hears.
#include <future>

#include "harness.hpp"

using namespace native_group_test;
using group_test::make_plan;
using group_test::make_songs;
using group_test::make_transport;
using group_test::uniform;

namespace {

struct Bound : ::testing::Test {
  Device device;
  Json plan = make_plan(uniform(3), false);
  Channel lan;
  Channel ws;

  void SetUp() override {
    activate(device, "lan", "1", "room");
    ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
    device.engine.take_ops();
  }
  void deliver(Channel& channel, const std::string& transport, const std::string& id, const Json& action) {
    const std::string channel_id = transport == "lan" ? "1" : "s1";
    native_group::observe_group_command(device.state, transport, channel_id, command(id, action), action,
                                        channel.reply(), channel.emitter());
  }
};

const Json kReadyForEntry1{{"entryId", "plan-1:1"}, {"planId", "plan-1"}};

}  // namespace

TEST_F(Bound, OneExecutionPerCommandAnsweredOnEveryChannel) {
  activate(device, "ws", "s1", "room");
  const Json playing = make_transport(plan, 1, true, device.now() + 1000);
  device.engine.hold("load");
  deliver(lan, "lan", "ui:1", playing);
  ASSERT_TRUE(device.engine.wait_held());
  deliver(ws, "ws", "ui:1", playing);  // joins the running execution
  device.engine.release();
  ASSERT_TRUE(device.pool.drain());

  EXPECT_EQ(device.engine.take_ops(), (std::vector<std::string>{"status", "pause", "clock", "cancel", "load", "plan",
                                                                "rate", "seek", "setlist", "status", "clock",
                                                                "playAt"}));
  const Json answer{{"ready", true}, {"readyFor", kReadyForEntry1}, {"type", "ready"}};
  EXPECT_EQ(lan.answers(), std::vector<Json>{answer});
  EXPECT_EQ(ws.answers(), std::vector<Json>{answer});
  // The interface hears it once, marked with the set-list generation it started.
  ASSERT_EQ(lan.emitted().size(), 1u);
  EXPECT_TRUE(ws.emitted().empty());
  const auto inner = device.inner();
  ASSERT_TRUE(inner.binding);
  EXPECT_EQ(lan.emitted()[0]["native_applied"], *inner.binding->registration);
  EXPECT_EQ(inner.binding->run_id, "ui:1");
  EXPECT_TRUE(inner.armed_start);

  // A repeat gets the stored answer, and nothing runs again.
  deliver(lan, "lan", "ui:1", playing);
  ASSERT_TRUE(device.pool.drain());
  EXPECT_EQ(lan.answers().size(), 2u);
  EXPECT_TRUE(device.engine.take_ops().empty());
  // After another command, a repeat is stale and dropped.
  deliver(lan, "lan", "ui:2", make_transport(plan, 1, false, device.now()));
  ASSERT_TRUE(device.pool.drain());
  device.engine.take_ops();
  const auto answered = lan.answers().size();
  deliver(lan, "lan", "ui:1", playing);
  ASSERT_TRUE(device.pool.drain());
  EXPECT_EQ(lan.answers().size(), answered);
  EXPECT_TRUE(device.engine.take_ops().empty());
}

// The stored answer serves a repeat only while nothing changed since the
// execution: a channel leaving the room moves the state on without a newer
// command (which the fence would refuse the repeat for anyway), and the
// repeat is then stale and dropped.
TEST_F(Bound, ARepeatAfterTheStateMovedOnIsDropped) {
  activate(device, "ws", "s1", "room");
  const Json paused = make_transport(plan, 1, false, device.now());
  deliver(lan, "lan", "ui:1", paused);
  ASSERT_TRUE(device.pool.drain());
  ASSERT_EQ(lan.answers().size(), 1u);
  deliver(lan, "lan", "ui:1", paused);
  ASSERT_TRUE(device.pool.drain());
  ASSERT_EQ(lan.answers().size(), 2u) << "a repeat right after is answered";
  native_group::deactivate(device.state, "ws", "s1");
  ASSERT_TRUE(device.pool.drain());
  device.engine.take_ops();
  deliver(lan, "lan", "ui:1", paused);
  ASSERT_TRUE(device.pool.drain());
  EXPECT_EQ(lan.answers().size(), 2u);
  EXPECT_TRUE(lan.emitted().size() <= 1u);
  EXPECT_TRUE(device.engine.take_ops().empty());
}

TEST_F(Bound, AtMostFourWaitersForARunningCommand) {
  const Json stopped = make_transport(plan, 0, false, device.now());
  device.engine.hold("plan");
  std::vector<Channel> channels(6);
  deliver(channels[0], "lan", "ui:1", stopped);
  ASSERT_TRUE(device.engine.wait_held());
  for (std::size_t i = 1; i < channels.size(); ++i) deliver(channels[i], "lan", "ui:1", stopped);
  device.engine.release();
  ASSERT_TRUE(device.pool.drain());
  std::size_t answered = 0;
  for (auto& channel : channels) answered += channel.answers().size();
  EXPECT_EQ(answered, 4u);
}

TEST_F(Bound, MessagesThatAreNotExecuted) {
  struct Case {
    const char* what;
    std::string transport, channel;
    Json message;
    bool emitted;  // passed on to the interface unchanged (but for markers)
  };
  const Json action = make_transport(plan, 0, false, device.now());
  Json marked = command("ui:9", action);
  marked["native_applied"] = 3;
  const std::vector<Case> cases = {
      {"no command id", "lan", "1", command("", action), true},
      {"a command id of 129 bytes", "lan", "1", command(std::string(129, 'a'), action), true},
      {"a notice", "lan", "1", Json{{"type", "participants"}}, true},
      {"an unknown channel", "lan", "7", command("ui:3", action), false},
      {"an unbound transport", "ws", "s1", command("ui:4", action), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel;
    native_group::apply_group_command(device.state, c.transport, c.channel, c.message, action, channel.reply(),
                                      channel.emitter());
    ASSERT_TRUE(device.pool.drain());
    EXPECT_TRUE(device.engine.take_ops().empty());
    EXPECT_TRUE(channel.answers().empty());
    EXPECT_EQ(channel.emitted(), c.emitted ? std::vector<Json>{c.message} : std::vector<Json>{});
  }
  // 128 bytes is an id; an id behind the fence is dropped without a trace.
  Channel channel;
  for (const std::string& id : {std::string(128, 'a'), std::string("ui:5"), std::string("ui:4")}) {
    native_group::apply_group_command(device.state, "lan", "1", command(id, action), action, channel.reply(),
                                      channel.emitter());
    ASSERT_TRUE(device.pool.drain());
  }
  EXPECT_EQ(channel.answers().size(), 2u);
  EXPECT_EQ(channel.emitted().size(), 2u);
  // Only this device's execution marks a message as applied.
  device.engine.take_ops();
  native_group::apply_group_command(device.state, "lan", "1", marked, action, channel.reply(), channel.emitter());
  ASSERT_TRUE(device.pool.drain());
  ASSERT_EQ(channel.emitted().size(), 3u);
  EXPECT_NE(channel.emitted()[2]["native_applied"], 3);
}

TEST_F(Bound, TheEngineStillHoldingTheEntrySkipsTheLoad) {
  // Entry 0 is what the bind left in the engine.
  deliver(lan, "lan", "ui:1", make_transport(plan, 0, false, device.now()));
  ASSERT_TRUE(device.pool.drain());
  auto ops = device.engine.take_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "load"), 0);
  // Not playing: no clock after the wait, no start.
  EXPECT_EQ(ops.back(), "status");
  deliver(lan, "lan", "ui:2", make_transport(plan, 2, false, device.now()));
  ASSERT_TRUE(device.pool.drain());
  ops = device.engine.take_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "load"), 1);
  EXPECT_EQ(lan.answers().back()["ready"], true);
}

TEST_F(Bound, PlayingCommandsStartAtTheirMomentOnTheEngineClock) {
  // The engine clock runs 250 ms behind virtual time.
  device.engine.engine_now = [c = device.clock] { return c->now_ms() - 250; };
  const double at = device.now() + 1500;
  deliver(lan, "lan", "ui:1", make_transport(plan, 0, true, at));
  ASSERT_TRUE(device.pool.drain());
  auto start = device.engine.last_args("playAt");
  ASSERT_TRUE(start);
  // The output starts early by the engine's latency, to be heard at the moment.
  EXPECT_DOUBLE_EQ((*start)["deadlineMs"].get<double>(), 1500 - 250 - 5);
  EXPECT_EQ((*start)["generation"], 3);
  EXPECT_EQ((*start)["outputLatencyMs"], 5.0);
  EXPECT_EQ((*start)["seconds"], 0.0);
}

// The interface reads the engine's latency, adds the musician's correction
// and binds songs carrying the sum; a start meets the engine's latency of its
// own moment with that correction kept, and the set-list runner is told what
// the songs' figures were read against.
TEST_F(Bound, AStartKeepsTheMusiciansCorrectionOverTheEnginesLatencyOfItsMoment) {
  struct Case {
    const char* what;
    double at_binding;                    // the engine's latency when bound
    std::optional<double> song_latency;   // what the songs carry
    double at_start;                      // the engine's latency at the start
    double expected;
  };
  const Case cases[] = {
      {"unchanged engine, +40 ms correction", 5, 45.0, 5, 45},
      {"the engine's figure rose meanwhile", 5, 45.0, 30, 70},
      {"a negative correction, held at zero", 40, 0.0, 10, 0},
      {"held at two seconds", 5, 1995.0, 50, 2000},
      {"songs without a figure: the engine's", 5, std::nullopt, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.engine.with_lock([&](ScriptedEngine& e) { e.output_latency_ms = c.at_binding; });
    auto songs = make_songs(plan, 0);
    auto catalog = full_catalog(plan);
    if (c.song_latency) {
      for (Json& song : songs) song["outputLatencyMs"] = *c.song_latency;
      for (auto& item : catalog) item.song["outputLatencyMs"] = *c.song_latency;
    }
    ASSERT_TRUE(device.bind("room", plan, songs, catalog));
    device.engine.with_lock([&](ScriptedEngine& e) { e.output_latency_ms = c.at_start; });
    const double at = device.now() + 1500;
    deliver(lan, "lan", std::string("ui:") + c.what, make_transport(plan, 0, true, at));
    ASSERT_TRUE(device.pool.drain());
    const auto start = device.engine.last_args("playAt");
    const auto handed = device.engine.last_args("setlist");
    ASSERT_TRUE(start && handed);
    EXPECT_DOUBLE_EQ((*start)["outputLatencyMs"].get<double>(), c.expected);
    EXPECT_DOUBLE_EQ((*start)["deadlineMs"].get<double>(), 1500 - c.expected);
    EXPECT_EQ((*handed)["engineLatencyMs"], c.at_binding);
    device.engine.take_ops();
  }
}

TEST_F(Bound, FailuresLeaveTheDeviceUnboundAndNotReady) {
  struct Case {
    const char* what;
    std::function<void(ScriptedEngine&, Json& action)> script;
    std::vector<std::string> ops;  // operations after the failure's own step
  };
  const std::vector<Case> cases = {
      {"another set-list took over", [](ScriptedEngine& e, Json&) { e.status["generation"] = 9; }, {"status"}},
      {"the engine reports an error",
       [](ScriptedEngine& e, Json&) {
         e.preparing_polls = 1;
         e.fail.clear();
         e.status["error"] = "audio output unavailable";
       },
       {"pause", "cancel"}},
      {"no clock", [](ScriptedEngine& e, Json&) { e.fail["clock"] = "no clock"; }, {"pause", "cancel"}},
      {"a load fails", [](ScriptedEngine& e, Json& a) {
         e.fail["load"] = "decoder error";
         a = make_transport(make_plan(uniform(3), false), 2, false, 0);
       }, {"pause", "cancel"}},
      {"the start deadline passed", [](ScriptedEngine&, Json& a) { a["startNotAfter"] = 0.0; }, {"pause", "cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device d;
    activate(d, "lan", "1", "room");
    ASSERT_TRUE(d.bind("room", plan, make_songs(plan, 0)));
    Json action = make_transport(plan, 0, true, d.now() + 1000);
    c.script(d.engine, action);
    d.engine.take_ops();
    Channel channel;
    native_group::observe_group_command(d.state, "lan", "1", command("ui:1", action), action, channel.reply(),
                                        channel.emitter());
    ASSERT_TRUE(d.pool.drain());
    EXPECT_EQ(channel.answers(), (std::vector<Json>{Json{{"ready", false}, {"readyFor", nullptr}, {"type", "ready"}}}));
    ASSERT_EQ(channel.emitted().size(), 1u);
    EXPECT_FALSE(channel.emitted()[0].contains("native_applied"));
    EXPECT_FALSE(d.inner().binding);
    auto ops = d.engine.take_ops();
    ASSERT_GE(ops.size(), c.ops.size());
    EXPECT_EQ(std::vector<std::string>(ops.end() - static_cast<std::ptrdiff_t>(c.ops.size()), ops.end()), c.ops);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "playAt"), 0);
  }
}

TEST_F(Bound, PresetPreparationIsWaitedForThirtySeconds) {
  struct Case {
    int polls;  // status replies that still say preparing
    bool ready;
  };
  // The first status reply is the registration check. Then a poll every
  // 20 ms: the one at 30 s exactly still waits, the one after it gives up.
  for (const Case c : {Case{1502, true}, Case{1503, false}}) {
    SCOPED_TRACE(c.polls);
    Device d;
    activate(d, "lan", "1", "room");
    ASSERT_TRUE(d.bind("room", plan, make_songs(plan, 0)));
    d.engine.preparing_polls = c.polls;
    Channel channel;
    const Json stopped = make_transport(plan, 0, false, d.now());
    native_group::observe_group_command(d.state, "lan", "1", command("ui:1", stopped), stopped, channel.reply(),
                                        channel.emitter());
    // Time moves on only while the executor sleeps (beside the group
    // worker, which sleeps between its cycles), and once per poll.
    while (channel.answers().empty()) {
      if (!d.clock->wait_for_waiters(2, 50ms)) continue;
      const std::size_t polls = d.engine.count("status");
      d.clock->advance(20);
      while (d.engine.count("status") == polls && channel.answers().empty()) std::this_thread::yield();
    }
    ASSERT_TRUE(d.pool.drain());
    EXPECT_EQ(channel.answers()[0]["ready"], c.ready);
  }
}

TEST_F(Bound, ACommandSupersededWhileItRunsIsNeitherAnsweredNorUndone) {
  device.engine.hold("load");
  deliver(lan, "lan", "ui:1", make_transport(plan, 2, false, device.now()));
  ASSERT_TRUE(device.engine.wait_held());
  // Unbinding starts a new generation at once and then waits for the engine.
  const auto before = device.generation();
  auto unbound = std::async(std::launch::async, [&] { return native_group::unbind(device.state); });
  while (device.generation() == before) std::this_thread::yield();
  device.engine.take_ops();
  device.engine.release();
  ASSERT_TRUE(unbound.get());
  ASSERT_TRUE(device.pool.drain());
  EXPECT_TRUE(lan.answers().empty());
  EXPECT_TRUE(lan.emitted().empty());
  // The execution stopped at its next check; the unbind's stop came after it
  // let go of the engine.
  EXPECT_EQ(device.engine.take_ops(), (std::vector<std::string>{"status", "pause", "cancel"}));
}

// A failed start's withdrawal reaches this device twice: as the room's stop
// command, carried out like any other, and as the device's own stop, which
// overtakes it while it still prepares the engine. The overtaken command
// must not register the set-list it prepared: the stop takes the engine back
// after it, and the next command would find that registration stale and
// leave the device unbound.
TEST_F(Bound, AnOwnStopOvertakingTheSameStopLeavesTheDeviceBound) {
  Json stop = make_transport(plan, 1, false, device.now());
  stop["cancelledStart"] = "ui:1";
  device.engine.hold("setlist");
  deliver(lan, "lan", "native-cancel-1", stop);
  ASSERT_TRUE(device.engine.wait_held());
  const auto before = device.generation();
  auto stopped = std::async(std::launch::async, [&] {
    native_group::admit_local_command(device.state, "room", "native-cancel-1", stop);
  });
  while (device.generation() == before) std::this_thread::yield();
  device.engine.release();
  stopped.get();
  ASSERT_TRUE(device.pool.drain());
  EXPECT_EQ(device.engine.count("cancel"), 2u) << "the own stop did not stop the engine";
  ASSERT_TRUE(device.inner().binding);
  EXPECT_FALSE(device.inner().binding->registration);
  // The musician cues the set again: the device carries it out.
  deliver(lan, "lan", "ui:2", make_transport(plan, 0, false, device.now()));
  ASSERT_TRUE(device.pool.drain());
  ASSERT_EQ(lan.answers().size(), 1u);
  EXPECT_EQ(lan.answers()[0]["ready"], true) << lan.answers()[0].dump();
  EXPECT_TRUE(device.inner().binding);
}

TEST(NativeGroupIntake, WithoutABindingTheCommandIsOnlyRemembered) {
  Device device;
  activate(device, "lan", "1", "room");
  const Json plan = make_plan(uniform(2));
  Channel channel;
  Json confirmed = make_transport(plan, 0, true, device.now() + 5000);
  native_group::apply_group_command(device.state, "lan", "1", command("ui:1", confirmed), confirmed,
                                    channel.reply(), channel.emitter());
  ASSERT_TRUE(device.pool.drain());
  EXPECT_TRUE(channel.answers().empty());
  ASSERT_EQ(channel.emitted().size(), 1u);
  EXPECT_EQ(channel.emitted()[0]["command_id"], "ui:1");
  const auto inner = device.inner();
  EXPECT_EQ(inner.last_commands.at("room")["command_id"], "ui:1");
  EXPECT_FALSE(inner.fences.at("room").admissible("ui:0"));
}

TEST(NativeGroupIntake, ALocalStopForAnotherPlanOnlyPassesTheFence) {
  Device device;
  activate(device, "lan", "1", "room");
  const Json plan = make_plan(uniform(2));
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  device.engine.take_ops();
  const auto before = device.generation();
  Json other = make_transport(make_plan(uniform(2), true, "plan-2"), 0, false, device.now());
  other["cancelledStart"] = "ui:7";
  native_group::admit_local_command(device.state, "room", "native-cancel-1", other);
  EXPECT_TRUE(device.engine.take_ops().empty());
  EXPECT_EQ(device.generation(), before);
  EXPECT_FALSE(device.inner().fences.at("room").admissible("ui:7"));
  // The bound plan: the registration goes and the engine stops.
  Json ours = make_transport(plan, 0, false, device.now());
  native_group::admit_local_command(device.state, "room", "native-cancel-2", ours);
  EXPECT_EQ(device.engine.take_ops(), (std::vector<std::string>{"status", "pause", "cancel"}));
  EXPECT_FALSE(device.inner().binding->registration);
}

TEST(NativeGroupConfirmations, KeptPerChannelOnlyMovingForward) {
  Device device;
  activate(device, "lan", "1", "room");
  activate(device, "ws", "s1", "room");
  auto stored = [&](const std::string& key) -> std::optional<double> {
    const auto inner = device.inner();
    auto it = inner.confirmations.find(key);
    if (it == inner.confirmations.end()) return std::nullopt;
    return it->second.valid_until;
  };
  auto confirm = [&](const std::string& transport, const std::string& channel, const std::string& run, double ahead) {
    native_group::accept_confirmation(device.state, transport, channel,
                                      Json{{"planId", "plan-1"}, {"runId", run}, {"type", "start_confirmed"},
                                           {"validUntil", device.now() + ahead}});
  };
  struct Step {
    const char* what;
    std::string transport, channel, run;
    double ahead;
    std::optional<double> kept_ahead;  // what lan:1 holds afterwards
  };
  const std::vector<Step> steps = {
      {"valid until now", "lan", "1", "ui:1", 0, std::nullopt},
      {"1600.5 ms ahead", "lan", "1", "ui:1", 1600.5, std::nullopt},
      {"1600 ms ahead", "lan", "1", "ui:1", 1600, 1600},
      {"a shorter one of the same run", "lan", "1", "ui:1", 900, 1600},
      {"the same again", "lan", "1", "ui:1", 1600, 1600},
      {"a replaced channel", "lan", "2", "ui:1", 1500, 1600},
      {"a new run, shorter", "lan", "1", "ui:2", 300, 300},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    confirm(step.transport, step.channel, step.run, step.ahead);
    const auto kept = stored("lan:1");
    EXPECT_EQ(kept.has_value(), step.kept_ahead.has_value());
    if (kept && step.kept_ahead) {
      EXPECT_DOUBLE_EQ(*kept, device.now() + *step.kept_ahead);
    }
  }
  EXPECT_FALSE(stored("ws:s1"));
  confirm("ws", "s1", "ui:2", 700);
  EXPECT_TRUE(stored("ws:s1"));
  // Unreadable: no run.
  native_group::accept_confirmation(device.state, "ws", "s1", Json{{"planId", "p"}, {"validUntil", device.now() + 900}});
  EXPECT_DOUBLE_EQ(*stored("ws:s1"), device.now() + 700);
}

TEST(NativeGroupConfirmations, TheLastChannelToConfirmReleasesTheHeldCommandOnce) {
  Device device;
  activate(device, "lan", "1", "room");
  activate(device, "ws", "s1", "room");
  const Json plan = make_plan(uniform(3));
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  device.engine.take_ops();
  Json action = make_transport(plan, 0, true, device.now() + 1000);
  action["confirmationRequired"] = true;
  Channel lan;
  Channel ws;
  auto confirmation = [&](double until) {
    return Json{{"planId", "plan-1"}, {"runId", "ui:1"}, {"validUntil", until}};
  };
  // The command carries the master's confirmation for its own channel.
  Json message = command("ui:1", action);
  message["confirmation"] = confirmation(device.now() + 1500);
  native_group::observe_group_command(device.state, "lan", "1", message, action, lan.reply(), lan.emitter());
  ASSERT_TRUE(device.pool.drain());
  EXPECT_TRUE(device.engine.take_ops().empty());  // held: the live socket has not confirmed
  ASSERT_TRUE(device.inner().transitions.count("room"));

  native_group::accept_confirmation(device.state, "ws", "s1", confirmation(device.now() + 1500));
  ASSERT_TRUE(device.pool.drain());
  auto ops = device.engine.take_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "setlist"), 1);
  ASSERT_EQ(lan.answers().size(), 1u);
  EXPECT_EQ(lan.answers()[0]["ready"], true);

  native_group::accept_confirmation(device.state, "ws", "s1", confirmation(device.now() + 1600));
  ASSERT_TRUE(device.pool.drain());
  EXPECT_TRUE(device.engine.take_ops().empty());
  EXPECT_EQ(lan.answers().size(), 1u);
}
