// What the timelines read of the engine record while the render path writes
// it, on real threads: a loop wrap counted by the render thread must never
// be read half counted, where it would look like a seek and a start to both
// timelines (the cue timeline would skip to the rendered position and send
// its pass-start cues again; the preset timeline would re-establish the
// block in force).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "audio/engine_shared.hpp"
#include "audio/playback_plan.hpp"
#include "show/engine_playback.hpp"
#include "show/heard_position.hpp"

namespace {

TEST(EnginePlayback, AReaderRacingTheRenderPathNeverSeesALoopWrapHalfCounted) {
  auto shared = std::make_shared<audio::EngineShared>(std::make_shared<core::VirtualClock>());
  shared->sample_rate_hz.store(48'000);
  shared->playing.store(true);
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->loop_start_seconds = 1.0;
  plan->duration_seconds = 2.0;
  shared->playback_plan.store(plan);

  constexpr int kReadings = 300'000;
  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> wrapped{0};
  // The render path: every buffer crosses the loop end once, as a loop one
  // buffer long would.
  std::thread render([&] {
    const audio::Timing timing = shared->read_timing();
    std::uint64_t position = 96'000;
    while (reading.load(std::memory_order_relaxed)) {
      const std::uint64_t next = position + 48'000;
      shared->position_frames.store(next);
      audio::advance_loop_counters(*shared, plan.get(), timing, position, next);
      position = next;
      wrapped.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Neither a seek nor a start happens: every reading must show none.
  midi::HeardPosition heard;
  int torn = 0;
  int jumps_seen = 0;
  for (int i = 0; i < kReadings; ++i) {
    const midi::PlaybackSample sample = audio::playback_sample(*shared);
    if (sample.seeks != sample.wraps || sample.passes != sample.wraps) ++torn;
    const midi::PlaybackView view = heard.view(sample, 0.0, 0.0);
    if (view.seeks != 0 || view.starts != 0) ++jumps_seen;
  }
  reading.store(false);
  render.join();
  ASSERT_GT(wrapped.load(), 1'000u) << "the render path hardly ran beside the reader";
  EXPECT_EQ(torn, 0) << "of " << kReadings << " readings during " << wrapped.load() << " wraps";
  EXPECT_EQ(jumps_seen, 0) << "of " << kReadings << " readings during " << wrapped.load() << " wraps";
}

}  // namespace
