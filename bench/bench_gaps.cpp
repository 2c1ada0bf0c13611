// Gapless under load: the engine plays a sine stem for a minute, stretched
// to rate 0.9 (so the time-stretch worker works too), while as many busy
// loops as the machine has cores keep every core loaded. Beside it, in the
// same run and under the same load, a minimal client of the same server
// plays a sine with the engine's buffer from an ordinary thread: the
// reference of what the machine does to a client that takes no care.
//
// Long mode ($BENCH_GAPS_SECONDS, e.g. 1200 for a 20-minute soak), run
// instead of the minute under load: what a show does for hours on a quiet
// machine. The engine's device hosts a LAN
// room and plays a 60 s song of three stems, looped, at rate 1, while a
// second device joins the room and leaves it again every 30 s; no busy
// loops. Each gap is printed with the moment of the song's last wrap and of
// the last join or leave before it, so a stall that follows one of them
// shows which.
//
// Gaps are what the sinks' monitors hear: a run of at least 0.5 ms in which
// the sine (amplitude 0.5) stays below 0.01 while it should sound. The
// counters give the number of gaps, their length (min, median, max) and the
// silence in all, for the engine and for the reference, the ratio of the
// two silences (against the shortest gap the monitors tell when the
// reference had none: silence_ratio_against_ms says which), and the
// underruns the engine counted (its `underrun_count`:
// missing frames and gaps the server reported for its streams).
//
// Needs the test sound server: scripts/test-services start DIR && . DIR/env.
// The engine plays on $TESSARO_BENCH_SINK (default "stage_a"), the
// reference on $TESSARO_BENCH_REFERENCE_SINK (default "stage_c"); both
// monitors are recorded. $TESSARO_BENCH_SECONDS shortens the minute.
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.hpp"
#include "bench_support.hpp"
#include "core/clock.hpp"
#include "support/group/native_group_room.hpp"
#include "audio/output_setup.hpp"
#include "audio/stem_loading.hpp"
#include "kestrin/kestrin_core.hpp"
#include "platform/output_host.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 1'000;
constexpr float kToneLevel = 0.5f;
constexpr float kQuiet = 0.01f;
constexpr double kShortestGapMs = 0.5;
// Gaps of the two monitors this close are one moment: the monitors are read
// in 10 ms fragments and placed on one time line by their first sound.
constexpr double kSameMomentMs = 50.0;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

double bench_seconds() {
  const double seconds = std::atof(env_or("TESSARO_BENCH_SECONDS", "60").c_str());
  return seconds > 0 ? seconds : 60.0;
}

// A stereo 16-bit WAV of a sine, written by hand so the bench needs no tool.
bool write_sine_wav(const std::string& path, std::uint32_t rate, double seconds, double level = kToneLevel) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 4);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double x = level * std::sin(2 * std::numbers::pi * kToneHz * i / rate);
    const auto sample = static_cast<std::int16_t>(std::lround(x * 32767));
    out.write(reinterpret_cast<const char*>(&sample), 2);
    out.write(reinterpret_cast<const char*>(&sample), 2);
  }
  return static_cast<bool>(out);
}

// Keeps one core busy until stopped.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) x = std::sqrt(x + 1.0);
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A thread on each processor the bench may use, pinned there and real-time
// (lowest priority) where allowed, waking every 5 ms: one that wakes 20 ms
// or more late was held off its processor by something no program of the
// machine can preempt (the hypervisor holding a virtual processor, the
// kernel), and every thread waiting for that processor was held with it.
// A gap that ends as such a stall ends is the machine's, not the engine's.
class StallWatch {
 public:
  struct Stall {
    std::chrono::steady_clock::time_point from;  // when the thread was due
    double ms = 0;                               // how late it woke
    int cpu = 0;
  };
  static constexpr double kStallMs = 20.0;

  StallWatch() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) threads_.emplace_back([this, cpu] { watch(cpu); });
  }
  ~StallWatch() { stop(); }
  std::vector<Stall> stop() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    std::sort(stalls_.begin(), stalls_.end(), [](const Stall& a, const Stall& b) { return a.from < b.from; });
    return stalls_;
  }
  bool realtime() const { return realtime_; }

 private:
  void watch(std::size_t cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    if (pthread_setaffinity_np(pthread_self(), sizeof only, &only) != 0) return;
    sched_param param{};
    param.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) realtime_ = false;
    constexpr auto kBeat = std::chrono::milliseconds(5);
    auto due = std::chrono::steady_clock::now();
    while (!stop_) {
      due += kBeat;
      std::this_thread::sleep_until(due);
      const auto woke = std::chrono::steady_clock::now();
      const double late_ms = std::chrono::duration<double, std::milli>(woke - due).count();
      if (late_ms >= kStallMs) {
        std::lock_guard lock(mutex_);
        stalls_.push_back({due, late_ms, static_cast<int>(cpu)});
      }
      if (woke - due > kBeat) due = woke;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{true};
  std::mutex mutex_;
  std::vector<Stall> stalls_;  // mutex_
  std::vector<std::thread> threads_;
};

struct Gaps {
  std::vector<double> lengths_ms;
  std::vector<std::pair<double, double>> where;  // (seconds after the first sound, ms), in order
  double total_ms = 0;
  double sounding_s = 0;
  // When the first sound was read off the monitor (steady clock), to put
  // the gaps of two monitors on one time line: within a fragment and the
  // monitor's latency, which both recordings share.
  std::optional<std::chrono::steady_clock::time_point> first_heard;
};

// Silent runs between the first and the last sound, found as the samples
// come (a soak of hours is never held in memory).
class GapFinder {
 public:
  explicit GapFinder(std::uint32_t rate)
      : rate_(rate), shortest_(static_cast<std::uint64_t>(kShortestGapMs * rate / 1000.0)) {}
  void add(float sample) {
    const std::uint64_t at = count_++;
    if (std::abs(sample) <= kQuiet) {
      ++run_;
      return;
    }
    if (!first_) {
      first_ = at;
    } else if (run_ >= shortest_) {
      const double ms = 1000.0 * static_cast<double>(run_) / rate_;
      gaps_.lengths_ms.push_back(ms);
      gaps_.where.emplace_back(static_cast<double>(at - run_ - *first_) / rate_, ms);
      gaps_.total_ms += ms;
    }
    last_ = at;
    run_ = 0;
  }
  Gaps result() const {
    Gaps out = gaps_;
    if (first_) out.sounding_s = static_cast<double>(last_ - *first_) / rate_;
    std::sort(out.lengths_ms.begin(), out.lengths_ms.end());
    return out;
  }
  // Seconds since the first sound, at the newest sample.
  std::optional<double> seconds_sounding() const {
    if (!first_) return std::nullopt;
    return static_cast<double>(count_ - *first_) / rate_;
  }

 private:
  std::uint32_t rate_;
  std::uint64_t shortest_;
  std::uint64_t count_ = 0;
  std::uint64_t run_ = 0;
  std::optional<std::uint64_t> first_;
  std::uint64_t last_ = 0;
  Gaps gaps_;
};

// Records the left channel of a sink's monitor until stopped and finds its
// gaps. A reader that falls behind loses nothing: the server keeps what it
// has not read.
class MonitorRecording {
 public:
  MonitorRecording(const std::string& sink, std::uint32_t rate) : gaps_(rate) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = rate / 100 * 8;
    int error = 0;
    const std::string monitor = sink + ".monitor";
    recorder_ = pa_simple_new(nullptr, "tessaro-bench-gaps", PA_STREAM_RECORD, monitor.c_str(), "gaps", &format,
                              nullptr, &attr, &error);
    if (recorder_ == nullptr) {
      error_ = "recording " + monitor + " failed: " + pa_strerror(error);
      return;
    }
    reader_ = std::thread([this, rate] {
      std::vector<float> block(rate / 100 * 2);
      int read_error = 0;
      while (!stop_) {
        if (pa_simple_read(recorder_, block.data(), block.size() * sizeof(float), &read_error) < 0) return;
        const auto read_at = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < block.size(); i += 2) gaps_.add(block[i]);
        if (!first_heard_) {
          if (const auto sounding = gaps_.seconds_sounding())
            first_heard_ = read_at - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(*sounding));
        }
      }
    });
  }
  ~MonitorRecording() { stop(); }
  const std::string& error() const { return error_; }
  Gaps stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (recorder_ != nullptr) pa_simple_free(recorder_);
    recorder_ = nullptr;
    std::lock_guard lock(mutex_);
    Gaps out = gaps_.result();
    out.first_heard = first_heard_;
    return out;
  }
  std::optional<double> seconds_sounding() {
    std::lock_guard lock(mutex_);
    return gaps_.seconds_sounding();
  }

 private:
  pa_simple* recorder_ = nullptr;
  std::string error_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  GapFinder gaps_;  // mutex_
  std::optional<std::chrono::steady_clock::time_point> first_heard_;  // mutex_
};

// The reference: a plain stream playing the sine from its own ordinary
// thread, with the engine's buffer. It counts the underflows the server
// reports to it.
class ReferenceClient {
 public:
  ReferenceClient(const std::string& sink, std::uint32_t rate) : rate_(rate) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tessaro-bench-reference");
    pa_context_set_state_callback(context_, &ReferenceClient::signal_context, this);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(loop_);
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, 2};
      stream_ = pa_stream_new(context_, "reference", &format, nullptr);
      pa_stream_set_state_callback(stream_, &ReferenceClient::signal_stream, this);
      pa_stream_set_write_callback(stream_, &ReferenceClient::on_write, this);
      pa_stream_set_underflow_callback(stream_, &ReferenceClient::on_underflow, this);
      pa_buffer_attr attr{};
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      attr.tlength = rate / 1000 * platform::kDefaultBufferMs * 8;
      pa_stream_connect_playback(stream_, sink.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED),
                                 nullptr, nullptr);
      while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_READY)
        pa_threaded_mainloop_wait(loop_);
      ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~ReferenceClient() {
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
  void set_playing(bool on) {
    pa_threaded_mainloop_lock(loop_);
    if (pa_operation* operation = pa_stream_cork(stream_, on ? 0 : 1, nullptr, nullptr)) pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(loop_);
  }
  std::uint64_t underflows() const { return underflows_.load(); }

 private:
  static void signal_context(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<ReferenceClient*>(data)->loop_, 0);
  }
  static void signal_stream(pa_stream*, void* data) {
    pa_threaded_mainloop_signal(static_cast<ReferenceClient*>(data)->loop_, 0);
  }
  static void on_underflow(pa_stream*, void* data) { static_cast<ReferenceClient*>(data)->underflows_.fetch_add(1); }
  static void on_write(pa_stream* stream, size_t bytes, void* data) {
    auto* self = static_cast<ReferenceClient*>(data);
    bytes -= bytes % 8;
    while (bytes > 0) {
      void* buffer = nullptr;
      std::size_t size = bytes;
      if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
      size -= size % 8;
      auto* samples = static_cast<float*>(buffer);
      for (std::size_t i = 0; i < size / 8; ++i) {
        const auto x = static_cast<float>(kToneLevel * std::sin(2 * std::numbers::pi * kToneHz *
                                                                 static_cast<double>(self->frame_++) / self->rate_));
        samples[2 * i] = x;
        samples[2 * i + 1] = x;
      }
      pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
      bytes -= size;
    }
  }

  std::uint32_t rate_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  std::uint64_t frame_ = 0;  // loop thread
  std::atomic<std::uint64_t> underflows_{0};
};

// The engine's silence against the reference's. A reference that had none
// counts as the shortest gap the monitors tell: a ratio to nothing says
// nothing, and a 0 would read as an engine that had no silence either.
void report_ratio(benchmark::State& state, const Gaps& ours, const Gaps& theirs) {
  const double against_ms = std::max(theirs.total_ms, kShortestGapMs);
  state.counters["silence_ratio_to_reference"] = ours.total_ms / against_ms;
  state.counters["silence_ratio_against_ms"] = against_ms;
}

void report(benchmark::State& state, const std::string& who, const Gaps& gaps) {
  // Where the first gaps lie, to tell a start from the run's middle.
  if (!gaps.where.empty()) {
    std::string line = who + " gaps (s after the first sound: ms):";
    for (std::size_t i = 0; i < std::min<std::size_t>(gaps.where.size(), 12); ++i) {
      char piece[48];
      std::snprintf(piece, sizeof piece, " %.2f: %.1f", gaps.where[i].first, gaps.where[i].second);
      line += piece;
    }
    std::printf("%s\n", line.c_str());
  }
  state.counters[who + "_gaps"] = static_cast<double>(gaps.lengths_ms.size());
  state.counters[who + "_gap_min_ms"] = gaps.lengths_ms.empty() ? 0.0 : gaps.lengths_ms.front();
  state.counters[who + "_gap_median_ms"] = gaps.lengths_ms.empty() ? 0.0 : gaps.lengths_ms[gaps.lengths_ms.size() / 2];
  state.counters[who + "_gap_max_ms"] = gaps.lengths_ms.empty() ? 0.0 : gaps.lengths_ms.back();
  state.counters[who + "_silence_ms"] = gaps.total_ms;
  state.counters[who + "_sounding_s"] = gaps.sounding_s;
}

void BM_GapsUnderLoad(benchmark::State& state) {
  const std::string sink = env_or("TESSARO_BENCH_SINK", "stage_a");
  const std::string reference_sink = env_or("TESSARO_BENCH_REFERENCE_SINK", "stage_c");
  const double seconds = bench_seconds();
  const auto rate_of = [](const std::string& name) -> std::uint32_t {
    auto devices = platform::make_pulse_output_host()->devices();
    if (!devices) return 0;
    for (const auto& device : *devices)
      if (device.name == name) return device.default_config.rate_hz;
    return 0;
  };
  const std::uint32_t rate = rate_of(sink);
  const std::uint32_t reference_rate = rate_of(reference_sink);
  if (rate == 0 || reference_rate == 0) {
    state.SkipWithError(("no sinks " + sink + " and " + reference_sink + " on the sound server").c_str());
    return;
  }

  const auto dir = std::filesystem::temp_directory_path() / ("tessaro-bench-gaps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string wav = (dir / "sine.wav").string();
  if (!write_sine_wav(wav, rate, seconds * 0.9 + 5.0)) {
    state.SkipWithError("cannot write the sine stem");
    return;
  }

  audio::AudioEngine engine;
  core::PoisonMutex<kestrin::KestrinCore> companion;
  audio::AudioRouteInput route{"o", sink, audio::AudioRouteMode::Stereo, {0, 1}};
  if (auto opened = audio::initialize_command(engine, companion, {route}, "o", std::nullopt, true); !opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  audio::AudioStemInput stem;
  stem.id = "sine";
  stem.path = wav;
  stem.enabled = true;
  stem.volume = 1.0;
  stem.output_id = "o";
  const auto loaded =
      audio::spawn_load_stems(engine, {stem}, [](std::function<void()> job) { std::thread(std::move(job)).join(); });
  if (!loaded) {
    state.SkipWithError(("loading the stem failed: " + loaded.error()).c_str());
    return;
  }
  engine.set_playback_rate(0.9);
  ReferenceClient reference(reference_sink, reference_rate);
  if (!reference.ready()) {
    state.SkipWithError("the reference client could not open its sink");
    return;
  }

  Gaps ours, theirs;
  std::uint64_t underruns = 0, reference_underflows = 0;
  for (auto _ : state) {
    MonitorRecording heard(sink, rate);
    MonitorRecording reference_heard(reference_sink, reference_rate);
    if (!heard.error().empty() || !reference_heard.error().empty()) {
      state.SkipWithError((heard.error() + reference_heard.error()).c_str());
      return;
    }
    const std::uint64_t underruns_before = engine.shared()->underrun_count.load();
    const std::uint64_t underflows_before = reference.underflows();
    {
      BusyLoops load(std::max(1u, std::thread::hardware_concurrency()));
      std::this_thread::sleep_for(500ms);
      engine.play();
      reference.set_playing(true);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      engine.pause();
      reference.set_playing(false);
      std::this_thread::sleep_for(300ms);
    }
    underruns = engine.shared()->underrun_count.load() - underruns_before;
    reference_underflows = reference.underflows() - underflows_before;
    ours = heard.stop();
    theirs = reference_heard.stop();
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove_all(dir);
  report(state, "engine", ours);
  report(state, "reference", theirs);
  state.counters["engine_underruns"] = static_cast<double>(underruns);
  state.counters["reference_underflows"] = static_cast<double>(reference_underflows);
  report_ratio(state, ours, theirs);
}

// The long mode's length in seconds; 0 when it is not asked for.
double long_seconds() {
  const double seconds = std::atof(env_or("BENCH_GAPS_SECONDS", "0").c_str());
  return seconds > 0 ? seconds : 0.0;
}

// A show for a long time on a quiet machine: a looped song of three stems
// on the device that hosts a LAN room, which a second device joins and
// leaves again and again.
void BM_LongPlayWhileTheRoomChanges(benchmark::State& state) {
  const std::string sink = env_or("TESSARO_BENCH_SINK", "stage_a");
  const std::string reference_sink = env_or("TESSARO_BENCH_REFERENCE_SINK", "stage_c");
  const double seconds = long_seconds();
  constexpr double kSongSeconds = 60.0;
  // A join and a leave every 30 s; a brief run changes the room sooner.
  const double change_every = std::min(15.0, seconds / 4.0);
  const auto rate_of = [](const std::string& name) -> std::uint32_t {
    auto devices = platform::make_pulse_output_host()->devices();
    if (!devices) return 0;
    for (const auto& device : *devices)
      if (device.name == name) return device.default_config.rate_hz;
    return 0;
  };
  const std::uint32_t rate = rate_of(sink);
  const std::uint32_t reference_rate = rate_of(reference_sink);
  if (rate == 0 || reference_rate == 0) {
    state.SkipWithError(("no sinks " + sink + " and " + reference_sink + " on the sound server").c_str());
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("tessaro-bench-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_dir{dir};
  // Three stems of the same sine, in phase, a third of the level each: the
  // song sounds as one sine of the usual level. A whole number of cycles
  // fits the song, so its wrap is seamless.
  group_room::Json stems = group_room::Json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string wav = (dir / ("stem" + std::to_string(i) + ".wav")).string();
    if (!write_sine_wav(wav, rate, kSongSeconds, kToneLevel / 3.0)) {
      state.SkipWithError("cannot write the song's stems");
      return;
    }
    stems.push_back({{"id", "s" + std::to_string(i)}, {"path", wav}, {"enabled", true}, {"volume", 1.0}, {"outputId", "o"}});
  }

  group_room::GroupDevice master(std::make_shared<core::MonotonicClock>());
  group_room::GroupDevice joiner(std::make_shared<core::MonotonicClock>());
  if (auto opened = master.call("audio_init", {{"outputs", {{{"id", "o"}, {"device", sink}, {"channels", {0, 1}}}}},
                                               {"metroOutputId", "o"}});
      !opened) {
    state.SkipWithError(("audio_init failed: " + opened.error()).c_str());
    return;
  }
  (void)master.call("metro_enabled", {{"on", false}});
  if (auto loaded = master.call("audio_load_stems", {{"stems", stems}}); !loaded) {
    state.SkipWithError(("loading the song failed: " + loaded.error()).c_str());
    return;
  }
  (void)master.call("audio_performance_plan",
                    {{"plan", {{"blocks", group_room::Json::array()}, {"durationSeconds", kSongSeconds},
                               {"loopStartSeconds", 0.0}}}});
  const std::string code = "4747";
  auto address = group_room::host_room(master, code);
  if (!address) {
    state.SkipWithError(("the LAN room did not open: " + address.error()).c_str());
    return;
  }
  ReferenceClient reference(reference_sink, reference_rate);
  if (!reference.ready()) {
    state.SkipWithError("the reference client could not open its sink");
    return;
  }

  Gaps ours, theirs;
  std::uint64_t underruns = 0, reference_underflows = 0;
  std::vector<std::pair<double, std::string>> changes;  // (seconds after play, what)
  std::size_t refused = 0;
  std::chrono::steady_clock::time_point began;
  std::vector<StallWatch::Stall> stalls;
  bool watched_realtime = false;
  for (auto _ : state) {
    MonitorRecording heard(sink, rate);
    MonitorRecording reference_heard(reference_sink, reference_rate);
    if (!heard.error().empty() || !reference_heard.error().empty()) {
      state.SkipWithError((heard.error() + reference_heard.error()).c_str());
      return;
    }
    StallWatch watch;
    const std::uint64_t underruns_before = master.engine().shared()->underrun_count.load();
    const std::uint64_t underflows_before = reference.underflows();
    std::this_thread::sleep_for(500ms);
    (void)master.call("audio_play");
    reference.set_playing(true);
    began = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    bool joined = false;
    for (double next = change_every; next < seconds; next += change_every) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - elapsed())));
      const double at = elapsed();
      if (joined) {
        (void)joiner.call("local_session_leave");
        changes.emplace_back(at, "leave");
      } else if (auto join = group_room::join_room(joiner, code, *address); join) {
        changes.emplace_back(at, "join");
      } else {
        ++refused;
        changes.emplace_back(at, "join refused");
      }
      joined = !joined && !changes.back().second.ends_with("refused");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds - elapsed())));
    (void)master.call("audio_pause");
    reference.set_playing(false);
    if (joined) (void)joiner.call("local_session_leave");
    std::this_thread::sleep_for(300ms);
    underruns = master.engine().shared()->underrun_count.load() - underruns_before;
    reference_underflows = reference.underflows() - underflows_before;
    ours = heard.stop();
    theirs = reference_heard.stop();
    stalls = watch.stop();
    watched_realtime = watch.realtime();
    state.SetIterationTime(seconds);
  }
  // Each gap on the play's time line (both monitors' gaps placed by when
  // their first sound was read), beside the song's last wrap, the room's
  // last change before it and the nearest gap of the other monitor: a gap
  // both hear at the same moment is a stall of the sound server.
  const auto on_play_line = [&](const Gaps& gaps) {
    std::vector<std::pair<double, double>> placed;
    const double heard_after_play =
        gaps.first_heard ? std::chrono::duration<double>(*gaps.first_heard - began).count() : 0.0;
    for (const auto& [at, ms] : gaps.where) placed.emplace_back(heard_after_play + at, ms);
    return placed;
  };
  const auto engine_line = on_play_line(ours);
  const auto reference_line = on_play_line(theirs);
  const auto nearest = [](const std::vector<std::pair<double, double>>& line, double at) {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& [when, ms] : line)
      if (std::abs(when - at) < std::abs(best)) best = when - at;
    return best;
  };
  std::size_t shared_gaps = 0;
  std::size_t gaps_at_stalls = 0;
  const auto print_line = [&](const char* who, const std::vector<std::pair<double, double>>& line, const Gaps& gaps,
                              const std::vector<std::pair<double, double>>& other, bool count_shared) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto [at, ms] = line[i];
      std::string last = "none";
      double since = at;
      for (const auto& [when, what] : changes) {
        if (when > at) break;
        last = what;
        since = at - when;
      }
      const double other_ms = nearest(other, at) * 1000.0;
      const bool shared = std::abs(other_ms) <= kSameMomentMs;
      if (shared && count_shared) ++shared_gaps;
      // The stall whose end lies nearest the gap's end: the held thread
      // writes again as it ends, and is heard a device latency later.
      const double gap_end = at + ms / 1000.0;
      const StallWatch::Stall* stall = nullptr;
      double stall_end_ms = 0;
      for (const auto& one : stalls) {
        const double end = std::chrono::duration<double>(one.from - began).count() + one.ms / 1000.0;
        if (stall == nullptr || std::abs(end - gap_end) < std::abs(stall_end_ms / 1000.0)) {
          stall = &one;
          stall_end_ms = (end - gap_end) * 1000.0;
        }
      }
      const bool at_stall = stall != nullptr && std::abs(stall_end_ms) <= kSameMomentMs;
      if (at_stall && count_shared) ++gaps_at_stalls;
      char held[96] = "";
      if (at_stall)
        std::snprintf(held, sizeof held, "; processor %d was held %.0f ms, until %+.0f ms from the gap's end",
                      stall->cpu, stall->ms, stall_end_ms);
      std::printf("%s gap at %.3f s after play (%.1f ms): %.2f s after the song wrapped, %.2f s after the room's "
                  "last change (%s), the other monitor's nearest gap %+.0f ms%s%s\n",
                  who, at, ms, std::fmod(gaps.where[i].first, kSongSeconds), since, last.c_str(), other_ms,
                  shared ? " (shared)" : "", held);
    }
  };
  print_line("engine", engine_line, ours, reference_line, true);
  print_line("reference", reference_line, theirs, engine_line, false);
  report(state, "engine", ours);
  report(state, "reference", theirs);
  state.counters["engine_underruns"] = static_cast<double>(underruns);
  state.counters["reference_underflows"] = static_cast<double>(reference_underflows);
  report_ratio(state, ours, theirs);
  state.counters["room_changes"] = static_cast<double>(changes.size());
  state.counters["refused_joins"] = static_cast<double>(refused);
  state.counters["engine_gaps_shared_with_reference"] = static_cast<double>(shared_gaps);
  state.counters["engine_gaps_at_processor_stalls"] = static_cast<double>(gaps_at_stalls);
  double longest_stall = 0;
  for (const auto& one : stalls) longest_stall = std::max(longest_stall, one.ms);
  state.counters["processor_stalls"] = static_cast<double>(stalls.size());
  state.counters["processor_stall_max_ms"] = longest_stall;
  state.counters["stall_watch_realtime"] = watched_realtime ? 1.0 : 0.0;
  state.counters["seconds"] = seconds;
  state.counters["load_average"] = tessaro_bench::load_average();
}

// One mode a run: a long run on a quiet machine does not first load every
// core for a minute.
[[maybe_unused]] const bool registered = [] {
  if (long_seconds() > 0) {
    benchmark::RegisterBenchmark("BM_LongPlayWhileTheRoomChanges", BM_LongPlayWhileTheRoomChanges)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  } else {
    benchmark::RegisterBenchmark("BM_GapsUnderLoad", BM_GapsUnderLoad)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
