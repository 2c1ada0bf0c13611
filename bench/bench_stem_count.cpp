// How many stems a song may have: the time-stretch worker mixing N distinct
// stereo stems into one output, at rate 1.0 (mixed and passed through) and
// 0.8 (mixed and stretched), one 2,048-frame chunk per iteration with the
// frame queue drained after each. The worker must make each second of audio
// in less than a second on one core, beside everything else the machine
// does while playing.
//
// Counters: `core_share`, the share of one core the worker needs to keep up
// (its time ÷ the time of the audio it made; 1 means no margin at all);
// `at_limit_share`, the same scaled to kMaxSongStems stems; `stems_per_core`,
// how many stems one core could mix at the very most.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "audio/engine_shared.hpp"
#include "audio/pcm_cache_file.hpp"
#include "audio/stem_loading.hpp"
#include "audio/timestretch_worker.hpp"
#include "bench_support.hpp"

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kStemFrames = kRate;  // one second each, played in a loop

// A folder of its own for the cache files, removed at exit.
struct Workspace {
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

Workspace& workspace() {
  static Workspace folder;
  return folder;
}

// Distinct stems, each its own mapped cache file as a load makes them, so
// the mix reads as much memory as a real song of that many stems.
std::vector<audio::LoadedStem>& stems(std::size_t count) {
  static std::vector<audio::LoadedStem> made;
  while (made.size() < count) {
    const double hz = 55.0 * static_cast<double>(made.size() % 40 + 1);
    std::vector<float> samples(kStemFrames * 2);
    for (std::size_t i = 0; i < kStemFrames; ++i) {
      const auto v = static_cast<float>(0.01 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
      samples[2 * i] = v;
      samples[2 * i + 1] = -v;
    }
    auto writer = audio::PcmWriter::create(workspace().path);
    if (!writer || !writer->write_all(samples)) std::abort();
    auto mapped = audio::map_pcm_file(*writer);
    if (!mapped) std::abort();
    auto prepared = std::make_shared<audio::PreparedStem>();
    prepared->frame_count = kStemFrames;
    prepared->pcm = *mapped;
    audio::LoadedStem stem;
    stem.id = "stem-" + std::to_string(made.size());
    stem.prepared = prepared;
    stem.volume = 0.8f;
    made.push_back(stem);
  }
  return made;
}

void BM_MixStems(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto rate_milli = static_cast<std::uint32_t>(state.range(1));
  auto loaded = std::make_shared<audio::LoadedStems>();
  const auto& all = stems(count);
  loaded->stems.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  loaded->sample_rate = kRate;

  audio::EngineShared shared;
  shared.loaded_stems.store(loaded);
  shared.playback_rate_milli.store(rate_milli);
  shared.publish(false);
  audio::TimestretchWorker worker(shared);
  std::uint64_t frames = 0;
  std::uint64_t song_frames = 0;
  double worked = 0.0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    if (worker.pass() != audio::TimestretchWorker::Pass::Produced) state.SkipWithError("the worker did not produce");
    worked += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    frames += shared.frame_queues[0]->clear();
    song_frames += audio::kStretchChunkFrames;
    if (song_frames + audio::kStretchChunkFrames >= kStemFrames) {
      // Back to the start before the stems run out, as a loop would.
      shared.publish(false);
      song_frames = 0;
    }
  }
  const double audio_seconds = static_cast<double>(frames) / kRate;
  const double share = audio_seconds > 0.0 ? worked / audio_seconds : 0.0;
  state.counters["core_share"] = share;
  state.counters["at_limit_share"] =
      share * static_cast<double>(audio::kMaxSongStems) / static_cast<double>(count);
  state.counters["stems_per_core"] = share > 0.0 ? static_cast<double>(count) / share : 0.0;
  state.SetLabel(std::to_string(count) + " stems at rate " + std::to_string(rate_milli / 1000.0).substr(0, 4));
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// A smoke run mixes the smallest set once at each rate.
BENCHMARK(BM_MixStems)
    ->ArgsProduct(tessaro_bench::smoke() ? std::vector<std::vector<std::int64_t>>{{16}, {1000, 800}}
                                         : std::vector<std::vector<std::int64_t>>{{16, 128, 512, 1024}, {1000, 800}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(tessaro_bench::smoke() ? 1e-6 : 0.5)
    ->Repetitions(tessaro_bench::smoke() ? 1 : 3)
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest)
    ->ReportAggregatesOnly(true);

}  // namespace
