// MIDI cues against the sound: when a cue is played at a JACK MIDI port,
// compared with the moment the click of the same song time is heard on the
// sink's monitor. The engine plays a click every 0.5 s on the sound server
// and the cue timeline sends one program change per click; each run plays
// on, seeks back while playing and then loops a range, so relocations and
// loop wraps are measured with the rest.
//
// The MIDI side runs on a JACK server of the bench's own at 128 frames (it is
// started and stopped here, real-time where the process may, as on stage);
// the audio side needs the test sound server:
//   scripts/test-services start DIR && . DIR/env && build/bench/bench_cue_timing
// The sink is $TESSARO_BENCH_SINK (default "stage_a").
//
// The device notes a message at the moment of the frame it was written at
// in its cycle (JACK's frame clock on the monotonic one), as a device behind
// the port plays it. A cue's error is that moment minus the moment its click
// was heard (positive: late). Counters: p50_ms (signed), p99_abs_ms and
// max_abs_ms (of the size of the error), min_ms and max_ms (signed), cues
// (matched cues), unmatched (cues without a click within 100 ms), p90_abs_ms,
// over_3ms (cues off by more than 3 ms), and p99_over_goal, the p99 size
// against the 3 ms goal (at most 1 meets it).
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

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <mutex>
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
#include "bench_support.hpp"

namespace {

using app::Json;
using namespace std::chrono_literals;

constexpr double kBeatSeconds = 0.5;
constexpr std::uint32_t kRate = 48'000;

std::string bench_sink() {
  const char* sink = std::getenv("TESSARO_BENCH_SINK");
  return sink != nullptr && *sink != '\0' ? sink : "stage_a";
}

// A MIDI device on JACK that notes when each program change (a cue) and
// control change (a probe) is played: at the moment of the frame it was
// written at, as a device behind the port plays it.
class CueReceiver {
 public:
  struct Arrival {
    double at_ms;
    int program;         // or the probe's value
    double processed_ms;  // when the cycle that carried it ran
    double behind_ms;     // how far that cycle ran behind JACK's frame clock
  };
  CueReceiver() : in_("bench-cues") {}
  bool ok() const { return in_.ok(); }
  std::string name() const { return in_.name(); }
  std::vector<Arrival> take() {
    sort_out();
    return std::exchange(arrivals_, {});
  }
  // Control changes: the transport probes, by their value.
  std::vector<Arrival> take_probes() {
    sort_out();
    return std::exchange(probes_, {});
  }

 private:
  void sort_out() {
    for (const auto& arrival : in_.take()) {
      const auto& m = arrival.bytes;
      if (m.size() == 2 && (m[0] & 0xF0) == 0xC0) {
        arrivals_.push_back({arrival.at_ms, m[1], arrival.processed_ms, arrival.behind_ms});
      }
      if (m.size() == 3 && (m[0] & 0xF0) == 0xB0) {
        probes_.push_back({arrival.at_ms, m[2], arrival.processed_ms, arrival.behind_ms});
      }
    }
  }

  midi_test::FrameReceiver in_;
  std::vector<Arrival> arrivals_;
  std::vector<Arrival> probes_;
};

// Records the sink's monitor and notes when each click begins to be heard,
// on the monotonic clock: the stream's own latency says when the first frame
// of every fragment was played (a monitor's latency is negative while the
// sink has not yet played what it already shows).
class ClickListener {
 public:
  explicit ClickListener(const std::string& sink) : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tessaro-bench-clicks");
    pa_context_set_state_callback(context_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(loop_);
        return;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    stream_ = pa_stream_new(context_, "clicks", &spec, nullptr);
    pa_stream_set_read_callback(stream_, &ClickListener::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Fragments of 5 ms: every fragment places its own first frame, so a
    // finer one is no more precise, only more work for the server, whose
    // protocol thread also serves the engine.
    attr.fragsize = 240 * sizeof(float);
    const std::string monitor = sink + ".monitor";
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    ready_ = pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) == 0;
    pa_threaded_mainloop_unlock(loop_);
  }
  ~ClickListener() {
    pa_threaded_mainloop_stop(loop_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }
  bool ready() const { return ready_; }
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(onsets_, {});
  }

 private:
  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<ClickListener*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0) return;
      if (size == 0) return;
      if (bytes != nullptr) self->scan(static_cast<const float*>(bytes), size / sizeof(float), stream);
      pa_stream_drop(stream);
    }
  }

  void scan(const float* samples, std::size_t count, pa_stream* stream) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0) return;
    const double now = core::monotonic_ms_rt();
    const double signed_ms = (negative != 0 ? -1.0 : 1.0) * static_cast<double>(latency) / 1000.0;
    // Latency counts from the first frame not yet dropped: this fragment's.
    const double first_heard = now - signed_ms;
    for (std::size_t i = 0; i < count; ++i) {
      const bool loud = std::fabs(samples[i]) > 0.01f;
      if (loud && quiet_frames_ > kRate / 5) {
        std::lock_guard lock(mutex_);
        onsets_.push_back(first_heard + 1000.0 * static_cast<double>(i) / kRate);
      }
      quiet_frames_ = loud ? 0 : quiet_frames_ + 1;
    }
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  std::uint64_t quiet_frames_ = kRate;
  std::mutex mutex_;
  std::vector<double> onsets_;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double index = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(index));
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (index - static_cast<double>(below));
}

double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : 0.0;
}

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
  ClickListener listener(bench_sink());
  if (!listener.ready()) {
    state.SkipWithError("the sound server is needed (scripts/test-services start DIR && . DIR/env)");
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
  auto opened = call("audio_init", {{"outputs", {{{"id", "o"}, {"device", bench_sink()}, {"channels", {0, 1}}}}},
                                    {"metroOutputId", "o"}});
  if (!opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  Json cues = Json::array();
  for (int beat = 0; beat < 40; ++beat) {
    cues.push_back({{"atSec", beat * kBeatSeconds},
                    {"onPlay", false},
                    {"portName", device.name()},
                    {"messages", {{"pc", 0, beat}}}});
  }

  // An idle null sink runs far ahead of the clock until a stream asks it
  // for a short latency: one untimed start lets it settle, as a device that
  // plays all evening has.
  (void)call("audio_click_only", {{"duration", 60.0}});
  (void)call("audio_play");
  std::this_thread::sleep_for(1'500ms);
  (void)call("audio_pause");

  std::vector<double> errors;
  std::vector<double> transport;
  std::vector<double> timed;
  std::vector<double> processed_errors;  // the cues' errors by when their cycle ran
  std::vector<double> behind;
  std::vector<double> loads;
  std::mt19937 random(33);
  std::size_t unmatched = 0;
  for (auto _ : state) {
    loads.push_back(load_average());
    (void)call("audio_pause");
    (void)call("audio_click_only", {{"duration", 60.0}});
    (void)call("metro_set", {{"bpm", 60.0 / kBeatSeconds}, {"beats", 4}, {"phaseSeconds", 0.0}});
    (void)call("metro_enabled", {{"on", true}});
    (void)call("audio_schedule_midi_timeline", {{"cues", cues}});
    std::this_thread::sleep_for(400ms);
    (void)device.take();
    (void)listener.take();

    const auto started = std::chrono::steady_clock::now();
    (void)call("audio_play");
    std::this_thread::sleep_for(10'200ms);  // cues at 0 .. 10 s
    (void)call("audio_seek", {{"seconds", 1.0}});
    std::this_thread::sleep_for(5'100ms);  // 1 .. 6 s again
    // A loop from 2 s to 4 s: the position folds into it and wraps every 2 s.
    (void)call("audio_performance_plan",
               {{"plan", {{"blocks", Json::array()}, {"durationSeconds", 4.0}, {"loopStartSeconds", 2.0}}}});
    std::this_thread::sleep_for(8'100ms);
    (void)call("audio_pause");
    std::this_thread::sleep_for(200ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    loads.push_back(load_average());

    const auto onsets = listener.take();
    for (const auto& arrival : device.take()) {
      double best = 1e9;
      for (double onset : onsets) {
        if (std::fabs(arrival.at_ms - onset) < std::fabs(best)) best = arrival.at_ms - onset;
      }
      if (std::fabs(best) <= 100.0) {
        errors.push_back(best);
        processed_errors.push_back(best + arrival.processed_ms - arrival.at_ms);
        behind.push_back(arrival.behind_ms);
      } else {
        ++unmatched;
      }
    }
    auto& midi_state = *program.states().get_shared<midi::SharedMidi>();
    const auto delays = transport_delays(midi_state, device, random, false);
    transport.insert(transport.end(), delays.begin(), delays.end());
    const auto timed_delays = transport_delays(midi_state, device, random, true);
    timed.insert(timed.end(), timed_delays.begin(), timed_delays.end());
  }
  std::vector<double> sizes;
  for (double e : errors) sizes.push_back(std::fabs(e));
  state.counters["cues"] = static_cast<double>(errors.size());
  state.counters["unmatched"] = static_cast<double>(unmatched);
  state.counters["p50_ms"] = quantile(errors, 0.5);
  state.counters["min_ms"] = errors.empty() ? 0.0 : *std::min_element(errors.begin(), errors.end());
  state.counters["max_ms"] = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
  state.counters["p90_abs_ms"] = quantile(sizes, 0.9);
  state.counters["p99_abs_ms"] = quantile(sizes, 0.99);
  state.counters["over_3ms"] =
      static_cast<double>(std::count_if(sizes.begin(), sizes.end(), [](double e) { return e > 3.0; }));
  state.counters["max_abs_ms"] = sizes.empty() ? 0.0 : *std::max_element(sizes.begin(), sizes.end());
  state.counters["p99_over_goal"] = quantile(sizes, 0.99) / 3.0;
  state.counters["transport_p50_ms"] = quantile(transport, 0.5);
  state.counters["transport_p99_ms"] = quantile(transport, 0.99);
  state.counters["transport_max_ms"] = transport.empty() ? 0.0 : *std::max_element(transport.begin(), transport.end());
  std::vector<double> timed_sizes;
  for (double e : timed) timed_sizes.push_back(std::fabs(e));
  std::vector<double> processed_sizes;
  for (double e : processed_errors) processed_sizes.push_back(std::fabs(e));
  state.counters["ran_p50_ms"] = quantile(processed_errors, 0.5);
  state.counters["ran_p99_abs_ms"] = quantile(processed_sizes, 0.99);
  state.counters["jack_behind_p50_ms"] = quantile(behind, 0.5);
  state.counters["jack_behind_max_ms"] = behind.empty() ? 0.0 : *std::max_element(behind.begin(), behind.end());
  state.counters["timed_p50_ms"] = quantile(timed, 0.5);
  state.counters["timed_p99_abs_ms"] = quantile(timed_sizes, 0.99);
  state.counters["lead_ms"] = midi::MidiCore::lead_ms(*program.states().get_shared<midi::SharedMidi>(), device.name());
  state.counters["load_min"] = loads.empty() ? 0.0 : *std::min_element(loads.begin(), loads.end());
  state.counters["load_max"] = loads.empty() ? 0.0 : *std::max_element(loads.begin(), loads.end());
  (void)call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
  (void)call("midi_sync_ports", {{"portNames", Json::array()}});
}

BENCHMARK(BM_CueAgainstHeardClick)->UseManualTime()->Iterations(tessaro_bench::iterations(3))->Unit(benchmark::kSecond);

}  // namespace
