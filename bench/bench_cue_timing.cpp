// MIDI cues against the sound: when a cue is played at a JACK MIDI port,
// compared with the moment its own beat is heard on the sink's monitor. The
// engine plays a stem with a short burst on every beat (every 0.5 s), each
// burst at a level of its own that names its beat, and the cue timeline
// sends one program change per beat whose program number is that beat; each
// run plays on, seeks back while playing and then loops a range, so
// relocations and loop wraps are measured with the rest.
//
// The MIDI side runs on a JACK server of the bench's own at 128 frames (it is
// started and stopped here, real-time where the process may, as on stage,
// under a name no other server has meanwhile, so two runs never meet);
// the audio side needs the test sound server:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_cue_timing
// The sink is $TESSARO_BENCH_SINK, or by default a private null sink.
//
// The device notes a message at the moment of the frame it was written at
// in its cycle (JACK's frame clock on the monotonic one), as a device behind
// the port plays it. Each arrival is paired by identity with the hearing of
// its own beat nearest to it (within half a beat): a cue's error is its
// moment minus the moment its beat was heard (positive: late). A beat heard
// without its cue is a lost cue, one heard with more than one a duplicated
// cue, and a cue whose beat was not heard near it a stray; any of them
// fails the run (a stray, or a cue lost in the JACK graph, not in the brief
// run of the tests), and the figures are printed all the same. Each lost cue
// is named with where it went: it arrived more than half a beat off (lost_late), or the device,
// which notes every JACK cycle it runs, missed a cycle around its moment or
// ran it only once the next had begun, a JACK xrun (lost_in_graph), or it
// ran them all and the cue never came (lost_unexplained: the program did not
// deliver it); device_cycles, device_missed_cycles and device_late_cycles
// say how the device kept up over the whole run. Counters: cues (paired), lost, duplicated, stray, p50_ms
// (signed), p90_abs_ms, p99_abs_ms and max_abs_ms (of the size of the
// error), min_ms and max_ms (signed), over_3ms (cues off by more than 3 ms),
// p99_over_goal (the p99 size against the 3 ms goal: at most 1 meets it).
// The error apart after a jump and while playing on: after_jump_* for the
// first beat heard after each start, seek and loop wrap, steady_* for every
// other, and segment_offset_ms_* (min, median, max over the stretches
// between jumps of each stretch's median error) beside within_segment_p99_ms
// (the p99 size of each error less its stretch's median): an error that
// moves at each jump and stays put in between shows as spread segment
// offsets with a small within-segment figure.
// ran_p50_ms and ran_p99_abs_ms: the same errors by when the device's cycle
// ran instead (what a device that ignores frames would see);
// jack_behind_p50_ms and jack_behind_max_ms: how far those cycles ran behind
// JACK's own frame clock (a loaded machine delays the server's cycles).
//
// The floor, measured in the same run after each run, from a thread
// scheduled as the cue timeline is: messages sent straight through the MIDI
// state at moments spread over JACK's cycle, timed from the send to their
// arrival (transport_p50_ms, transport_p99_ms, transport_max_ms: JACK takes
// them at the start of its next cycle, so up to a period, 2.67 ms); and
// timed messages handed over the output's lead (lead_ms) ahead of a moment,
// timed from that moment (timed_p50_ms, timed_p99_abs_ms: what the MIDI
// output adds to a cue's error). load_min and load_max: the machine's
// one-minute load average at the start and the end of each run (others may
// share it).
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "core/clock.hpp"
#include "kestrin/kestrin_core.hpp"
#include "midi/midi_core.hpp"
#include "platform/realtime.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"
#include "support/midi/frame_receiver.hpp"
#include "support/midi/jack_server.hpp"
#include "support/platform/pulse_test_support.hpp"
#include "bench_support.hpp"
#include "heard_beats.hpp"

namespace {

using app::Json;
using namespace std::chrono_literals;

using namespace heard_beats;

constexpr int kBeats = 40;


// Sends control changes straight through the MIDI state, each at a random
// phase of JACK's cycle, and answers each one's way from send to arrival.
// The sends come from a thread scheduled as the cue timeline is.
// `timed`: each is handed over the output's lead ahead of a moment of its
// own and timed from that moment to its arrival instead.
std::vector<double> transport_delays(midi::SharedMidi& midi, CueReceiver& device, std::mt19937& random,
                                     bool timed) {
  constexpr int kProbes = 40;
  std::uniform_real_distribution<double> gap_ms(5.0, 8.0);
  std::vector<double> gaps;
  for (int i = 0; i < kProbes; ++i) gaps.push_back(gap_ms(random));
  std::vector<double> sent(kProbes, 0.0);
  (void)device.take_probes();
  std::thread sender([&] {
    platform::request_realtime_scheduling(platform::RealtimeThread::CueTimeline);
    for (int i = 0; i < kProbes; ++i) {
      const auto at = static_cast<std::size_t>(i);
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gaps[at]));
      if (timed) {
        const double lead = midi::MidiCore::lead_ms(midi, device.name());
        sent[at] = core::monotonic_ms_rt() + lead;
        const midi::MidiOutputMessage message[] = {
            midi::MidiOutputMessage::Cc{0, 20, static_cast<std::uint8_t>(i)}};
        (void)midi::MidiCore::send_messages_at(midi, device.name(), message, sent[at]);
      } else {
        sent[at] = core::monotonic_ms_rt();
        const std::uint8_t message[] = {0xB0, 20, static_cast<std::uint8_t>(i)};
        (void)midi::MidiCore::send(midi, device.name(), message);
      }
    }
  });
  sender.join();
  std::this_thread::sleep_for(100ms);
  std::vector<double> delays;
  for (const auto& arrival : device.take_probes()) {
    if (arrival.program >= 0 && arrival.program < kProbes) {
      delays.push_back(arrival.at_ms - sent[static_cast<std::size_t>(arrival.program)]);
    }
  }
  return delays;
}

// A beat heard without its cue, named: which cue, when and where in the
// run, and where it went. The device notes every JACK cycle it runs, so a
// cue whose cycle the device missed (or ran only once the next had begun,
// a JACK xrun) is told apart from one the program never delivered.
struct LostCue {
  std::string text;
  bool in_graph = false;  // the device missed a cycle around its moment
  bool late = false;      // it arrived, more than half a beat off its beat
};

LostCue name_lost_cue(const BeatListener::Onset& onset, const std::vector<CueReceiver::Arrival>& strays,
                      const CueReceiver& device, double played_ms, int run) {
  // Where the run was: it plays on for 10.2 s, then seeks back to 1 s and
  // plays 5.1 s more, then loops 2 to 3.75 s.
  const double after_play_s = (onset.at_ms - played_ms) / 1000.0;
  const char* where = after_play_s < 10.2   ? "playing on"
                      : after_play_s < 15.3 ? "after the seek to 1 s"
                                            : "in the loop";
  const CueReceiver::Arrival* nearest = nullptr;
  for (const auto& arrival : strays) {
    if (arrival.program != onset.beat || std::fabs(arrival.at_ms - onset.at_ms) > 2'000.0) continue;
    if (nearest == nullptr || std::fabs(arrival.at_ms - onset.at_ms) < std::fabs(nearest->at_ms - onset.at_ms)) {
      nearest = &arrival;
    }
  }
  // The cycles that would have carried it: around its moment, or up to
  // where it did arrive.
  constexpr double kAroundMs = 5.0;
  const double from = nearest ? std::min(onset.at_ms, nearest->at_ms) : onset.at_ms;
  const double to = nearest ? std::max(onset.at_ms, nearest->at_ms) : onset.at_ms;
  const auto kept_up = device.coverage(from - kAroundMs, to + kAroundMs);
  LostCue named;
  named.late = nearest != nullptr;
  named.in_graph = !named.late && kept_up.known && (kept_up.ran < kept_up.cycles || kept_up.late > 0);
  char text[512];
  std::snprintf(text, sizeof text, "lost cue %d (song time %.2f s), its beat heard %.3f s after play in run %d (%s): ",
                onset.beat, onset.beat * kBeatSeconds, after_play_s, run, where);
  named.text = text;
  if (nearest != nullptr) {
    std::snprintf(text, sizeof text, "it arrived %+.1f ms from its beat", nearest->at_ms - onset.at_ms);
    named.text += text;
  } else {
    named.text += "it never arrived";
  }
  if (kept_up.known) {
    std::snprintf(text, sizeof text, "; the device ran %zu of the %zu JACK cycles %s (%zu of them late)",
                  kept_up.ran, kept_up.cycles, nearest ? "between the two" : "around its moment", kept_up.late);
    named.text += text;
  } else {
    named.text += "; the device noted no cycle near it";
  }
  if (named.in_graph) named.text += ": lost in the JACK graph, an xrun of the device";
  return named;
}

// The counters as text, for a run that ends in an error: Google Benchmark
// prints none of them then, and the figures are what tells why.
void print_figures(const benchmark::State& state) {
  std::string line = "figures:";
  for (const auto& [name, counter] : state.counters) {
    char value[64];
    std::snprintf(value, sizeof value, " %s=%.4g", name.c_str(), counter.value);
    line += value;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void BM_CueAgainstHeardClick(benchmark::State& state) {
  midi_test::OwnJackServer jack(128, /*realtime=*/true);
  if (!jack.start()) {
    state.SkipWithError(("jackd could not be started: " + jack.log()).c_str());
    return;
  }
  ::setenv("TESSARO_MIDI_API", "jack", 1);
  CueReceiver device;
  if (!device.ok()) {
    state.SkipWithError("the MIDI device could not join the bench's JACK server");
    return;
  }
  const BenchSink sink("bench_cues");
  BeatListener listener(sink.name());
  if (sink.name().empty() || !listener.ready()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("tessaro-bench-cues-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string beats_wav = (dir / "beats.wav").string();
  const bool written = write_beats_wav(beats_wav, kBeats);
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_dir{dir};
  if (!written) {
    state.SkipWithError("the beats stem could not be written");
    return;
  }

  app::App program;
  program.states().manage<core::PoisonMutex<kestrin::KestrinCore>>();
  program.states().manage<midi::SharedMidi>();
  program.states().manage<audio::AudioEngine>();
  program.states().manage<midi::CueTimeline>();
  program.states().manage<audio::PresetTimeline>();
  const app::CommandTable table = app::build_command_table();
  auto call = [&](const std::string& name, Json args = Json::object()) {
    return app::dispatch(program, table, name, std::move(args)).get();
  };
  auto synced = call("midi_sync_ports", {{"portNames", {device.name()}}});
  if (!synced || !synced->at(0)["connected"].get<bool>()) {
    state.SkipWithError("the MIDI port could not be opened");
    return;
  }
  auto opened = call("audio_init", {{"outputs", {{{"id", "o"}, {"device", sink.name()}, {"channels", {0, 1}}}}},
                                    {"metroOutputId", "o"}});
  if (!opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  const Json stems = Json::array(
      {{{"id", "beats"}, {"path", beats_wav}, {"enabled", true}, {"volume", 1.0}, {"outputId", "o"}}});
  if (auto loaded = call("audio_load_stems", {{"stems", stems}}); !loaded) {
    state.SkipWithError(("the beats stem did not load: " + loaded.error()).c_str());
    return;
  }
  (void)call("metro_enabled", {{"on", false}});
  Json cues = Json::array();
  for (int beat = 0; beat < kBeats; ++beat) {
    cues.push_back({{"atSec", beat * kBeatSeconds},
                    {"onPlay", false},
                    {"portName", device.name()},
                    {"messages", {{"pc", 0, beat}}}});
  }

  // An idle null sink runs far ahead of the clock until a stream asks it
  // for a short latency: one untimed start lets it settle, as a device that
  // plays all evening has.
  // A sink made just now takes a few seconds more.
  (void)call("audio_play");
  std::this_thread::sleep_for(4'000ms);
  (void)call("audio_pause");

  std::vector<double> errors;
  std::vector<double> after_jump;
  std::vector<double> steady;
  std::vector<double> segment_offsets;
  std::vector<double> within_segment;
  std::vector<double> transport;
  std::vector<double> timed;
  std::vector<double> processed_errors;  // the cues' errors by when their cycle ran
  std::vector<double> behind;
  std::vector<double> loads;
  std::mt19937 random(33);
  std::size_t lost = 0;
  std::size_t lost_in_graph = 0;
  std::size_t lost_late = 0;
  std::size_t lost_unexplained = 0;
  std::size_t duplicated = 0;
  std::size_t stray = 0;
  DeviceKeptUp kept_up;
  int run = 0;
  for (auto _ : state) {
    ++run;
    loads.push_back(tessaro_bench::load_average());
    (void)call("audio_pause");
    (void)call("audio_seek", {{"seconds", 0.0}});
    (void)call("audio_performance_plan", {{"plan", {{"blocks", Json::array()}}}});
    (void)call("audio_schedule_midi_timeline", {{"cues", cues}});
    std::this_thread::sleep_for(400ms);
    (void)device.take();
    (void)listener.take();

    const auto started = std::chrono::steady_clock::now();
    const double played_ms = core::monotonic_ms_rt();
    (void)call("audio_play");
    std::this_thread::sleep_for(10'200ms);  // beats 0 .. 10 s
    (void)call("audio_seek", {{"seconds", 1.0}});
    std::this_thread::sleep_for(5'100ms);  // 1 .. 6 s again
    // A loop from 2 s to 3.75 s: the position folds into it and wraps every
    // 1.75 s. Its end lies between beats: a cue exactly at a loop's end is
    // never heard, and the timeline sends it at each wrap (a fault of its own).
    (void)call("audio_performance_plan",
               {{"plan", {{"blocks", Json::array()}, {"durationSeconds", 3.75}, {"loopStartSeconds", 2.0}}}});
    std::this_thread::sleep_for(8'100ms);
    (void)call("audio_pause");
    std::this_thread::sleep_for(300ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    loads.push_back(tessaro_bench::load_average());

    const auto onsets = listener.take();
    std::vector<int> paired(onsets.size(), 0);
    std::vector<double> error_of(onsets.size(), 0.0);
    std::vector<CueReceiver::Arrival> strays;
    const double ended_ms = core::monotonic_ms_rt();
    kept_up.add(device.coverage(played_ms, ended_ms));
    for (const auto& arrival : device.take()) {
      // The hearing of this cue's own beat nearest to its arrival.
      std::optional<std::size_t> own;
      for (std::size_t i = 0; i < onsets.size(); ++i) {
        if (onsets[i].beat != arrival.program) continue;
        if (!own || std::fabs(arrival.at_ms - onsets[i].at_ms) < std::fabs(arrival.at_ms - onsets[*own].at_ms)) own = i;
      }
      if (!own || std::fabs(arrival.at_ms - onsets[*own].at_ms) > 1000.0 * kBeatSeconds / 2) {
        ++stray;
        strays.push_back(arrival);
        // Which beats were heard around it tells a missed hearing from a wrong cue.
        std::string around;
        for (const auto& onset : onsets)
          if (std::fabs(onset.at_ms - arrival.at_ms) < 1000.0)
            around += " " + std::to_string(onset.beat) + "@" + std::to_string(std::lround(onset.at_ms - arrival.at_ms));
        std::fprintf(stderr, "stray cue %d; beats heard within 1 s (beat@ms from it):%s\n", arrival.program,
                     around.c_str());
        continue;
      }
      if (++paired[*own] > 1) continue;
      const double error = arrival.at_ms - onsets[*own].at_ms;
      error_of[*own] = error;
      errors.push_back(error);
      processed_errors.push_back(error + arrival.processed_ms - arrival.at_ms);
      behind.push_back(arrival.behind_ms);
    }
    // Stretches of beats heard one after another, cut at each start, seek
    // and wrap.
    std::vector<double> segment;
    auto close_segment = [&] {
      if (segment.empty()) return;
      std::vector<double> sorted = segment;
      const double offset = quantile(sorted, 0.5);
      segment_offsets.push_back(offset);
      for (double e : segment) within_segment.push_back(std::fabs(e - offset));
      segment.clear();
    };
    for (std::size_t i = 0; i < onsets.size(); ++i) {
      if (paired[i] == 0) {
        ++lost;
        const LostCue named = name_lost_cue(onsets[i], strays, device, played_ms, run);
        std::fprintf(stderr, "%s\n", named.text.c_str());
        (named.in_graph ? lost_in_graph : named.late ? lost_late : lost_unexplained) += 1;
      }
      if (paired[i] > 1) duplicated += static_cast<std::size_t>(paired[i] - 1);
      const bool jumped = i == 0 || onsets[i].beat != onsets[i - 1].beat + 1 ||
                          onsets[i].at_ms - onsets[i - 1].at_ms > 1500.0 * kBeatSeconds;
      if (jumped) close_segment();
      if (paired[i] == 0) continue;
      (jumped ? after_jump : steady).push_back(error_of[i]);
      segment.push_back(error_of[i]);
    }
    close_segment();
    auto& midi_state = *program.states().get_shared<midi::SharedMidi>();
    const auto delays = transport_delays(midi_state, device, random, false);
    transport.insert(transport.end(), delays.begin(), delays.end());
    const auto timed_delays = transport_delays(midi_state, device, random, true);
    timed.insert(timed.end(), timed_delays.begin(), timed_delays.end());
  }
  const auto sizes_of = [](const std::vector<double>& values) {
    std::vector<double> out;
    for (double e : values) out.push_back(std::fabs(e));
    return out;
  };
  const auto most = [](const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
  };
  const auto least = [](const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
  };
  const std::vector<double> sizes = sizes_of(errors);
  state.counters["cues"] = static_cast<double>(errors.size());
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost_in_graph"] = static_cast<double>(lost_in_graph);
  state.counters["lost_late"] = static_cast<double>(lost_late);
  state.counters["lost_unexplained"] = static_cast<double>(lost_unexplained);
  kept_up.report(state.counters);
  state.counters["duplicated"] = static_cast<double>(duplicated);
  state.counters["stray"] = static_cast<double>(stray);
  state.counters["p50_ms"] = quantile(errors, 0.5);
  state.counters["min_ms"] = least(errors);
  state.counters["max_ms"] = most(errors);
  state.counters["p90_abs_ms"] = quantile(sizes, 0.9);
  state.counters["p99_abs_ms"] = quantile(sizes, 0.99);
  state.counters["over_3ms"] =
      static_cast<double>(std::count_if(sizes.begin(), sizes.end(), [](double e) { return e > 3.0; }));
  state.counters["max_abs_ms"] = most(sizes);
  state.counters["p99_over_goal"] = quantile(sizes, 0.99) / 3.0;
  state.counters["after_jump_cues"] = static_cast<double>(after_jump.size());
  state.counters["after_jump_p50_ms"] = quantile(after_jump, 0.5);
  state.counters["after_jump_max_abs_ms"] = most(sizes_of(after_jump));
  state.counters["steady_p50_ms"] = quantile(steady, 0.5);
  state.counters["steady_p99_abs_ms"] = quantile(sizes_of(steady), 0.99);
  state.counters["segment_offset_ms_min"] = least(segment_offsets);
  state.counters["segment_offset_ms_median"] = quantile(segment_offsets, 0.5);
  state.counters["segment_offset_ms_max"] = most(segment_offsets);
  state.counters["within_segment_p99_ms"] = quantile(within_segment, 0.99);
  state.counters["transport_p50_ms"] = quantile(transport, 0.5);
  state.counters["transport_p99_ms"] = quantile(transport, 0.99);
  state.counters["transport_max_ms"] = most(transport);
  std::vector<double> processed_sizes = sizes_of(processed_errors);
  state.counters["ran_p50_ms"] = quantile(processed_errors, 0.5);
  state.counters["ran_p99_abs_ms"] = quantile(processed_sizes, 0.99);
  state.counters["jack_behind_p50_ms"] = quantile(behind, 0.5);
  state.counters["jack_behind_max_ms"] = most(behind);
  state.counters["timed_p50_ms"] = quantile(timed, 0.5);
  state.counters["timed_p99_abs_ms"] = quantile(sizes_of(timed), 0.99);
  state.counters["lead_ms"] = midi::MidiCore::lead_ms(*program.states().get_shared<midi::SharedMidi>(), device.name());
  state.counters["load_min"] = least(loads);
  state.counters["load_max"] = most(loads);
  (void)call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
  (void)call("midi_sync_ports", {{"portNames", Json::array()}});
  if (errors.empty()) {
    print_figures(state);
    state.SkipWithError("no cue was heard");
  } else if (tessaro_bench::smoke() ? lost - lost_in_graph + duplicated != 0 : lost + duplicated + stray != 0) {
    // The smoke run judges what the program's MIDI side did. A stray is a
    // cue whose beat went unheard, which an underrun of a loaded machine
    // can make, and a cue lost in the JACK graph was dropped by the device's
    // xrun after our writer handed it over: both are figures there, not
    // faults. A cue that came late or never left the program still fails it.
    print_figures(state);
    state.SkipWithError(("cues lost, duplicated or stray: " + std::to_string(lost) + " (" +
                         std::to_string(lost_in_graph) + " in the JACK graph, " + std::to_string(lost_late) +
                         " late, " + std::to_string(lost_unexplained) + " not delivered), " +
                         std::to_string(duplicated) + ", " + std::to_string(stray))
                            .c_str());
  }
}

BENCHMARK(BM_CueAgainstHeardClick)->UseManualTime()->Iterations(tessaro_bench::iterations(3))->Unit(benchmark::kSecond);

}  // namespace
