// Scheduled starts: request limits and texts, the claim of the generation,
// the start on the executor at the deadline of a virtual clock, lateness
// compensation, supersession, the group gate, cancellation, and one start on
// the real clock with the renderer driven at real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "audio/mixed_output_renderer.hpp"
#include "audio/pcm_cache_file.hpp"
#include "audio/timestretch_worker.hpp"
#include "engine_commands.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;
using audio_test::EngineCommands;
using audio_test::eventually;

constexpr double kNow = 1000.0;  // where the virtual clock starts

// The engine on virtual time: a scheduled start fires on the executor when
// the test moves the clock past its deadline, and not a moment before.
class ScheduledStartTest : public ::testing::Test {
 protected:
  ScheduledStartTest() : clock_(std::make_shared<core::VirtualClock>(kNow)), commands_(clock_) {}

  app::Reply play_at(double deadline, std::uint64_t generation, std::optional<double> seconds = std::nullopt,
                     std::optional<double> latency = std::nullopt) {
    Json args = {{"deadlineMs", deadline}, {"generation", generation}};
    if (seconds) args["seconds"] = *seconds;
    if (latency) args["outputLatencyMs"] = *latency;
    return commands_.call("audio_play_at", args);
  }
  std::uint64_t generation() { return s_.transport_generation.load(); }
  // A deadline already reached runs on the executor's thread right away.
  bool started() { return eventually([&] { return s_.playing.load(); }); }

  std::shared_ptr<core::VirtualClock> clock_;
  EngineCommands commands_;
  audio::EngineShared& s_ = commands_.shared();
};

TEST_F(ScheduledStartTest, RequestLimitsAndTexts) {
  struct Case {
    double deadline_from_now;
    std::optional<double> seconds;
    std::optional<double> latency;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {601'000.0, std::nullopt, std::nullopt, nullptr},
      {601'001.0, std::nullopt, std::nullopt, "invalid native start deadline"},
      {-86'400'001.0, std::nullopt, std::nullopt, "invalid native start deadline"},
      {-86'400'000.0 + 1.0, 1.0, 0.0, nullptr},
      {10.0, 86'400.001, std::nullopt, "invalid native start deadline"},
      {10.0, -0.5, std::nullopt, "invalid native start deadline"},
      {10.0, 86'400.0, 2000.0, nullptr},
      {10.0, std::nullopt, 2000.0001, "invalid output latency"},
      {10.0, std::nullopt, -1.0, "invalid output latency"},
  };
  clock_->advance(1e9);  // far from zero, so a day behind is still a valid moment
  const double now = clock_->now_ms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadline_from_now);
    const std::uint64_t g = generation();
    const auto reply = play_at(now + c.deadline_from_now, g, c.seconds, c.latency);
    if (c.error == nullptr) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(generation(), g + 1);
      commands_.call("audio_cancel_start", {{"generation", g + 1}});
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(generation(), g);  // a refused request claims nothing
    }
  }
  // NaN can only come from in-process callers.
  EXPECT_EQ(failure_of(commands_.engine().play_at(generation(), NAN, std::nullopt, 0.0)),
            "invalid native start deadline");
  EXPECT_EQ(failure_of(commands_.engine().play_at(generation(), now, std::nullopt, NAN)),
            "invalid output latency");
}

TEST_F(ScheduledStartTest, OnlyOneRequestPerGenerationWins) {
  const std::uint64_t g = generation();
  ASSERT_TRUE(play_at(kNow + 500'000, g).has_value());
  const auto second = play_at(kNow + 500'000, g);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "native start superseded");
  EXPECT_EQ(generation(), g + 1);
}

TEST_F(ScheduledStartTest, UnavailableOutputIsRefusedAndAnUnderrunStopIsCleared) {
  for (std::uint32_t state : {audio::kOutputFailed, audio::kOutputConnecting}) {
    s_.output_state = state;
    const auto reply = play_at(kNow, generation());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "audio output unavailable");
  }
  s_.output_state = audio::kOutputUnderrunStopped;
  audio_test::push_frames(s_, 0, 0, 10, 0.1f, 0.1f);
  ASSERT_TRUE(play_at(kNow + 400'000, generation()).has_value());
  EXPECT_EQ(s_.output_state.load(), 0u);
  EXPECT_EQ(s_.frame_queues[0]->size_approx(), 0u);
}

TEST_F(ScheduledStartTest, TheStartFiresExactlyAtTheDeadline) {
  s_.playing = true;  // silenced by the claim
  ASSERT_TRUE(play_at(kNow + 1000.0, generation(), 2.0, 10.0).has_value());
  EXPECT_FALSE(s_.playing.load());
  clock_->advance(999.999);
  EXPECT_FALSE(s_.playing.load()) << "a microsecond early";
  clock_->advance(0.001);  // the timer runs inside advance, at the deadline
  EXPECT_TRUE(s_.playing.load());
  EXPECT_EQ(s_.position_frames.load(), 96'000u) << "on time: no lateness to make up";
  EXPECT_EQ(s_.audible_at_ms.load(), 2010u);
  EXPECT_EQ(s_.preroll_frames.load(), 480u);
  EXPECT_EQ(s_.loop_counters().passes, 1u);
}

// The caller's latency is the device's figure when it asked plus its own
// correction. The figure can move before the moment (a sound server settles
// for a while after a stream opens, draining what it took ahead): the start
// is made for the figure of its moment, the correction kept, so it is still
// heard when it was meant to be.
TEST_F(ScheduledStartTest, AStartMeetsTheDevicesLatencyOfItsMomentWithTheCallersCorrection) {
  struct Case {
    const char* what;
    double armed_ms;     // the device's figure when the start was asked for
    double latency_ms;   // the caller's latency
    double moment_ms;    // the device's figure at the deadline
    double starts_at;    // after the deadline
    std::uint64_t position;
    std::uint64_t preroll;
  };
  const Case cases[] = {
      {"a settling stream: the start waits", 300, 300, 5, 295, 96'000, 240},
      {"the same with a 40 ms correction", 300, 340, 5, 295, 96'000, 2'160},
      {"a rising figure: at once, skipping what it missed", 5, 5, 30, 0, 96'000 + 1'200, 1'440},
      {"a correction below the device's figure holds at zero", 50, 0, 20, 0, 96'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double deadline = clock_->now_ms() + 1000.0;
    s_.output_latency_us = static_cast<std::uint32_t>(c.armed_ms * 1000);
    ASSERT_TRUE(play_at(deadline, generation(), 2.0, c.latency_ms).has_value());
    s_.output_latency_us = static_cast<std::uint32_t>(c.moment_ms * 1000);
    clock_->advance(1000.0);
    if (c.starts_at > 0) {
      EXPECT_FALSE(s_.playing.load());
      clock_->advance(c.starts_at - 0.001);
      EXPECT_FALSE(s_.playing.load()) << "a microsecond early";
      clock_->advance(0.001);
    }
    ASSERT_TRUE(s_.playing.load());
    EXPECT_EQ(s_.position_frames.load(), c.position);
    EXPECT_EQ(s_.preroll_frames.load(), c.preroll);
    // Heard when the caller meant it to be.
    EXPECT_EQ(s_.audible_at_ms.load(), static_cast<std::uint64_t>(std::ceil(deadline + c.latency_ms)));
    commands_.call("audio_pause");
  }
  // A transport action while the start waits for its new moment stops it.
  s_.output_latency_us = 300'000;
  ASSERT_TRUE(play_at(clock_->now_ms() + 1000.0, generation(), 2.0, 300.0).has_value());
  s_.output_latency_us = 5'000;
  clock_->advance(1000.0);
  commands_.call("audio_pause");
  clock_->advance(400.0);
  EXPECT_FALSE(s_.playing.load());
}

// A stream woken by the start renders at once: by then the start's timing
// step must be complete, or that first buffer comes out silent at the head of
// the sound server's queue and the start is heard one refill late.
TEST_F(ScheduledStartTest, TheStreamIsWokenOnlyOnceTheStartsTimingIsWritten) {
  struct RenderingWake final : platform::StreamWake {
    explicit RenderingWake(const audio::EngineShared& engine) : shared(engine) {}
    void wake() noexcept override {
      audio::Timing timing;
      readable = shared.read_timing_rt(timing);
      position = timing.position_frames;
      woken = true;
    }
    const audio::EngineShared& shared;
    bool woken = false;
    bool readable = false;
    std::uint64_t position = 0;
  };
  const auto wake = std::make_shared<RenderingWake>(s_);
  s_.output_wakes.store(std::make_shared<std::vector<std::shared_ptr<platform::StreamWake>>>(
      std::vector<std::shared_ptr<platform::StreamWake>>{wake}));
  ASSERT_TRUE(play_at(kNow + 100.0, generation(), 2.0, 10.0).has_value());
  clock_->advance(100.0);
  ASSERT_TRUE(wake->woken);
  EXPECT_TRUE(wake->readable) << "the timing set was still being written when the stream was woken";
  EXPECT_EQ(wake->position, 96'000u);
}

TEST_F(ScheduledStartTest, AnyTransportActionBeforeTheDeadlinePreventsTheStart) {
  for (const char* action : {"audio_pause", "audio_seek", "audio_play", "audio_unload"}) {
    SCOPED_TRACE(action);
    commands_.call("audio_pause");
    const double now = clock_->now_ms();
    ASSERT_TRUE(play_at(now + 150.0, generation()).has_value());
    commands_.call(action, std::string(action) == "audio_seek" ? Json{{"seconds", 1.0}} : Json::object());
    const bool playing_after_action = s_.playing.load();  // "audio_play" starts at once
    clock_->advance(250.0);
    EXPECT_EQ(s_.playing.load(), playing_after_action);
    EXPECT_EQ(s_.start_frames.load(), 0u) << "the start step never ran";
  }
}

TEST_F(ScheduledStartTest, ALaterStartReplacesAnEarlierOneThatWasCancelled) {
  const std::uint64_t g = generation();
  ASSERT_TRUE(play_at(kNow + 500.0, g, 30.0).has_value());
  commands_.call("audio_cancel_start", {{"generation", g + 1}});
  ASSERT_TRUE(play_at(kNow + 200.0, g + 2, 10.0).has_value());
  clock_->advance(200.0);
  EXPECT_TRUE(s_.playing.load());
  EXPECT_EQ(s_.start_frames.load(), 480'000u);
  clock_->advance(400.0);  // the first deadline passes: nothing moves
  EXPECT_EQ(s_.start_frames.load(), 480'000u);
  EXPECT_EQ(generation(), g + 3);
}

TEST_F(ScheduledStartTest, PositionAtTheStart) {
  struct Case {
    double late_ms;
    std::optional<double> seconds;
    double position_before_s;
    double rate;
    std::optional<double> latency;
    std::uint64_t position;
    std::uint64_t start_frames;
    std::uint64_t preroll;
    std::uint64_t audible_at;
  };
  const Case cases[] = {
      {500.0, 10.0, 0.0, 1.0, std::nullopt, 504'000, 480'000, 0, 500},  // late: skips 0.5 s
      {0.0, 10.0, 60.0, 1.0, std::nullopt, 2'880'000, 480'000, 0, 1000}, // never backwards
      {0.0, std::nullopt, 3.0, 1.0, 20.0, 144'000, 144'000, 960, 1020},
      {0.0, 10.0, 0.0, 0.5, 2.5, 960'000, 960'000, 120, 1003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_ms);
    commands_.call("audio_set_playback_rate", {{"playbackRate", c.rate}});
    commands_.call("audio_pause");
    s_.position_frames = static_cast<std::uint64_t>(c.position_before_s * 48'000 / c.rate);
    ASSERT_TRUE(play_at(kNow - c.late_ms, generation(), c.seconds, c.latency).has_value());
    ASSERT_TRUE(started());
    EXPECT_EQ(s_.position_frames.load(), c.position);
    EXPECT_EQ(s_.start_frames.load(), c.start_frames);
    EXPECT_EQ(s_.preroll_frames.load(), c.preroll);
    EXPECT_EQ(s_.audible_at_ms.load(), c.audible_at);
  }
}

TEST_F(ScheduledStartTest, StatusHoldsTheStartPointDuringThePreRoll) {
  ASSERT_TRUE(play_at(kNow, generation(), 10.0, 100.0).has_value());
  ASSERT_TRUE(started());
  s_.position_frames.fetch_add(2400);  // 50 ms rendered, still inside 100 ms
  const Json status = commands_.status();
  EXPECT_EQ(status["position"], 10.0);
  EXPECT_EQ(status["playing"], true);
}

TEST_F(ScheduledStartTest, CancelStopsOnlyAStartNotYetAudible) {
  const std::uint64_t g = generation();
  ASSERT_TRUE(play_at(kNow, g, 10.0, 100.0).has_value());
  ASSERT_TRUE(started());
  // Any other generation: nothing changes.
  commands_.call("audio_cancel_start", {{"generation", g}});
  EXPECT_TRUE(s_.playing.load());
  EXPECT_EQ(generation(), g + 1);
  // Before the audible moment: back to the start point.
  s_.position_frames.fetch_add(1000);
  clock_->advance(99.5);
  commands_.call("audio_cancel_start", {{"generation", g + 1}});
  EXPECT_FALSE(s_.playing.load());
  EXPECT_EQ(s_.position_frames.load(), 480'000u);
  EXPECT_EQ(s_.preroll_frames.load() + s_.start_frames.load() + s_.audible_at_ms.load(), 0u);
  EXPECT_EQ(generation(), g + 2);

  // At the audible moment and after it: playing goes on, only the generation moves.
  const std::uint64_t h = generation();
  const double now = clock_->now_ms();  // 1099.5
  ASSERT_TRUE(play_at(now, h, 10.0, 100.0).has_value());
  ASSERT_TRUE(started());
  EXPECT_EQ(s_.audible_at_ms.load(), 1200u);
  clock_->advance(100.5);
  commands_.call("audio_cancel_start", {{"generation", h + 1}});
  EXPECT_TRUE(s_.playing.load());
  EXPECT_EQ(generation(), h + 2);
}

TEST_F(ScheduledStartTest, GroupGateRefusesAnUnconfirmedNextSong) {
  struct Case {
    std::uint32_t index, start_index, confirmed_index;
    std::uint64_t confirmed_at;
    bool starts;
  };
  const Case cases[] = {
      {0, 0, audio::kNoIndex, 0, true},   // the song the setlist began with
      {1, 0, 1, 5000, true},              // confirmed, transition still ahead
      {1, 0, 1, 900, false},              // confirmation already past
      {1, 0, 2, 5000, false},             // another entry confirmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    commands_.call("audio_pause");
    s_.setlist_error.lock_ignoring_poison()->reset();
    s_.group_permit_required = true;
    s_.setlist_index = c.index;
    s_.setlist_start_index = c.start_index;
    s_.confirmed_entry_index = c.confirmed_index;
    s_.confirmed_transition_at_ms = c.confirmed_at;
    ASSERT_TRUE(play_at(clock_->now_ms() + 10.0, generation()).has_value());
    clock_->advance(10.0);
    if (c.starts) {
      EXPECT_TRUE(s_.playing.load());
      EXPECT_TRUE(commands_.status()["setlist_error"].is_null());
    } else {
      EXPECT_FALSE(s_.playing.load());
      EXPECT_EQ(commands_.status()["setlist_error"],
                "Нет подтверждения готовности всей группы к следующей песне");
    }
  }
}

// A song of 4 s whose left channel is its song frame, scaled below the
// limiter's knee, and whose right channel is 0.25, loaded on output 1.
class LateStartTest : public ScheduledStartTest {
 protected:
  static constexpr std::size_t kSongFrames = 4 * 48'000;
  static constexpr double kStartSeconds = 1.5;

  LateStartTest() : pcm_(kSongFrames * 2) {
    for (std::size_t i = 0; i < kSongFrames; ++i) {
      pcm_[2 * i] = 0.5f * static_cast<float>(i) / static_cast<float>(kSongFrames);
      pcm_[2 * i + 1] = 0.25f;
    }
  }
  void SetUp() override {
    auto writer = audio::PcmWriter::create(std::filesystem::temp_directory_path().string());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all(pcm_));
    auto mapped = audio::map_pcm_file(*writer);
    ASSERT_TRUE(mapped);
    auto stem = std::make_shared<audio::PreparedStem>();
    stem->frame_count = kSongFrames;
    stem->pcm = *mapped;
    auto loaded = std::make_shared<audio::LoadedStems>();
    loaded->stems.resize(1);
    loaded->stems[0].prepared = stem;
    loaded->stems[0].output_mask = 1;
    s_.loaded_stems.store(loaded);
  }
  // The worker fills its queues in real time; a loaded machine or a
  // sanitizer build may take far longer than the usual few milliseconds.
  static bool soon(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Paused at the start point at `rate`, the worker's queue full for it,
  // and a device that has been playing silence meanwhile.
  void prepare(double rate) {
    commands_.call("audio_pause");
    commands_.call("audio_set_playback_rate", {{"playbackRate", rate}});
    commands_.call("audio_seek", {{"seconds", kStartSeconds}});
    ASSERT_TRUE(soon([&] { return s_.frame_queues[0]->size_approx() >= audio::kStretchFillTarget; }))
        << "the worker did not fill the queue after the seek";
    renderer_ = std::make_unique<audio::MixedOutputRenderer>(commands_.engine().shared(),
                                                             s_.stream_generation.load(), 2,
                                                             std::span(&route_, 1), 48'000, true);
    renderer_->render_rt(buffer_);
  }
  // Starts `late_ms` after the deadline; answers the position it started at.
  std::uint64_t start_late(double late_ms) {
    EXPECT_TRUE(play_at(clock_->now_ms() - late_ms, generation(), kStartSeconds).has_value());
    EXPECT_TRUE(started());
    return s_.position_frames.load();
  }
  // Frames of the buffer from `from` on that are not the song's frames
  // from song frame `song_frame + from`; the first such frame, if any.
  std::pair<std::size_t, std::size_t> wrong_frames(std::uint64_t song_frame, std::size_t from = 0) const {
    std::size_t wrong = 0;
    std::size_t first_wrong = 0;
    for (std::size_t i = from; i < kBufferFrames; ++i) {
      if (buffer_[2 * i] == pcm_[2 * (song_frame + i)] && buffer_[2 * i + 1] == 0.25f) continue;
      if (wrong++ == 0) first_wrong = i;
    }
    return {wrong, first_wrong};
  }
  float loudest_right() const {
    float loudest = 0.0f;
    for (std::size_t i = 0; i < kBufferFrames; ++i) loudest = std::max(loudest, std::abs(buffer_[2 * i + 1]));
    return loudest;
  }

  static constexpr std::size_t kBufferFrames = 256;
  std::vector<float> pcm_;
  audio::RouteSpec route_{0, 0, 1, false};
  std::unique_ptr<audio::MixedOutputRenderer> renderer_;
  std::vector<float> buffer_ = std::vector<float>(2 * kBufferFrames);
};

// A start step always runs a little after its deadline (the executor's wake,
// tens of microseconds to milliseconds under load) and moves the position on
// by that much, past the head of the frames the worker queued for the seek.
// The first buffer rendered must still be the song's frames of that moment:
// no hole, no fade-in and no underrun counted at a start.
TEST_F(LateStartTest, ALateStartSoundsFromItsFirstBufferWithoutAnUnderrun) {
  struct Case {
    double late_ms;
    double rate;
  };
  // 0.125 ms is 6 frames, what a start on an idle machine is late by.
  const Case cases[] = {{0.125, 1.0}, {2.0, 1.0}, {40.0, 1.0}, {0.125, 0.8}, {40.0, 0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.late_ms << " ms late at rate " << c.rate);
    prepare(c.rate);
    const std::uint64_t underruns = s_.underrun_count.load();
    const std::uint64_t first = start_late(c.late_ms);
    EXPECT_EQ(first, static_cast<std::uint64_t>((c.late_ms / 1000.0 + kStartSeconds / c.rate) * 48'000.0));
    renderer_->render_rt(buffer_);
    EXPECT_EQ(s_.underrun_count.load(), underruns) << "the start's first buffer found no frames";
    if (c.rate == 1.0) {
      const auto [wrong, first_wrong] = wrong_frames(first);
      EXPECT_EQ(wrong, 0u) << "frames of the first buffer not the song's, from frame " << first_wrong;
    }
    // Stretched audio has no exact samples to compare; it is never silent
    // here once the stretcher has started, and it starts before the seek's
    // frames are reached.
    EXPECT_GT(loudest_right(), 0.1f);
  }
}

// A start later than all the audio queued for its start point (a device
// that learns of a running start late) cannot be heard from its first
// buffer; the worker starts over from the start's moment at once, instead of
// working its way there through the stale audio while the device is silent.
TEST_F(LateStartTest, AStartLaterThanTheQueuedAudioRefillsFromItsMoment) {
  for (const double rate : {1.0, 0.8}) {
    SCOPED_TRACE(rate);
    prepare(rate);
    const std::uint64_t underruns = s_.underrun_count.load();
    const std::uint64_t first = start_late(1000.0);
    // The device's first buffer comes once the worker has had a chunk's time
    // to refill, as a device's next buffer does: rendered before it, the
    // position moves on past the frames the worker is still making for the
    // start's moment, which the second buffer would then step over. The
    // queue was emptied when the start began, so what it holds now is new;
    // without starting over it would still hold the stale audio.
    ASSERT_TRUE(soon([&] { return s_.frame_queues[0]->size_approx() >= audio::kStretchChunkFrames; }));
    renderer_->render_rt(buffer_);
    EXPECT_LE(s_.underrun_count.load(), underruns + 1);
    const std::uint64_t second = s_.position_frames.load();
    ASSERT_EQ(second, first + kBufferFrames);
    const std::uint64_t before_second = s_.underrun_count.load();
    renderer_->render_rt(buffer_);
    EXPECT_EQ(s_.underrun_count.load(), before_second) << "the queue still held audio from before the start's moment";
    if (rate == 1.0) {
      // Past the fade-in that follows the first buffer's underrun, if it had one.
      const auto [wrong, first_wrong] = wrong_frames(second, audio::kFadeInSteps);
      EXPECT_EQ(wrong, 0u) << "frames of the second buffer not the song's, from frame " << first_wrong;
    }
    EXPECT_GT(loudest_right(), 0.1f);
  }
}

// Real clock from here on: the accuracy of the start itself is the point.
// A test thread plays the renderer at real time, one 256-frame buffer per
// 5.33 ms. The start lands on the deadline of the engine clock, and the song
// time of the first rendered frame makes up for however late it began.
TEST(ScheduledStartRealTime, StartsAtTheDeadlineWithTheSongTimeOfThatMoment) {
  EngineCommands commands;
  auto& shared = commands.shared();
  audio::RouteSpec route{0, 0, 1, false};
  audio::MixedOutputRenderer renderer(commands.engine().shared(), shared.stream_generation.load(), 2,
                                      std::span(&route, 1), 48'000, true);
  std::atomic<bool> stop{false};
  std::atomic<double> first_buffer_ms{-1.0};
  std::atomic<std::uint64_t> first_position{0};
  std::thread device([&] {
    std::vector<float> buffer(512);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      const bool was_playing = shared.playing.load();
      const std::uint64_t position = shared.position_frames.load();
      const double now = shared.now_ms_rt();
      renderer.render_rt(buffer);
      if (was_playing && first_buffer_ms.load() < 0) {
        first_position = position;
        first_buffer_ms = now;
      }
      next += std::chrono::microseconds(5333);
      std::this_thread::sleep_until(next);
    }
  });

  const Json clock = *commands.call("audio_clock");
  const double deadline = clock["nowMs"].get<double>() + 300.0;
  ASSERT_TRUE(commands.call("audio_play_at", {{"deadlineMs", deadline},
                                              {"generation", clock["generation"]},
                                              {"seconds", 2.0}}));
  ASSERT_TRUE(eventually([&] { return first_buffer_ms.load() >= 0; }));
  stop = true;
  device.join();

  const double began = first_buffer_ms.load();
  EXPECT_GE(began, deadline);  // never early
  EXPECT_LT(began, deadline + 100.0);
  // The first rendered frame carries song time 2 s plus the lateness of the
  // start step, which is at most the wait between its start and our buffer.
  const double song_ms = static_cast<double>(first_position.load()) / 48.0;
  EXPECT_GE(song_ms, 2000.0);
  EXPECT_LE(song_ms, 2000.0 + (began - deadline) + 1.0);
  EXPECT_EQ(shared.start_frames.load(), 96'000u);
}

}  // namespace
