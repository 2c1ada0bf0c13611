// Each next song of a native setlist against its planned moment: the end of
// the song before it plus that song's break, on the engine clock, compared
// with the moment the sink's monitor heard the song begin. The program is
// driven through its commands; each iteration plays a set of six short
// songs with breaks of 0.2 to 0.45 s on a private null sink of the test
// sound server:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_setlist_start
//
// A start's error is the heard moment minus the planned one (positive:
// late). Counters: start_error_ms_min / _median / _max (signed), starts
// (songs judged), unheard (songs the monitor did not hear), and
// median_over_goal and max_abs_over_goal, the median and the largest size
// of the error against the 2 ms goal (at most 1 meets it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/audio/setlist_listening.hpp"

namespace {

constexpr double kGoalMs = 2.0;

void BM_SetlistStartAfterBreak(benchmark::State& state) {
  pulse_test::PrivateSink sink("bench_setlist", 48'000, 2);
  if (!sink.loaded()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
    return;
  }
  auto clock = std::make_shared<core::MonotonicClock>();
  setlist_test::SetlistApp app(clock);
  const auto opened =
      app.call("audio_init", {{"outputs", {{{"id", "o"}, {"device", sink.name()}, {"channels", {0, 1}}}}},
                              {"metroOutputId", "o"}});
  if (!opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  pulse_test::TimedMonitor monitor(sink.name(), 2, 48'000);
  if (!monitor.ok() || !setlist_test::settle_output(app, monitor)) {
    state.SkipWithError("the sink's monitor could not be followed");
    return;
  }
  stem_test::TempDir dir;
  std::vector<setlist_test::ToneSong> songs;
  const int count = tessaro_bench::smoke() ? 2 : 6;
  for (int i = 0; i < count; ++i) {
    const std::string name = "song" + std::to_string(i) + ".wav";
    songs.push_back({setlist_test::write_tone(dir, name, 0.4, 330.0 + 55.0 * i), 0.4, 0.2 + 0.05 * i});
  }

  tessaro_bench::Spread errors;
  std::size_t unheard = 0;
  for (auto _ : state) {
    (void)app.call("audio_cancel_setlist");
    (void)app.call("audio_pause");
    const auto run = setlist_test::listen_to_setlist(app, *clock, monitor, songs);
    if (!run.problem.empty()) {
      state.SkipWithError(run.problem.c_str());
      return;
    }
    for (const auto& start : run.starts) {
      if (start.error_ms) {
        errors.add(*start.error_ms);
      } else {
        ++unheard;
      }
    }
  }
  errors.report(state, "start_error_ms");
  state.counters["starts"] = static_cast<double>(errors.size());
  state.counters["unheard"] = static_cast<double>(unheard);
  state.counters["median_over_goal"] = std::abs(errors.median()) / kGoalMs;
  state.counters["max_abs_over_goal"] = std::max(std::abs(errors.min()), std::abs(errors.max())) / kGoalMs;
  if (unheard != 0) state.SkipWithError("a song was not heard");
}

BENCHMARK(BM_SetlistStartAfterBreak)->Iterations(tessaro_bench::iterations(3))->Unit(benchmark::kSecond);

}  // namespace
