// A coordinated start of the group on two devices: a LAN master and a
// joiner in one room over loopback, each with the program's engine playing
// to a private null sink of the test sound server. Each iteration prepares
// entry 0 everywhere, publishes the playing command for a moment one second
// ahead, and compares the moments the two sinks' monitors heard the entry
// begin:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_group_start
//
// Counters: skew_ms_min / _median / _max (joiner heard minus master heard,
// signed), master_error_ms_* (master heard minus the agreed moment),
// starts, unheard, and skew_median_over_goal / skew_max_abs_over_goal, the
// median and the largest size of the skew against the 2 ms goal (at most 1
// meets it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "group_output.hpp"
#include "core/clock.hpp"
#include "support/group/native_group_room.hpp"
#include "support/platform/pulse_test_support.hpp"

namespace {

constexpr double kGoalMs = 2.0;
constexpr float kLoud = 0.02f;

void BM_GroupStartSkew(benchmark::State& state) {
  pulse_test::PrivateSink sink_master("bench_group_master", 48'000, 2);
  pulse_test::PrivateSink sink_joiner("bench_group_joiner", 48'000, 2);
  if (!sink_master.loaded() || !sink_joiner.loaded()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
    return;
  }
  group_room::GroupDevice master(std::make_shared<core::MonotonicClock>());
  group_room::GroupDevice joiner(std::make_shared<core::MonotonicClock>());
  pulse_test::TimedMonitor monitor_master(sink_master.name(), 2, 48'000);
  pulse_test::TimedMonitor monitor_joiner(sink_joiner.name(), 2, 48'000);
  std::string problem;
  if (!group_bench::open_output(master, sink_master, monitor_master, problem) ||
      !group_bench::open_output(joiner, sink_joiner, monitor_joiner, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  if (auto opened = group_room::open_room(master, joiner, "5151"); !opened) {
    state.SkipWithError(("the room did not open: " + opened.error()).c_str());
    return;
  }
  stem_test::TempDir dir;
  const app::Json plan = group_test::make_plan(group_test::uniform(2, {.duration = 0.5, .brk = 0.3}), true);
  const std::vector<app::Json> songs = {
      group_room::group_song(0, setlist_test::write_tone(dir, "a.wav", 0.5, 330.0), 0.5, 0.3, "o"),
      group_room::group_song(1, setlist_test::write_tone(dir, "b.wav", 0.5, 440.0), 0.5, 0.3, "o")};
  for (group_room::GroupDevice* device : {&master, &joiner}) {
    if (auto prepared = group_room::prepare(*device, "5151", plan, songs); !prepared) {
      state.SkipWithError(("the set could not be prepared: " + prepared.error()).c_str());
      return;
    }
  }

  tessaro_bench::Spread skews;
  tessaro_bench::Spread master_errors;
  std::size_t unheard = 0;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const std::string prepare_id = "bench:" + std::to_string(++counter);
    const std::string play_id = "bench:" + std::to_string(++counter);
    auto at = group_room::play_entry0(master, joiner, plan, prepare_id, play_id, 1000);
    if (!at) {
      state.SkipWithError(at.error().c_str());
      return;
    }
    // The agreed moment on the monotonic clock the monitors stamp with.
    const double offset_ms = local_session::clock_ms() - core::monotonic_ms_rt();
    const auto agreed_ns = static_cast<std::int64_t>((*at - offset_ms) * 1e6);
    // The previous set was paused by the preparation well before this.
    const std::int64_t from_ns = agreed_ns - 200'000'000;
    std::optional<std::int64_t> heard_master;
    std::optional<std::int64_t> heard_joiner;
    group_room::eventually(
        [&] {
          heard_master = monitor_master.first_loud_after(from_ns, 0, kLoud);
          heard_joiner = monitor_joiner.first_loud_after(from_ns, 0, kLoud);
          return heard_master && heard_joiner;
        },
        std::chrono::seconds(5));
    if (!heard_master || !heard_joiner) {
      ++unheard;
      continue;
    }
    skews.add(static_cast<double>(*heard_joiner - *heard_master) / 1e6);
    master_errors.add(static_cast<double>(*heard_master - agreed_ns) / 1e6);
  }
  skews.report(state, "skew_ms");
  master_errors.report(state, "master_error_ms");
  state.counters["starts"] = static_cast<double>(skews.size());
  state.counters["unheard"] = static_cast<double>(unheard);
  state.counters["skew_median_over_goal"] = std::abs(skews.median()) / kGoalMs;
  state.counters["skew_max_abs_over_goal"] = std::max(std::abs(skews.min()), std::abs(skews.max())) / kGoalMs;
  if (unheard != 0) state.SkipWithError("a start was not heard on both sinks");
}

}  // namespace

BENCHMARK(BM_GroupStartSkew)->Iterations(tessaro_bench::iterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();
