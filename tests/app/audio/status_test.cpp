// "audio_status": the keys in order, the error precedence, position folding
// and the setlist fields.
#include <gtest/gtest.h>

#include "engine_commands.hpp"

namespace {

using app::Json;
using audio_test::EngineCommands;

// Drives the status command end to end: each test writes values straight into the engine's shared
// state through s_, asks for a fresh status and compares the JSON fields. Time comes from a
// virtual clock that starts at 1000 ms and moves only when a test advances it, so remaining times
// can be compared exactly. Member order matters, because commands_ is built from clock_ and s_
// refers to state reached through commands_.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : clock_(std::make_shared<core::VirtualClock>(1000.0)), commands_(clock_) {}
  std::shared_ptr<core::VirtualClock> clock_;
  EngineCommands commands_;
  audio::EngineShared& s_ = commands_.shared();
};

TEST_F(StatusTest, NothingLoadedReportsTheInitialEngine) {
  const Json status = commands_.status();
  const Json expected = Json::parse(R"({
    "position": 0.0, "duration": 0.0, "playing": false, "sample_rate": 48000,
    "playback_rate": 1.0, "error": null, "warning": null, "end_remaining_ms": null,
    "track_id": null, "setlist_active": false, "pedalboard_preparing": false,
    "setlist_index": null, "setlist_prepared_index": null, "setlist_plan_id": null,
    "setlist_generation": 0, "transition_wait_ms": null, "setlist_error": null})");
  EXPECT_EQ(status, expected);
  EXPECT_EQ(status.dump(), expected.dump());  // same key order
  // At the initial 48000 Hz, 24000 frames are half a second per beat, which is 120 beats per
  // minute.
  EXPECT_EQ(s_.beat_frames.load(), 24'000u);
  EXPECT_EQ(s_.beats_per_bar.load(), 4u);
}

TEST_F(StatusTest, ErrorPrecedence) {
  struct Case {
    bool start_failed;
    bool playing;
    bool host_silent;
    std::uint32_t state;
    const char* starts_with;  // null: no error
  };
  // Rows set several causes at once to show which one wins. In the first, a failed start beats
  // both the silent host and state 3; in the fourth, the silent host beats state 3, which gives
  // its own text in the fifth.
  const Case cases[] = {
      {true, false, true, 3, "Старт остановлен"},
      {true, true, false, 0, nullptr},  // refused-start text only while stopped
      {true, true, false, 1, "Воспроизведение остановлено: аудиоданные"},
      {false, false, true, 3, "Воспроизведение остановлено: Quorrel"},
      {false, false, false, 3, "Аудиовыход подключается"},
      {false, false, false, 2, "Аудиоустройство остановилось"},
      {false, false, false, 1, "Воспроизведение остановлено: аудиоданные"},
      {false, false, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The rows share one engine, so all four inputs are rewritten on every pass and nothing
    // carries over from the row before.
    s_.pedalboard_start_failed = c.start_failed;
    s_.playing = c.playing;
    s_.bridge_host_silent = c.host_silent;
    s_.output_state = c.state;
    const Json error = commands_.status()["error"];
    if (c.starts_with == nullptr) {
      EXPECT_TRUE(error.is_null()) << error;
    } else {
      EXPECT_TRUE(error.get<std::string>().starts_with(c.starts_with)) << error;
    }
  }
}

TEST_F(StatusTest, PositionFoldsIntoTheLoopAndCountsThePreRoll) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->duration_seconds = 20.0;
  plan->loop_start_seconds = 10.0;
  plan->track_id = "t-1";
  s_.playback_plan.store(plan);
  struct Case {
    std::uint64_t position, preroll, start;
    double seconds;
  };
  // The loop runs from 10 s to 20 s, so 45 s becomes 10 + (45 - 10) mod 10 = 15 s, and exactly 20
  // s is already back at 10 s. In the fourth row only 100 of 4800 pre-roll frames have passed
  // since the start frame, so the position holds at 5 s.
  const Case cases[] = {
      {25 * 48'000, 0, 0, 15.0},
      {20 * 48'000, 0, 0, 10.0},
      {45 * 48'000, 0, 0, 15.0},
      {5 * 48'000 + 100, 4800, 5 * 48'000, 5.0},  // still in the pre-roll
      {100, 4800, 0, 0.0},
  };
  for (const Case& c : cases) {
    s_.position_frames = c.position;
    s_.preroll_frames = c.preroll;
    s_.start_frames = c.start;
    const Json status = commands_.status();
    EXPECT_DOUBLE_EQ(status["position"].get<double>(), c.seconds) << c.position;
    EXPECT_EQ(status["track_id"], "t-1");
  }
}

TEST_F(StatusTest, EndAndTransitionTimesAgainstTheEngineClock) {
  clock_->advance(4000.0);  // now 5000
  // The end lies 1000 ms in the past at time 5000, and status reports it as a negative number, not
  // as zero or null.
  s_.end_at_ms = 4000;
  // This leaves 6200 - 5000 = 1200 ms to wait. At 7000 the deadline has passed and the field turns
  // null, unlike the end time, which keeps counting down.
  s_.start_deadline_ms = 6200;
  Json status = commands_.status();
  EXPECT_EQ(status["end_remaining_ms"], -1000.0);
  EXPECT_EQ(status["transition_wait_ms"], 1200.0);
  clock_->advance(2000.0);  // now 7000
  status = commands_.status();
  EXPECT_EQ(status["end_remaining_ms"], -3000.0);
  EXPECT_TRUE(status["transition_wait_ms"].is_null());
  // A seek drops the pending end time, so the field returns to null.
  commands_.call("audio_seek", {{"seconds", 1.0}});
  EXPECT_TRUE(commands_.status()["end_remaining_ms"].is_null());
}

TEST_F(StatusTest, SetlistFieldsAndTexts) {
  s_.setlist_active = true;
  s_.setlist_index = 2;
  s_.setlist_prepared_index = 3;
  s_.setlist_generation = 9;
  // This flag appears in the status under another name, pedalboard_preparing.
  s_.pedalboard_start_pending = true;
  s_.setlist_plan.store(std::make_shared<const std::string>("plan-7"));
  *s_.warning.lock_ignoring_poison() = std::string("preset missed");
  *s_.setlist_error.lock_ignoring_poison() = std::string("setlist failed");
  commands_.call("audio_set_playback_rate", {{"playbackRate", 0.8}});
  const Json status = commands_.status();
  EXPECT_EQ(status["setlist_active"], true);
  EXPECT_EQ(status["setlist_index"], 2);
  EXPECT_EQ(status["setlist_prepared_index"], 3);
  EXPECT_EQ(status["setlist_generation"], 9);
  EXPECT_EQ(status["pedalboard_preparing"], true);
  EXPECT_EQ(status["setlist_plan_id"], "plan-7");
  EXPECT_EQ(status["warning"], "preset missed");
  EXPECT_EQ(status["setlist_error"], "setlist failed");
  EXPECT_EQ(status["playback_rate"], 0.8);
}

TEST_F(StatusTest, ASampleRateOfZeroGivesANullDuration) {
  // A nonzero length is needed here: 100 frames at 0 Hz have no finite duration, and the status
  // must answer null for it.
  s_.track_frames = 100;
  s_.sample_rate_hz = 0;
  const Json status = commands_.status();
  EXPECT_TRUE(status["duration"].is_null());
  EXPECT_EQ(status["sample_rate"], 0);
}

}  // namespace
