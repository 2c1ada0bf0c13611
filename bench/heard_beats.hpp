#pragma once
// What the benchmarks that time MIDI against the sound share: a stem with a
// short burst on every beat, each at a level that names its beat; a
// listener that notes when each burst is heard at a sink's monitor; and a
// MIDI device on JACK that notes when each message is played.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "support/midi/frame_receiver.hpp"
#include "support/platform/pulse_test_support.hpp"

namespace heard_beats {

constexpr double kBeatSeconds = 0.5;
constexpr std::uint32_t kRate = 48'000;

// $TESSARO_BENCH_SINK, or a null sink of the bench's own: every sound on
// the sink is taken for a beat, and other programs' sounds on a shared sink
// (the tests play on the stage sinks meanwhile) would be paired with cues.
class BenchSink {
 public:
  explicit BenchSink(const std::string& tag) {
    const char* sink = std::getenv("TESSARO_BENCH_SINK");
    if (sink != nullptr && *sink != '\0') {
      name_ = sink;
      return;
    }
    own_ = std::make_unique<pulse_test::PrivateSink>(tag, kRate, 2);
    if (own_->loaded()) name_ = own_->name();
  }
  // Empty when there is no sound server.
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<pulse_test::PrivateSink> own_;
  std::string name_;
};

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
  // Whether the device ran every JACK cycle over a stretch of time.
  midi_test::FrameReceiver::Coverage coverage(double from_ms, double to_ms) const {
    return in_.coverage(from_ms, to_ms);
  }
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

// How a device kept up over the runs of a benchmark: the JACK cycles due,
// those it missed and those it ran only once the next had begun.
struct DeviceKeptUp {
  std::size_t cycles = 0;
  std::size_t missed = 0;
  std::size_t late = 0;
  void add(const midi_test::FrameReceiver::Coverage& run) {
    cycles += run.cycles;
    missed += run.cycles - run.ran;
    late += run.late;
  }
  // As device_cycles, device_missed_cycles and device_late_cycles.
  template <class Counters>
  void report(Counters& counters) const {
    counters["device_cycles"] = static_cast<double>(cycles);
    counters["device_missed_cycles"] = static_cast<double>(missed);
    counters["device_late_cycles"] = static_cast<double>(late);
  }
};

// A beat's burst: kBurstFrames at a level that names the beat.
constexpr std::uint32_t kBurstFrames = 384;  // 8 ms
inline float beat_level(int beat) { return 0.25f + static_cast<float>(beat) / 128.0f; }
inline int beat_of_level(double level) { return static_cast<int>(std::lround((level - 0.25) * 128.0)); }

// A mono 16-bit 48 kHz WAV: silence with a burst on every beat.
inline bool write_beats_wav(const std::string& path, int beats) {
  const auto frames = static_cast<std::uint32_t>((beats + 1) * kBeatSeconds * kRate);
  std::vector<std::int16_t> samples(frames, 0);
  for (int beat = 0; beat < beats; ++beat) {
    const auto first = static_cast<std::size_t>(std::lround(beat * kBeatSeconds * kRate));
    const auto value = static_cast<std::int16_t>(std::lround(beat_level(beat) * 32767.0f));
    for (std::uint32_t i = 0; i < kBurstFrames; ++i) samples[first + i] = value;
  }
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return static_cast<bool>(out);
}

// Records the sink's monitor and notes when each beat's burst begins to be
// heard, on the monotonic clock, and which beat it is: the stream's own
// latency says when the first frame of every fragment was played (a
// monitor's latency is negative while the sink has not yet played what it
// already shows); the burst's level, read past its first frames (which a
// start's fade-in may soften), names its beat.
class BeatListener {
 public:
  struct Onset {
    double at_ms;
    int beat;
  };
  explicit BeatListener(const std::string& sink) : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tessaro-bench-beats");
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
    stream_ = pa_stream_new(context_, "beats", &spec, nullptr);
    pa_stream_set_read_callback(stream_, &BeatListener::on_read, this);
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
  ~BeatListener() {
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
  std::vector<Onset> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(onsets_, {});
  }

 private:
  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<BeatListener*>(data);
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
      const float x = std::fabs(samples[i]);
      const bool loud = x > 0.01f;
      if (loud && quiet_frames_ > kRate / 20) {
        burst_at_ = first_heard + 1000.0 * static_cast<double>(i) / kRate;
        burst_frames_ = 0;
        level_.clear();
      }
      if (burst_frames_ < kBurstFrames) {
        if (++burst_frames_ > kBurstFrames / 2 && loud) level_.push_back(x);
        if (burst_frames_ == kBurstFrames && !level_.empty()) {
          std::nth_element(level_.begin(), level_.begin() + static_cast<std::ptrdiff_t>(level_.size() / 2), level_.end());
          std::lock_guard lock(mutex_);
          onsets_.push_back({burst_at_, beat_of_level(level_[level_.size() / 2])});
        }
      }
      quiet_frames_ = loud ? 0 : quiet_frames_ + 1;
    }
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  std::uint64_t quiet_frames_ = kRate;
  double burst_at_ = 0;                    // the burst being read
  std::uint32_t burst_frames_ = kBurstFrames;
  std::vector<float> level_;
  std::mutex mutex_;
  std::vector<Onset> onsets_;
};

inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double index = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(index));
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (index - static_cast<double>(below));
}

}  // namespace heard_beats
