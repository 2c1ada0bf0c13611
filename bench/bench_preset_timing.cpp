// Scheduled presets against the sound: when a preset block's MIDI message is
// played at a JACK MIDI port, compared with the moment the song time it
// belongs to is heard on the sink's monitor. The engine plays the stem of
// bench_cue_timing (a burst on every beat, every 0.5 s, at a level that
// names the beat); see there for how messages are noted at the port.
//
// BM_PresetsRightAfterTheOutputsOpen: each run opens the outputs on a sink
// made for it and plays at once, with a preset block (a program change,
// prepared at its beat) and a MIDI cue (a control change) on every beat. A
// sink made just now holds back its first reads for a couple of seconds,
// and its latency readings then fall for a few hundred milliseconds; the
// monitor is recorded without asking the sink for a latency of its own, and
// every frame is placed by the server's raw timing reports, which hold
// through all that. Each message is paired with the hearing of its own beat
// (within half a beat); its error is its arrival less that hearing
// (positive: late). Counters: preset_open_* and cue_open_* for the beats
// heard within 2.5 s of the first sound heard, preset_settled_* and
// cue_settled_* for the later ones (_n, _p50_ms signed, _max_abs_ms);
// stray (messages whose beat was not heard near them); latency_first_ms and
// latency_last_ms, the output latency a start meets as the engine measured
// it right after the start and at the end; load, the one-minute load
// average.
//
// BM_PresetRestoredAtLoopWrap: a loop from 2.0 s to 3.3 s, which is not a
// whole number of beats, with preset blocks at 1.0 s (in force at the loop
// start), 2.5 s (inside the loop) and 4.0 s (after it); 25 wraps a run, 16
// runs: 400 wraps. At every wrap the block of 1.0 s is established again in
// full: its restore message (program 101) against the hearing of the loop
// start's beat, which is the wrap as heard. Every other message is checked
// too: a pass carries the message of the block of 2.5 s (program 2) and
// nothing else. Counters: wraps; missing (wraps heard without a restore
// within 250 ms), of them missing_in_graph where the device, which notes
// every JACK cycle it runs, missed a cycle from the wrap to 250 ms after it
// or ran one only once the next had begun (a JACK xrun, which loses what
// the program wrote for that cycle); device_cycles, device_missed_cycles and
// device_late_cycles say how the device kept up over the runs; wrong (a
// restore too many at a wrap, or any message that does not belong to a
// pass: the other blocks' restores 102 and 103, the messages 1 and 3, a
// second 2 in one pass); restore_min_ms, restore_p50_ms
// and restore_max_ms (positive: late), restore_p99_abs_ms and
// restore_p99_over_goal (the p99 size over the 3 ms goal: at most 1 meets
// it); load_min and load_max, the one-minute load average at the start and
// the end of each run; unheard, wraps whose beat the monitor did not catch
// (a gap of two passes between hearings, or fewer wraps heard than a run
// plays), checked for their restore but not timed. Each wrong or missing one is named on the error output with
// the messages around it, and the figures are printed there too, since a
// failed run shows no counters.
//
// The MIDI side runs on a JACK server of the bench's own at 128 frames; the
// audio side needs the test sound server:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_preset_timing
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "kestrin/kestrin_core.hpp"
#include "midi/midi_core.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"
#include "support/midi/jack_server.hpp"
#include "bench_support.hpp"
#include "heard_beats.hpp"

namespace {

using app::Json;
using namespace std::chrono_literals;
using namespace heard_beats;

constexpr int kBeats = 40;
constexpr int kRestoreProgram = 101;

Json program_change(int program) { return {{"kind", "pc"}, {"channel", 0}, {"program", program}}; }

// The program, a JACK server and a MIDI device of the bench's own, and the
// beats stem; `ok()` false with the reason in `why()` when one is missing.
class Rig {
 public:
  Rig() : jack_(128, /*realtime=*/true) {
    if (!jack_.start()) {
      why_ = "jackd could not be started: " + jack_.log();
      return;
    }
    ::setenv("TESSARO_MIDI_API", "jack", 1);
    device_ = std::make_unique<CueReceiver>();
    if (!device_->ok()) {
      why_ = "the MIDI device could not join the bench's JACK server";
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("tessaro-bench-presets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    beats_wav_ = (dir_ / "beats.wav").string();
    if (!write_beats_wav(beats_wav_, kBeats)) {
      why_ = "the beats stem could not be written";
      return;
    }
    program_.states().manage<core::PoisonMutex<kestrin::KestrinCore>>();
    program_.states().manage<midi::SharedMidi>();
    program_.states().manage<audio::AudioEngine>();
    program_.states().manage<midi::CueTimeline>();
    program_.states().manage<audio::PresetTimeline>();
    auto synced = call("midi_sync_ports", {{"portNames", {device_->name()}}});
    if (!synced || !synced->at(0)["connected"].get<bool>()) {
      why_ = "the MIDI port could not be opened";
      return;
    }
    ok_ = true;
  }
  ~Rig() {
    if (ok_) {
      (void)call("audio_pause");
      (void)call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
      (void)call("audio_schedule_preset_timeline", {{"blocks", Json::array()}, {"replayCurrent", false}});
      (void)call("midi_sync_ports", {{"portNames", Json::array()}});
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  CueReceiver& device() { return *device_; }

  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(program_, table_, name, std::move(args)).get();
  }
  // Opens the outputs on `sink` and loads the beats stem there.
  std::optional<std::string> open(const std::string& sink) {
    auto opened = call("audio_init", {{"outputs", {{{"id", "o"}, {"device", sink}, {"channels", {0, 1}}}}},
                                      {"metroOutputId", "o"}});
    if (!opened) return "audio_init failed: " + opened.error();
    const Json stems = Json::array(
        {{{"id", "beats"}, {"path", beats_wav_}, {"enabled", true}, {"volume", 1.0}, {"outputId", "o"}}});
    if (auto loaded = call("audio_load_stems", {{"stems", stems}}); !loaded) {
      return "the beats stem did not load: " + loaded.error();
    }
    (void)call("metro_enabled", {{"on", false}});
    return std::nullopt;
  }
  // A block on the MIDI device: `program` when it is reached in the song,
  // `restore` when it is established in full after a jump.
  Json block(double at, int program, int restore) const {
    return {{"atSec", at},
            {"prepareAtSec", at},
            {"route",
             {{"kind", "midi"},
              {"portName", device_->name()},
              {"messages", {program_change(program)}},
              {"restoreMessages", {program_change(restore)}}}},
            {"mute", Json::array()}};
  }
  // The output latency a start meets, as the engine measured it last.
  double output_latency_ms() { return engine().start_latency_ms(); }
  audio::EngineShared& engine() { return *program_.states().get_shared<audio::AudioEngine>()->shared(); }

 private:
  midi_test::OwnJackServer jack_;
  std::unique_ptr<CueReceiver> device_;
  std::filesystem::path dir_;
  std::string beats_wav_;
  app::App program_;
  app::CommandTable table_ = app::build_command_table();
  bool ok_ = false;
  std::string why_;
};

// The errors of one kind of message, each against its own beat heard
// nearest to it (within half a beat); `lost` counts beats heard without one.
struct Paired {
  struct Error {
    double heard_ms;  // when its beat was heard
    double error_ms;  // its arrival less that; positive: late
  };
  std::vector<Error> errors;
  std::size_t stray = 0;
};

Paired pair_with_beats(const std::vector<CueReceiver::Arrival>& arrivals, const std::vector<BeatListener::Onset>& onsets) {
  Paired out;
  for (const auto& arrival : arrivals) {
    std::optional<std::size_t> own;
    for (std::size_t i = 0; i < onsets.size(); ++i) {
      if (onsets[i].beat != arrival.program) continue;
      if (!own || std::fabs(arrival.at_ms - onsets[i].at_ms) < std::fabs(arrival.at_ms - onsets[*own].at_ms)) own = i;
    }
    if (!own || std::fabs(arrival.at_ms - onsets[*own].at_ms) > 1000.0 * kBeatSeconds / 2) {
      ++out.stray;
      continue;
    }
    out.errors.push_back({onsets[*own].at_ms, arrival.at_ms - onsets[*own].at_ms});
  }
  return out;
}

// Each burst heard on a timed recording of the monitor: when the sink
// played its first frame, and which beat its level names.
std::vector<BeatListener::Onset> heard_onsets(pulse_test::TimedMonitor& monitor) {
  std::vector<BeatListener::Onset> out;
  const std::vector<float> heard = monitor.channel(0);
  std::size_t quiet = kRate;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const bool loud = std::fabs(heard[i]) > 0.01f;
    if (loud && quiet > kRate / 20 && i + kBurstFrames <= heard.size()) {
      // The level past the first frames, which a start's fade-in may soften.
      std::vector<float> level(heard.begin() + static_cast<std::ptrdiff_t>(i + kBurstFrames / 2),
                               heard.begin() + static_cast<std::ptrdiff_t>(i + kBurstFrames));
      std::nth_element(level.begin(), level.begin() + static_cast<std::ptrdiff_t>(level.size() / 2), level.end());
      if (const auto at = monitor.first_loud_from_frame(i, 0, 0.01f)) {
        out.push_back({static_cast<double>(*at) / 1e6, beat_of_level(std::fabs(level[level.size() / 2]))});
      }
    }
    quiet = loud ? 0 : quiet + 1;
  }
  return out;
}

void BM_PresetsRightAfterTheOutputsOpen(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError(rig.why().c_str());
    return;
  }
  constexpr double kWindowMs = 2'500.0;
  Json cues = Json::array();
  Json blocks = Json::array();
  for (int beat = 0; beat < kBeats; ++beat) {
    cues.push_back({{"atSec", beat * kBeatSeconds},
                    {"onPlay", false},
                    {"portName", rig.device().name()},
                    {"messages", {{{"kind", "cc"}, {"channel", 0}, {"controller", 21}, {"value", beat}}}}});
    blocks.push_back(rig.block(beat * kBeatSeconds, beat, beat));
  }
  std::vector<double> preset_open, preset_settled, cue_open, cue_settled, latency_first, latency_last;
  std::size_t stray = 0;
  int run = 0;
  std::unique_ptr<pulse_test::PrivateSink> sink;
  for (auto _ : state) {
    // A sink of its own each run: its first stream is the engine's.
    auto fresh = std::make_unique<pulse_test::PrivateSink>("bench_presets_" + std::to_string(run++), kRate, 2);
    if (!fresh->loaded()) {
      state.SkipWithError(("the sound server is needed (scripts/test-services start DIR && . DIR/env): " +
                           fresh->error()).c_str());
      return;
    }
    // Placed by the server's raw measurements, which stay true while the
    // sink settles, and asking for no latency of its own, so the sink runs
    // at what the engine asks, as on stage.
    pulse_test::TimedMonitor monitor(fresh->name(), 2, kRate, 0.0);
    if (!monitor.ok()) {
      state.SkipWithError("the sink's monitor could not be recorded");
      return;
    }
    if (auto failed = rig.open(fresh->name())) {
      state.SkipWithError(failed->c_str());
      return;
    }
    sink = std::move(fresh);  // the last run's sink goes once nothing plays on it
    (void)rig.call("audio_schedule_midi_timeline", {{"cues", cues}});
    (void)rig.call("audio_schedule_preset_timeline", {{"blocks", blocks}, {"replayCurrent", false}});
    (void)rig.device().take();
    (void)rig.device().take_probes();
    const double played_at = core::monotonic_ms_rt();
    const auto started = std::chrono::steady_clock::now();
    (void)rig.call("audio_play");
    latency_first.push_back(rig.output_latency_ms());
    std::this_thread::sleep_for(6'200ms);
    latency_last.push_back(rig.output_latency_ms());
    (void)rig.call("audio_pause");
    std::this_thread::sleep_for(300ms);  // the last measurements place the last beats
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const auto onsets = heard_onsets(monitor);
    // The window counts from the first sound heard: a sink made just now
    // may hold back its first reads for a while after the start.
    const double first_heard = onsets.empty() ? played_at : onsets.front().at_ms;
    const auto presets = rig.device().take();
    const auto probes = rig.device().take_probes();
    const auto sort = [&](const Paired& paired, std::vector<double>& open, std::vector<double>& settled) {
      stray += paired.stray;
      for (const auto& e : paired.errors) (e.heard_ms - first_heard < kWindowMs ? open : settled).push_back(e.error_ms);
    };
    sort(pair_with_beats(presets, onsets), preset_open, preset_settled);
    sort(pair_with_beats(probes, onsets), cue_open, cue_settled);
    (void)rig.call("audio_schedule_preset_timeline", {{"blocks", Json::array()}, {"replayCurrent", false}});
    (void)rig.call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
  }
  const auto report = [&](const std::string& name, const std::vector<double>& errors) {
    std::vector<double> sizes;
    for (double e : errors) sizes.push_back(std::fabs(e));
    state.counters[name + "_n"] = static_cast<double>(errors.size());
    state.counters[name + "_p50_ms"] = quantile(errors, 0.5);
    state.counters[name + "_max_abs_ms"] = sizes.empty() ? 0.0 : *std::max_element(sizes.begin(), sizes.end());
  };
  report("preset_open", preset_open);
  report("preset_settled", preset_settled);
  report("cue_open", cue_open);
  report("cue_settled", cue_settled);
  state.counters["stray"] = static_cast<double>(stray);
  state.counters["latency_first_ms"] = quantile(latency_first, 0.5);
  state.counters["latency_last_ms"] = quantile(latency_last, 0.5);
  state.counters["load"] = tessaro_bench::load_average();
  if (preset_open.empty() || cue_open.empty()) state.SkipWithError("no preset or cue was heard right after the start");
}

void BM_PresetRestoredAtLoopWrap(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError(rig.why().c_str());
    return;
  }
  pulse_test::PrivateSink sink("bench_wraps", kRate, 2);
  BeatListener listener(sink.name());
  if (!sink.loaded() || !listener.ready()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
    return;
  }
  if (auto failed = rig.open(sink.name())) {
    state.SkipWithError(failed->c_str());
    return;
  }
  // A sink made just now settles for a few seconds once a stream plays.
  (void)rig.call("audio_play");
  std::this_thread::sleep_for(4'000ms);
  (void)rig.call("audio_pause");

  constexpr double kLoopStart = 2.0;
  constexpr double kLoopEnd = 3.3;
  const int loop_start_beat = static_cast<int>(std::lround(kLoopStart / kBeatSeconds));
  const Json blocks = {rig.block(1.0, 1, kRestoreProgram), rig.block(2.5, 2, 102), rig.block(4.0, 3, 103)};
  // 400 wraps in all; the smoke run of the tests plays a few.
  const int wraps_per_run = tessaro_bench::smoke() ? 4 : 25;
  std::vector<double> errors;
  std::vector<double> loads;
  std::size_t wraps = 0;
  std::size_t unheard = 0;  // wraps whose beat the monitor did not catch
  std::size_t missing = 0;
  std::size_t missing_in_graph = 0;
  std::size_t wrong = 0;
  DeviceKeptUp kept_up;
  const auto around = [](const std::vector<CueReceiver::Arrival>& arrivals, double at_ms) {
    std::string out;
    for (const auto& a : arrivals) {
      if (std::fabs(a.at_ms - at_ms) < 1'500.0) {
        out += " " + std::to_string(a.program) + "@" + std::to_string(std::lround(a.at_ms - at_ms));
      }
    }
    return out;
  };
  for (auto _ : state) {
    loads.push_back(tessaro_bench::load_average());
    (void)rig.call("audio_pause");
    (void)rig.call("audio_performance_plan",
                   {{"plan", {{"blocks", Json::array()}, {"durationSeconds", kLoopEnd}, {"loopStartSeconds", kLoopStart}}}});
    (void)rig.call("audio_seek", {{"seconds", 1.5}});
    (void)rig.call("audio_schedule_preset_timeline", {{"blocks", blocks}, {"replayCurrent", true}});
    std::this_thread::sleep_for(300ms);
    (void)rig.device().take();
    (void)listener.take();
    const auto started = std::chrono::steady_clock::now();
    const double played_ms = core::monotonic_ms_rt();
    (void)rig.call("audio_play");
    const double pass_ms = (kLoopEnd - kLoopStart) * 1000.0;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(
        (kLoopEnd - 1.5) * 1000.0 + pass_ms * (wraps_per_run - 1) + pass_ms / 2));
    (void)rig.call("audio_pause");
    std::this_thread::sleep_for(200ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    loads.push_back(tessaro_bench::load_average());
    kept_up.add(rig.device().coverage(played_ms, core::monotonic_ms_rt()));
    const std::vector<CueReceiver::Arrival> arrivals = rig.device().take();
    std::vector<const CueReceiver::Arrival*> restores;
    std::vector<const CueReceiver::Arrival*> in_loop;  // block 2.5's message
    for (const auto& arrival : arrivals) {
      if (arrival.program == kRestoreProgram) {
        restores.push_back(&arrival);
      } else if (arrival.program == 2) {
        in_loop.push_back(&arrival);
      } else {
        ++wrong;
        std::fprintf(stderr, "a message that belongs to no pass: %d;%s\n", arrival.program,
                     around(arrivals, arrival.at_ms).c_str());
      }
    }
    // A hearing of the loop start's beat is a wrap once the loop end can
    // have been heard (half a pass before the first wrap is due; the play
    // from 1.5 s reaches the loop start once before that). A burst the
    // monitor did not catch leaves a gap of two passes or more, or fewer
    // wraps than the run played at either end: its wrap came all the same,
    // a pass from the one beside it, and is checked for its restore
    // without a timing.
    struct Wrap {
      double at_ms;
      bool heard;
    };
    std::vector<Wrap> wrap_list;
    const double wraps_from_ms = played_ms + (kLoopEnd - 1.5) * 1000.0 - pass_ms / 2;
    for (const auto& onset : listener.take()) {
      if (onset.beat != loop_start_beat || onset.at_ms < wraps_from_ms) continue;
      if (!wrap_list.empty()) {
        const double last = wrap_list.back().at_ms;
        const auto passes = std::lround((onset.at_ms - last) / pass_ms);
        for (long k = 1; k < passes; ++k) wrap_list.push_back({last + static_cast<double>(k) * pass_ms, false});
      }
      wrap_list.push_back({onset.at_ms, true});
    }
    while (!wrap_list.empty() && wrap_list.front().at_ms - pass_ms >= wraps_from_ms &&
           wrap_list.size() < static_cast<std::size_t>(wraps_per_run)) {
      wrap_list.insert(wrap_list.begin(), {wrap_list.front().at_ms - pass_ms, false});
    }
    while (!wrap_list.empty() && wrap_list.size() < static_cast<std::size_t>(wraps_per_run)) {
      wrap_list.push_back({wrap_list.back().at_ms + pass_ms, false});
    }
    std::vector<std::vector<double>> per_wrap(wrap_list.size());
    for (const auto* r : restores) {
      std::optional<std::size_t> own;
      for (std::size_t i = 0; i < wrap_list.size(); ++i) {
        if (!own || std::fabs(r->at_ms - wrap_list[i].at_ms) < std::fabs(r->at_ms - wrap_list[*own].at_ms)) own = i;
      }
      if (!own || std::fabs(r->at_ms - wrap_list[*own].at_ms) > 250.0) {
        ++wrong;
        std::fprintf(stderr, "a restore at no wrap;%s\n", around(arrivals, r->at_ms).c_str());
        continue;
      }
      per_wrap[*own].push_back(r->at_ms - wrap_list[*own].at_ms);
    }
    for (std::size_t i = 0; i < wrap_list.size(); ++i) {
      ++wraps;
      if (!wrap_list[i].heard) ++unheard;
      if (per_wrap[i].empty()) {
        ++missing;
        // Where it went: a cycle the device missed or ran only once the
        // next had begun (an xrun) around the wrap, or up to 250 ms after it
        // where a late restore still counts, lost what the program wrote for
        // it in the graph.
        constexpr double kAroundMs = 5.0;
        const double at_ms = wrap_list[i].at_ms;
        const auto around_wrap = rig.device().coverage(at_ms - kAroundMs, at_ms + kAroundMs);
        const auto after_wrap = rig.device().coverage(at_ms - kAroundMs, at_ms + 250.0);
        const bool in_graph = after_wrap.known && (after_wrap.ran < after_wrap.cycles || after_wrap.late > 0);
        if (in_graph) ++missing_in_graph;
        std::fprintf(stderr,
                     "a wrap%s at %.3f ms (monotonic) without its restore; the device ran %zu of %zu JACK cycles "
                     "around it (%zu late) and %zu of %zu up to 250 ms after it (%zu late);%s\n",
                     wrap_list[i].heard ? " heard" : " (not heard)", at_ms, around_wrap.ran, around_wrap.cycles,
                     around_wrap.late, after_wrap.ran, after_wrap.cycles, after_wrap.late,
                     around(arrivals, at_ms).c_str());
        continue;
      }
      if (per_wrap[i].size() > 1) {
        wrong += per_wrap[i].size() - 1;
        std::fprintf(stderr, "a wrap with %zu restores;%s\n", per_wrap[i].size(),
                     around(arrivals, wrap_list[i].at_ms).c_str());
      }
      if (wrap_list[i].heard) errors.push_back(per_wrap[i].front());
    }
    // One message of the block inside the loop a pass: each pass before a
    // wrap, and the last one, cut off after its middle.
    for (std::size_t i = 0; i <= wrap_list.size(); ++i) {
      const double from = i == 0 ? 0.0 : wrap_list[i - 1].at_ms;
      const double to = i < wrap_list.size() ? wrap_list[i].at_ms : 1e300;
      std::size_t n = 0;
      for (const auto* m : in_loop) n += m->at_ms >= from && m->at_ms < to ? 1u : 0u;
      if (n > 1) {
        wrong += n - 1;
        std::fprintf(stderr, "a pass with %zu messages of its block;%s\n", n, around(arrivals, to).c_str());
      }
    }
  }
  std::vector<double> sizes;
  for (double e : errors) sizes.push_back(std::fabs(e));
  state.counters["wraps"] = static_cast<double>(wraps);
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["missing_in_graph"] = static_cast<double>(missing_in_graph);
  kept_up.report(state.counters);
  state.counters["wrong"] = static_cast<double>(wrong);
  state.counters["restore_min_ms"] = errors.empty() ? 0.0 : *std::min_element(errors.begin(), errors.end());
  state.counters["restore_p50_ms"] = quantile(errors, 0.5);
  state.counters["restore_max_ms"] = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
  state.counters["restore_p99_abs_ms"] = quantile(sizes, 0.99);
  state.counters["restore_p99_over_goal"] = quantile(sizes, 0.99) / 3.0;
  state.counters["load_min"] = loads.empty() ? 0.0 : *std::min_element(loads.begin(), loads.end());
  state.counters["load_max"] = loads.empty() ? 0.0 : *std::max_element(loads.begin(), loads.end());
  state.counters["unheard"] = static_cast<double>(unheard);
  // Also when the run fails, which hides the counters.
  std::fprintf(stderr,
               "wraps %zu (not heard %zu), missing %zu (in the JACK graph %zu), wrong %zu; restore ms min %.2f "
               "median %.2f max %.2f, p99 of |error| %.2f (goal 3); device cycles %zu, missed %zu, late %zu; "
               "load %.1f to %.1f\n",
               wraps, unheard, missing, missing_in_graph, wrong, state.counters["restore_min_ms"].value,
               state.counters["restore_p50_ms"].value, state.counters["restore_max_ms"].value,
               state.counters["restore_p99_abs_ms"].value, kept_up.cycles, kept_up.missed, kept_up.late,
               state.counters["load_min"].value,
               state.counters["load_max"].value);
  if (errors.empty()) {
    state.SkipWithError("no wrap was heard with its restore");
  } else if ((tessaro_bench::smoke() ? missing - missing_in_graph : missing) != 0 || wrong != 0) {
    // The smoke run judges what the program's MIDI side did: a restore lost
    // in the device's xrun is a figure of the loaded machine there.
    state.SkipWithError(("wraps heard without their restore: " + std::to_string(missing) +
                         ", wrong or extra messages: " + std::to_string(wrong))
                            .c_str());
  }
}

BENCHMARK(BM_PresetsRightAfterTheOutputsOpen)
    ->UseManualTime()
    ->Iterations(tessaro_bench::iterations(4))
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PresetRestoredAtLoopWrap)
    ->UseManualTime()
    ->Iterations(tessaro_bench::iterations(16))
    ->Unit(benchmark::kSecond);

}  // namespace
