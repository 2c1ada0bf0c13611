// The time-stretch worker's cost: mixing 8 stereo stems into one output and
// stretching them, driven pass by pass with the queue drained after each.
// `realtime_x` is seconds of audio produced per CPU second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "audio/engine_shared.hpp"
#include "audio/pcm_cache_file.hpp"
#include "audio/timestretch_worker.hpp"

namespace {

constexpr std::size_t kStemFrames = 10 * 48'000;

std::shared_ptr<const audio::LoadedStems> eight_stems() {
  static std::shared_ptr<const audio::LoadedStems> stems = [] {
    auto loaded = std::make_shared<audio::LoadedStems>();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int s = 0; s < 8; ++s) {
      std::vector<float> samples(kStemFrames * 2);
      const double hz = 110.0 * (s + 1);
      for (std::size_t i = 0; i < kStemFrames; ++i) {
        const float tone = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000.0));
        samples[2 * i] = tone + noise(random);
        samples[2 * i + 1] = tone + noise(random);
      }
      auto writer = audio::PcmWriter::create(std::filesystem::temp_directory_path().string());
      if (!writer || !writer->write_all(samples)) std::abort();
      auto mapped = audio::map_pcm_file(*writer);
      if (!mapped) std::abort();
      auto prepared = std::make_shared<audio::PreparedStem>();
      prepared->frame_count = kStemFrames;
      prepared->pcm = *mapped;
      audio::LoadedStem stem;
      stem.id = "stem-" + std::to_string(s);
      stem.prepared = prepared;
      stem.volume = 0.8f;
      loaded->stems.push_back(stem);
    }
    return loaded;
  }();
  return stems;
}

void BM_StretchWorker(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) / 1000.0;
  audio::EngineShared shared(audio::monotonic_engine_time());
  shared.loaded_stems.store(eight_stems());
  shared.playback_rate_milli.store(static_cast<std::uint32_t>(state.range(0)));
  shared.publish(false);
  audio::TimestretchWorker worker(shared);
  std::uint64_t frames = 0;
  std::uint64_t song_frames = 0;
  for (auto _ : state) {
    if (worker.pass() != audio::TimestretchWorker::Pass::Produced) state.SkipWithError("the worker did not produce");
    frames += shared.frame_queues[0]->clear();
    song_frames += audio::kStretchChunkFrames;
    if (song_frames + audio::kStretchChunkFrames >= kStemFrames) {
      // Back to the start before the stems run out, as a loop would.
      state.PauseTiming();
      shared.publish(false);
      song_frames = 0;
      state.ResumeTiming();
    }
  }
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(frames) / 48'000.0, benchmark::Counter::kIsRate);
  state.SetLabel("8 stereo stems at rate " + std::to_string(rate).substr(0, 4));
}

BENCHMARK(BM_StretchWorker)->Arg(800)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
