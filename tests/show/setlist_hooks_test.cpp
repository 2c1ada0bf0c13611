// The group's hooks into a running setlist (the size check, the permit for
// the next transition and its window, the withdrawal of a plan's
// transitions) and a hand-over whose timelines cannot start, on the real
// engine record in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_engine.hpp"
#include "audio/performance_plan.hpp"
#include "show/setlist_cancel.hpp"
#include "show/setlist_player.hpp"
#include "support/audio/engine_fixtures.hpp"
#include "support/failure.hpp"

namespace {

using audio::SetlistSongInput;

// Drives the setlist hooks against a real engine record whose clock moves only when a test
// advances it. Most tests write a running setlist straight into the shared record, call a hook,
// and read the same record back, so both the hook's answer and the state it leaves are checked.
// The abort tests also arm a real start through the engine first, to see that the hook withdraws
// it. The last test goes through the setlist player instead, with device callbacks that fail on
// purpose. Times are in milliseconds on the virtual clock, counted from this constant.
constexpr double kNow = 10'000.0;

class SetlistHooks : public ::testing::Test {
 protected:
  SetlistHooks()
      : clock_(std::make_shared<core::VirtualClock>(kNow)), engine_(std::make_shared<audio::AudioEngine>(clock_)) {}

  audio::EngineShared& s() { return *engine_->shared(); }

  // A running group setlist of plan "plan-1" on entry `current` (begun at
  // `start`), generation 7, without a permit.
  void group_setlist(std::uint32_t start, std::uint32_t current) {
    // Every field a permit depends on is set again here, so a test can call this between cases and
    // nothing a previous case changed carries over.
    s().setlist_generation = 7;
    s().setlist_active = true;
    s().group_permit_required = true;
    s().setlist_start_index = start;
    s().setlist_index = current;
    // No entry and time 0 mean that no permit has been given; a refused permit must leave the
    // entry like this.
    s().confirmed_entry_index = audio::kNoIndex;
    s().confirmed_transition_at_ms = 0;
    s().setlist_plan.store(std::make_shared<std::string>("plan-1"));
    s().setlist_error.lock_ignoring_poison()->reset();
  }
  // The defaults match what group_setlist() writes, so a call that names only entry and time can
  // be refused only for those or for a field the test changed.
  bool permit(std::uint32_t entry, double until, std::uint64_t generation = 7, std::string plan = "plan-1") {
    return audio::setlist::confirm_transition(*engine_, generation, plan, entry, until);
  }

  // Declared before engine_ because members are initialised in this order and the engine is built
  // from this clock.
  std::shared_ptr<core::VirtualClock> clock_;
  std::shared_ptr<audio::AudioEngine> engine_;
};

TEST_F(SetlistHooks, APermitIsAcceptedOnlyInsideItsWindow) {
  struct Case {
    const char* what;
    // Runs after group_setlist(), so each case spoils a single condition of an otherwise valid
    // setlist.
    std::function<void(audio::EngineShared&)> setup;
    std::uint32_t entry;
    double until;
    bool accepted;
  };
  const auto none = [](audio::EngineShared&) {};
  // The setlist stands on entry 4, so 5 is the only entry accepted. The time must lie after now
  // and at most 1600 ms ahead: 11600 passes, 11601 and 10000 itself do not.
  const Case cases[] = {
      {"the next entry, 1600 ms ahead", none, 5, kNow + 1600.0, true},
      {"1601 ms ahead", none, 5, kNow + 1601.0, false},
      {"1 ms ahead", none, 5, kNow + 1.0, true},
      {"not later than now", none, 5, kNow, false},
      {"not a number", none, 5, std::nan(""), false},
      {"the current entry, which is the first", none, 4, kNow + 500.0, false},
      {"two entries ahead", none, 6, kNow + 500.0, false},
      {"without the barrier", [](audio::EngineShared& s) { s.group_permit_required = false; }, 5, kNow + 500.0,
       false},
      {"without a plan id", [](audio::EngineShared& s) { s.setlist_plan.store(nullptr); }, 5, kNow + 500.0, false},
      {"after the setlist ended", [](audio::EngineShared& s) { s.setlist_active = false; }, 5, kNow + 500.0, false},
      {"with a setlist error",
       [](audio::EngineShared& s) { *s.setlist_error.lock_ignoring_poison() = std::string("failed"); }, 5,
       kNow + 500.0, false},
  };
  for (const Case& c : cases) {
    group_setlist(4, 4);
    c.setup(s());
    EXPECT_EQ(permit(c.entry, c.until), c.accepted) << c.what;
    // A refusal must also leave the record without a permit, not just return false.
    EXPECT_EQ(s().confirmed_entry_index.load(), c.accepted ? c.entry : audio::kNoIndex) << c.what;
  }
  group_setlist(4, 4);
  EXPECT_FALSE(permit(5, kNow + 500.0, 6)) << "an older generation";
  EXPECT_FALSE(permit(5, kNow + 500.0, 7, "plan-2")) << "another plan";
  EXPECT_EQ(s().confirmed_entry_index.load(), audio::kNoIndex);
}

TEST_F(SetlistHooks, APermitIsOnlyExtendedNeverMovedBack) {
  // The setlist began at 3 and is now on 4, so unlike in the table above the current entry is not
  // the first one.
  group_setlist(3, 4);
  ASSERT_TRUE(permit(5, kNow + 1000.5));
  EXPECT_EQ(s().confirmed_transition_at_ms.load(), 11'000u) << "rounded down to a whole millisecond";
  // 10990 lies before the stored 11000, so the call is refused and the stored time stays.
  EXPECT_FALSE(permit(5, kNow + 990.0));
  EXPECT_EQ(s().confirmed_transition_at_ms.load(), 11'000u);
  EXPECT_TRUE(permit(5, kNow + 1010.0));
  EXPECT_EQ(s().confirmed_transition_at_ms.load(), 11'010u);
  // 11500 would be a later time, but the permit already names entry 5 and must keep naming it.
  EXPECT_FALSE(permit(4, kNow + 1500.0)) << "back to the current entry";
  EXPECT_EQ(s().confirmed_entry_index.load(), 5u);
}

TEST_F(SetlistHooks, TheGroupSizeLimits) {
  // 256 songs is the largest list accepted; the one added below makes 257.
  std::vector<SetlistSongInput> songs(256);
  EXPECT_TRUE(audio::setlist::check_limits(songs));
  songs.emplace_back();
  EXPECT_EQ(failure_of(audio::setlist::check_limits(songs)), "too many native songs");
  EXPECT_TRUE(audio::setlist::check_limits({}));
  std::vector<SetlistSongInput> wide(2);
  // 33 sets of one stem each: few stems in total, so it is the number of sets that is refused. The
  // first song stays empty, which shows that later songs are checked too.
  wide[1].stem_sets.resize(33, {audio::AudioStemInput{}});
  EXPECT_EQ(failure_of(audio::setlist::check_limits(wide)), "too many native stems");
  wide[1].stem_sets.resize(1);
  // Now a single set with 129 stems; the size of one set has its own limit but reports the same
  // text.
  wide[1].stem_sets[0].resize(129);
  EXPECT_EQ(failure_of(audio::setlist::check_limits(wide)), "too many native stems");
}

TEST_F(SetlistHooks, AbortingAGroupStopsAStartThatIsNotHeardYet) {
  group_setlist(3, 4);
  // Generation and plan id must both match; each of these two calls gets one of them wrong.
  EXPECT_FALSE(audio::setlist::abort_group(*engine_, 6, "plan-1"));
  EXPECT_FALSE(audio::setlist::abort_group(*engine_, 7, "plan-2"));
  EXPECT_TRUE(s().setlist_active.load()) << "nothing changes for another setlist";

  // A start armed 2 s ahead, from song time 10 s.
  s().position_frames = 96'000;
  ASSERT_TRUE(engine_->play_at(s().transport_generation.load(), kNow + 2000.0, 10.0, 0.0));
  // Read after play_at(), so the comparison below shows a rise caused by the abort and not by the
  // arming.
  const std::uint64_t armed = s().transport_generation.load();
  EXPECT_TRUE(audio::setlist::abort_group(*engine_, 7, "plan-1"));
  EXPECT_FALSE(s().setlist_active.load());
  EXPECT_EQ(s().setlist_generation.load(), 8u);
  EXPECT_GT(s().transport_generation.load(), armed);
  EXPECT_EQ(*s().setlist_error.lock_ignoring_poison(),
            "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.");
  // Goes to 13000, past the armed moment of 12000, so a start that was still armed would have
  // fired by now.
  clock_->advance(3000.0);
  EXPECT_FALSE(s().playing.load()) << "the armed start must not sound";
  // Still the position set before arming; a start that ran would have moved it to song time 10 s,
  // which is frame 480000.
  EXPECT_EQ(s().position_frames.load(), 96'000u);
  EXPECT_EQ(engine_->status_snapshot().setlist_active, false);
}

TEST_F(SetlistHooks, AbortingAGroupAlsoStopsAStartInsideItsPreRoll) {
  group_setlist(4, 4);  // the first song: the group gate lets it start
  ASSERT_TRUE(engine_->play_at(s().transport_generation.load(), kNow, 10.0, 100.0));
  clock_->advance(1.0);
  // A start already due when it is asked for runs on the engine's start
  // thread at once rather than as time moves, and may still be running.
  ASSERT_TRUE(audio_test::eventually([&] { return s().playing.load(); }));
  s().position_frames.fetch_add(2400);  // rendered 50 ms of the 100 ms pre-roll
  EXPECT_TRUE(audio::setlist::abort_group(*engine_, 7, "plan-1"));
  EXPECT_FALSE(s().playing.load());
  EXPECT_EQ(s().position_frames.load(), 480'000u) << "back to the start point";
  // The values are unsigned, so a zero sum means that pre-roll, start frames and audible time are
  // each cleared.
  EXPECT_EQ(s().preroll_frames.load() + s().start_frames.load() + s().audible_at_ms.load(), 0u);
}

// A song the engine holds, and a hand-over of it whose timelines cannot
// start: no setlist is left active without its runner.
TEST_F(SetlistHooks, AHandOverWhoseTimelineCannotStartLeavesNoSetlist) {
  audio::PerformancePlanInput plan;
  plan.track_id = "t0";
  plan.blocks.push_back({0.0, {120.0, 4, 0.0}, {}});
  plan.duration_seconds = 30.0;
  // The engine has to hold the same track as the song handed over below.
  ASSERT_TRUE(engine_->apply_performance_plan(plan));
  SetlistSongInput song;
  song.track_id = "t0";
  song.plan = plan;
  song.playback_rate = 1.0;
  song.backing_volume = 1.0;

  struct Case {
    const char* what;
    bool midi_fails;
  };
  // The preset callback fails in both passes. With midi_fails set the MIDI callback fails as well;
  // without it MIDI arms and only the presets fail. Both passes share one engine, so the second
  // also starts from what the first failure left behind.
  for (const Case c : {Case{"the MIDI timeline", true}, Case{"the preset timeline", false}}) {
    audio::setlist::SetlistPlayer player;
    audio::setlist::SetlistDevices devices;
    devices.arm_midi = [&](std::vector<audio::ScheduledMidiCue>) -> core::Result<void> {
      if (c.midi_fails) return core::fail("Resource temporarily unavailable");
      return {};
    };
    devices.arm_presets = [&](std::vector<audio::ScheduledPresetBlock>, bool) -> core::Result<void> {
      return core::fail("Resource temporarily unavailable");
    };
    const std::uint64_t before = s().setlist_generation.load();
    const auto started = player.start(engine_, {song}, devices);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), "native set-list timeline could not start: Resource temporarily unavailable")
        << c.what;
    const audio::EngineStatus status = engine_->status_snapshot();
    EXPECT_FALSE(status.setlist_active) << c.what;
    EXPECT_FALSE(status.setlist_prepared_index) << c.what;
    // One step would be the adoption alone; more than one shows that the setlist was also ended
    // after it.
    EXPECT_GT(status.setlist_generation, before + 1) << c.what << ": adopted, then ended";
    EXPECT_EQ(status.track_id, "t0") << c.what;
  }
}

}  // namespace
