#pragma once
// Plays a native setlist on a sink of the test sound server and tells, for
// every song after the first, when it was planned to be heard (the end of the
// song before it plus that song's break, on the engine clock) and when the
// sink's monitor heard it begin. Shared by the sound test and the benchmark.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/timestretch_worker.hpp"
#include "support/audio/setlist_fixture.hpp"
#include "support/platform/pulse_test_support.hpp"

namespace setlist_test {

// One song after the first: its planned moment and what was heard.
struct HeardStart {
  std::uint32_t entry = 0;
  double planned_ms = 0.0;                // engine clock
  double status_wait_ms = 0.0;            // "transition_wait_ms" just after the swap
  double status_age_ms = 0.0;             // engine time between the swap and that status
  double heard_delay_ms = 0.0;            // how far behind the render the sink was heard at the swap
  std::optional<double> error_ms;         // heard minus planned; none: not heard
  std::optional<double> heard_break_ms;   // from the last sound of the song before to this one's first
  std::optional<double> playing_after_ms;  // when playback began, as seen 1 ms apart, minus the planned moment
};

struct ListenedSetlist {
  std::vector<HeardStart> starts;
  std::string problem;  // why the run could not be judged, or empty
};

// A song of a tone `seconds` long followed by `break_sec` of silence.
struct ToneSong {
  std::string path;
  double seconds = 0.0;
  double break_sec = 0.0;
};

// The engine's clock must be `clock` (a monotonic clock, so its moments can
// be placed on the monitor's), `sink` already opened as the only output, and
// `monitor` recording it. Waits in real time while the set plays.
inline ListenedSetlist listen_to_setlist(SetlistApp& app, const core::MonotonicClock& clock,
                                         pulse_test::TimedMonitor& monitor, const std::vector<ToneSong>& tones) {
  using namespace std::chrono_literals;
  ListenedSetlist out;
  Json songs = Json::array();
  for (std::size_t i = 0; i < tones.size(); ++i) {
    songs.push_back(song(static_cast<std::uint32_t>(i), {stem("a", tones[i].path, 1.0, "o")}, tones[i].seconds,
                         tones[i].break_sec));
  }
  auto check = [&](const app::Reply& reply, const char* what) {
    if (!reply && out.problem.empty()) out.problem = std::string(what) + ": " + reply.error();
    return reply.has_value();
  };
  if (!check(app.call("audio_load_stems", {{"stems", songs[0]["stemSets"][0]}}), "audio_load_stems") ||
      !check(app.call("audio_performance_plan", {{"plan", songs[0]["plan"]}}), "audio_performance_plan") ||
      !check(app.call("audio_setlist", {{"songs", songs}}), "audio_setlist")) {
    return out;
  }
  audio::EngineShared& s = app.shared();
  // The first song is played once the stretch worker has queued its start,
  // as a musician presses play on a song that has loaded. Played before, on
  // a busy machine the worker may not yet have made a frame when the sink
  // takes its first buffers: the song's time runs on silent, and so much of
  // a short first song can go unheard that there is no end to count its
  // break from.
  if (!pulse_test::eventually([&] { return s.frame_queues[0]->size_approx() >= audio::kStretchFillTarget; })) {
    out.problem = "the stretch worker did not queue the first song";
    return out;
  }
  if (!check(app.call("audio_play"), "audio_play")) return out;

  std::uint32_t seen = 0;
  double total_s = 0;
  for (const ToneSong& tone : tones) total_s += tone.seconds + tone.break_sec;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(total_s + 5.0);
  while ((seen + 1 < tones.size() || (!out.starts.empty() && !out.starts.back().playing_after_ms)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    if (!out.starts.empty() && !out.starts.back().playing_after_ms && s.playing.load()) {
      out.starts.back().playing_after_ms = clock.now_ms() - out.starts.back().planned_ms;
    }
    std::uint32_t index = 0;
    std::uint64_t deadline = 0;
    double swapped_at = 0;
    {
      // Under the transport lock the index and the planned start move together.
      auto transport = s.transport_lock.lock_ignoring_poison();
      index = s.setlist_index.load();
      deadline = s.start_deadline_ms.load();
      swapped_at = clock.now_ms();
    }
    if (index == seen) continue;
    const Json status = *app.call("audio_status");
    HeardStart start;
    start.entry = index;
    start.planned_ms = static_cast<double>(deadline);
    start.status_wait_ms = status["transition_wait_ms"].is_number() ? status["transition_wait_ms"].get<double>() : -1.0;
    start.status_age_ms = clock.now_ms() - swapped_at;
    start.heard_delay_ms = s.heard_delay_us.load() / 1000.0;
    out.starts.push_back(start);
    seen = index;
    if (!status["setlist_error"].is_null()) {
      out.problem = "setlist error: " + status["setlist_error"].get<std::string>();
      return out;
    }
  }
  if (seen + 1 < tones.size()) {
    out.problem = "the setlist stopped after entry " + std::to_string(seen);
    return out;
  }
  // The last song is heard to its end.
  std::this_thread::sleep_for(std::chrono::duration<double>(tones.back().seconds + 0.3));
  for (HeardStart& start : out.starts) {
    const auto planned_ns = static_cast<std::int64_t>((clock.origin_ms() + start.planned_ms) * 1e6);
    // The song before ends a whole break earlier; 50 ms ahead is silence.
    if (const auto heard = monitor.first_loud_after(planned_ns - 50'000'000, 0, 0.02f)) {
      start.error_ms = static_cast<double>(*heard - planned_ns) / 1e6;
      if (const auto ended = monitor.last_loud_before(*heard, 0, 0.02f)) {
        start.heard_break_ms = static_cast<double>(*heard - *ended) / 1e6;
      }
    }
  }
  return out;
}

// Waits until the monitor hears the sink and the engine's measure of the
// output latency has settled (a null sink renders far ahead at first).
// False when it does not within 10 s.
inline bool settle_output(SetlistApp& app, pulse_test::TimedMonitor& monitor) {
  if (!pulse_test::eventually([&] { return monitor.frames() >= 48'000 / 5 && monitor.measurements() >= 2; })) {
    return false;
  }
  std::vector<double> latencies;
  return pulse_test::eventually(
      [&] {
        latencies.push_back(app.engine().clock().output_latency_ms);
        const auto last = latencies.end() - std::min<std::ptrdiff_t>(std::ssize(latencies), 200);
        const auto [low, high] = std::minmax_element(last, latencies.end());
        return latencies.size() >= 200 && *high - *low < 0.5;
      },
      std::chrono::seconds(10));
}

}  // namespace setlist_test
