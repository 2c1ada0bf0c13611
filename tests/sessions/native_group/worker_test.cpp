// The group worker in virtual time: its life, the transition reports and
// permits it repeats every cycle while their conditions hold, the lapsed
// transitions and set-list errors it turns into queue failures, and the
// delivery of those failures until each channel echoed the abort.
#include "harness.hpp"
#include "local_session/group_queue.hpp"

using namespace native_group_test;
using group_test::make_plan;
using group_test::make_songs;
using group_test::make_transport;
using group_test::uniform;
using local_session::group_transition::ConfirmationBarrier;

namespace {

constexpr std::uint64_t kRegistration = 7;  // the scripted engine's set-list generation

// A device bound over "lan" (operation 1) and "ws" (socket s1) to a room that
// runs an automatic set under start confirmation, command "ui:1".
struct Running : ::testing::Test {
  Device device;
  // Entries carry ids of the form "plan-1:N" counted from 0, so these four end at "plan-1:3".
  Json plan = make_plan(uniform(4), true);
  Json action;
  Json message;

  // A fatal failure in here makes GoogleTest skip the test body, so every test below may rely on a
  // bound plan, a running worker and empty records.
  void SetUp() override {
    native_group::activate(device.state, "lan", "1", "room");
    native_group::activate(device.state, "ws", "s1", "room");
    ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
    action = make_transport(plan, 0, true, device.now() + 1000);
    action["confirmationRequired"] = true;
    message = Json{{"action", action}, {"command_id", "ui:1"}};
    // With entry 1 prepared and no transition pending, the engine is ready for the next entry.
    // That is why the default report names "plan-1:1".
    device.engine.with_lock([](ScriptedEngine& e) {
      e.status["preparedEntryIndex"] = 1;
      e.status["transitionPending"] = false;
    });
    // The command id in the message and the run id of the binding must be equal. If they differ,
    // the worker neither reports nor asks the engine for its status.
    device.change([&](native_group::Inner& inner) {
      inner.last_commands["room"] = message;
      inner.binding->run_id = "ui:1";
    });
    // One full cycle runs first. Its engine calls and sends are then thrown away, so the counts in
    // a test start from nothing.
    ASSERT_TRUE(device.wait_cycles(1));
    device.engine.take_ops();
    device.sends.take();
  }

  // The planned start of entry 1, as the room's command has it.
  double planned_next() { return *local_session::group_queue::entry_state(message, 1); }
  // The run and plan ids match those of SetUp, and valid_until is a point on the device's clock,
  // not a duration. Without a permit the channel still confirms the transition but agrees to no
  // start time.
  group::Confirmation confirmation(double valid_until, std::optional<group::Permit> permit) {
    return group::Confirmation{"ui:1", "plan-1", valid_until, std::move(permit)};
  }
  // The index stays 1 whatever id is passed, so a test can make two permits differ in their entry
  // id alone.
  group::Permit permit_for(double execute_at, std::string entry = "plan-1:1") {
    return group::Permit{std::move(entry), 1, execute_at};
  }
  // A pending transition of the run, armed by a confirmation of each channel.
  void arm(const group::Confirmation& lan, const group::Confirmation& ws) {
    const double now = device.now();
    // The keys join transport and operation and must match the channels activated in SetUp. The
    // deadline lies 1000 ms ahead, far enough that the transition does not lapse at once as one
    // with 150 ms left does.
    ConfirmationBarrier barrier("ui:1", "plan-1", {"lan:1", "ws:s1"}, now + 1000);
    barrier.record("lan:1", lan, now);
    barrier.record("ws:s1", ws, now);
    ASSERT_TRUE(barrier.waiting(now));
    device.change([&](native_group::Inner& inner) {
      inner.transitions.insert_or_assign("room", native_group::PendingTransition{barrier, {}});
    });
  }
  // Both channels name the planned start and the same validity end, so a permit results without
  // using any of the tolerance between channels.
  void arm_agreed() {
    const double until = device.now() + 1500;
    arm(confirmation(until, permit_for(planned_next())), confirmation(until, permit_for(planned_next())));
  }
  // Keeps the order of sending, so the first hit belongs to the channel served first.
  std::vector<Json> reports(const std::vector<Json>& sent, const std::string& type) {
    std::vector<Json> out;
    for (const auto& item : sent)
      if (item["report"]["type"] == type) out.push_back(item);
    return out;
  }
};

const Json kReportOf1{{"entryId", "plan-1:1"}, {"entryIndex", 1}, {"planId", "plan-1"}, {"runId", "ui:1"},
                      {"type", "transition_ready"}};

TEST_F(Running, ReportsAndPermitsAreRepeatedEveryCycleWhileConfirmed) {
  // The engine clock stands still at 500 while the native clock moves on, which makes the
  // conversion between the two visible.
  device.engine.engine_now = [] { return 500.0; };
  // Read before arming but equal to the end that arm_agreed computes, because virtual time does
  // not move between the two calls. With d ms gone since then, the expected validUntil is 1500 +
  // 500 − d, so it shrinks from cycle to cycle.
  const double until = device.now() + 1500;
  arm_agreed();
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(device.next_cycle());
    const auto sent = device.sends.take();
    ASSERT_EQ(sent.size(), 2u) << cycle;
    // The table order of the bindings: "lan", then "ws".
    EXPECT_EQ(sent[0], Json({{"channel", "1"}, {"report", kReportOf1}, {"transport", "lan"}}));
    EXPECT_EQ(sent[1], Json({{"channel", "s1"}, {"report", kReportOf1}, {"transport", "ws"}}));
    const auto permits = device.engine.all_args("permitNext");
    ASSERT_EQ(permits.size(), 1u);
    // The validity end moved onto the engine clock: until + 500 − native now.
    EXPECT_EQ(permits[0], Json({{"entryIndex", 1},
                                {"generation", kRegistration},
                                {"planId", "plan-1"},
                                {"validUntil", until + 500 - device.now()}}));
    // Emptied per round, so the count of one permit above holds for each cycle and not for the
    // sum.
    device.engine.take_ops();
  }
}

TEST_F(Running, TheReportedEntryFollowsTheEngine) {
  // Six entries leave room for an engine on entry 2 with a prepared entry well beyond the next
  // one. The new plan has to go into both the binding and the command, and the run id is set again
  // after the bind.
  plan = make_plan(uniform(6), true);
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  action["queue"] = plan;
  message["action"] = action;
  device.change([&](native_group::Inner& inner) {
    inner.last_commands["room"] = message;
    inner.binding->run_id = "ui:1";
  });
  arm_agreed();
  struct Case {
    Json prepared;
    bool pending;
    std::optional<std::uint64_t> reported;
  };
  // The engine plays entry 2. A prepared 3 is reported as the next entry; a prepared 2 or none
  // leads to the playing entry. Entry 5 exists in the plan but is neither the playing nor the next
  // one, so nothing is reported. While a transition is pending the playing entry counts, even with
  // 3 prepared.
  const std::vector<Case> cases = {
      {3, false, 3}, {2, false, 2}, {nullptr, false, 2}, {5, false, std::nullopt}, {3, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prepared.dump() + (c.pending ? " pending" : ""));
    device.engine.with_lock([&](ScriptedEngine& e) {
      // Entry and track have to change together: a track that does not fit the entry suppresses
      // the report.
      e.status["entryIndex"] = 2;
      e.status["trackId"] = "song-2";
      e.status["preparedEntryIndex"] = c.prepared;
      e.status["transitionPending"] = c.pending;
    });
    ASSERT_TRUE(device.next_cycle());
    const auto sent = reports(device.sends.take(), "transition_ready");
    if (!c.reported) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["report"]["entryIndex"], *c.reported);
    EXPECT_EQ(sent[0]["report"]["entryId"], "plan-1:" + std::to_string(*c.reported));
  }
}

TEST_F(Running, NoReportWhileTheEngineIsNotReady) {
  arm_agreed();
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    bool reported;
  };
  // Each case changes one field of a status that would otherwise be reported. An empty error text
  // counts as no error, and generation 8 differs from the binding's 7.
  const std::vector<Case> cases = {
      {"preparing", [](Json& s) { s["preparing"] = true; }, false},
      {"an engine error", [](Json& s) { s["error"] = "device lost"; }, false},
      {"an empty engine error", [](Json& s) { s["error"] = ""; }, true},
      {"a set-list error", [](Json& s) { s["setlistError"] = "next song not ready"; }, false},
      {"another registration", [](Json& s) { s["generation"] = 8; }, false},
      {"another track", [](Json& s) { s["trackId"] = "song-3"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json saved;
    device.engine.with_lock([&](ScriptedEngine& e) {
      // The whole status is kept and put back after the cycle, so one case's edit cannot silence
      // the next.
      saved = e.status;
      c.edit(e.status);
      e.accept_fail_future = false;  // a set-list error is then tried again, not recorded
    });
    ASSERT_TRUE(device.next_cycle());
    EXPECT_EQ(reports(device.sends.take(), "transition_ready").size(), c.reported ? 2u : 0u);
    device.engine.with_lock([&](ScriptedEngine& e) { e.status = saved; });
  }
}

TEST_F(Running, NothingForACommandTheBindingDoesNotServe) {
  // The transition is fully armed, so the silence below comes from the differing command id alone:
  // "ui:2" against the binding's run "ui:1".
  arm_agreed();
  device.change([](native_group::Inner& inner) { inner.last_commands["room"]["command_id"] = "ui:2"; });
  ASSERT_TRUE(device.next_cycle());
  EXPECT_TRUE(device.sends.take().empty());
  EXPECT_TRUE(device.engine.take_ops().empty());  // not even a status
}

TEST_F(Running, PermitsMustAgreeAcrossChannelsAndFitThePlan) {
  // Read once for all cases, while each case spends a cycle. The validity ends are therefore fixed
  // points, and later cases reach the worker with less time left.
  const double now = device.now();
  const double at = planned_next();
  struct Case {
    const char* what;
    group::Confirmation lan, ws;
    // Counted in ms from the `now` read at the start of the test.
    std::optional<double> valid_until;  // engine validUntil handed over; none: no permit
  };
  // The permits of the channels may lie up to 100 ms apart, the limit included: 100 passes, 100.5
  // does not. The earlier validity end wins, so 1500 and 1400 give 1400. Agreement alone is not
  // enough: two equal permits 150 ms off the planned start are refused as well.
  const std::vector<Case> cases = {
      {"100 ms apart agree", confirmation(now + 1500, permit_for(at)), confirmation(now + 1400, permit_for(at + 100)),
       1400},
      {"100.5 ms apart", confirmation(now + 1500, permit_for(at)), confirmation(now + 1500, permit_for(at + 100.5)),
       std::nullopt},
      {"another entry id", confirmation(now + 1500, permit_for(at)),
       confirmation(now + 1500, permit_for(at, "plan-1:x")), std::nullopt},
      {"one channel without a permit", confirmation(now + 1500, permit_for(at)), confirmation(now + 1500, std::nullopt),
       std::nullopt},
      {"150 ms off the planned start", confirmation(now + 1500, permit_for(at + 150)),
       confirmation(now + 1500, permit_for(at + 150)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arm(c.lan, c.ws);
    // Drops the calls of the previous case, so a permit found below was given for this one.
    device.engine.take_ops();
    ASSERT_TRUE(device.next_cycle());
    const auto permits = device.engine.all_args("permitNext");
    // Reports go out whether or not a permit agrees.
    EXPECT_EQ(reports(device.sends.take(), "transition_ready").size(), 2u);
    if (!c.valid_until) {
      EXPECT_TRUE(permits.empty());
      continue;
    }
    ASSERT_EQ(permits.size(), 1u);
    // The time spent since the start is taken off: with d ms gone, 1400 becomes 1400 − d. This
    // takes the engine clock as 0, unlike the test that sets it to 500.
    EXPECT_DOUBLE_EQ(permits[0]["validUntil"].get<double>(), *c.valid_until - (device.now() - now));
  }
}

TEST_F(Running, ALapsedTransitionIsFailedBeforeTheEngineMakesIt) {
  // Not armed 200 ms before its deadline: lapsed at once.
  device.change([&](native_group::Inner& inner) {
    inner.transitions.insert_or_assign(
        "room", native_group::PendingTransition{
                    ConfirmationBarrier("ui:1", "plan-1", {"lan:1", "ws:s1"}, device.now() + 150), {}});
  });
  // A refusal, then a driver error: nothing recorded, tried again each cycle.
  device.engine.with_lock([](ScriptedEngine& e) { e.accept_fail_future = false; });
  ASSERT_TRUE(device.next_cycle());
  // The two failures reach the worker differently, one as a refused call and one as an error, yet
  // both must leave the transition in place for the next cycle.
  device.engine.with_lock([](ScriptedEngine& e) { e.fail["failFuture"] = "engine busy"; });
  ASSERT_TRUE(device.next_cycle());
  // The calls were not cleared between the two cycles, so 2 means one attempt in each.
  EXPECT_EQ(device.engine.count("failFuture"), 2u);
  EXPECT_EQ(device.inner().transitions.size(), 1u);
  EXPECT_TRUE(device.inner().queue_failures.empty());
  EXPECT_TRUE(device.sends.take().empty());

  device.engine.with_lock([](ScriptedEngine& e) {
    e.fail.clear();
    e.accept_fail_future = true;
  });
  device.engine.take_ops();
  // This is the device state's own generation, which rises by one when the failure is recorded.
  // The "generation" in the failFuture arguments is the set-list registration, 7, and is a
  // different number.
  const auto generation = device.generation();
  ASSERT_TRUE(device.next_cycle());
  EXPECT_EQ(device.engine.last_args("failFuture"), Json({{"generation", kRegistration}, {"planId", "plan-1"}}));
  const auto inner = device.inner();
  EXPECT_TRUE(inner.transitions.empty());
  // The pair is room code and run id, so the run that was given up stays known after its
  // transition is gone.
  EXPECT_EQ(inner.abandoned_transitions.back(), std::make_pair(std::string("room"), std::string("ui:1")));
  EXPECT_EQ(inner.generation, generation + 1);
  // The binding itself stays and loses only its registration with the engine.
  EXPECT_FALSE(inner.binding->registration);
  ASSERT_EQ(inner.queue_failures.count("room"), 1u);
  // The same cycle already reported it on both channels.
  const Json failure{{"entryId", "plan-1:0"}, {"planId", "plan-1"}, {"runId", "ui:1"}, {"type", "queue_failure"}};
  EXPECT_EQ(device.sends.take(), (std::vector<Json>{{{"channel", "1"}, {"report", failure}, {"transport", "lan"}},
                                                     {{"channel", "s1"}, {"report", failure}, {"transport", "ws"}}}));
}

TEST_F(Running, ALapsedTransitionWithoutBindingIsRecordedWithoutTheEngine) {
  // With no binding there is no registration to hand to the engine, so the failure must be
  // recorded without a call. The room's last command from SetUp is still in place.
  device.change([&](native_group::Inner& inner) {
    inner.binding.reset();
    inner.transitions.insert_or_assign(
        "room", native_group::PendingTransition{
                    ConfirmationBarrier("ui:1", "plan-1", {"lan:1", "ws:s1"}, device.now() + 150), {}});
  });
  ASSERT_TRUE(device.next_cycle());
  EXPECT_EQ(device.engine.count("failFuture"), 0u);
  EXPECT_EQ(device.inner().queue_failures.count("room"), 1u);
}

// Two lapsed transitions, each of a bound plan: while the engine fails the
// first one's future, the other's transition goes (another task settled it).
// Its failure is still recorded: what matters is that the run lapsed.
TEST_F(Running, ALapsedTransitionThatWentMeanwhileStillRecordsItsFailure) {
  // Differs from kRegistration so that the arguments of the held call tell which room the worker
  // took first.
  constexpr std::uint64_t kPrevious = 99;
  device.change([&](native_group::Inner& inner) {
    // A copy of the current binding, so plan and run stay the same and only the code and
    // registration set the two rooms apart.
    native_group::NativeGroupBinding previous = *inner.binding;
    previous.code = "other";
    previous.registration = kPrevious;
    inner.previous_binding = previous;
    inner.last_commands["other"] = message;
    for (const char* code : {"room", "other"}) {
      inner.transitions.insert_or_assign(
          code, native_group::PendingTransition{
                    ConfirmationBarrier("ui:1", "plan-1", {"lan:1", "ws:s1"}, device.now() + 150), {}});
    }
  });
  // The call blocks inside the engine until release, which gives the test a moment in the middle
  // of a cycle to change the state.
  device.engine.hold("failFuture");
  const auto done = device.worker_cycles();
  // The cycle is driven by hand, since it cannot finish while the call is held. The worker must
  // already be waiting on the clock before time is advanced, so that the advance wakes it.
  ASSERT_TRUE(device.clock->wait_for_waiters(1, 5s));
  device.clock->advance(native_group::kWorkerCycleMs);
  ASSERT_TRUE(device.engine.wait_held());
  // Whichever item the worker took first, the other's transition goes now.
  const auto first = device.engine.last_args("failFuture");
  ASSERT_TRUE(first);
  // Generation 7 means "room" is being failed, so "other" is erased; with 99 it is the reverse.
  // Either way the transition erased is the one the worker has not reached yet.
  const std::string gone = (*first)["generation"] == kRegistration ? "other" : "room";
  device.change([&](native_group::Inner& inner) { inner.transitions.erase(gone); });
  device.engine.release();
  ASSERT_TRUE(device.wait_cycles(done + 1));
  // The erased transition costs no engine call of its own, though both rooms end up with a
  // failure.
  EXPECT_EQ(device.engine.count("failFuture"), 1u);
  const auto inner = device.inner();
  EXPECT_TRUE(inner.transitions.empty());
  EXPECT_EQ(inner.queue_failures.count("room"), 1u);
  EXPECT_EQ(inner.queue_failures.count("other"), 1u);
}

TEST_F(Running, ASetlistErrorBecomesTheGroupsFailure) {
  arm_agreed();
  // The error stays in the engine's status, so the worker meets it again in each cycle until the
  // engine accepts failFuture.
  device.engine.with_lock([](ScriptedEngine& e) {
    e.status["setlistError"] = "Следующая песня не подготовлена.";
    e.accept_fail_future = false;
  });
  ASSERT_TRUE(device.next_cycle());
  ASSERT_TRUE(device.next_cycle());
  EXPECT_EQ(device.engine.count("failFuture"), 2u);  // refused: tried again
  EXPECT_TRUE(device.inner().queue_failures.empty());
  device.engine.with_lock([](ScriptedEngine& e) { e.accept_fail_future = true; });
  // Drops what the refused cycles sent, so the two failure reports counted below come from the
  // accepting cycle.
  device.sends.take();
  ASSERT_TRUE(device.next_cycle());
  EXPECT_EQ(device.engine.last_args("failFuture"), Json({{"generation", kRegistration}, {"planId", "plan-1"}}));
  ASSERT_EQ(device.inner().queue_failures.count("room"), 1u);
  EXPECT_EQ(reports(device.sends.take(), "queue_failure").size(), 2u);
}

TEST_F(Running, FailuresAreSentToEveryUntoldChannelEvenWhileAnExecutionRuns) {
  // "lan" is already marked as told, so only "ws" is still owed the failure.
  device.change([](native_group::Inner& inner) {
    inner.queue_failures["room"] =
        native_group::PendingQueueFailure{group::QueueFailure{"ui:1", "plan-1", "plan-1:0"}, {"lan"}};
  });
  // Held by the test thread across three cycles. If the worker waited for this lock before
  // sending, next_cycle could not succeed. The work that needs the engine is left out meanwhile,
  // hence no engine calls.
  std::unique_lock execution(device.state.core()->execution_lock);
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(device.next_cycle());
    const auto sent = device.sends.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["transport"], "ws");
    EXPECT_EQ(sent[0]["report"]["type"], "queue_failure");
  }
  EXPECT_TRUE(device.engine.take_ops().empty());
  execution.unlock();
  // A channel that cannot take it now is tried again next cycle.
  device.sends.fail("ws", "live socket not found");
  ASSERT_TRUE(device.next_cycle());
  EXPECT_TRUE(device.sends.take().empty());
  device.sends.fail("ws", "");
  // Marking "ws" as told leaves no channel to serve. The failure entry itself is still in the
  // table, so the silence comes from the marks.
  device.change([](native_group::Inner& inner) { inner.queue_failures["room"].told.insert("ws"); });
  ASSERT_TRUE(device.next_cycle());
  EXPECT_TRUE(device.sends.take().empty());
}

TEST(QueueFailureForCommand, TheEntryComesFromTheEngineFirst) {
  const Json plan = make_plan(uniform(4), true);
  // The command starts at entry 2. That is the fallback when the engine names no entry, and also
  // the lower bound for the one it does name.
  Json action = make_transport(plan, 2, true, 1000);
  const Json message{{"action", action}, {"command_id", "ui:1"}};
  struct Case {
    const char* what;
    std::optional<Json> status;
    std::optional<std::string> entry;
  };
  // The engine's entry wins if it lies from the command's entry to the end of the plan: 3 is
  // taken, while 4 is past the last entry and 1 lies before the start at 2. Those two give no
  // failure at all instead of falling back to 2.
  const std::vector<Case> cases = {
      {"engine on entry 3", Json{{"entryIndex", 3}}, "plan-1:3"},
      {"engine without entry", Json{{"entryIndex", nullptr}}, "plan-1:2"},
      {"no status", std::nullopt, "plan-1:2"},
      {"engine past the entries", Json{{"entryIndex", 4}}, std::nullopt},
      {"engine on an entry already played", Json{{"entryIndex", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing status is passed as a null pointer, which has the same effect as a status whose
    // entry is null.
    auto failure = native_group::queue_failure_for_command(message, c.status ? &*c.status : nullptr);
    ASSERT_EQ(failure.has_value(), c.entry.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->entry_id, *c.entry);
    EXPECT_EQ(failure->run_id, "ui:1");
    EXPECT_EQ(failure->plan_id, "plan-1");
  }
}

TEST(Worker, RunsWhileAChannelIsBoundOrATransitionPends) {
  Device device;
  EXPECT_FALSE(device.worker_running());
  native_group::activate(device.state, "lan", "1", "room");
  EXPECT_TRUE(device.worker_running());
  ASSERT_TRUE(device.wait_cycles(1));
  native_group::activate(device.state, "ws", "s1", "room");  // no second worker
  // Virtual time does not move here, so the worker is not woken to find itself without work before
  // the transition is put in.
  native_group::deactivate(device.state, "lan", "1");
  native_group::deactivate(device.state, "ws", "s1");
  // A transition left pending keeps it running.
  device.change([](native_group::Inner& inner) {
    inner.transitions.insert_or_assign(
        "room", native_group::PendingTransition{ConfirmationBarrier("ui:1", "plan-1", {"lan:1"}, 1e18), {}});
  });
  ASSERT_TRUE(device.next_cycle());
  EXPECT_TRUE(device.worker_running());
  // Now neither a bound channel nor a transition is left, and the worker may end.
  device.change([](native_group::Inner& inner) { inner.transitions.clear(); });
  // The cycle is again driven by hand: a worker that ends does not complete a cycle, so waiting
  // for the count to rise would fail.
  const auto cycles = device.worker_cycles();
  ASSERT_TRUE(device.clock->wait_for_waiters(1, 5s));
  device.clock->advance(native_group::kWorkerCycleMs);
  ASSERT_TRUE(eventually([&] { return !device.worker_running(); }));
  EXPECT_EQ(device.worker_cycles(), cycles);  // it ended at the top of its cycle
  // A later activation starts a new one.
  native_group::activate(device.state, "lan", "2", "room");
  EXPECT_TRUE(device.worker_running());
  ASSERT_TRUE(device.wait_cycles(cycles + 1));
}

TEST(Worker, AWorkerThatFailsLeavesTheWayOpenForTheNext) {
  Device device;
  const Json plan = make_plan(uniform(2), true);
  native_group::activate(device.state, "lan", "1", "room");
  ASSERT_TRUE(device.bind("room", plan, make_songs(plan, 0)));
  // Command and run must match, or the worker would not ask for the status and the exception set
  // up below would not be thrown.
  device.change([&](native_group::Inner& inner) {
    inner.last_commands["room"] = Json{{"action", make_transport(plan, 0, true, 0)}, {"command_id", "ui:1"}};
    inner.binding->run_id = "ui:1";
  });
  ASSERT_TRUE(device.wait_cycles(1));
  // Unlike the driver error of failFuture, which the worker survives and tries again, this
  // exception ends the worker.
  device.engine.with_lock([](ScriptedEngine& e) { e.throw_on = "status"; });
  const auto cycles = device.worker_cycles();
  ASSERT_TRUE(device.clock->wait_for_waiters(1, 5s));
  device.clock->advance(native_group::kWorkerCycleMs);
  ASSERT_TRUE(eventually([&] { return !device.worker_running(); }));
  EXPECT_EQ(device.worker_cycles(), cycles);
  // Cleared before the new start, or the next worker would end on the same call.
  device.engine.with_lock([](ScriptedEngine& e) { e.throw_on.clear(); });
  // Activating the very same channel and operation again is enough to start a new worker; no
  // deactivation is needed first.
  native_group::activate(device.state, "lan", "1", "room");
  EXPECT_TRUE(device.worker_running());
  ASSERT_TRUE(device.wait_cycles(cycles + 1));
  EXPECT_GE(device.engine.count("status"), 1u);
}

}  // namespace
