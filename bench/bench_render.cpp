// The render callback's cost per 256-frame buffer, against the 5.33 ms the
// buffer lasts at 48 kHz: min, median, p99 and max, and the median's and the
// p99's share of the buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "audio/engine_shared.hpp"
#include "audio/mixed_output_renderer.hpp"
#include "bench_support.hpp"

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kFrames = 256;
constexpr double kPeriodUs = 1e6 * kFrames / kRate;  // 5.33 ms

// Keeps the queues of the first `outputs` outputs ahead of the clock, as the
// time-stretch worker would.
class Feeder {
 public:
  Feeder(audio::EngineShared& shared, std::size_t outputs) : shared_(shared), outputs_(outputs) {}
  void top_up() {
    const std::uint64_t target = shared_.position_frames.load() + 40'000;
    for (; next_ < target; ++next_) {
      const double t = static_cast<double>(next_) / kRate;
      const audio::QueuedFrame frame{t, 1.0 / kRate, 0.25f, -0.25f};
      for (std::size_t i = 0; i < outputs_; ++i) shared_.frame_queues[i]->try_push(frame);
    }
  }
  bool low() const { return next_ - shared_.position_frames.load() < 2 * kFrames; }

 private:
  audio::EngineShared& shared_;
  std::size_t outputs_;
  std::uint64_t next_ = 0;
};

void prepare(audio::EngineShared& shared) {
  shared.playing = true;
  shared.metronome_enabled = true;
  shared.metronome_output_mask = ~0ull;
  shared.loaded_stems.store(std::make_shared<const audio::LoadedStems>());
  auto plan = std::make_shared<audio::PlaybackPlan>();
  for (int i = 0; i < 16; ++i) plan->blocks.push_back({i * 30.0, 100.0 + i, 0.0, 4, nullptr});
  shared.playback_plan.store(plan);
}

// `outputs` streams of one stereo route each, the first owning the clock.
void run(benchmark::State& state, std::size_t outputs) {
  // The record alone, without an engine: an engine's time-stretch worker
  // would fill the same queues with frames of its own.
  auto shared = std::make_shared<audio::EngineShared>();
  prepare(*shared);
  std::vector<std::unique_ptr<audio::MixedOutputRenderer>> renderers;
  for (std::size_t i = 0; i < outputs; ++i) {
    audio::RouteSpec route{static_cast<std::uint32_t>(i), 0, 1, false};
    renderers.push_back(std::make_unique<audio::MixedOutputRenderer>(
        shared, shared->stream_generation.load(), 2, std::span(&route, 1), kRate, i == 0));
  }
  Feeder feeder(*shared, outputs);
  feeder.top_up();
  std::vector<float> buffer(kFrames * 2);
  tessaro_bench::Spread micros;
  for (auto _ : state) {
    if (feeder.low()) {
      state.PauseTiming();
      feeder.top_up();
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& renderer : renderers) renderer->render_rt(buffer);
    micros.add(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(buffer.data());
  }
  // Microseconds per buffer for all the streams together, and the median's
  // share of the buffer's own duration.
  micros.report(state, "us");
  state.counters["us_p99"] = micros.quantile(0.99);
  state.counters["period_share"] = micros.median() / kPeriodUs;
  state.counters["p99_period_share"] = micros.quantile(0.99) / kPeriodUs;
  state.counters["load_average"] = tessaro_bench::load_average();
  if (shared->underrun_count.load() != 0) state.SkipWithError("underruns while measuring");
}

void BM_RenderStereoWithClick(benchmark::State& state) { run(state, 1); }
void BM_Render16Outputs(benchmark::State& state) { run(state, 16); }

BENCHMARK(BM_RenderStereoWithClick)->Iterations(tessaro_bench::iterations(50'000));
BENCHMARK(BM_Render16Outputs)->Iterations(tessaro_bench::iterations(10'000));

}  // namespace
