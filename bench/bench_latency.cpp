// Play to first sound, through the real sound server: how long after the
// engine's play the sink plays the first non-silent frame, beside the floor
// that a minimal client of the same server reaches on the same sink in the
// same run (a stream with the same buffer, silent until it writes a sound at
// the head of its queue).
//
// The sink's monitor is recorded without asking for any fragment size or
// latency, so the sink runs at the latency its players ask for, as it does
// on stage (a recorder asking for 32-frame fragments held the sink at
// 0.67 ms for everyone). The recording places every frame at the instant the
// sink played it from the stream's own timing reports, so its coarse
// fragments cost no precision. The latency the sink ran at over the timed
// starts (as the server configured it, read ten times a second) is reported
// beside the figures (`sink_latency_ms_*`). A start is only timed
// after the sink has played nothing loud for 150 ms. The first starts of
// each kind only warm the sink up: an idle null sink runs far ahead of the
// clock until a stream asks it for a short latency.
//
// Needs the test sound server: scripts/test-services start DIR && . DIR/env.
// The sink is $TESSARO_BENCH_SINK (default "stage_a").
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.hpp"
#include "bench_support.hpp"
#include "support/platform/pulse_test_support.hpp"
#include "audio/output_setup.hpp"
#include "kestrin/kestrin_core.hpp"
#include "platform/output_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48'000;
constexpr int kStarts = 20;     // timed starts of each kind
constexpr int kWarmUps = 3;     // untimed starts of each kind first
constexpr float kSilence = 1e-3f;

std::string bench_sink() {
  const char* sink = std::getenv("TESSARO_BENCH_SINK");
  return sink != nullptr && *sink != '\0' ? sink : "stage_a";
}

// The bench's own threads run real-time where allowed, so their timing is
// the server's and the engine's, not the scheduler's.
void raise_priority(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The floor: a plain stream on the same sink with the engine's buffer,
// writing silence, and at a start a sound written at the head of its queue
// by the starting thread itself.
class MinimalClient {
 public:
  explicit MinimalClient(const std::string& sink) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tessaro-bench-floor");
    pa_context_set_state_callback(context_, &MinimalClient::signal, this);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(loop_);
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, 2};
      stream_ = pa_stream_new(context_, "floor", &format, nullptr);
      pa_stream_set_state_callback(stream_, &MinimalClient::signal, this);
      pa_stream_set_write_callback(stream_, &MinimalClient::on_write, this);
      pa_buffer_attr attr{};
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      attr.tlength = kRate / 1000 * platform::kDefaultBufferMs * 8;
      pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
      while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_READY)
        pa_threaded_mainloop_wait(loop_);
      ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~MinimalClient() {
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  bool ready() const { return ready_; }

  // Sound from the head of the queue on (start) or silence (stop).
  void set_sounding(bool on) {
    pa_threaded_mainloop_lock(loop_);
    sounding_ = on;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    write(attr->tlength, PA_SEEK_RELATIVE_ON_READ);
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  static void signal(pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<MinimalClient*>(data)->loop_, 0); }
  static void signal(pa_stream*, void* data) { pa_threaded_mainloop_signal(static_cast<MinimalClient*>(data)->loop_, 0); }
  static void on_write(pa_stream*, size_t bytes, void* data) {
    static_cast<MinimalClient*>(data)->write(bytes, PA_SEEK_RELATIVE);
  }
  void write(std::size_t bytes, pa_seek_mode_t seek) {
    bytes -= bytes % 8;
    while (bytes > 0) {
      void* buffer = nullptr;
      std::size_t size = bytes;
      if (pa_stream_begin_write(stream_, &buffer, &size) < 0 || buffer == nullptr) return;
      size -= size % 8;
      auto* samples = static_cast<float*>(buffer);
      std::fill(samples, samples + size / 4, sounding_ ? 0.25f : 0.0f);
      pa_stream_write(stream_, buffer, size, nullptr, 0, seek);
      seek = PA_SEEK_RELATIVE;
      bytes -= size;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool sounding_ = false;  // loop lock
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// Times one start: `start` makes the sound, `stop` ends it again; the
// time from the call to the instant the sink played its first loud frame.
template <class Start, class Stop>
std::optional<double> time_start(pulse_test::TimedMonitor& monitor, Start start, Stop stop) {
  stop();
  // Silence long enough that the last sound has left the sink, with one
  // retry for a sound still on its way.
  const auto quiet = [&] {
    return !monitor.first_loud_after(pulse_test::TimedMonitor::now_ns() - 150'000'000, 0, kSilence);
  };
  std::this_thread::sleep_for(300ms);
  if (!quiet()) std::this_thread::sleep_for(300ms);
  if (!quiet()) return std::nullopt;
  const std::int64_t started = pulse_test::TimedMonitor::now_ns();
  start();
  std::optional<std::int64_t> heard;
  // Placed once a timing measurement has come after the sound.
  std::this_thread::sleep_for(350ms);
  pulse_test::eventually(
      [&] {
        heard = monitor.first_loud_after(started, 0, kSilence);
        return heard && *heard < pulse_test::TimedMonitor::now_ns() - 300'000'000;
      },
      3s);
  stop();
  if (!heard) return std::nullopt;
  return static_cast<double>(*heard - started) / 1e6;
}

void BM_PlayToFirstSound(benchmark::State& state) {
  const std::string sink = bench_sink();
  raise_priority(3);
  audio::AudioEngine engine;
  core::PoisonMutex<kestrin::KestrinCore> companion;
  audio::AudioRouteInput route{"o", sink, audio::AudioRouteMode::Stereo, {0, 1}};
  if (auto opened = audio::initialize_command(engine, companion, {route}, "o", std::nullopt, true); !opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  MinimalClient floor(sink);
  if (!floor.ready()) {
    state.SkipWithError("the minimal client could not open the sink");
    return;
  }
  pulse_test::TimedMonitor monitor(sink, 2, kRate, 0.0);
  if (!monitor.ok()) {
    state.SkipWithError("recording the monitor failed");
    return;
  }
  monitor.place_by_later_measurements();
  engine.set_metronome_grid(120.0, 4, 0.0);
  engine.set_metronome_enabled(true);
  engine.click_only(60.0);
  const auto engine_start = [&] { engine.play(); };
  const auto engine_stop = [&] {
    engine.pause();
    engine.seek(0.0);
  };
  const auto floor_start = [&] { floor.set_sounding(true); };
  const auto floor_stop = [&] { floor.set_sounding(false); };

  std::vector<double> engine_ms, floor_ms;
  int lost = 0;
  std::int64_t timed_from = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUps; ++i) {
      time_start(monitor, engine_start, engine_stop);
      time_start(monitor, floor_start, floor_stop);
    }
    // Alternating, so both meet the same conditions of the machine.
    timed_from = pulse_test::TimedMonitor::now_ns();
    for (int i = 0; i < kStarts; ++i) {
      if (auto ms = time_start(monitor, engine_start, engine_stop)) engine_ms.push_back(*ms); else ++lost;
      if (auto ms = time_start(monitor, floor_start, floor_stop)) floor_ms.push_back(*ms); else ++lost;
    }
    state.SetIterationTime(1.0);
  }
  if (engine_ms.empty() || floor_ms.empty()) {
    state.SkipWithError("no start was heard");
    return;
  }
  // Every start of each kind, in order: how they spread shows whether a
  // start meets the sink's latency as it stands or its median.
  for (const auto& [who, values] : {std::pair{"engine", &engine_ms}, std::pair{"floor", &floor_ms}}) {
    std::string line = std::string(who) + " starts (ms):";
    for (double ms : *values) line += " " + std::to_string(ms).substr(0, 5);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  const Spread ours = spread(engine_ms);
  const Spread base = spread(floor_ms);
  state.counters["engine_min_ms"] = ours.min;
  state.counters["engine_median_ms"] = ours.median;
  state.counters["engine_max_ms"] = ours.max;
  state.counters["floor_min_ms"] = base.min;
  state.counters["floor_median_ms"] = base.median;
  state.counters["floor_max_ms"] = base.max;
  state.counters["ratio_to_floor"] = base.median > 0 ? ours.median / base.median : 0.0;
  state.counters["reported_output_latency_ms"] = engine.clock().output_latency_ms;
  // What the sink ran at while the starts were timed.
  const auto sink_latency = monitor.sink_latency_since(timed_from);
  state.counters["sink_latency_ms_min"] = sink_latency.min_ms;
  state.counters["sink_latency_ms_median"] = sink_latency.median_ms;
  state.counters["sink_latency_ms_max"] = sink_latency.max_ms;
  state.counters["starts_not_heard"] = lost;
  state.counters["load_average"] = tessaro_bench::load_average();
}

BENCHMARK(BM_PlayToFirstSound)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
