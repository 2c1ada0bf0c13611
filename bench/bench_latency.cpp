// End-to-end latency: from "audio_play" to the first non-silent frame heard
// on the sink's monitor, through the real sound server. Each iteration
// plays the click from a stopped transport and times, by hand, how long the
// first click takes to reach the monitor (recorded in 32-frame fragments,
// so the figure includes up to about 1 ms of capture granularity).
// Needs the test sound server: scripts/test-services start DIR && . DIR/env.
// The sink is $TESSARO_BENCH_SINK (default "stage_a").
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/audio_engine.hpp"
#include "audio/output_setup.hpp"
#include "kestrin/kestrin_core.hpp"

namespace {

std::string bench_sink() {
  const char* sink = std::getenv("TESSARO_BENCH_SINK");
  return sink != nullptr && *sink != '\0' ? sink : "stage_a";
}

void BM_PlayToFirstSound(benchmark::State& state) {
  const std::string sink = bench_sink();
  audio::AudioEngine engine;
  core::PoisonMutex<kestrin::KestrinCore> companion;
  audio::AudioRouteInput route{"o", sink, audio::AudioRouteMode::Stereo, {0, 1}};
  if (auto opened = audio::initialize_command(engine, companion, {route}, "o", std::nullopt, true); !opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48'000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = 32 * 8;
  int error = 0;
  const std::string monitor = sink + ".monitor";
  pa_simple* recorder = pa_simple_new(nullptr, "tessaro-bench", PA_STREAM_RECORD, monitor.c_str(), "latency", &format,
                                      nullptr, &attr, &error);
  if (recorder == nullptr) {
    state.SkipWithError(("recording the monitor failed: " + std::string(pa_strerror(error))).c_str());
    return;
  }
  engine.set_metronome_grid(120.0, 4, 0.0);
  engine.set_metronome_enabled(true);
  engine.click_only(60.0);
  float block[32 * 2];
  double total_ms = 0;
  for (auto _ : state) {
    engine.pause();
    engine.seek(0.0);
    // Let the stopped output reach the monitor as silence, then drop what
    // was captured so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pa_simple_flush(recorder, &error);
    const auto started = std::chrono::steady_clock::now();
    engine.play();
    bool heard = false;
    while (!heard) {
      if (pa_simple_read(recorder, block, sizeof block, &error) < 0) {
        state.SkipWithError("reading the monitor failed");
        break;
      }
      for (float sample : block) heard = heard || std::abs(sample) > 1e-3f;
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
        state.SkipWithError("nothing was heard within 5 s");
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    total_ms += seconds * 1000.0;
  }
  state.counters["latency_ms"] = state.iterations() > 0 ? total_ms / static_cast<double>(state.iterations()) : 0.0;
  state.counters["reported_output_latency_ms"] = engine.clock().output_latency_ms;
  engine.pause();
  pa_simple_free(recorder);
}

BENCHMARK(BM_PlayToFirstSound)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
