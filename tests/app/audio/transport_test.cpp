// Transport commands through the real dispatcher: clamping of every number,
// the generation rules, pause and play around pre-rolls, underrun recovery,
// the delayed start, click-only tracks and unloading.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "audio/mixed_output_renderer.hpp"
#include "engine_commands.hpp"
#include "show/preset_wait.hpp"

namespace {

using app::Json;
using audio_test::EngineCommands;
using audio_test::eventually;

class TransportTest : public ::testing::Test {
 protected:
  Json ok(const std::string& name, Json args = Json::object()) {
    auto reply = commands_.call(name, std::move(args));
    EXPECT_TRUE(reply.has_value()) << name << ": " << (reply ? "" : reply.error());
    return reply.value_or(Json());
  }
  std::uint64_t generation() { return ok("audio_clock")["generation"].get<std::uint64_t>(); }

  EngineCommands commands_;
  audio::EngineShared& s_ = commands_.shared();
};

TEST_F(TransportTest, ClockRightAfterStartUp) {
  const Json first = ok("audio_clock");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.begin().key(), "nowMs");
  EXPECT_GE(first["nowMs"].get<double>(), 0.0);
  EXPECT_LT(first["nowMs"].get<double>(), 60'000.0);
  EXPECT_EQ(first["generation"], 0);
  EXPECT_EQ(first["outputLatencyMs"], 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(ok("audio_clock")["nowMs"].get<double>(), first["nowMs"].get<double>());
  s_.output_latency_us = 5333;
  EXPECT_DOUBLE_EQ(ok("audio_clock")["outputLatencyMs"].get<double>(), 5.333);
  s_.bridge_active = true;
  EXPECT_EQ(ok("audio_clock")["outputLatencyMs"], 0.0);
}

TEST_F(TransportTest, EverySupersedingCommandMovesTheGeneration) {
  struct Case {
    const char* name;
    Json args;
  };
  const Case cases[] = {
      {"audio_play", Json::object()},
      {"audio_play", Json::object()},  // again while playing
      {"audio_pause", Json::object()},
      {"audio_seek", {{"seconds", 3.0}}},
      {"audio_click_only", {{"duration", 5.0}}},
      {"audio_unload", Json::object()},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = generation();
    ok(c.name, c.args);
    EXPECT_EQ(generation(), before + 1) << c.name;
  }
  // Commands that change no start leave it alone.
  const std::uint64_t before = generation();
  ok("audio_set_playback_rate", {{"playbackRate", 0.8}});
  ok("audio_volumes", {{"backing", 0.5}});
  ok("metro_set", {{"bpm", 100.0}, {"beats", 3}, {"phaseSeconds", 0.0}});
  ok("audio_set_offset", {{"ms", 20.0}});
  EXPECT_EQ(generation(), before);
}

TEST_F(TransportTest, SeekClampsAndSaturates) {
  struct Case {
    double seconds;
    std::uint64_t frames;
  };
  const Case cases[] = {{-3.0, 0},
                        {1.5, 72'000},
                        {1e300, std::numeric_limits<std::uint64_t>::max()}};
  for (const Case& c : cases) {
    const std::uint64_t seeks = s_.loop_counters().seeks;
    const std::uint64_t timing = s_.timing_generation.load();
    ok("audio_seek", {{"seconds", c.seconds}});
    EXPECT_EQ(s_.position_frames.load(), c.frames) << c.seconds;
    EXPECT_EQ(s_.loop_counters().seeks, seeks + 1);
    EXPECT_EQ(s_.timing_generation.load(), timing + 1);
  }
}

TEST_F(TransportTest, SeekEmptiesTheQueuesAndForgetsAPendingStartTiming) {
  audio_test::push_frames(s_, 3, 0, 100, 0.1f, 0.1f);
  s_.preroll_frames = 10;
  s_.end_at_ms = 99;
  s_.start_deadline_ms = 1234;
  ok("audio_seek", {{"seconds", 1.0}});
  EXPECT_EQ(s_.frame_queues[3]->size_approx(), 0u);
  EXPECT_EQ(s_.preroll_frames.load(), 0u);
  EXPECT_EQ(s_.end_at_ms.load(), 0u);
  EXPECT_EQ(s_.start_deadline_ms.load(), 0u);
  EXPECT_EQ(*s_.pending_start.lock_ignoring_poison(), -1);
}

TEST_F(TransportTest, PlaybackRateIsClampedAndRescalesFrames) {
  struct Case {
    double asked;
    double answered;
  };
  const Case cases[] = {{2.0, 1.25}, {0.1, 0.5}, {1.0, 1.0}, {1.0004, 1.0}, {-1.0, 0.5}};
  for (const Case& c : cases) {
    ok("audio_set_playback_rate", {{"playbackRate", 1.0}});
    const std::uint64_t revision = s_.revision.load();
    EXPECT_EQ(ok("audio_set_playback_rate", {{"playbackRate", c.asked}}), c.answered) << c.asked;
    EXPECT_EQ(s_.playback_rate_milli.load(), std::lround(c.answered * 1000));
    // An unchanged rate publishes nothing.
    EXPECT_EQ(s_.revision.load() == revision, c.answered == 1.0) << c.asked;
  }
  EXPECT_EQ(commands_.engine().set_playback_rate(NAN), 0.5);  // NaN changes nothing
}

TEST_F(TransportTest, RateChangeKeepsTheSongPosition) {
  ok("audio_set_playback_rate", {{"playbackRate", 1.0}});
  s_.track_frames = 480'000;
  s_.position_frames = 48'000;
  s_.beat_frames = 24'000;
  s_.metronome_phase_frames = 1000;
  ok("audio_set_playback_rate", {{"playbackRate", 0.5}});
  EXPECT_EQ(s_.position_frames.load(), 96'000u);
  EXPECT_EQ(s_.duration_frames.load(), 960'000u);
  EXPECT_EQ(s_.beat_frames.load(), 48'000u);
  EXPECT_EQ(s_.metronome_phase_frames.load(), 2000u);
  EXPECT_EQ(commands_.status()["position"], 1.0);
  // The start publish carries the rate before the change.
  EXPECT_EQ(s_.pending_start_rate_milli.load(), 1000u);
  EXPECT_EQ(*s_.pending_start.lock_ignoring_poison(), static_cast<std::int64_t>(s_.revision.load()));
}

// Every frame-valued field becomes round(value × old ÷ new). From 0.6 to 0.8
// the exact results here are halves, which round up; multiplying by the
// factor 0.6 ÷ 0.8 first (0.7499999999999999 in binary) would round them down.
TEST_F(TransportTest, RateChangeRoundsTheRescaledValueNotTheFactor) {
  ok("audio_set_playback_rate", {{"playbackRate", 0.6}});
  s_.position_frames = 10;
  s_.preroll_frames = 30;
  s_.start_frames = 50;
  s_.beat_frames = 70;
  s_.metronome_phase_frames = 90;
  s_.metronome_anchor_frames = 110;
  ok("audio_set_playback_rate", {{"playbackRate", 0.8}});
  EXPECT_EQ(s_.position_frames.load(), 8u);
  EXPECT_EQ(s_.preroll_frames.load(), 23u);
  EXPECT_EQ(s_.start_frames.load(), 38u);
  EXPECT_EQ(s_.beat_frames.load(), 53u);
  EXPECT_EQ(s_.metronome_phase_frames.load(), 68u);
  EXPECT_EQ(s_.metronome_anchor_frames.load(), 83u);
}

// A real renderer thread owns the clock of a 100 s song at song time 60 s
// and renders empty buffers (the song stands still) while the rate flips
// between 1 and 0.5. A buffer that paired one rate with the position scaled
// for the other would place the song at 120 s (or 30 s); at 120 s the
// renderer takes the song for ended and stops playback. Seen as one step,
// the rate change never moves the song at all.
TEST_F(TransportTest, ARateChangeReachesTheRendererAsOneStep) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->duration_seconds = 100.0;
  s_.playback_plan.store(plan);
  s_.track_frames = 4'800'000;
  s_.position_frames = 2'880'000;  // 60 s at rate 1
  s_.playing = true;
  audio::RouteSpec route{0, 0, 1, false};
  audio::MixedOutputRenderer renderer(commands_.engine().shared(), s_.stream_generation.load(), 2,
                                      std::span(&route, 1), 48'000, true);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> buffers{0};
  std::thread device([&] {
    std::vector<float> none;
    while (!done.load()) {
      renderer.render_rt(none);
      buffers.fetch_add(1);
    }
  });
  while (buffers.load() == 0) std::this_thread::yield();
  auto& engine = commands_.engine();
  // Two seconds of changes, however the two threads get the processor: a
  // torn read usually shows within milliseconds, seldom after more than one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int flips = 0;
  while (s_.playing.load() && std::chrono::steady_clock::now() < until) {
    engine.set_playback_rate(flips % 2 == 0 ? 0.5 : 1.0);
    ++flips;
  }
  if (flips % 2 != 0) engine.set_playback_rate(1.0);
  done = true;
  device.join();
  EXPECT_TRUE(s_.playing.load()) << "stopped after " << flips << " rate changes";
  EXPECT_EQ(s_.end_at_ms.load(), 0u);
  EXPECT_EQ(s_.position_frames.load(), 2'880'000u);
  EXPECT_GT(buffers.load(), 0u);
}

// A thread advances the position the way the clock owner does while the rate
// flips between 1 and 0.5. Advances of 2 frames from an even start keep every
// rescale exact, so the advancing thread can tell from the value its
// compare-and-swap replaced whether a rescale happened since its last advance
// (doubled or halved); any other value means a rescale overwrote an advance.
// At the end every advance is accounted for: 2 song frames at rate 1, 1 at 0.5.
TEST_F(TransportTest, RateChangesNeverLoseOrDoubleAConcurrentAdvance) {
  constexpr int kAdvances = 300'000;
  constexpr std::uint64_t kStart = 1000;
  s_.position_frames = kStart;
  std::atomic<bool> done{false};
  std::atomic<bool> flipping{false};
  std::uint64_t song_frames = kStart;
  int overwritten = 0;
  // On a loaded machine the advancer could finish before the first flip, so
  // it begins once the rates are flipping (its first value tells it which),
  // and goes on until several rate changes have overlapped its advances.
  std::atomic<int> flips{0};
  std::thread advancer([&] {
    while (!flipping.load()) std::this_thread::yield();
    bool half_rate = false;
    std::uint64_t written = kStart;
    for (int i = 0; i < kAdvances || flips.load() < 8; ++i) {
      std::uint64_t seen = s_.position_frames.load();
      while (!s_.position_frames.compare_exchange_weak(seen, seen + 2)) {
      }
      if (seen == 2 * written) {
        half_rate = true;
      } else if (2 * seen == written) {
        half_rate = false;
      } else if (seen != written) {
        ++overwritten;
      }
      song_frames += half_rate ? 1 : 2;
      written = seen + 2;
    }
    done = true;
  });
  auto& engine = commands_.engine();
  while (!done.load() || flips.load() % 2 != 0) {
    engine.set_playback_rate(flips.load() % 2 == 0 ? 0.5 : 1.0);
    flips.fetch_add(1);
    flipping = true;
  }
  advancer.join();
  ASSERT_EQ(s_.playback_rate_milli.load(), 1000u);
  EXPECT_EQ(overwritten, 0);
  EXPECT_EQ(s_.position_frames.load(), song_frames);
  EXPECT_GT(flips, 2);
}

TEST_F(TransportTest, PlayWhilePlayingOnlyClearsTheEndAndMovesTheGeneration) {
  ok("audio_play");
  const std::uint64_t passes = s_.loop_counters().passes;
  s_.end_at_ms = 777;
  ok("audio_play");
  EXPECT_TRUE(s_.playing.load());
  EXPECT_EQ(s_.end_at_ms.load(), 0u);
  EXPECT_EQ(s_.loop_counters().passes, passes);
}

TEST_F(TransportTest, PlayWithAWarningRelocatesTheTimelines) {
  *s_.warning.lock_ignoring_poison() = std::string("preset late");
  const std::uint64_t seeks = s_.loop_counters().seeks;
  ok("audio_play");
  EXPECT_EQ(s_.loop_counters().seeks, seeks + 1);
  EXPECT_EQ(s_.loop_counters().passes, 1u);
}

// The engine clock as the cue timeline meets it: at every notification,
// what a thread woken by it would read of the start.
class WakeRecordingClock final : public core::Clock {
 public:
  struct Seen {
    bool playing;
    std::uint64_t passes;
    std::uint64_t seeks;
  };
  double now_ms() const override { return inner_.now_ms(); }
  core::Wake wait_until(double deadline_ms, std::stop_token stop,
                        const std::function<bool()>& woken) const override {
    return inner_.wait_until(deadline_ms, std::move(stop), woken);
  }
  void notify_all() const override {
    if (const audio::EngineShared* s = shared_.load()) {
      std::lock_guard lock(mutex_);
      const auto counters = s->loop_counters();
      seen_.push_back({s->playing.load(), counters.passes, counters.seeks});
    }
    inner_.notify_all();
  }
  void watch(const audio::EngineShared& shared) { shared_.store(&shared); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  core::VirtualClock inner_;
  std::atomic<const audio::EngineShared*> shared_{nullptr};
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
};

// A timeline woken by a start must find it whole: a start it cannot tell
// from playing on would leave its pass-start cues until its next moment,
// after cues that come later in the song. (A real-time timeline runs the
// moment it is woken, before the starting thread goes on.)
TEST(TransportWakeTest, WhoeverAStartWakesSeesItComplete) {
  for (const bool warned : {false, true}) {
    SCOPED_TRACE(warned ? "with a warning shown" : "plain start");
    auto clock = std::make_shared<WakeRecordingClock>();
    EngineCommands commands(clock);
    audio::EngineShared& s = commands.shared();
    if (warned) *s.warning.lock_ignoring_poison() = std::string("preset late");
    const std::uint64_t passes = s.loop_counters().passes;
    const std::uint64_t seeks = s.loop_counters().seeks;
    clock->watch(s);
    ASSERT_TRUE(commands.call("audio_play"));
    const auto seen = clock->seen();
    ASSERT_FALSE(seen.empty()) << "a start wakes the timelines";
    for (const auto& wake : seen) {
      if (!wake.playing) continue;
      EXPECT_EQ(wake.passes, passes + 1);
      EXPECT_EQ(wake.seeks, seeks + (warned ? 1 : 0));
    }
  }
}

TEST_F(TransportTest, PlayAfterUnderrunStopResetsTheOutputAndRefills) {
  s_.output_state = audio::kOutputUnderrunStopped;
  s_.position_frames = 4800;
  audio_test::push_frames(s_, 0, 0, 100, 0.1f, 0.1f);
  ok("audio_play");
  EXPECT_EQ(s_.output_state.load(), 0u);
  EXPECT_EQ(s_.frame_queues[0]->size_approx(), 0u);
  EXPECT_TRUE(s_.playing.load());
  EXPECT_EQ(s_.position_frames.load(), 4800u);
}

TEST_F(TransportTest, PlayDoesNothingWhileTheOutputIsUnavailable) {
  for (std::uint32_t state : {audio::kOutputFailed, audio::kOutputConnecting}) {
    s_.output_state = state;
    const std::uint64_t before = generation();
    ok("audio_play");
    EXPECT_FALSE(s_.playing.load());
    EXPECT_EQ(s_.output_state.load(), state);
    EXPECT_EQ(generation(), before + 1);
  }
}

TEST_F(TransportTest, PlayWaitsForThePendingPresetAndAPauseCancelsTheWait) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->track_id = "song";
  s_.playback_plan.store(plan);
  audio::AudioEngine& engine = commands_.engine();

  // The play answers at once and waits; the report that the song's preset
  // is ready starts it, and another song's report does not.
  s_.pedalboard_start_pending = true;
  ok("audio_play");
  EXPECT_FALSE(s_.playing.load());
  audio::check_expected_entry(engine, "other", std::nullopt, true);
  EXPECT_FALSE(s_.playing.load());
  audio::check_expected_entry(engine, "song", std::nullopt, true);
  EXPECT_TRUE(s_.playing.load());

  // A pause in between supersedes the waiting play.
  ok("audio_pause");
  s_.pedalboard_start_pending = true;
  ok("audio_play");
  ok("audio_pause");
  audio::check_expected_entry(engine, "song", std::nullopt, true);
  EXPECT_FALSE(s_.playing.load());

  // A failed preparation refuses the waiting start, and says so.
  s_.pedalboard_start_pending = true;
  ok("audio_play");
  audio::check_expected_entry(engine, "song", std::nullopt, false);
  EXPECT_FALSE(s_.playing.load());
  EXPECT_TRUE(commands_.status()["error"].get<std::string>().starts_with("Старт остановлен"));
}

TEST_F(TransportTest, AFailedPreparationRefusesTheStart) {
  s_.pedalboard_start_failed = true;
  ok("audio_play");
  EXPECT_FALSE(s_.playing.load());
  EXPECT_TRUE(commands_.status()["error"].get<std::string>().starts_with("Старт остановлен"));
}

TEST_F(TransportTest, PauseRewindsAPreRollToTheStartPoint) {
  struct Case {
    std::uint64_t position, preroll, start, expected;
    bool flushes;
  };
  const Case cases[] = {
      {1000, 2400, 48'000, 48'000, true},   // still inside the pre-roll
      {60'000, 2400, 48'000, 57'600, true},  // past it: the heard position
      {60'000, 0, 0, 60'000, false},         // normal playback keeps its queues
  };
  for (const Case& c : cases) {
    ok("audio_play");
    s_.position_frames = c.position;
    s_.preroll_frames = c.preroll;
    s_.start_frames = c.start;
    s_.audible_at_ms = 5;
    audio_test::push_frames(s_, 0, c.position, 10, 0.1f, 0.1f);
    ok("audio_pause");
    EXPECT_FALSE(s_.playing.load());
    EXPECT_EQ(s_.position_frames.load(), c.expected);
    EXPECT_EQ(s_.preroll_frames.load() + s_.start_frames.load() + s_.audible_at_ms.load(), 0u);
    EXPECT_EQ(s_.frame_queues[0]->size_approx() == 0, c.flushes);
    s_.frame_queues[0]->clear();
  }
}

TEST_F(TransportTest, VolumesAndMetronomeSettingsAreClamped) {
  ok("audio_volumes", {{"metro", 0.5}});
  EXPECT_EQ(s_.backing_volume_milli.load(), 1000u);
  EXPECT_EQ(s_.metronome_volume_milli.load(), 500u);
  struct Case {
    double value;
    std::uint32_t milli;
  };
  for (const Case& c : {Case{3.0, 2000}, Case{-1.0, 0}, Case{0.3337, 333}}) {
    ok("audio_volumes", {{"backing", c.value}, {"metro", nullptr}});
    EXPECT_EQ(s_.backing_volume_milli.load(), c.milli) << c.value;
  }
  EXPECT_EQ(s_.metronome_volume_milli.load(), 500u);
  for (const Case& c : {Case{2.0, 1500}, Case{-0.5, 0}, Case{0.75, 750}}) {
    ok("audio_backing_volume", {{"volume", c.value}});
    EXPECT_EQ(s_.backing_gain_milli.load(), c.milli) << c.value;
  }
  ok("metro_sound", {{"sound", 9}});
  EXPECT_EQ(s_.metronome_sound.load(), 4u);
  ok("metro_enabled", {{"on", true}});
  EXPECT_TRUE(s_.metronome_enabled.load());

  s_.position_frames = 12'345;
  ok("metro_set", {{"bpm", 0.0}, {"beats", 0}, {"phaseSeconds", -2.0}});
  EXPECT_EQ(s_.beat_frames.load(), 2'880'000u);  // one beat per minute
  EXPECT_EQ(s_.beats_per_bar.load(), 1u);
  EXPECT_EQ(s_.metronome_phase_frames.load(), 0u);
  EXPECT_EQ(s_.metronome_anchor_frames.load(), 12'345u);
  ok("metro_set", {{"bpm", 90.0}, {"beats", 3}, {"phaseSeconds", 0.25}});
  EXPECT_EQ(s_.beat_frames.load(), 32'000u);
  EXPECT_EQ(s_.metronome_phase_frames.load(), 12'000u);
}

TEST_F(TransportTest, OffsetIsTruncatedAndPublishedAsAStart) {
  const std::uint64_t revision = s_.revision.load();
  ok("audio_set_offset", {{"ms", -12.9}});
  EXPECT_EQ(s_.backing_offset_ms.load(), -12);
  EXPECT_EQ(s_.revision.load(), revision + 1);
  EXPECT_EQ(*s_.pending_start.lock_ignoring_poison(), static_cast<std::int64_t>(revision + 1));
  ok("audio_set_offset", {{"ms", 1e30}});
  EXPECT_EQ(s_.backing_offset_ms.load(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(TransportTest, BadArgumentsChangeNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {"audio_seek", Json::object(), "invalid args `seconds` for command `audio_seek`"},
      {"metro_sound", {{"sound", -1}}, "invalid args `sound` for command `metro_sound`"},
      {"metro_set", {{"bpm", 120.0}, {"beats", 1.5}, {"phaseSeconds", 0.0}},
       "invalid args `beats` for command `metro_set`"},
      {"audio_volumes", {{"backing", "loud"}}, "invalid args `backing` for command `audio_volumes`"},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = generation();
    auto reply = commands_.call(c.name, c.args);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_TRUE(reply.error().starts_with(c.text)) << reply.error();
    EXPECT_EQ(generation(), before);
  }
  EXPECT_EQ(s_.metronome_sound.load(), 0u);
  EXPECT_EQ(s_.beats_per_bar.load(), 4u);
  EXPECT_EQ(s_.backing_volume_milli.load(), 1000u);
}

TEST_F(TransportTest, ClickOnlyAndUnloadDropTheSongAndTheSetlist) {
  struct Case {
    const char* name;
    Json args;
    std::uint64_t track_frames;
    std::int64_t offset_after;
  };
  const Case cases[] = {
      {"audio_click_only", {{"duration", 0.0}}, 4800, 0},     // at least 0.1 s
      {"audio_click_only", {{"duration", -5.0}}, 4800, 0},
      {"audio_click_only", {{"duration", 2.5}}, 120'000, 0},
      {"audio_unload", Json::object(), 0, 250},               // keeps the offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_.backing_offset_ms = 250;
    s_.setlist_active = true;
    s_.setlist_prepared_index = 2;
    s_.setlist_plan.store(std::make_shared<const std::string>("plan-1"));
    s_.pedalboard_start_failed = true;
    s_.playback_plan.store(std::make_shared<const audio::PlaybackPlan>());
    s_.loaded_stems.store(std::make_shared<const audio::LoadedStems>());
    *s_.warning.lock_ignoring_poison() = std::string("w");
    s_.position_frames = 999;
    ok("audio_play");
    const std::uint64_t setlists = s_.setlist_generation.load();
    const std::uint64_t presets = commands_.engine().preset_timeline_generation().load();
    const std::uint64_t midi = commands_.engine().midi_timeline_generation().load();

    ok(c.name, c.args);
    EXPECT_EQ(s_.track_frames.load(), c.track_frames);
    EXPECT_EQ(s_.duration_frames.load(), c.track_frames);
    EXPECT_EQ(s_.backing_offset_ms.load(), c.offset_after);
    EXPECT_FALSE(s_.playing.load());
    EXPECT_EQ(s_.position_frames.load(), 0u);
    EXPECT_FALSE(s_.playback_plan.present());
    EXPECT_FALSE(s_.loaded_stems.present());
    EXPECT_FALSE(s_.setlist_active.load());
    EXPECT_FALSE(s_.setlist_plan.present());
    EXPECT_EQ(s_.setlist_prepared_index.load(), audio::kNoIndex);
    EXPECT_FALSE(s_.pedalboard_start_failed.load());
    EXPECT_FALSE(s_.warning.lock_ignoring_poison()->has_value());
    EXPECT_EQ(s_.setlist_generation.load(), setlists + 1);
    EXPECT_EQ(commands_.engine().preset_timeline_generation().load(), presets + 1);
    EXPECT_EQ(commands_.engine().midi_timeline_generation().load(), midi);
  }
}

TEST_F(TransportTest, EntryChecksFollowThePlanAndTheSetlist) {
  auto& engine = commands_.engine();
  EXPECT_FALSE(engine.entry_matches("song", std::nullopt));  // no plan
  auto plan = std::make_shared<audio::PlaybackPlan>();
  s_.playback_plan.store(plan);
  EXPECT_FALSE(engine.entry_matches("song", std::nullopt));  // plan without id
  plan = std::make_shared<audio::PlaybackPlan>();
  plan->track_id = "song";
  s_.playback_plan.store(plan);
  struct Case {
    bool setlist;
    const char* track;
    std::optional<std::uint32_t> entry;
    bool matches;
  };
  const Case cases[] = {
      {false, "song", std::nullopt, true}, {false, "Song", std::nullopt, false},
      {false, "song", 7u, true},           {true, "song", std::nullopt, false},
      {true, "song", 3u, true},            {true, "song", 4u, false},
  };
  s_.setlist_index = 3;
  for (const Case& c : cases) {
    s_.setlist_active = c.setlist;
    EXPECT_EQ(engine.entry_matches(c.track, c.entry), c.matches) << c.track << c.setlist;
  }

  s_.setlist_active = false;
  s_.pedalboard_start_pending = true;
  s_.pedalboard_preparing = true;
  audio::check_expected_entry(engine, "other", std::nullopt, false);
  EXPECT_TRUE(s_.pedalboard_start_pending.load());  // not this song: untouched
  audio::check_expected_entry(engine, "song", std::nullopt, false);
  EXPECT_FALSE(s_.pedalboard_start_pending.load());
  EXPECT_FALSE(s_.pedalboard_preparing.load());
  EXPECT_TRUE(s_.pedalboard_start_failed.load());
  audio::check_expected_entry(engine, "song", std::nullopt, true);
  EXPECT_FALSE(s_.pedalboard_start_failed.load());
}

}  // namespace
