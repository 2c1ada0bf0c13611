// The render callback's cost per 256-frame buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "audio/audio_engine.hpp"
#include "audio/mixed_output_renderer.hpp"

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kFrames = 256;
constexpr double kPeriodNs = 1e9 * kFrames / kRate;  // 5.33 ms

// Keeps the queues of the first `outputs` outputs ahead of the clock.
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

void run(benchmark::State& state, std::size_t outputs) {
  audio::AudioEngine engine;
  auto& shared = *engine.shared();
  prepare(shared);
  std::vector<std::unique_ptr<audio::MixedOutputRenderer>> renderers;
  for (std::size_t i = 0; i < outputs; ++i) {
    audio::RouteSpec route{static_cast<std::uint32_t>(i), 0, 1, false};
    renderers.push_back(std::make_unique<audio::MixedOutputRenderer>(
        engine.shared(), shared.stream_generation.load(), 2, std::span(&route, 1), kRate, i == 0));
  }
  Feeder feeder(shared, outputs);
  feeder.top_up();
  std::vector<float> buffer(kFrames * 2);
  double rendered_ns = 0;
  std::int64_t buffers = 0;
  for (auto _ : state) {
    if (feeder.low()) {
      state.PauseTiming();
      feeder.top_up();
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& renderer : renderers) renderer->render_rt(buffer);
    rendered_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++buffers;
    benchmark::DoNotOptimize(buffer.data());
  }
  const double per_buffer = rendered_ns / static_cast<double>(buffers);
  state.counters["ns_per_buffer"] = per_buffer;
  state.counters["period_share"] = per_buffer / kPeriodNs;
  if (shared.underrun_count.load() != 0) state.SkipWithError("underruns while measuring");
}

void BM_RenderStereoWithClick(benchmark::State& state) { run(state, 1); }
void BM_Render16Outputs(benchmark::State& state) { run(state, 16); }

BENCHMARK(BM_RenderStereoWithClick);
BENCHMARK(BM_Render16Outputs);

}  // namespace
