// The pure coordination rules: queue targets and planned starts, start
// confirmation, transition reports and barriers, queue failures, recovery.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "group/queue_plan.hpp"
#include "local_session/group_queue.hpp"
#include "local_session/group_queue_failure.hpp"
#include "group_recovery.hpp"
#include "local_session/group_transition.hpp"
#include "support/group/plan_builders.hpp"

using namespace group_test;
namespace gq = local_session::group_queue;
namespace gqf = local_session::group_queue_failure;
using local_session::group_recovery::Recovery;
using local_session::group_transition::ConfirmationBarrier;
using local_session::group_transition::TransitionReport;

namespace {
// A running confirmed automatic set, as a room's last command holds it.
Json command(std::size_t entry = 1, bool confirmation = true, bool playing = true) {
  // Five entries, a deadline of 10'000 and position 2 are the numbers that the expectations below
  // are worked out from. The command id "ui:7" serves as the run id that reports, confirmations
  // and failures have to carry.
  const Json plan = make_plan(uniform(5));
  Json action = make_transport(plan, entry, playing, 10'000, 2);
  // Without confirmation the key is left out; it is not set to false.
  if (confirmation) action["confirmationRequired"] = true;
  return Json{{"type", "command"}, {"action", action}, {"command_id", "ui:7"}};
}
}  // namespace

// A plan and an index go together: either both are missing or both are given, and then the song
// must be the one at that index. The last argument may reach 8, the length of an entry, but not
// pass it.
TEST(QueueRules, ValidateQueue) {
  const auto plan = *group::read_plan(make_plan(uniform(3)));
  EXPECT_TRUE(gq::validate_queue(nullptr, std::nullopt, "x", 1, 0));
  EXPECT_FALSE(gq::validate_queue(nullptr, 0, "x", 1, 0));
  EXPECT_FALSE(gq::validate_queue(&plan, std::nullopt, "song-0", 1, 0));
  EXPECT_TRUE(gq::validate_queue(&plan, 1, "song-1", 1, 8));
  EXPECT_FALSE(gq::validate_queue(&plan, 1, "song-1", 1, 8.0001));
  // nextafter gives the smallest double above 1, so this shows that the comparison with 1 is exact
  // and has no tolerance.
  EXPECT_FALSE(gq::validate_queue(&plan, 1, "song-1", std::nextafter(1.0, 2.0), 0));
  EXPECT_FALSE(gq::validate_queue(&plan, 1, "song-0", 1, 0));
  // Index 3 is one past the end. The song given is that of entry 0, so an index that wrapped
  // around would wrongly match.
  EXPECT_FALSE(gq::validate_queue(&plan, 3, "song-0", 1, 0));
  // NaN makes ordinary comparisons false, so a test for "greater than 8" alone would let it
  // through.
  EXPECT_FALSE(gq::validate_queue(&plan, 1, "song-1", 1, NAN));
}

TEST(QueueRules, ActionTarget) {
  const Json plan = make_plan(uniform(3));
  auto target = gq::action_target(make_transport(plan, 2, false, 0));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (local_session::QueueTarget{"plan-1", "plan-1:2", true}));
  const Json manual = make_plan(uniform(3), false);
  // For a set without automatic advance the target still exists, but queue_prepared is left empty,
  // which is not the same as false.
  EXPECT_EQ(gq::action_target(make_transport(manual, 0, false, 0))->queue_prepared, std::nullopt);
  Json past = make_transport(plan, 2, false, 0);
  past["entryIndex"] = 3;
  Json fraction = make_transport(plan, 2, false, 0);
  // Equal to 2 in value but stored as floating point, and the index must be a JSON integer.
  fraction["entryIndex"] = 2.0;
  Json no_queue = make_transport(plan, 2, false, 0);
  no_queue.erase("queue");
  EXPECT_FALSE(gq::action_target(past));
  EXPECT_FALSE(gq::action_target(fraction));
  EXPECT_FALSE(gq::action_target(no_queue));
  EXPECT_FALSE(gq::action_target(Json("play")));
  EXPECT_EQ(core::json::dump(local_session::queue_ready_for_json(*target)),
            R"({"entryId":"plan-1:2","planId":"plan-1","queuePrepared":true})");
}

TEST(QueueRules, EntryStateAddsRemainingTimeAndBreaks) {
  // Entry 1 plays from position 2; entries last 8 s with 5 s breaks; entry 3
  // runs at rate 2 from 1 s.
  Json message = command(1);
  message["action"]["queue"]["entries"][3]["rate"] = 2;
  message["action"]["queue"]["entries"][3]["startSeconds"] = 1;
  // The running entry, an earlier one and an index past the last entry have no future start, so
  // the result is empty.
  EXPECT_FALSE(gq::entry_state(message, 1));
  EXPECT_FALSE(gq::entry_state(message, 0));
  EXPECT_FALSE(gq::entry_state(message, 5));
  // From position 2 of an 8 s entry 6 s remain, then comes the 5 s break: 10'000 + 6000 + 5000 =
  // 21'000. Each later start builds on the one before it.
  EXPECT_EQ(gq::entry_state(message, 2), 10'000 + 6000 + 5000);
  EXPECT_EQ(gq::entry_state(message, 3), 21'000 + 8000 + 5000);
  // Entry 3 has 7 s left from its start at 1 s, and at rate 2 these take 3.5 s: 34'000 + 3500 +
  // 5000 = 42'500.
  EXPECT_EQ(gq::entry_state(message, 4), 34'000 + 3500 + 5000);
  Json looping = message;
  looping["action"]["queue"]["entries"][2]["loopStartSeconds"] = 1;
  // A looping entry has a known start but no end, so entry 2 keeps its time and entry 3 gets none.
  EXPECT_EQ(gq::entry_state(looping, 2), 21'000);
  EXPECT_FALSE(gq::entry_state(looping, 3));
  // executeAt is the base of the whole sum; without it no start can be worked out.
  Json no_deadline = message;
  no_deadline["action"].erase("executeAt");
  EXPECT_FALSE(gq::entry_state(no_deadline, 2));
}

TEST(QueueRules, FindEntryLooksFromIndexOn) {
  const Json message = command(1);
  EXPECT_TRUE(gq::find_entry(message, "plan-1:1", 1));
  EXPECT_TRUE(gq::find_entry(message, "plan-1:4", 1));
  // This entry exists, but it lies before the index the search starts from. The start index itself
  // is included, as the first check shows.
  EXPECT_FALSE(gq::find_entry(message, "plan-1:0", 1));
  EXPECT_FALSE(gq::find_entry(message, "plan-1:9", 0));
  EXPECT_FALSE(gq::find_entry(Json::object(), "plan-1:1", 0));
}

// Three things must hold together: the confirmation flag, a playing transport and automatic
// advance. The flag has to be a JSON boolean, so the text "true" does not count.
TEST(QueueRules, ConfirmationRequired) {
  EXPECT_TRUE(local_session::group_confirmation::required(command()["action"]));
  EXPECT_FALSE(local_session::group_confirmation::required(command(1, false)["action"]));
  EXPECT_FALSE(local_session::group_confirmation::required(command(1, true, false)["action"]));
  Json manual = command()["action"];
  manual["queue"]["autoAdvance"] = false;
  Json as_text = command()["action"];
  as_text["confirmationRequired"] = "true";
  EXPECT_FALSE(local_session::group_confirmation::required(manual));
  EXPECT_FALSE(local_session::group_confirmation::required(as_text));
  EXPECT_FALSE(local_session::group_confirmation::required(Json("play")));
}

TEST(TransitionReports, MatchRunningOrLaterEntry) {
  const Json message = command(3);
  // By default builds a report whose id and index agree and whose run is that of command(), so
  // each check below can spoil one thing at a time.
  auto report = [](std::uint64_t index, std::string run = "ui:7") {
    return TransitionReport{run, "plan-1", "plan-1:" + std::to_string(index), index, 0};
  };
  EXPECT_FALSE(local_session::group_transition::transition_matches(report(2), message));
  EXPECT_TRUE(local_session::group_transition::transition_matches(report(3), message));
  EXPECT_TRUE(local_session::group_transition::transition_matches(report(4), message));
  // Entries run from 0 to 4, so index 5 lies past the end of the plan.
  EXPECT_FALSE(local_session::group_transition::transition_matches(report(5), message));
  EXPECT_FALSE(local_session::group_transition::transition_matches(report(4, "ui:6"), message));
  TransitionReport wrong_entry = report(4);
  // The index says 4 and the id says 3; both must name the same entry.
  wrong_entry.entry_id = "plan-1:3";
  EXPECT_FALSE(local_session::group_transition::transition_matches(wrong_entry, message));
  Json aborted = message;
  // The presence of the key is enough: even an empty object marks the queue as aborted and stops
  // reports from matching.
  aborted["queue_abort"] = Json::object();
  EXPECT_FALSE(local_session::group_transition::transition_matches(report(4), aborted));
  EXPECT_FALSE(local_session::group_transition::transition_matches(report(4), command(3, false)));
}

TEST(ConfirmationBarriers, RecordArmAndLapse) {
  const double deadline = 10'000;
  auto confirmation = [](double until, std::optional<group::Permit> permit = std::nullopt) {
    return group::Confirmation{"ui:7", "plan-1", until, permit};
  };
  ConfirmationBarrier b("ui:7", "plan-1", {"lan:1", "ws:a"}, deadline);
  // 1400 ms before the deadline of 10'000, so a confirmation may reach to 10'200 at most.
  const double now = 8'600;
  // Bounds of validUntil: after now, at most 1600 ms ahead.
  b.record("lan:1", confirmation(now + 1600.5), now);
  EXPECT_FALSE(b.valid_until("lan:1"));
  b.record("lan:1", confirmation(now + 1600, group::Permit{"plan-1:2", 2, 9000}), now);
  EXPECT_EQ(b.valid_until("lan:1"), now + 1600);
  EXPECT_EQ(b.permit("lan:1")->entry_index, 2u);
  // Not later than the stored value: nothing changes, not even the permit.
  b.record("lan:1", confirmation(now + 1500), now);
  EXPECT_EQ(b.valid_until("lan:1"), now + 1600);
  EXPECT_TRUE(b.permit("lan:1"));
  // Neither of these two confirms "ws:a": the first comes from a channel the barrier was not built
  // with, the second carries another run id.
  b.record("other:1", confirmation(now + 1550), now);
  b.record("ws:a", group::Confirmation{"ui:8", "plan-1", now + 1550, std::nullopt}, now);
  EXPECT_FALSE(b.valid_until("ws:a"));
  // One channel is not far enough ahead yet.
  EXPECT_FALSE(b.waiting(now));
  // Now both channels have confirmed past the deadline, so waiting turns true. Once armed() has
  // been called, the same moment gives false.
  b.record("ws:a", confirmation(now + 1550), now);
  EXPECT_FALSE(b.ready(now));
  EXPECT_TRUE(b.waiting(now));
  EXPECT_TRUE(b.armed());
  EXPECT_FALSE(b.waiting(now));
  // When armed, the barrier is ready as the earlier of the two confirmations lapses: 8'600 + 1550
  // = 10'150, although the other one lasts until 10'200.
  EXPECT_FALSE(b.ready(now + 1549));
  EXPECT_TRUE(b.ready(now + 1550));
  b.finish();
  // After finish the time no longer matters; 0 lies before both the deadline and the
  // confirmations.
  EXPECT_TRUE(b.ready(0));

  // A barrier that was not armed becomes ready 200 ms before the deadline, at 9'800, even without
  // a single confirmation.
  ConfirmationBarrier late("ui:7", "plan-1", {"lan:1"}, deadline);
  EXPECT_FALSE(late.ready(deadline - 200.5));
  EXPECT_TRUE(late.ready(deadline - 200));
  // Accepted, but it ends at 9'900, before the deadline, so it is not enough for waiting. The next
  // one lasts until 10'100 and is. From 9'800 on waiting is false again, the same moment at which
  // ready turns true.
  late.record("lan:1", confirmation(deadline - 100), deadline - 1500);
  EXPECT_FALSE(late.waiting(deadline - 1500));
  late.record("lan:1", confirmation(deadline + 100), deadline - 1000);
  EXPECT_FALSE(late.waiting(deadline - 200));
  EXPECT_TRUE(late.waiting(deadline - 200.5));

  // With no channels there is nothing left to confirm, so waiting is true at once. Unlike the
  // barrier above, this one is not ready even long after the deadline.
  ConfirmationBarrier none("ui:7", "plan-1", {}, deadline);
  EXPECT_TRUE(none.waiting(0));
  EXPECT_FALSE(none.ready(1e12));
}

TEST(QueueFailures, MatchingAndNotices) {
  const group::QueueFailure current{"ui:7", "plan-1", "plan-1:1"};
  struct Case {
    const char* what;
    group::QueueFailure failure;
    Json message;
    bool expect;
  };
  // Matching needs automatic advance and an integer entryIndex, but not a playing transport: a
  // stopped set still matches. automatic_snapshot, checked further down, does refuse the stopped
  // set.
  Json manual = command();
  manual["action"]["queue"]["autoAdvance"] = false;
  Json fraction = command();
  fraction["action"]["entryIndex"] = 1.0;
  const std::vector<Case> cases = {
      {"running entry", current, command(), true},
      {"later entry", {"ui:7", "plan-1", "plan-1:4"}, command(), true},
      {"stopped set still matches", current, command(1, true, false), true},
      {"entry that already played", {"ui:7", "plan-1", "plan-1:0"}, command(), false},
      {"runId of 65 bytes", {std::string(65, 'r'), "plan-1", "plan-1:1"}, command(), false},
      {"empty entry id", {"ui:7", "plan-1", ""}, command(), false},
      {"other run", {"ui:8", "plan-1", "plan-1:1"}, command(), false},
      {"other plan", {"ui:7", "plan-2", "plan-1:1"}, command(), false},
      {"manual set", current, manual, false},
      {"entryIndex 1.0", current, fraction, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gqf::matches_run(c.failure, c.message), c.expect) << c.what;

  EXPECT_TRUE(gqf::automatic_snapshot(command()));
  EXPECT_FALSE(gqf::automatic_snapshot(command(1, true, false)));
  EXPECT_EQ(core::json::dump(gqf::failure_json(current)),
            R"({"entryId":"plan-1:1","planId":"plan-1","runId":"ui:7","type":"queue_failure"})");

  Json last = command();
  // Returns the notice and also stores it in the given message under queue_abort. That stored copy
  // is what makes the second call return nothing, and it keeps the first sender.
  auto notice = gqf::abort_message(last, current, "lan-2");
  ASSERT_TRUE(notice);
  EXPECT_EQ(core::json::dump(*notice),
            R"({"entryId":"plan-1:1","message":"Автоматические переходы группы отменены из-за потери связи или )"
            R"(отказа подготовки.","planId":"plan-1","runId":"ui:7","sender_id":"lan-2","type":"queue_aborted"})");
  EXPECT_EQ(last["queue_abort"], *notice);
  // A set is aborted once.
  EXPECT_FALSE(gqf::abort_message(last, current, "lan-3"));
  EXPECT_EQ(last["queue_abort"]["sender_id"], "lan-2");
  // A failure that does not match the run must leave the message as it was, or a later, valid
  // failure would find it already aborted.
  Json untouched = command();
  EXPECT_FALSE(gqf::abort_message(untouched, {"ui:7", "plan-1", "plan-1:0"}, "lan-2"));
  EXPECT_FALSE(untouched.contains("queue_abort"));
}

TEST(ReconnectRecovery, OnlyExplicitStopsWhileRecovering) {
  auto message = [](const std::string& id, Json action, bool snapshot = false) {
    Json m = {{"type", "command"}, {"command_id", id}, {"action", action}};
    if (snapshot) m["snapshot"] = true;
    return m;
  };
  const Json stopped_state = {{"type", "transport"}, {"playing", false}};
  const Json playing_state = {{"type", "transport"}, {"playing", true}};
  Recovery r;
  // An id is accepted once, so the repeat is refused, and so is a command without an id.
  EXPECT_TRUE(r.accept(message("u:1", "play")));
  EXPECT_FALSE(r.accept(message("u:1", "play")));
  EXPECT_FALSE(r.accept(Json{{"action", "stop"}}));
  r.set_recovering();
  // Commands refused while recovering still have their ids remembered, which the later check with
  // "u:2" relies on. A stopped state marked as a snapshot does not count as an explicit stop, so
  // recovery goes on.
  EXPECT_FALSE(r.accept(message("u:2", "play")));
  EXPECT_FALSE(r.accept(message("u:3", playing_state)));
  EXPECT_FALSE(r.accept(message("u:4", stopped_state, true)));
  EXPECT_TRUE(r.recovering());
  // An older counter than one remembered while recovering: the fence refuses.
  EXPECT_FALSE(r.accept(message("u:3", "stop")));
  EXPECT_TRUE(r.recovering());
  // A transport with playing false counts as a stop just like the plain "stop" action, and
  // accepting it is what ends the recovery.
  EXPECT_TRUE(r.accept(message("u:5", stopped_state)));
  EXPECT_FALSE(r.recovering());
  // Seen ids stay refused after the recovery ended.
  EXPECT_FALSE(r.accept(message("u:2", "play")));
  EXPECT_TRUE(r.accept(message("u:6", "play")));
  r.set_recovering();
  EXPECT_FALSE(r.accept(message("u:7", "stop", true)));
  // Needs a new id, because "u:7" was already used by the refused snapshot.
  EXPECT_TRUE(r.accept(message("u:8", "stop")));
}

// The list holds 256 ids, so the 257th pushes out "id-1". Accepting "id-1" again then pushes out
// "id-2", which is why the last check uses "id-3", by then the oldest id still remembered.
TEST(ReconnectRecovery, ForgetsTheOldestOf257Ids) {
  Recovery r;
  for (int i = 1; i <= 257; ++i) ASSERT_TRUE(r.accept(Json{{"command_id", "id-" + std::to_string(i)}, {"action", "play"}}));
  // Ids without a colon pass the fence; only the seen list kept them out.
  EXPECT_TRUE(r.accept(Json{{"command_id", "id-1"}, {"action", "play"}}));
  EXPECT_FALSE(r.accept(Json{{"command_id", "id-3"}, {"action", "play"}}));
}
