// The master's coordination on a room of its own, in virtual time: the
// coordinated start's LAN half, start confirmations with their permits,
// transition reports and queue failures, and a commit whose publication
// fails.
#include <gtest/gtest.h>

#include "lan_harness.hpp"
#include "support/group/plan_builders.hpp"
#include "support/failure.hpp"

using namespace lan_test;
using group_test::make_plan;
using group_test::make_transport;
using group_test::uniform;

namespace {

// Session time in milliseconds at virtual time zero. Each device reads its own base plus the
// shared virtual clock, so a joiner based at kBase - 40 runs exactly 40 ms behind the master.
constexpr double kBase = 1'700'000'000'000.0;
// The tests compare these texts word for word. This one answers a first confirmation that comes
// too late before the start, the next a renewal after the confirmation ran out, and the last a run
// that was cancelled or is not the current one.
constexpr const char* kLate = "Подтверждение общего запуска опоздало";
constexpr const char* kLapsed = "Связь с группой потеряна. После подключения подготовьте сет-лист заново.";
constexpr const char* kOther = "Подтверждение относится к отменённому или другому запуску";

// One master alone in its room.
struct OwnRoom {
  // Must stay above the master, which is built from it: members are initialised in the order they
  // are declared.
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  Device master{clock, {kBase, 0, free_udp_port()}};
  const Json plan = make_plan(uniform(3));  // 8 s entries with 5 s breaks
  std::uint64_t op = 0;

  std::uint16_t port = 0;
  // Hosts the room and keeps its operation number, which the session calls below must present. It
  // has to run before the other helpers, since room() dereferences the current session.
  void open() {
    auto hosted = master.host("1", "M");
    ASSERT_TRUE(hosted);
    port = room_port(*hosted);
    op = master.state().operation();
  }
  double now() const { return master.session_now(); }
  // Dereferences without a check, so the value has to be a well-formed transport action.
  group::TransportAction action(const Json& value) { return *group::read_transport_action(value); }
  // The shared pointer keeps the room alive after the lock on the current session is released, so
  // a test can then lock the parts of the room it needs.
  std::shared_ptr<local_session::Room> room() {
    auto current = master.core().current.lock_ignoring_poison();
    return (*current)->room;
  }
  // Hands out a copy made under the transport lock, so a test can look at it and call the session
  // again without holding that lock. It is null before the first command.
  Json last_command() {
    auto r = room();
    auto transport = r->transport.lock_ignoring_poison();
    return transport->last_command ? *transport->last_command : Json(nullptr);
  }
  Json confirmation() { return last_command()["confirmation"]; }
  // A confirmed automatic set of entry 0 published through the start gate;
  // its executeAt.
  double start_set(double lead = 500) {
    // A paused command goes out first as ui:1, then the playing one is prepared and committed as
    // ui:2. The checks are EXPECT rather than ASSERT because a function that returns a value
    // cannot use the latter.
    EXPECT_TRUE(local_session::publish_command(master.state(), action(make_transport(plan, 0, false, now())), "ui:1"));
    Json playing = make_transport(plan, 0, true, now());
    playing["confirmationRequired"] = true;
    EXPECT_TRUE(local_session::prepare_start_locked(master.state(), op, action(playing), "ui:2"));
    // Virtual time stands still during these calls, so the start lies exactly the lead ahead when
    // the function returns.
    const double at = now() + lead;
    auto committed = local_session::commit_start(master.state(), op, "ui:2", at);
    EXPECT_TRUE(committed) << (committed ? "" : committed.error());
    return at;
  }
  // Reports as the master itself for run ui:2. The entry id is the plan id plus the index, so
  // entry 1 becomes plan-1:1, and both have to name the same entry.
  void report(std::uint64_t entry) {
    local_session::master_transition_ready(
        master.state(), op, group::TransitionReady{"ui:2", "plan-1", "plan-1:" + std::to_string(entry), entry});
  }
};

// A fatal failure while opening the room in SetUp keeps the test body from running. Tests that
// open a further OwnRoom themselves have no such stop.
struct Coordination : ::testing::Test, OwnRoom {
  void SetUp() override { open(); }
};

}  // namespace

TEST_F(Coordination, FirstConfirmationNeedsTwoHundredMillisecondsOfLead) {
  struct Case {
    double lead;
    const char* error;
  };
  // The start is 500 ms ahead. Advancing 301 ms leaves 199 and the confirmation is refused;
  // advancing 300 ms leaves exactly 200, which is still enough.
  for (const Case& c : {Case{199, kLate}, Case{200, nullptr}}) {
    OwnRoom fresh;
    fresh.open();
    fresh.start_set(500);
    fresh.clock->advance(500 - c.lead);
    auto confirmed = local_session::native_confirm(fresh.master.state(), fresh.op, "ui:2");
    if (c.error) {
      EXPECT_EQ(failure_of(confirmed), c.error);
      EXPECT_FALSE(fresh.last_command().contains("confirmation"));
    } else {
      ASSERT_TRUE(confirmed) << confirmed.error();
      // The validity counts from the moment of confirming, not from the start: confirmed at 300
      // ms, it runs until 1800 ms, although the set starts at 500 ms.
      EXPECT_EQ(fresh.confirmation()["validUntil"], fresh.now() + 1500);
      EXPECT_EQ(fresh.confirmation()["runId"], "ui:2");
      EXPECT_EQ(fresh.confirmation()["planId"], "plan-1");
      // No transition report has come in yet, so the confirmation carries no permit.
      EXPECT_TRUE(fresh.confirmation()["transition"].is_null());
    }
  }
}

// The first confirmation at 0 is valid until 1500, so the renewal at 1499 succeeds and moves the
// end to 2999. The next call comes at exactly 2999 and is refused: the end itself no longer
// counts.
TEST_F(Coordination, RenewalsLapseAfterFifteenHundredMilliseconds) {
  start_set();
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  clock->advance(1499);
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));  // no longer looks at executeAt
  clock->advance(1500);
  EXPECT_EQ(failure_of(local_session::native_confirm(master.state(), op, "ui:2")), kLapsed);
  // Asking again does not revive the run; a lapse is final for it. The run id is looked at before
  // the lapse, so ui:9 gets the answer for another run.
  EXPECT_EQ(failure_of(local_session::native_confirm(master.state(), op, "ui:2")), kLapsed);
  EXPECT_EQ(failure_of(local_session::native_confirm(master.state(), op, "ui:9")), kOther);
  EXPECT_EQ(failure_of(local_session::native_confirm(master.state(), op + 1, "ui:2")), "Подключение LAN изменилось");
  // Leaving moves the operation number on by one. That is why op + 1, refused just above as a
  // changed connection, now passes that check and meets the missing master instead.
  local_session::leave_command(master.state());
  EXPECT_EQ(failure_of(local_session::native_confirm(master.state(), op + 1, "ui:2")), "Мастер LAN отключён");
}

// Counted from the opening of the room, the set starts at 500 ms and entry 1 at 13500 ms. Each
// renewal comes less than 1500 ms after the one before, or the run would lapse and hide what is
// tested here.
TEST_F(Coordination, PermitsOnlyNearThePlannedTransitionWithFreshReports) {
  const double start = start_set();
  const double next = start + 13'000;  // entry 0 plays 8 s, then a 5 s break
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  // Renew every second up to 3600 ms before the transition: no permit yet.
  while (now() + 1000 <= next - 3600) {
    clock->advance(1000);
    report(1);
    ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
    EXPECT_TRUE(confirmation()["transition"].is_null()) << next - now();
  }
  // The loop ends at 9000 ms, so this jump lands on 10000 ms, 3500 ms before the transition. The
  // permit names the planned moment itself, not the time of the report.
  clock->advance(next - 3500 - now());
  report(1);
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  EXPECT_EQ(confirmation()["transition"], (Json{{"entryId", "plan-1:1"}, {"entryIndex", 1}, {"executeAt", next}}));
  // A report 700 ms old still counts; 701 ms old no longer does.
  clock->advance(700);
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  EXPECT_EQ(confirmation()["transition"]["entryIndex"], 1);
  // The report dates from 10000 ms and it is now 10701 ms. The renewal still succeeds; a stale
  // report costs the permit, not the confirmation.
  clock->advance(1);
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  EXPECT_TRUE(confirmation()["transition"].is_null());
  // Reports never move back within a run: entry 2, then entry 1, keeps entry 2.
  report(2);
  report(1);
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  EXPECT_TRUE(confirmation()["transition"].is_null());  // entry 2 is 13 s further off
  // Up to 100 ms after the planned moment; not later.
  while (now() + 1000 < next + 100) {
    clock->advance(1000);
    ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  }
  clock->advance(next + 100 - now());
  {
    // The master's reports are kept under its sender id. Removing the one for entry 2 lets entry 1
    // be stored again, and the scope gives the transport lock back before the next report.
    auto r = room();
    auto transport = r->transport.lock_ignoring_poison();
    transport->barrier.remove("lan-master");
  }
  report(1);  // with the entry-2 report gone, this one is stored
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  EXPECT_EQ(confirmation()["transition"]["entryIndex"], 1);
  // Now 101 ms past the planned moment. The report is renewed here too, so its age cannot be the
  // reason that the permit is missing.
  clock->advance(1);
  report(1);
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  EXPECT_TRUE(confirmation()["transition"].is_null());
}

// Covers which failure reports may abort a set, what a repeated one does, and the state the abort
// leaves in the room.
TEST_F(Coordination, QueueFailuresAbortTheSetOnceAndRepeatTheNotice) {
  start_set();
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  master.events().clear();
  const group::QueueFailure failure{"ui:2", "plan-1", "plan-1:1"};
  // Neither an entry the plan does not hold nor a foreign run id of 65 characters may abort the
  // set.
  local_session::master_queue_failure(master.state(), op, group::QueueFailure{"ui:2", "plan-1", "plan-x"});
  local_session::master_queue_failure(master.state(), op, group::QueueFailure{std::string(65, 'u'), "plan-1", "plan-1:1"});
  EXPECT_TRUE(master.events().of_type("queue_aborted").empty());
  local_session::master_queue_failure(master.state(), op, failure);
  local_session::master_queue_failure(master.state(), op, failure);
  const auto notices = master.events().of_type("queue_aborted");
  ASSERT_EQ(notices.size(), 2u);
  // The repeated report brings the same notice again, equal in every field, rather than a second
  // abort with other contents.
  EXPECT_EQ(notices[0], notices[1]);
  // A report of another run repeats nothing, even while this one is aborted.
  const auto heard = master.events().all().size();
  local_session::master_queue_failure(master.state(), op, group::QueueFailure{"ui:9", "plan-1", "plan-1:1"});
  // Counts events of every type, so a participants update would be noticed as well as a notice.
  EXPECT_EQ(master.events().all().size(), heard);
  EXPECT_EQ(notices[0]["sender_id"], "lan-master");
  // The abort stays attached to the last command, which is how a device that joins later still
  // learns of it.
  EXPECT_EQ(last_command()["queue_abort"]["entryId"], "plan-1:1");
  const auto listed = master.events().of_type("participants");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back()["participants"][0]["ready"], false);  // the master's too
  // No time has passed since the confirmation, so this refusal comes from the abort and not from a
  // lapse.
  EXPECT_EQ(failure_of(local_session::native_confirm(master.state(), op, "ui:2")), kOther);
  {
    auto r = room();
    auto transport = r->transport.lock_ignoring_poison();
    // An aborted set must leave nothing waiting in the start gate, neither a committed start nor
    // one that is merely prepared.
    EXPECT_FALSE(transport->start_gate.armed());
    EXPECT_FALSE(transport->start_gate.prepared());
  }
}

// Walks through prepare, commit and release. Unlike commit_start, which publishes at once,
// native_commit leaves the previous command in place until native_release.
TEST_F(Coordination, TheCoordinatedStartsLanHalf) {
  ASSERT_TRUE(local_session::publish_command(master.state(), action(make_transport(plan, 0, false, now())), "ui:1"));
  Json playing = make_transport(plan, 0, true, now());
  playing["confirmationRequired"] = true;
  ASSERT_TRUE(local_session::native_prepare(master.state(), op, playing, "ui:2"));
  // The raw value is parsed inside the call. A refused one leaves the start prepared before it
  // intact, as the commit below still succeeds.
  EXPECT_EQ(failure_of(local_session::native_prepare(master.state(), op, Json("pause"), "ui:2")),
            "data did not match any variant of untagged enum TransportAction");
  const double at = now() + 600;
  ASSERT_TRUE(local_session::native_commit(master.state(), op, "ui:2", at));
  EXPECT_EQ(last_command()["command_id"], "ui:1");  // held back
  // Of the 600 ms of lead 199 are left, one too few to release the start.
  clock->advance(401);
  EXPECT_EQ(failure_of(local_session::native_release(master.state(), op, "ui:2")),
            "согласованный старт отменён или его срок устарел");
  // A second room repeats the start and releases it after 400 ms, with exactly 200 ms left, which
  // is enough. The action built for the first room fits here because both rooms begin at the same
  // session time with equal plans.
  OwnRoom other;
  other.open();
  ASSERT_TRUE(local_session::publish_command(other.master.state(),
                                             other.action(make_transport(other.plan, 0, false, other.now())), "ui:1"));
  ASSERT_TRUE(local_session::native_prepare(other.master.state(), other.op, playing, "ui:2"));
  ASSERT_TRUE(local_session::native_commit(other.master.state(), other.op, "ui:2", other.now() + 600));
  other.clock->advance(400);
  ASSERT_TRUE(local_session::native_release(other.master.state(), other.op, "ui:2"));
  EXPECT_EQ(other.last_command()["command_id"], "ui:2");
  // A release works once; the second finds no start waiting.
  EXPECT_EQ(failure_of(local_session::native_release(other.master.state(), other.op, "ui:2")),
            "согласованный старт отменён или его срок устарел");
  auto snapshot = local_session::native_snapshot(other.master.state(), other.op);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->code, "1");
  EXPECT_EQ(snapshot->participants.size(), 1u);
  EXPECT_EQ(failure_of(local_session::native_snapshot(other.master.state(), other.op + 1)), "Подключение LAN изменилось");

  // A cancel after the release: the published start stays; the cancel command ends it.
  Json cancel = make_transport(other.plan, 0, false, other.now());
  // The cancel is a paused transport that names the run it ends. It goes out under an id of its
  // own and replaces ui:2 as the last command.
  cancel["cancelledStart"] = "ui:2";
  local_session::native_cancel(other.master.state(), other.op, "ui:2", cancel, "native-cancel-1");
  EXPECT_EQ(other.last_command()["command_id"], "native-cancel-1");
  local_session::leave_command(other.master.state());
  // The operation number is checked before anything else: the old one is refused as a changed
  // connection, and the current one gets as far as the missing master.
  EXPECT_EQ(failure_of(local_session::native_commit(other.master.state(), other.op, "ui:3", 0)), "Подключение LAN изменилось");
  EXPECT_EQ(failure_of(local_session::native_commit(other.master.state(), other.op + 1, "ui:3", 0)),
            "Локальный мастер отключён");
}

TEST_F(Coordination, ACommitWhosePublicationFailsLeavesNothingArmed) {
  ASSERT_TRUE(local_session::publish_command(master.state(), action(make_transport(plan, 0, false, now())), "ui:1"));
  ASSERT_TRUE(local_session::prepare_start_locked(master.state(), op, action(make_transport(plan, 0, true, now())), "ui:2"));
  {
    // A thread that failed while holding the participants leaves them poisoned.
    auto r = room();
    // The guard needs a name so that it is still held when the exception leaves the block; that is
    // what marks the participants as poisoned. The catch then lets the test go on.
    try {
      auto table = r->participants.lock_ignoring_poison();
      throw std::runtime_error("crash");
    } catch (const std::runtime_error&) {
    }
  }
  // The commit needs the participants to publish, so it fails after the start was prepared, and it
  // must undo that start before it returns.
  EXPECT_EQ(failure_of(local_session::commit_start(master.state(), op, "ui:2", now() + 500)), "participant state poisoned");
  auto r = room();
  auto transport = r->transport.lock_ignoring_poison();
  EXPECT_FALSE(transport->start_gate.armed());
  // A gate left behind would keep joiners waiting for a start that never comes.
  EXPECT_FALSE(transport->start_gate.blocks_join(now()));
  EXPECT_EQ(transport->last_command->at("command_id"), "ui:1");
}

TEST_F(Coordination, AJoinerOfAnAbortedSetHearsTheAbortAfterJoining) {
  start_set();
  local_session::master_queue_failure(master.state(), op, group::QueueFailure{"ui:2", "plan-1", "plan-1:0"});
  clock->advance(500);  // joins wait for the start instant
  // Shares the virtual clock but reads session times 40 ms lower than the master.
  Device joiner(clock, {kBase - 40, 0, free_udp_port()});
  auto joined = joiner.join("1", "Late", loopback(port));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["transport"]["command_id"], "ui:2");
  EXPECT_EQ((*joined)["transport"]["queue_abort"]["entryId"], "plan-1:0");
  // The start is one instant on two clocks: kBase + 500 for the master reads kBase + 460 for the
  // joiner, so the time has to be translated on the way.
  EXPECT_EQ((*joined)["transport"]["action"]["executeAt"], last_command()["action"]["executeAt"].get<double>() - 40);
  // The sink's hand-over emits the abort itself.
  auto abort = joiner.events().wait_type("queue_aborted");
  ASSERT_TRUE(abort);
  EXPECT_EQ((*abort)["runId"], "ui:2");
  EXPECT_EQ((*abort)["sender_id"], "lan-master");
}

// The worker names its room by a text channel, the operation number in decimal. This covers how
// that text is read and that accepted reports are credited to the master.
TEST_F(Coordination, TheNativeGroupWorkersReportsReachTheRoom) {
  start_set();
  ASSERT_TRUE(local_session::native_confirm(master.state(), op, "ui:2"));
  master.events().clear();
  const Json transition{{"entryId", "plan-1:1"}, {"entryIndex", 1},   {"planId", "plan-1"},
                        {"runId", "ui:2"},       {"type", "transition_ready"}};
  const Json failure{{"entryId", "plan-1:1"}, {"planId", "plan-1"}, {"runId", "ui:2"}, {"type", "queue_failure"}};
  const std::string channel = std::to_string(op);
  struct Case {
    std::string channel;
    const char* error;
  };
  // The first five are not a number that fits: stray characters, a minus sign, nothing at all, a
  // lone plus, and 2^64, one more than 64 bits can hold. The last is well formed but names another
  // operation, so it gets a different error.
  const std::vector<Case> cases = {
      {channel + "a", "invalid LAN lease"},
      {"-" + channel, "invalid LAN lease"},
      {"", "invalid LAN lease"},
      {"+", "invalid LAN lease"},
      {"18446744073709551616", "invalid LAN lease"},
      {std::to_string(op + 1), "Подключение LAN изменилось"},
  };
  for (const auto& c : cases) {
    // Both kinds of report go through the same channel check, so each bad channel is tried with
    // both.
    for (const Json& report : {transition, failure}) {
      auto sent = local_session::deliver_group_report(master.state(), c.channel, report);
      ASSERT_FALSE(sent) << c.channel;
      EXPECT_EQ(sent.error(), c.error) << c.channel;
    }
  }
  EXPECT_TRUE(master.events().of_type("queue_aborted").empty());
  // A leading plus is allowed; on the master both are recorded as its own.
  EXPECT_TRUE(local_session::deliver_group_report(master.state(), "+" + channel, transition));
  ASSERT_TRUE(local_session::deliver_group_report(master.state(), channel, failure));
  const auto notices = master.events().of_type("queue_aborted");
  // A single notice shows that the failure was taken once and that the transition report raised
  // none.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["sender_id"], "lan-master");
  EXPECT_EQ(notices[0]["entryId"], "plan-1:1");
}
