// The time-stretch worker as plain code: loop mapping, chunk cuts, stem
// mixing, and the queues it fills, without any device; and its thread in
// virtual time against a device that takes frames the way a sound server does.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "audio/engine_shared.hpp"
#include "audio/pcm_cache_file.hpp"
#include "audio/timestretch_worker.hpp"
#include "core/clock.hpp"

namespace {

using audio::ChunkPiece;
using audio::LoadedStem;
using audio::PlaybackPlan;

std::shared_ptr<const audio::PreparedStem> make_stem(const std::vector<float>& samples) {
  auto writer = audio::PcmWriter::create(std::filesystem::temp_directory_path().string());
  EXPECT_TRUE(writer);
  EXPECT_TRUE(writer->write_all(samples));
  auto mapped = audio::map_pcm_file(*writer);
  EXPECT_TRUE(mapped);
  auto stem = std::make_shared<audio::PreparedStem>();
  stem->frame_count = samples.size() / 2;
  stem->pcm = *mapped;
  return stem;
}

// Left = frame index, right = −frame index.
std::vector<float> ramp(std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = static_cast<float>(i);
    out[2 * i + 1] = -static_cast<float>(i);
  }
  return out;
}

PlaybackPlan loop_plan(double loop_start, double duration) {
  PlaybackPlan plan;
  plan.loop_start_seconds = loop_start;
  plan.duration_seconds = duration;
  return plan;
}

TEST(LoopMapping, FramesPastTheEndWrapIntoTheLoop) {
  struct Case {
    std::optional<double> loop_start, duration;
    std::uint64_t frame, mapped;
    std::optional<std::uint64_t> left;
  };
  const std::vector<Case> cases = {
      {10.0, 20.0, 960'000, 480'000, 480'000},
      {10.0, 20.0, 959'999, 959'999, 1},
      {10.0, 20.0, 960'000 + 480'000 + 7, 480'007, 479'993},
      {std::nullopt, 20.0, 2'000'000, 2'000'000, std::nullopt},
      {10.0, std::nullopt, 2'000'000, 2'000'000, std::nullopt},
      // A loop of no length repeats its one frame.
      {5.0, 5.0, 240'003, 240'000, 1},
      // Ends are ceilings: 1.00001 s is frame 48,001.
      {0.5, 1.00001, 48'001, 24'000, 24'001},
  };
  for (const auto& c : cases) {
    PlaybackPlan plan;
    plan.loop_start_seconds = c.loop_start;
    plan.duration_seconds = c.duration;
    const auto mapped = audio::map_loop_frame(plan, 48'000, c.frame);
    EXPECT_EQ(mapped.frame, c.mapped) << c.frame;
    EXPECT_EQ(mapped.frames_left, c.left) << c.frame;
  }
}

TEST(ChunkCuts, AtTheLoopEndAndAtBlockStarts) {
  const PlaybackPlan loop = loop_plan(10.0, 20.0);
  auto pieces = audio::cut_chunk(loop, 48'000, 960'000 - 100, 2048);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].frames, 100u);
  EXPECT_EQ(pieces[0].source_frame, 959'900u);
  EXPECT_EQ(pieces[1].offset, 100u);
  EXPECT_EQ(pieces[1].frames, 1948u);
  EXPECT_EQ(pieces[1].source_frame, 480'000u);

  PlaybackPlan blocks;
  blocks.blocks.resize(3);
  blocks.blocks[0].start_seconds = 0.5;
  blocks.blocks[1].start_seconds = 1.00001;  // starts at frame ceil(48,000.48) = 48,001
  blocks.blocks[2].start_seconds = 1.01;     // frame 48,480
  pieces = audio::cut_chunk(blocks, 48'000, 47'000, 2048);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].block, &blocks.blocks[0]);
  EXPECT_EQ(pieces[0].frames, 1001u);
  EXPECT_EQ(pieces[1].block, &blocks.blocks[1]);
  EXPECT_EQ(pieces[1].source_frame, 48'001u);
  EXPECT_EQ(pieces[1].frames, 479u);
  EXPECT_EQ(pieces[2].block, &blocks.blocks[2]);
  EXPECT_EQ(pieces[2].offset + pieces[2].frames, 2048u);
  // Before every block the first one is in force.
  pieces = audio::cut_chunk(blocks, 48'000, 0, 2048);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].block, &blocks.blocks[0]);
}

TEST(MixStems, OffsetsRoutingVolumeAndRate) {
  const auto pcm = make_stem(ramp(100));
  std::vector<LoadedStem> stems(1);
  stems[0].prepared = pcm;
  stems[0].output_mask = 0b10;
  stems[0].volume = 0.5f;
  audio::StemSet set{stems, 1000};

  std::vector<float> out(20, 0.0f);
  audio::mix_stems_into(set, 10, 1000, 0, 0b01, out.data(), out.size());
  EXPECT_EQ(out, std::vector<float>(20, 0.0f)) << "a stem routed elsewhere adds nothing";
  audio::mix_stems_into(set, 10, 1000, 0, 0b10, out.data(), out.size());
  EXPECT_FLOAT_EQ(out[0], 5.0f);
  EXPECT_FLOAT_EQ(out[1], -5.0f);
  EXPECT_FLOAT_EQ(out[18], 9.5f);

  // A positive offset starts the stem later (7 frames here).
  std::fill(out.begin(), out.end(), 0.0f);
  stems[0].volume = 1.0f;
  stems[0].offset_ms = 5;
  audio::mix_stems_into(set, 0, 1000, 2, 0b10, out.data(), out.size());
  for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(out[2 * j], 0.0f) << j;
  EXPECT_FLOAT_EQ(out[2 * 7], 0.0f);
  EXPECT_FLOAT_EQ(out[2 * 8], 1.0f);
  // Backing and stem offsets are rounded to frames separately: 1 ms at
  // 1.5 kHz is 2 frames each (4 in all), where 2 ms together would be 3.
  std::fill(out.begin(), out.end(), 0.0f);
  stems[0].offset_ms = 1;
  audio::mix_stems_into(audio::StemSet{stems, 1500}, 10, 1500, 1, 0b10, out.data(), 2);
  EXPECT_FLOAT_EQ(out[0], 6.0f);
  stems[0].offset_ms = 0;
  // A stem prepared at half the engine rate is read at half steps.
  std::fill(out.begin(), out.end(), 0.0f);
  audio::mix_stems_into(audio::StemSet{stems, 500}, 3, 1000, 0, 0b10, out.data(), 2);
  EXPECT_FLOAT_EQ(out[0], 1.5f);
  // Past the end and disabled or silent stems add nothing.
  std::fill(out.begin(), out.end(), 0.0f);
  audio::mix_stems_into(set, 100, 1000, 0, 0b10, out.data(), 2);
  stems[0].enabled = false;
  audio::mix_stems_into(set, 50, 1000, 0, 0b10, out.data(), 2);
  stems[0].enabled = true;
  stems[0].volume = 0.0f;
  audio::mix_stems_into(set, 50, 1000, 0, 0b10, out.data(), 2);
  EXPECT_EQ(out[0], 0.0f);
}

// Stems are added to each sample one after another in list order, whether
// several are taken together or not: with values far apart in size, any
// other grouping of the additions would round differently.
TEST(MixStems, ManyStemsAddToEachSampleInListOrder) {
  constexpr std::size_t kFrames = 3000;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const std::vector<float> scales = {1e7f, 1.0f, -1e7f, 3e-3f, 1.0f, 1e6f, -1e6f, 0.5f, 2e-4f};
  std::vector<std::vector<float>> samples;
  std::vector<LoadedStem> stems;
  for (std::size_t s = 0; s < scales.size(); ++s) {
    std::vector<float> pcm(2 * kFrames);
    for (float& x : pcm) x = value(random) * scales[s];
    samples.push_back(pcm);
    LoadedStem stem;
    stem.prepared = make_stem(pcm);
    stem.volume = 0.25f + 0.125f * static_cast<float>(s);
    stems.push_back(stem);
  }
  // All but one cover the same samples and go together; that one starts
  // 20 ms in (960 frames, within a block). From frame 1500 the others end
  // within the chunk while it goes on.
  stems[5].offset_ms = 20;
  const std::size_t chunk = 2048;
  for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{1500}}) {
    std::vector<float> out(2 * chunk, 0.0f);
    audio::mix_stems_into(audio::StemSet{stems, 48'000}, first, 48'000, 0, 1, out.data(), out.size());
    for (std::size_t j = 0; j < chunk; ++j) {
      for (std::size_t c = 0; c < 2; ++c) {
        float expected = 0.0f;
        for (std::size_t s = 0; s < stems.size(); ++s) {
          const std::int64_t shift = stems[s].offset_ms * 48;
          const std::int64_t frame = static_cast<std::int64_t>(first + j) - shift;
          if (frame < 0 || frame >= static_cast<std::int64_t>(kFrames)) continue;
          expected += samples[s][2 * static_cast<std::size_t>(frame) + c] * stems[s].volume;
        }
        ASSERT_EQ(out[2 * j + c], expected) << "from " << first << ", frame " << j << ", channel " << c;
      }
    }
  }
}

class WorkerQueues : public ::testing::Test {
 protected:
  WorkerQueues() : worker_(shared_) {}
  void load(std::uint64_t mask, std::size_t frames = 96'000) {
    auto loaded = std::make_shared<audio::LoadedStems>();
    loaded->stems.resize(1);
    loaded->stems[0].prepared = make_stem(ramp(frames));
    loaded->stems[0].output_mask = mask;
    shared_.loaded_stems.store(loaded);
  }
  std::vector<audio::QueuedFrame> drain(std::size_t output) {
    std::vector<audio::QueuedFrame> out;
    audio::QueuedFrame frame;
    while (shared_.frame_queues[output]->try_pop(frame)) out.push_back(frame);
    return out;
  }
  void run_until_full() {
    for (int i = 0; i < 100; ++i) {
      if (worker_.pass() != audio::TimestretchWorker::Pass::Produced) return;
    }
  }
  audio::EngineShared shared_;
  audio::TimestretchWorker worker_;
};

TEST_F(WorkerQueues, NoStemsLeavesTheQueuesEmpty) {
  EXPECT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Idle);
  EXPECT_EQ(shared_.frame_queues[0]->size_approx(), 0u);
}

TEST_F(WorkerQueues, PassThroughStampsEveryFrameWithItsSongTime) {
  shared_.output_count.store(2);
  load(0b10);
  shared_.position_frames.store(1000);
  shared_.publish(false);
  run_until_full();
  const auto silent = drain(0);
  const auto routed = drain(1);
  ASSERT_GE(routed.size(), audio::kStretchFillTarget);
  ASSERT_EQ(silent.size(), routed.size());
  for (std::size_t k = 0; k < routed.size(); k += 997) {
    EXPECT_EQ(silent[k].left, 0.0f);
    EXPECT_DOUBLE_EQ(routed[k].song_time, (1000.0 + static_cast<double>(k)) / 48'000.0);
    EXPECT_DOUBLE_EQ(routed[k].frame_seconds, 1.0 / 48'000.0);
    EXPECT_EQ(routed[k].left, static_cast<float>(1000 + k));
    EXPECT_EQ(routed[k].right, -static_cast<float>(1000 + k));
  }
}

TEST_F(WorkerQueues, ARateOffOneGoesThroughTheStretcher) {
  load(1);
  shared_.playback_rate_milli.store(999);
  shared_.publish(false);
  run_until_full();
  const auto frames = drain(0);
  ASSERT_GE(frames.size(), audio::kStretchFillTarget);
  EXPECT_DOUBLE_EQ(frames[10].frame_seconds, 0.999 / 48'000.0);
  // SoundTouch's start-up delay and overlap show: the ramp is not copied.
  bool differs = false;
  for (std::size_t k = 0; k < 4096 && !differs; ++k) differs = frames[k].left != static_cast<float>(k);
  EXPECT_TRUE(differs);
}

TEST_F(WorkerQueues, AStartPublishSwapsOnlyOnceTheNewAudioIsAhead) {
  load(1);
  shared_.publish(false);
  run_until_full();
  const std::size_t old_size = shared_.frame_queues[0]->size_approx();
  // The loaded audio changes (louder) without moving the position.
  auto louder = std::make_shared<audio::LoadedStems>(*shared_.loaded_stems.load());
  louder->stems[0].volume = 2.0f;
  shared_.loaded_stems.store(louder);
  shared_.publish(true);
  EXPECT_EQ(shared_.frame_queues[0]->size_approx(), old_size) << "a start publish keeps the queued frames";
  ASSERT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Produced);
  EXPECT_EQ(shared_.frame_queues[0]->size_approx(), old_size) << "2,048 frames are not yet 4,096 ahead";
  ASSERT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Produced);
  const auto swapped = drain(0);
  ASSERT_EQ(swapped.size(), 4096u);
  EXPECT_DOUBLE_EQ(swapped[0].song_time, 0.0);
  EXPECT_EQ(swapped[5].left, 10.0f);
}

// A mix change while playing: the new audio takes over where playback has
// got to since the publish, so nothing already heard is heard again.
TEST_F(WorkerQueues, AStartPublishSwapsInAtThePlacePlaybackHasReached) {
  load(1);
  shared_.publish(false);
  run_until_full();
  // 3,000 frames played, then the mix changes (louder).
  for (int i = 0; i < 3000; ++i) {
    audio::QueuedFrame frame;
    ASSERT_TRUE(shared_.frame_queues[0]->try_pop(frame));
  }
  shared_.position_frames.store(3000);
  auto louder = std::make_shared<audio::LoadedStems>(*shared_.loaded_stems.load());
  louder->stems[0].volume = 2.0f;
  shared_.loaded_stems.store(louder);
  shared_.publish(true);
  ASSERT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Produced);  // starts the new audio at 3,000
  shared_.position_frames.store(5500);  // 2,500 more played meanwhile
  for (int i = 0; i < 4; ++i) ASSERT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Produced);
  const auto frames = drain(0);
  ASSERT_FALSE(frames.empty());
  EXPECT_DOUBLE_EQ(frames[0].song_time, 5500.0 / 48'000.0);
  EXPECT_EQ(frames[0].left, 2.0f * 5500.0f);
  EXPECT_EQ(frames[1].left, 2.0f * 5501.0f);
}

// After a seek the worker mixes from the song frame of the new position:
// output frames at the playback rate, round(position × rate) in song frames.
// At 0.75, 60 s is output frame 640,000 at 8 kHz and song frame 480,000.
TEST_F(WorkerQueues, AfterASeekAtAnotherRateTheStretchedAudioIsFromTheSongTimeOfItsStamps) {
  constexpr std::uint32_t kEngineRate = 8000;
  constexpr std::size_t kFrames = 560'000;  // 70 s
  std::vector<float> ramp_seconds(kFrames * 2);
  for (std::size_t i = 0; i < kFrames; ++i) {
    ramp_seconds[2 * i] = static_cast<float>(i) / kEngineRate;  // the sample is its song time
    ramp_seconds[2 * i + 1] = ramp_seconds[2 * i];
  }
  auto loaded = std::make_shared<audio::LoadedStems>();
  loaded->stems.resize(1);
  loaded->stems[0].prepared = make_stem(ramp_seconds);
  loaded->sample_rate = kEngineRate;
  shared_.loaded_stems.store(loaded);
  shared_.sample_rate_hz.store(kEngineRate);
  shared_.playback_rate_milli.store(750);
  shared_.position_frames.store(640'000);
  shared_.publish(false);
  run_until_full();
  const auto frames = drain(0);
  ASSERT_GE(frames.size(), 8000u);
  EXPECT_DOUBLE_EQ(frames[0].song_time, 60.0);
  // Past the stretcher's start-up delay the audio is from the song time its
  // stamps say, within the stretcher's overlap windows.
  for (std::size_t k = 4000; k < 8000; k += 500) {
    EXPECT_NEAR(frames[k].left, frames[k].song_time, 0.2) << k;
  }
}

TEST_F(WorkerQueues, AResetPublishRefillsFromTheNewPosition) {
  load(1);
  shared_.publish(false);
  run_until_full();
  shared_.position_frames.store(48'000);
  shared_.publish(false);
  EXPECT_EQ(shared_.frame_queues[0]->size_approx(), 0u);
  ASSERT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Produced);
  const auto frames = drain(0);
  ASSERT_EQ(frames.size(), 2048u);
  EXPECT_DOUBLE_EQ(frames[0].song_time, 1.0);
  EXPECT_EQ(frames[0].left, 48'000.0f);
}

TEST_F(WorkerQueues, BlockStemStatesReplaceTheLoadedMixFromTheirStart) {
  load(1);
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->blocks.resize(2);
  plan->blocks[1].start_seconds = 0.02;  // frame 960
  auto muted = std::make_shared<std::vector<LoadedStem>>(shared_.loaded_stems.load()->stems);
  (*muted)[0].enabled = false;
  plan->blocks[1].stem_states = muted;
  plan->blocks[1].stem_sample_rate = 48'000;
  shared_.playback_plan.store(plan);
  shared_.publish(false);
  ASSERT_EQ(worker_.pass(), audio::TimestretchWorker::Pass::Produced);
  const auto frames = drain(0);
  ASSERT_EQ(frames.size(), 2048u);
  EXPECT_EQ(frames[959].left, 959.0f);
  EXPECT_EQ(frames[960].left, 0.0f);
}

// Counts the waits of the thread that waits on it: each is one wake-up.
class CountingClock final : public core::Clock {
 public:
  explicit CountingClock(const core::Clock& inner) : inner_(inner) {}
  double now_ms() const override { return inner_.now_ms(); }
  core::Wake wait_until(double deadline_ms, std::stop_token stop,
                        const std::function<bool()>& woken) const override {
    waits_.fetch_add(1);
    return inner_.wait_until(deadline_ms, std::move(stop), woken);
  }
  void notify_all() const override { inner_.notify_all(); }
  std::uint64_t waits() const { return waits_.load(); }

 private:
  const core::Clock& inner_;
  mutable std::atomic<std::uint64_t> waits_{0};
};

// A sound server takes a stream's frames in bursts, not one by one: with
// the engine's 100 ms stream, 2,160 frames every 45 ms. The worker playing
// against it for 10 s of virtual time must not wake again and again to find
// its queue still full: at most once per refill's worth of playing time. A
// device that takes nothing while the transport plays (burst 0) must not
// make it spin either. Every burst finds all its frames, stamped with the
// song times that follow on from the last (no gap, nothing late), and
// leaves the queue at most one burst short of its target.
TEST(StretchWorkerThread, WakesOncePerRefillAgainstADeviceThatTakesFramesInBursts) {
  struct Case {
    const char* name;
    std::uint32_t rate_milli;
    std::size_t burst_frames;
  };
  const Case cases[] = {
      {"passed through, bursts of 45 ms", 1000, 2160},
      {"stretched to 0.8, bursts of 45 ms", 800, 2160},
      {"passed through, 5.33 ms buffers", 1000, 256},
      {"device taking nothing while playing", 1000, 0},
  };
  constexpr double kRateHz = 48'000.0;
  constexpr double kPlayMs = 10'000.0;
  const auto stem = make_stem(ramp(96'000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::VirtualClock clock;
    CountingClock time(clock);
    auto shared = std::make_shared<audio::EngineShared>();
    auto loaded = std::make_shared<audio::LoadedStems>();
    loaded->stems.resize(1);
    loaded->stems[0].prepared = stem;
    shared->loaded_stems.store(loaded);
    // Looped over the stem's 2 s, so that it plays on without a seek.
    shared->playback_plan.store(std::make_shared<PlaybackPlan>(loop_plan(0.0, 2.0)));
    shared->playback_rate_milli.store(c.rate_milli);
    shared->publish(false);
    shared->playing.store(true);
    std::jthread worker([&](std::stop_token stop) { audio::timestretch_worker(shared, stop, time); });
    ASSERT_TRUE(clock.wait_for_waiters(1)) << "the worker filled its queue and waits";
    ASSERT_GE(shared->frame_queues[0]->size_approx(), audio::kStretchFillTarget);
    const std::uint64_t waits_at_start = time.waits();

    const double rate = c.rate_milli / 1000.0;
    const double burst_ms = static_cast<double>(c.burst_frames) * 1000.0 / kRateHz;
    std::uint64_t played = 0;
    double next_burst = c.burst_frames != 0 ? burst_ms : kPlayMs;
    while (next_burst <= kPlayMs) {
      // Time moves to each of the worker's deadlines in turn, so that it
      // wakes at the moment it asked for and sees that moment.
      for (;;) {
        ASSERT_TRUE(clock.wait_for_waiters(1));
        const std::optional<double> deadline = clock.next_deadline_ms();
        if (!deadline || *deadline > next_burst) break;
        clock.advance_to_next_deadline();
      }
      clock.advance(next_burst - clock.now_ms());
      if (c.burst_frames == 0) break;
      audio::QueuedFrame frame;
      for (std::size_t k = 0; k < c.burst_frames; ++k, ++played) {
        ASSERT_TRUE(shared->frame_queues[0]->try_pop(frame)) << "a gap at output frame " << played;
        const double expected = static_cast<double>(played) / kRateHz * rate;
        ASSERT_NEAR(frame.song_time, expected, 0.1 / kRateHz) << "output frame " << played;
      }
      ASSERT_GE(shared->frame_queues[0]->size_approx() + c.burst_frames, audio::kStretchFillTarget)
          << "after output frame " << played;
      // The clock-owning renderer moves the position on by what it played.
      shared->position_frames.fetch_add(c.burst_frames);
      next_burst += burst_ms;
    }
    ASSERT_TRUE(clock.wait_for_waiters(1));
    const double refills = clock.now_ms() * kRateHz / 1000.0 / static_cast<double>(audio::kStretchRefillFrames);
    EXPECT_LE(static_cast<double>(time.waits() - waits_at_start), refills + 2.0)
        << "wake-ups in " << clock.now_ms() << " ms of playing";
  }
}

}  // namespace
