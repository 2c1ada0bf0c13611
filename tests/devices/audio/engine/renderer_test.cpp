// The render callback driven directly on synthetic queues: click tables,
// frame selection, gains, limiter, underruns, plan grid, end of song and the
// sample forms of integer devices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/mixed_output_renderer.hpp"
#include "support/audio/engine_fixtures.hpp"

namespace {

using audio::EngineShared;
using audio::MixedOutputRenderer;
using audio_test::push_frames;

constexpr std::uint32_t kRate = 48'000;

class RendererTest : public ::testing::Test {
 protected:
  RendererTest() : shared_(*engine_) { shared_.playing = true; }

  std::unique_ptr<MixedOutputRenderer> renderer(std::vector<audio::RouteSpec> routes = {{0, 0, 1, false}},
                                                bool owner = true, std::uint32_t channels = 2) {
    return std::make_unique<MixedOutputRenderer>(engine_, shared_.stream_generation.load(),
                                                 channels, routes, kRate, owner);
  }
  // Renders `frames` stereo frames and answers the buffer.
  static std::vector<float> render(MixedOutputRenderer& r, std::size_t frames, std::uint32_t channels = 2) {
    std::vector<float> buffer(frames * channels, 123.0f);
    r.render_rt(buffer);
    return buffer;
  }
  void load_stems() { shared_.loaded_stems.store(std::make_shared<const audio::LoadedStems>()); }
  void click(std::uint32_t sound, std::uint32_t volume_milli = 1000) {
    shared_.metronome_enabled = true;
    shared_.metronome_sound = sound;
    shared_.metronome_volume_milli = volume_milli;
  }

  // The record alone, without an engine: an engine's time-stretch worker
  // would fill the queues these tests starve on purpose.
  std::shared_ptr<EngineShared> engine_ = std::make_shared<EngineShared>();
  EngineShared& shared_;
};

TEST(ClickTables, HoldTheFiveSoundsForNormalAndAccentedBeats) {
  struct Case {
    std::size_t sound;
    std::size_t k;
    float normal;
    float accent;
  };
  // Reference values of the five sounds at 48 kHz.
  const Case cases[] = {
      {0, 7, 0.441662f, 0.613419f},  {0, 100, -0.572369f, -0.794957f}, {0, 400, 0.110215f, 0.153076f},
      {1, 7, 0.036433f, 0.050602f},  {1, 100, -0.58379f, -0.810819f},  {1, 400, 0.471588f, 0.654983f},
      {2, 7, 0.478976f, 0.665244f},  {2, 100, -0.152321f, -0.211557f}, {2, 400, -0.00039f, -0.000542f},
      {3, 7, 0.000028f, 0.000038f},  {3, 100, -0.023241f, -0.032279f}, {3, 400, -0.132277f, -0.183718f},
      {4, 7, 0.071496f, 0.0993f},    {4, 100, -0.373937f, -0.519357f}, {4, 400, 0.070705f, 0.098201f},
  };
  const auto tables = audio::make_click_tables(kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sound " << c.sound << " sample " << c.k);
    EXPECT_NEAR(tables[2 * c.sound][c.k], c.normal, 1e-4);
    EXPECT_NEAR(tables[2 * c.sound + 1][c.k], c.accent, 1e-4);
  }
  // Lengths: 24, 58, 13, 46 and 34 ms, rounded up to whole samples.
  const std::size_t lengths[] = {1152, 2784, 624, 2208, 1633};
  for (std::size_t sound = 0; sound < 5; ++sound) {
    EXPECT_EQ(tables[2 * sound].size(), lengths[sound]);
    EXPECT_EQ(tables[2 * sound + 1].size(), lengths[sound]);
  }
  EXPECT_EQ(audio::make_click_tables(0)[0].size(), 2u);  // a rate of 0 reads as 1: two samples
}

TEST_F(RendererTest, TickStartsAtFullLevelAndEndsWithItsTable) {
  click(2);
  auto r = renderer();
  const auto buffer = render(*r, 700);
  EXPECT_FLOAT_EQ(buffer[0], 0.72f);  // a sine of +0 counts as positive
  EXPECT_EQ(buffer[2 * 623], 0.0f);   // last sample of 624: (1 − g) = 0
  EXPECT_EQ(buffer[2 * 650], 0.0f);   // past the table: silence
  shared_.position_frames = 24'000;
  auto normal = renderer();
  EXPECT_FLOAT_EQ(render(*normal, 1)[0], 0.72f * 0.72f);
}

TEST_F(RendererTest, AccentFollowsTheBarLengthAndTheAnchorSilencesEarlierBeats) {
  click(2);
  struct Case {
    std::uint64_t position;
    std::uint32_t beats_per_bar;
    std::uint64_t anchor;
    float expected;
  };
  const Case cases[] = {
      {96'000, 4, 0, 0.72f},              // beat 4: a new bar
      {72'000, 4, 0, 0.72f * 0.72f},      // beat 3
      {72'000, 1, 0, 0.72f},              // bar of one: every beat accented
      {0, 4, 100, 0.0f},                  // onset before the anchor: silent
      {24'000, 4, 100, 0.72f * 0.72f},    // the next beat sounds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    shared_.position_frames = c.position;
    shared_.beats_per_bar = c.beats_per_bar;
    shared_.metronome_anchor_frames = c.anchor;
    auto r = renderer();
    EXPECT_FLOAT_EQ(render(*r, 1)[0], c.expected);
  }
  // The anchor keeps the first beat silent for its whole length.
  shared_.position_frames = 0;
  shared_.metronome_anchor_frames = 100;
  auto r = renderer();
  for (float sample : render(*r, 600)) EXPECT_EQ(sample, 0.0f);
}

TEST_F(RendererTest, ClickGoesOnlyToOutputsOfItsMask) {
  click(2);
  shared_.metronome_output_mask = 0b10;
  auto r = renderer({{0, 0, 1, false}, {1, 2, 3, false}}, true, 4);
  const auto buffer = render(*r, 1, 4);
  EXPECT_EQ(buffer[0], 0.0f);
  EXPECT_FLOAT_EQ(buffer[2], 0.72f);
  EXPECT_FLOAT_EQ(buffer[3], 0.72f);
}

TEST_F(RendererTest, SoftLimiterNumbers) {
  EXPECT_NEAR(audio::soft_limit(1.0f), 0.97057f, 1e-5);
  EXPECT_FLOAT_EQ(audio::soft_limit(-1.0f), -audio::soft_limit(1.0f));
  EXPECT_TRUE(std::isnan(audio::soft_limit(NAN)));

  struct Case {
    float left;
    std::uint32_t click_milli;  // Tick accent 0.72 × milli ÷ 1000
    float expected;
  };
  const Case cases[] = {
      {1.5f, 0, audio::soft_limit(1.0f)},  // clamped to 1.0, then soft on landing
      {0.92f, 0, 0.92f},                   // the knee passes both steps unchanged
      {1.5f, 139, 0.97056f},               // 1.6 → ≈ 0.99998 → ≈ 0.97056
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    if (c.click_milli) click(2, c.click_milli);
    shared_.frame_queues[0]->clear();
    shared_.position_frames = 0;
    push_frames(shared_, 0, 0, 1, c.left, c.left);
    auto r = renderer();
    EXPECT_NEAR(render(*r, 1)[0], c.expected, 1e-5);
  }
}

TEST_F(RendererTest, FrameSelectionUsesFramesWithinHalfAFrameOfTheClock) {
  struct Case {
    double offset_frames;  // frame's song time minus the clock, in frames
    float first;           // sample at the clock
    float second;          // sample one frame later
  };
  const Case cases[] = {
      {0.5, 0.5f, 0.0f},    // due now; nothing queued for the next frame
      {-0.5, 0.5f, 0.0f},
      {-0.51, 0.0f, 0.0f},  // stale: skipped
      {0.51, 0.0f, 0.5f},   // not due yet: kept for the next frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset_frames);
    shared_.frame_queues[0]->clear();
    shared_.position_frames = 48'000;
    const double step = 1.0 / kRate;
    shared_.frame_queues[0]->try_push({1.0 + c.offset_frames * step, step, 0.5f, 0.5f});
    auto r = renderer();
    const auto buffer = render(*r, 2);
    EXPECT_FLOAT_EQ(buffer[0], c.first);
    EXPECT_FLOAT_EQ(buffer[2], c.second);
    EXPECT_EQ(shared_.underrun_count.load(), 0u);  // no stems: a gap is plain silence
  }
}

TEST_F(RendererTest, StaleFramesAreSkippedUpToFourPerSample) {
  shared_.position_frames = 48'000;
  // Three stale frames, then the due one: found within four looks.
  push_frames(shared_, 0, 47'990, 3, 0.1f, 0.1f);
  push_frames(shared_, 0, 48'000, 1, 0.5f, 0.5f);
  auto r = renderer();
  EXPECT_FLOAT_EQ(render(*r, 1)[0], 0.5f);
  // Four stale frames: the fifth is not looked at for this sample.
  shared_.frame_queues[0]->clear();
  push_frames(shared_, 0, 47'990, 4, 0.1f, 0.1f);
  push_frames(shared_, 0, 48'001, 1, 0.5f, 0.5f);
  shared_.position_frames = 48'000;
  auto again = renderer();
  EXPECT_EQ(render(*again, 1)[0], 0.0f);
}

TEST_F(RendererTest, BackingGainSlewsOverTwentyMillisecondsAndJumpsOnAFreshStart) {
  auto r = renderer();
  push_frames(shared_, 0, 0, 480, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(render(*r, 480)[2 * 479], 0.5f);  // primed at gain 1
  shared_.backing_gain_milli = 0;
  push_frames(shared_, 0, 480, 480, 0.5f, 0.5f);
  // 480 frames at 48 kHz cover half of the way.
  EXPECT_NEAR(render(*r, 480)[2 * 479], 0.25f, 1e-5);
  push_frames(shared_, 0, 960, 960, 0.5f, 0.5f);
  const auto reached = render(*r, 960);
  EXPECT_NEAR(reached[2 * 959], 0.0f, 1e-6);  // never past the target
  // A new revision applies the target at once.
  shared_.backing_gain_milli = 1500;
  shared_.publish(false);
  push_frames(shared_, 0, 1920, 1, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(render(*r, 1)[0], 0.75f);
}

TEST_F(RendererTest, UnderrunSilencesOneBufferCountsItAndFadesBackIn) {
  load_stems();
  auto r = renderer();
  auto gap = render(*r, 256);
  for (float sample : gap) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(shared_.underrun_count.load(), 1u);
  push_frames(shared_, 0, 256, 256, 0.8f, 0.8f);
  const auto back = render(*r, 256);
  EXPECT_EQ(back[0], 0.0f);  // first frame back at gain 0
  EXPECT_FLOAT_EQ(back[2], 0.8f / 64.0f);
  EXPECT_FLOAT_EQ(back[2 * 64], 0.8f);
  EXPECT_EQ(shared_.underrun_count.load(), 1u);
}

TEST_F(RendererTest, TwoSecondsOfUnderrunsStopPlaybackUnlessACleanBufferIntervenes) {
  load_stems();
  auto r = renderer();
  std::uint64_t position = 0;
  auto empty_buffers = [&](int count) {
    for (int i = 0; i < count; ++i) {
      render(*r, 480);
      position += 480;
    }
  };
  empty_buffers(150);
  push_frames(shared_, 0, position, 480, 0.1f, 0.1f);
  empty_buffers(1);  // this one is clean
  empty_buffers(150);
  EXPECT_TRUE(shared_.playing.load());
  EXPECT_EQ(shared_.output_state.load(), 0u);
  empty_buffers(50);  // 200 in a row: two seconds
  EXPECT_FALSE(shared_.playing.load());
  EXPECT_EQ(shared_.output_state.load(), 1u);
  EXPECT_EQ(shared_.underrun_count.load(), 350u);
}

TEST_F(RendererTest, OnlyTheClockOwnerCountsUnderrunsAndAdvancesThePosition) {
  load_stems();
  auto other = renderer({{0, 0, 1, false}}, false);
  render(*other, 256);
  EXPECT_EQ(shared_.underrun_count.load(), 0u);
  EXPECT_EQ(shared_.position_frames.load(), 0u);
  auto owner = renderer();
  render(*owner, 256);
  EXPECT_EQ(shared_.underrun_count.load(), 1u);
  EXPECT_EQ(shared_.position_frames.load(), 256u);
}

TEST_F(RendererTest, MonoAndSameChannelRoutesWriteTheAverage) {
  push_frames(shared_, 0, 0, 1, 0.2f, 0.6f);
  push_frames(shared_, 1, 0, 1, 0.2f, 0.6f);
  auto r = renderer({{0, 0, 1, true}, {1, 2, 2, false}}, true, 4);
  const auto buffer = render(*r, 1, 4);
  EXPECT_FLOAT_EQ(buffer[0], 0.4f);
  EXPECT_EQ(buffer[1], 0.0f);
  EXPECT_FLOAT_EQ(buffer[2], 0.4f);
  EXPECT_EQ(buffer[3], 0.0f);
}

TEST_F(RendererTest, ClickInsideALoopFollowsTheBlockOfTheFoldedSongTime) {
  click(2);
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->duration_seconds = 20.0;
  plan->loop_start_seconds = 10.0;
  plan->blocks.push_back({0.0, 120.0, 0.0, 4, nullptr});
  plan->blocks.push_back({22.0, 60.0, 22.3, 4, nullptr});
  shared_.playback_plan.store(plan);
  // Song time 25 folds to 15: the first block's grid, shifted by the 10 s
  // removed by the loop; beat 30 of it, not a bar start.
  shared_.position_frames = 25 * kRate;
  auto r = renderer();
  EXPECT_FLOAT_EQ(render(*r, 1)[0], 0.72f * 0.72f);
}

// A loop of 10.25 s is 20.5 beats at 120 bpm, so the grid after the wrap is
// half a beat off the unfolded one: the click lands on the folded grid only
// when both its phase and its anchor move by the time the loop removed.
TEST_F(RendererTest, TheClickGridAfterALoopWrapIsShiftedByTheTimeTheLoopRemoved) {
  struct Case {
    const char* name;
    bool blocks;
    std::uint32_t sound;
    double phase_seconds;  // of the blocks, or of the default grid
    double song_time;      // unfolded; the loop folds 20.25 + x to 10 + x
    std::size_t frames;    // rendered from there
    bool sounds;
  };
  const Case cases[] = {
      // Folded 10.0 is beat 20 of the grid, a bar start: the accented Tick
      // starts on the first frame.
      {"block grid, phase", true, 2, 0.0, 20.25, 1, true},
      {"default grid, phase", false, 2, 0.0, 20.25, 1, true},
      // Folded 10.02 lies 20 ms into the beat at 10.0, which began before
      // the block that starts at 10.01: silent for the rest of its 58 ms.
      {"block grid, anchor", true, 1, 0.0, 20.27, 1800, false},
      // With the default grid the loop start is the anchor: folded 10.005 is
      // 15 ms into the beat that began at 9.99, before the loop start.
      {"default grid, anchor", false, 1, 0.49, 20.255, 1800, false},
      // The next beats begin inside the block and the loop: they sound.
      {"block grid, next beat", true, 1, 0.0, 20.75, 200, true},
      {"default grid, next beat", false, 1, 0.49, 20.735, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    click(c.sound);
    auto plan = std::make_shared<audio::PlaybackPlan>();
    plan->duration_seconds = 20.25;
    plan->loop_start_seconds = 10.0;
    if (c.blocks) {
      plan->blocks.push_back({0.0, 120.0, c.phase_seconds, 4, nullptr});
      plan->blocks.push_back({10.01, 120.0, c.phase_seconds, 4, nullptr});
    }
    shared_.playback_plan.store(plan);
    shared_.metronome_phase_frames = static_cast<std::uint64_t>(std::lround(c.phase_seconds * kRate));
    shared_.metronome_anchor_frames = 0;
    shared_.position_frames = static_cast<std::uint64_t>(std::lround(c.song_time * kRate));
    auto r = renderer();
    const auto buffer = render(*r, c.frames);
    if (c.frames == 1) {
      EXPECT_FLOAT_EQ(buffer[0], c.sounds ? 0.72f : 0.0f);
      continue;
    }
    float loudest = 0.0f;
    for (float sample : buffer) loudest = std::max(loudest, std::fabs(sample));
    if (c.sounds) {
      EXPECT_GT(loudest, 0.1f);
    } else {
      EXPECT_EQ(loudest, 0.0f);
    }
  }
}

TEST_F(RendererTest, LoopPassesMoveTheCounters) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->duration_seconds = 20.0;
  plan->loop_start_seconds = 10.0;
  shared_.playback_plan.store(plan);
  struct Case {
    double from;
    double to;
    std::uint64_t passes;
  };
  const Case cases[] = {{19.9, 20.1, 1}, {19.9, 40.1, 3}, {5.0, 19.0, 0}, {20.5, 29.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::uint64_t before = shared_.loop_counters().passes;
    audio::advance_loop_counters(shared_, plan.get(), shared_.read_timing(), static_cast<std::uint64_t>(c.from * kRate),
                                 static_cast<std::uint64_t>(c.to * kRate));
    const auto after = shared_.loop_counters();
    EXPECT_EQ(after.passes - before, c.passes);
    EXPECT_EQ(after.wraps, after.passes);
    EXPECT_EQ(after.seeks, after.passes);
  }
}

TEST_F(RendererTest, TheClockOwnerStopsExactlyAtTheEndAndRecordsIt) {
  click(2);
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->duration_seconds = 1.0;
  shared_.playback_plan.store(plan);
  shared_.preroll_frames = 100;
  shared_.position_frames = 47'900;
  push_frames(shared_, 0, 47'900, 480, 0.3f, 0.3f);
  auto r = renderer();
  const double before = shared_.now_ms_rt();
  const auto buffer = render(*r, 480);
  EXPECT_EQ(shared_.position_frames.load(), 48'100u);  // pre-roll + ceil(E × rate ÷ m)
  EXPECT_FALSE(shared_.playing.load());
  EXPECT_GE(static_cast<double>(shared_.end_at_ms.load()), before);
  EXPECT_FLOAT_EQ(buffer[2 * 99], 0.3f);  // song time 0.99979 s: still playing
  // Song time 1.0 s and on: silent and unclicked, although a beat falls on it.
  for (std::size_t i = 100; i < 480; ++i) EXPECT_EQ(buffer[2 * i], 0.0f) << i;
}

// A seek past every song (1e300 s saturates the position at the largest
// frame count) lands after the plan's end: the next buffer ends the song.
TEST_F(RendererTest, APositionPastTheEndEndsTheSongAtTheNextBuffer) {
  const std::uint64_t far = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t preroll : {std::uint64_t{0}, std::uint64_t{100}}) {
    SCOPED_TRACE(preroll);
    auto plan = std::make_shared<audio::PlaybackPlan>();
    plan->duration_seconds = 120.0;
    shared_.playback_plan.store(plan);
    shared_.playing = true;
    shared_.preroll_frames = preroll;
    shared_.position_frames = far;
    shared_.end_at_ms = 0;
    auto r = renderer();
    const double before = shared_.now_ms_rt();
    const auto buffer = render(*r, 480);
    EXPECT_FALSE(shared_.playing.load());
    EXPECT_GE(static_cast<double>(shared_.end_at_ms.load()), std::floor(before));
    EXPECT_EQ(shared_.position_frames.load(), far);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(buffer[2 * i], 0.0f) << i;
  }
}

// The end is stamped for when it is heard: a break counted from it must not
// lose the audio the device still holds ahead of the last buffer.
TEST_F(RendererTest, TheEndIsRecordedForWhenItIsHeard) {
  struct Case {
    std::int64_t queued_ns;  // heard instant of the buffer's first frame after the callback
    double ahead_ms;
  };
  // Without a heard instant the output latency (1 ms here) stands for it.
  const Case cases[] = {{0, 1.0}, {80'000'000, 80.0}, {250'000'000, 250.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead_ms);
    auto plan = std::make_shared<audio::PlaybackPlan>();
    plan->duration_seconds = 1.0;
    shared_.playback_plan.store(plan);
    shared_.playing = true;
    shared_.preroll_frames = 100;
    shared_.position_frames = 47'900;
    shared_.end_at_ms = 0;
    audio::OutputCallback callback(renderer());
    std::vector<float> buffer(2 * 480);
    const double remaining = 200.0 / kRate * 1000.0;  // frames to the end of the song
    const double before = shared_.now_ms_rt();
    audio::output_callback_f32(callback, buffer, {1'000'000, 1'000'000 + c.queued_ns, 1'000'000});
    const double after = shared_.now_ms_rt();
    const auto end = static_cast<double>(shared_.end_at_ms.load());
    EXPECT_GE(end, std::ceil(before + c.ahead_ms + remaining));
    EXPECT_LE(end, std::ceil(after + c.ahead_ms + remaining));
  }
}

TEST_F(RendererTest, SilenceWhenStoppedOrSuperseded) {
  push_frames(shared_, 0, 0, 10, 0.5f, 0.5f);
  auto r = renderer();
  shared_.stream_generation.fetch_add(1);
  for (float sample : render(*r, 4)) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(shared_.position_frames.load(), 0u);
  auto current = renderer();
  shared_.playing = false;
  for (float sample : render(*current, 4)) EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(shared_.position_frames.load(), 0u);
}

TEST(SampleForms, IntegerDevicesGetTruncatedSamples) {
  struct Case {
    float value;
    std::int16_t i16;
    std::uint16_t u16;
  };
  const Case cases[] = {{0.0f, 0, 32768}, {-1.0f, -32768, 0}, {1.0f, 32767, 65535},
                        {0.5f, 16384, 49152}, {-0.00002f, 0, 32768}, {2.0f, 32767, 65535}};
  for (const Case& c : cases) {
    EXPECT_EQ(audio::to_i16_sample(c.value), c.i16) << c.value;
    EXPECT_EQ(audio::to_u16_sample(c.value), c.u16) << c.value;
  }
}

TEST_F(RendererTest, CallbacksWriteSilenceInEachFormAndMeasureLatency) {
  shared_.playing = false;
  audio::OutputCallback u16(renderer());
  std::vector<std::uint16_t> device(512, 7);
  // The output latency is what a start meets, not how far behind the
  // queue this buffer plays.
  audio::output_callback_u16(u16, device, {1'000'000, 90'000'000, 5'333'000});
  for (auto sample : device) EXPECT_EQ(sample, 32768);
  EXPECT_EQ(shared_.output_latency_us.load(), 5333u);
  // Not measured yet: the figure a start is compensated by stays, while how
  // far behind this buffer is heard is still taken from when it plays.
  audio::output_callback_u16(u16, device, {1'000'000, 41'000'000, -1});
  EXPECT_EQ(shared_.output_latency_us.load(), 5333u);
  EXPECT_EQ(shared_.heard_delay_us.load(), 40'000u + 256u * 1'000'000u / 48'000u);

  audio::OutputCallback i16(renderer());
  std::vector<std::int16_t> signed_device(512, 7);
  audio::output_callback_i16(i16, signed_device, {0, 3'000'000'000, 3'000'000'000});
  for (auto sample : signed_device) EXPECT_EQ(sample, 0);
  EXPECT_EQ(shared_.output_latency_us.load(), 2'000'000u);  // capped

  audio::OutputCallback other(renderer({{0, 0, 1, false}}, false));
  std::vector<float> floats(512, 7.0f);
  audio::output_callback_f32(other, floats, {0, 1'000'000, 1'000'000});
  EXPECT_EQ(shared_.output_latency_us.load(), 2'000'000u);  // only the owner measures
  for (float sample : floats) EXPECT_EQ(sample, 0.0f);
}

// A caller hands a scheduled start the figure it read plus its correction,
// and the start takes the figure of its own moment off again: between the
// two a loaded null sink's readings stepped by its render block, and every
// start of a group binding was heard a millisecond early. While the stream
// places starts itself the figure holds through such steps; a sink that
// settles after its stream opens, or a stream that cannot place, is
// followed reading by reading.
TEST_F(RendererTest, APlacingStreamHoldsItsLatencyFigureThroughTheSinksSteps) {
  shared_.playing = false;
  audio::OutputCallback out(renderer());
  std::vector<float> device(512, 0.0f);
  const auto feed = [&](double latency_ms, bool placing) {
    audio::BufferTiming timing{0, 10'000'000, static_cast<std::int64_t>(latency_ms * 1e6)};
    timing.place_lead_ns = placing ? 3'000'000 : -1;
    audio::output_callback_f32(out, device, timing);
    return shared_.output_latency_us.load();
  };
  struct Step {
    double reading_ms;
    bool placing;
    std::uint32_t figure_us;
  };
  const Step steps[] = {
      {2.5, true, 2'500},     // the first figure after a reset is taken
      {300, true, 300'000},   // a sink's far lead when the stream opens
      {120, true, 120'000},   // and its settling are followed
      {2.8, true, 2'800},
      {1.8, true, 2'800},     // the sink's block steps: held
      {3.7, true, 2'800},
      {7.7, true, 2'800},     // 4.9 ms off, still within a step
      {7.9, true, 7'900},     // further: followed
      {2.8, false, 2'800},    // a stream that cannot place: every reading
      {1.8, false, 1'800},
  };
  for (const Step& step : steps) EXPECT_EQ(feed(step.reading_ms, step.placing), step.figure_us) << step.reading_ms;
}

}  // namespace
