// Ending a native setlist with "audio_cancel_setlist": the setlist fields,
// the generation that moves even without a setlist, and a scheduled start
// that is withdrawn only while it has not begun to sound.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_commands.hpp"

namespace {

using app::Json;
using audio_test::EngineCommands;
using audio_test::eventually;

// Engine time stands still until the test moves it, so a scheduled start
// fires only when the test says its deadline has come.
constexpr double kNow = 1000.0;

// Checks the cancel command against an engine driven by a virtual clock. A test either writes the
// engine's shared fields directly or arms a start through the play command. It then cancels and
// compares the fields and the reported status with what stood before. Two counters tell the
// effects apart: the setlist generation moves on each cancel, the transport generation only when
// an armed start is withdrawn.
class SetlistCancelTest : public ::testing::Test {
 protected:
  SetlistCancelTest() : clock_(std::make_shared<core::VirtualClock>(kNow)), commands_(clock_) {}

  // ASSERT_TRUE in a void helper leaves only the helper: on an error reply the null check is
  // skipped, but the calling test runs on.
  void cancel() {
    const auto reply = commands_.call("audio_cancel_setlist");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  // The transport generation is read at the moment of the call, so the request carries the current
  // value even after an earlier cancel has moved it.
  app::Reply play_at(double deadline, double seconds, double latency) {
    return commands_.call("audio_play_at", {{"deadlineMs", deadline},
                                            {"generation", s_.transport_generation.load()},
                                            {"seconds", seconds},
                                            {"outputLatencyMs", latency}});
  }
  // A running group setlist on entry 4 with a permit for entry 5.
  void run_setlist() {
    // Only fields are written here; no list is handed over. Each gets a value other than its
    // cleared one, so a test can tell a reset field from one left alone.
    s_.setlist_active = true;
    s_.group_permit_required = true;
    s_.setlist_index = 4;
    s_.setlist_start_index = 3;
    s_.setlist_prepared_index = 5;
    s_.confirmed_entry_index = 5;
    s_.confirmed_transition_at_ms = 9000;
    s_.setlist_plan.store(std::make_shared<std::string>("plan-1"));
    *s_.setlist_error.lock_ignoring_poison() = std::string("earlier failure");
  }

  // Declaration order matters: commands_ is built from clock_, and s_ is a reference obtained from
  // commands_, so the three must stay in this order.
  std::shared_ptr<core::VirtualClock> clock_;
  EngineCommands commands_;
  audio::EngineShared& s_ = commands_.shared();
};

TEST_F(SetlistCancelTest, WithoutASetlistEachCallStillAdvancesTheGeneration) {
  const std::uint64_t transport = s_.transport_generation.load();
  cancel();
  EXPECT_EQ(commands_.status()["setlist_generation"], 1);
  cancel();
  const Json status = commands_.status();
  EXPECT_EQ(status["setlist_generation"], 2);
  EXPECT_EQ(status["setlist_active"], false);
  // No start was armed, so the transport is not touched.
  EXPECT_EQ(s_.transport_generation.load(), transport);
}

TEST_F(SetlistCancelTest, EndsTheSetlistButKeepsItsPlaceAndError) {
  run_setlist();
  // Starting from 7 shows that cancel adds one to the generation and does not set it to a fixed
  // value.
  s_.setlist_generation = 7;
  cancel();
  const Json status = commands_.status();
  EXPECT_EQ(status["setlist_generation"], 8);
  EXPECT_EQ(status["setlist_active"], false);
  EXPECT_TRUE(status["setlist_plan_id"].is_null());
  EXPECT_TRUE(status["setlist_prepared_index"].is_null());
  EXPECT_EQ(status["setlist_index"], 4);
  EXPECT_EQ(status["setlist_error"], "earlier failure");
  EXPECT_FALSE(s_.group_permit_required.load());
  EXPECT_EQ(s_.confirmed_entry_index.load(), audio::kNoIndex);
  EXPECT_EQ(s_.confirmed_transition_at_ms.load(), 0u);
  EXPECT_EQ(s_.setlist_start_index.load(), 3u);
}

// The decision on an armed start, on the fields alone: a start point of 10 s
// with 100 ms of pre-roll, 150 ms rendered.
TEST_F(SetlistCancelTest, WithdrawsAnArmedStartOnlyUntilItSounds) {
  struct Case {
    const char* name;
    std::uint64_t deadline;  // 0: none armed
    bool playing;
    bool withdrawn;
  };
  // The clock stands at 1000. An armed start is withdrawn if its deadline is still ahead, or if it
  // has come but nothing plays. A deadline equal to the clock already counts as reached.
  const Case cases[] = {
      {"nothing armed", 0, true, false},
      {"deadline ahead", 1500, true, true},
      {"deadline ahead, silent", 1500, false, true},
      {"deadline now, playing", 1000, true, false},
      {"deadline passed, playing", 900, true, false},
      {"deadline passed, stopped", 900, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_.start_deadline_ms = c.deadline;
    s_.playing = c.playing;
    // At 48 frames per millisecond, 10 s is 480,000 frames and 150 ms is 7200, which together give
    // 487,200.
    s_.position_frames = 487'200;
    s_.preroll_frames = 4800;
    s_.start_frames = 480'000;
    s_.audible_at_ms = 1100;
    s_.end_at_ms = 7000;
    // Sixteen queued frames act as a marker: a withdrawal must empty the queue, while playback
    // that goes on must keep them.
    audio_test::push_frames(s_, 0, 487'200, 16, 0.5f, 0.5f);
    const std::uint64_t transport = s_.transport_generation.load();
    const std::uint64_t setlist = s_.setlist_generation.load();

    cancel();
    EXPECT_EQ(s_.setlist_generation.load(), setlist + 1);
    // The deadline is cleared in both outcomes, even when the start itself is left to play.
    EXPECT_EQ(s_.start_deadline_ms.load(), 0u);
    if (c.withdrawn) {
      EXPECT_EQ(s_.transport_generation.load(), transport + 1);
      EXPECT_FALSE(s_.playing.load());
      // The pre-roll is taken back off the position: 487,200 - 4800 = 482,400, which is 50 ms past
      // the start point.
      EXPECT_EQ(s_.position_frames.load(), 482'400u);
      EXPECT_EQ(s_.preroll_frames.load() + s_.start_frames.load(), 0u);
      EXPECT_EQ(s_.audible_at_ms.load() + s_.end_at_ms.load(), 0u);
      EXPECT_EQ(s_.frame_queues[0]->size_approx(), 0u);
    } else {
      EXPECT_EQ(s_.transport_generation.load(), transport);
      EXPECT_EQ(s_.playing.load(), c.playing);
      EXPECT_EQ(s_.position_frames.load(), 487'200u);
      EXPECT_EQ(s_.preroll_frames.load(), 4800u);
      EXPECT_EQ(s_.audible_at_ms.load(), 1100u);
      EXPECT_EQ(s_.frame_queues[0]->size_approx(), 16u);
    }
    // Frames kept by a start that was not withdrawn would otherwise add to the next case's count.
    s_.frame_queues[0]->clear();
  }
}

TEST_F(SetlistCancelTest, AStartArmedOutsideASetlistNeverBegins) {
  // Differs from the requested 10 s, so a start that began after all would show in the position.
  s_.position_frames = 240'000;  // 5 s
  ASSERT_TRUE(play_at(kNow + 2000.0, 10.0, 100.0).has_value());
  // The wait runs to the deadline plus the output latency: 2000 + 100 ms.
  EXPECT_EQ(commands_.status()["transition_wait_ms"], 2100.0);
  const std::uint64_t armed = s_.transport_generation.load();

  cancel();
  EXPECT_EQ(s_.transport_generation.load(), armed + 1);
  EXPECT_TRUE(commands_.status()["transition_wait_ms"].is_null());
  // The deadline comes and goes; the withdrawn start must not begin.
  clock_->advance(5000.0);
  EXPECT_FALSE(s_.playing.load());
  EXPECT_EQ(s_.position_frames.load(), 240'000u);
  EXPECT_EQ(s_.audible_at_ms.load(), 0u);
}

TEST_F(SetlistCancelTest, AStartInsideItsPreRollFallsBackNotBelowItsStartPoint) {
  struct Case {
    std::uint64_t rendered;
    std::uint64_t position;
  };
  // 100 ms of pre-roll is 4800 frames.
  const Case cases[] = {{2400, 480'000}, {7200, 482'400}};
  // With 2400 frames rendered, 482,400 - 4800 would be 477,600, below the start point, so the
  // position stays at 480,000. With 7200 rendered, 487,200 - 4800 gives 482,400.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered);
    // Each round begins stopped, so the wait for playing below sees this round's start.
    commands_.call("audio_pause");
    ASSERT_TRUE(play_at(clock_->now_ms(), 10.0, 100.0).has_value());
    ASSERT_TRUE(eventually([&] { return s_.playing.load(); }));
    ASSERT_EQ(s_.preroll_frames.load(), 4800u);
    // Stands in for the render by moving the position on by hand.
    s_.position_frames.fetch_add(c.rendered);
    // Half of the 100 ms latency, so the start is already playing but not yet audible.
    clock_->advance(50.0);

    cancel();
    EXPECT_FALSE(s_.playing.load());
    EXPECT_EQ(s_.position_frames.load(), c.position);
    EXPECT_EQ(s_.preroll_frames.load() + s_.start_frames.load() + s_.audible_at_ms.load(), 0u);
    EXPECT_DOUBLE_EQ(commands_.status()["position"].get<double>(), static_cast<double>(c.position) / 48'000.0);
  }
}

TEST_F(SetlistCancelTest, AfterTheStartSoundsPlaybackGoesOnAndOnlyTheAdvanceEnds) {
  run_setlist();
  s_.setlist_index = 5;  // the runner swapped in the song the group permitted
  ASSERT_TRUE(play_at(kNow, 10.0, 100.0).has_value());
  ASSERT_TRUE(eventually([&] { return s_.playing.load(); }));
  // Exactly the latency after the deadline; from this moment a cancel no longer withdraws the
  // start.
  clock_->advance(100.0);  // audible now
  const std::uint64_t transport = s_.transport_generation.load();
  const std::uint64_t position = s_.position_frames.load();

  cancel();
  const Json status = commands_.status();
  EXPECT_EQ(status["playing"], true);
  // The raw position less the pre-roll would be 9.9 s, but the status does not report less than
  // the start point.
  EXPECT_EQ(status["position"], 10.0);
  EXPECT_EQ(status["setlist_active"], false);
  EXPECT_EQ(status["setlist_error"], "earlier failure");
  EXPECT_EQ(s_.transport_generation.load(), transport);
  EXPECT_EQ(s_.position_frames.load(), position);
  // The pre-roll count must survive while playback goes on.
  EXPECT_EQ(s_.preroll_frames.load(), 4800u);
}

TEST_F(SetlistCancelTest, CancellingTheStartItselfDisarmsIt) {
  ASSERT_TRUE(play_at(kNow + 2000.0, 10.0, 0.0).has_value());
  commands_.call("audio_cancel_start", {{"generation", s_.transport_generation.load()}});
  EXPECT_TRUE(commands_.status()["transition_wait_ms"].is_null());
  // Nothing armed is left for a setlist cancel to withdraw.
  const std::uint64_t transport = s_.transport_generation.load();
  // The transport generation was read after the start was cancelled, so only a change made by this
  // call would show.
  cancel();
  EXPECT_EQ(s_.transport_generation.load(), transport);
}

}  // namespace
