// The time-stretch worker's cost, two ways.
//
// BM_StretchThread: the program's own stretch thread as it runs, in an
// engine playing 8 stereo stems on a device of the sound server (a null
// sink), with its waits, its wake-ups and the passes that find the queues
// full. Its CPU time is read from /proc/self/task/<tid>/schedstat while the
// song plays, per second of output: `thread_ms_per_s_*`. Beside it, in the
// same round, the processor's own work for the same output: SoundTouch alone
// stretching the same song time of the same mixed input in the worker's
// chunks and settings (none at rate 1, where nothing is stretched), plus
// reading the stems' samples those chunks mix (`processor_ms_per_s_*`). The
// main figure is `ratio_to_processor_*`, the thread's cost over the
// processor's (1 would be no cost beyond it). Also `wakes_per_s_*` (the
// thread's voluntary switches: each is a wait it went into), how far ahead
// of the render the queue stayed at its lowest (`least_queued_ms_*`, looked
// at every 5 ms), the underruns the engine counted while measured (a
// missing or late frame, or a gap the sound server reported), and the load
// average. Needs the test sound server (scripts/test-services);
// the engine plays on $TESSARO_BENCH_SINK (default "stage_a").
//
// BM_StretchWorker: one pass of the worker alone, driven pass by pass with
// the queue drained after each outside the timing: the mixing, stretching
// and hand-off of a chunk with their data hot, in seconds of output per CPU
// second of the worker's thread. Its main ratio, `ratio_to_processor_*`, is
// the worker's figure over SoundTouch's processor alone measured in the same
// round on the same mixed input, fed the same 2,048-frame chunks with the
// worker's settings: what the mixing and the hand-off cost beside the
// stretching itself (goal: at least 0.9, so they take no more than a
// tenth). Beside it, as context, the two parts of that cost each alone,
// measured in the same round as shares of the processor's time: reading the
// stems' samples the worker mixes, and pushing its frames into a frame
// queue; and the ratio the worker would show if its work beyond the
// processor came to no more than these two. As context only, SoundTouch's
// own command-line tool `soundstretch` on a WAV file of the same input (when
// installed; scripts/bootstrap installs it): its figure counts the whole
// process, with its start-up and its WAV reading and writing, so it sways
// between rounds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "audio/audio_engine.hpp"
#include "audio/engine_shared.hpp"
#include "audio/output_setup.hpp"
#include "audio/pcm_cache_file.hpp"
#include "audio/timestretch_worker.hpp"
#include "bench_support.hpp"
#include "kestrin/kestrin_core.hpp"

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kStemFrames = 10 * kRate;
constexpr std::uint32_t kChunk = audio::kStretchChunkFrames;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::shared_ptr<const audio::LoadedStems> eight_stems() {
  static std::shared_ptr<const audio::LoadedStems> stems = [] {
    auto loaded = std::make_shared<audio::LoadedStems>();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int s = 0; s < 8; ++s) {
      std::vector<float> samples(kStemFrames * 2);
      const double hz = 110.0 * (s + 1);
      for (std::size_t i = 0; i < kStemFrames; ++i) {
        const float tone = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
        samples[2 * i] = tone + noise(random);
        samples[2 * i + 1] = tone + noise(random);
      }
      auto writer = audio::PcmWriter::create(std::filesystem::temp_directory_path().string());
      if (!writer || !writer->write_all(samples)) std::abort();
      auto mapped = audio::map_pcm_file(*writer);
      if (!mapped) std::abort();
      auto prepared = std::make_shared<audio::PreparedStem>();
      prepared->frame_count = kStemFrames;
      prepared->pcm = *mapped;
      audio::LoadedStem stem;
      stem.id = "stem-" + std::to_string(s);
      stem.prepared = prepared;
      stem.volume = 0.8f;
      loaded->stems.push_back(stem);
    }
    return loaded;
  }();
  return stems;
}

// The stems' mix over their whole length: what the worker stretches.
const std::vector<float>& mixed_input() {
  static const std::vector<float> mix = [] {
    std::vector<float> out(kStemFrames * 2, 0.0f);
    const auto stems = eight_stems();
    audio::mix_stems_into({stems->stems, stems->sample_rate}, 0, kRate, 0, 1, out.data(), out.size());
    return out;
  }();
  return mix;
}

// SoundTouch alone on the mixed input, in the worker's chunks and with its
// settings: output frames and the CPU seconds they took.
class LibraryAlone {
 public:
  explicit LibraryAlone(double rate) {
    stretcher_.setChannels(2);
    stretcher_.setSampleRate(kRate);
    stretcher_.setTempo(rate);
    stretcher_.setSetting(SETTING_USE_QUICKSEEK, 0);
  }
  // Output seconds per CPU second over `chunks` chunks.
  double run(int chunks) {
    const std::vector<float>& input = mixed_input();
    double cpu = 0.0;
    std::size_t frames = 0;
    for (int chunk = 0; chunk < chunks; ++chunk) {
      if (offset_ + kChunk > kStemFrames) offset_ = 0;
      const double before = thread_cpu_seconds();
      stretcher_.putSamples(input.data() + 2 * offset_, kChunk);
      while (const unsigned ready = stretcher_.numSamples()) {
        if (received_.size() < 2 * std::size_t{ready}) received_.resize(2 * std::size_t{ready});
        const unsigned got = stretcher_.receiveSamples(received_.data(), ready);
        frames += got;
        if (got == 0) break;
      }
      cpu += thread_cpu_seconds() - before;
      benchmark::DoNotOptimize(received_.data());
      offset_ += kChunk;
    }
    last_cpu_ = cpu;
    return cpu > 0.0 ? static_cast<double>(frames) / kRate / cpu : 0.0;
  }
  // CPU seconds of the last run.
  double last_cpu() const { return last_cpu_; }

 private:
  soundtouch::SoundTouch stretcher_;
  double last_cpu_ = 0.0;
  std::vector<float> received_ = std::vector<float>(1 << 16);
  std::size_t offset_ = 0;
};

// The two parts of the worker's work beyond the processor, each alone and
// reduced to its memory traffic: reading every stem's samples of a chunk
// (summed, no volume, no routing), and pushing a chunk's worth of stretched
// frames into a frame queue of the engine's size (emptied outside the time,
// as the renderer would). CPU seconds over `chunks` chunks.
class Floors {
 public:
  explicit Floors(double rate)
      : frames_per_chunk_(static_cast<std::size_t>(std::lround(kChunk / rate))),
        queue_(audio::kFrameQueueCapacity) {}
  double read(int chunks) {
    const auto stems = eight_stems();
    const float* pcm[8];
    for (std::size_t s = 0; s < 8; ++s) pcm[s] = stems->stems[s].prepared->samples().data();
    double cpu = 0.0;
    for (int chunk = 0; chunk < chunks; ++chunk) {
      if (read_offset_ + kChunk > kStemFrames) read_offset_ = 0;
      const std::size_t at = 2 * read_offset_;
      const double before = thread_cpu_seconds();
      for (std::size_t i = 0; i < sum_.size(); ++i) {
        sum_[i] = pcm[0][at + i] + pcm[1][at + i] + pcm[2][at + i] + pcm[3][at + i] + pcm[4][at + i] +
                  pcm[5][at + i] + pcm[6][at + i] + pcm[7][at + i];
      }
      cpu += thread_cpu_seconds() - before;
      benchmark::DoNotOptimize(sum_.data());
      read_offset_ += kChunk;
    }
    return cpu;
  }
  double hand_off(int chunks) {
    const std::vector<float>& samples = mixed_input();
    const double frame_seconds = 1.0 / kRate;
    double cpu = 0.0;
    for (int chunk = 0; chunk < chunks; ++chunk) {
      if (push_offset_ + frames_per_chunk_ > kStemFrames) push_offset_ = 0;
      const float* from = samples.data() + 2 * push_offset_;
      const std::uint64_t first = next_frame_;
      const double before = thread_cpu_seconds();
      queue_.try_push_n(frames_per_chunk_, [&](std::size_t k) {
        return audio::QueuedFrame{static_cast<double>(first + k) * frame_seconds, frame_seconds, from[2 * k],
                                  from[2 * k + 1]};
      });
      cpu += thread_cpu_seconds() - before;
      queue_.clear();
      next_frame_ += frames_per_chunk_;
      push_offset_ += frames_per_chunk_;
    }
    return cpu;
  }

 private:
  std::size_t frames_per_chunk_;
  audio::FrameQueue queue_;
  std::vector<float> sum_ = std::vector<float>(2 * kChunk);
  std::size_t read_offset_ = 0;
  std::size_t push_offset_ = 0;
  std::uint64_t next_frame_ = 0;
};

void write_u32(std::ofstream& out, std::uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); }
void write_u16(std::ofstream& out, std::uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); }

// The mixed input `repeats` times over as a 16-bit stereo WAV file.
bool write_wav(const std::string& path, int repeats) {
  const std::vector<float>& input = mixed_input();
  std::vector<std::int16_t> samples(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(input[i], -1.0f, 1.0f) * 32767.0f));
  }
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2 * static_cast<std::size_t>(repeats));
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  write_u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  write_u32(out, 16);
  write_u16(out, 1);  // PCM
  write_u16(out, 2);
  write_u32(out, kRate);
  write_u32(out, kRate * 4);
  write_u16(out, 4);
  write_u16(out, 16);
  out.write("data", 4);
  write_u32(out, data_bytes);
  for (int r = 0; r < repeats; ++r) {
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  return static_cast<bool>(out);
}

// `soundstretch` changing the tempo of a WAV file of the mixed input
// repeated `repeats` times; absent when the tool is not installed.
class SoundstretchCli {
 public:
  SoundstretchCli(double rate, int repeats) : rate_(rate), repeats_(repeats) {
    if (std::system("command -v soundstretch >/dev/null 2>&1") != 0) return;
    const std::string dir = std::filesystem::temp_directory_path().string();
    const std::string id = std::to_string(::getpid());
    in_ = dir + "/tessaro-bench-stretch-in-" + id + ".wav";
    out_ = dir + "/tessaro-bench-stretch-out-" + id + ".wav";
    available_ = write_wav(in_, repeats);
  }
  ~SoundstretchCli() {
    std::error_code ignored;
    std::filesystem::remove(in_, ignored);
    std::filesystem::remove(out_, ignored);
  }
  bool available() const { return available_; }
  // Output seconds per CPU second of one run of the tool; 0 when it failed.
  double run() const {
    const std::string command = "soundstretch '" + in_ + "' '" + out_ + "' -tempo=" +
                                std::to_string(std::lround((rate_ - 1.0) * 100.0)) + " >/dev/null 2>&1";
    const double before = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) return 0.0;
    const double cpu = children_cpu_seconds() - before;
    const double output_seconds = static_cast<double>(kStemFrames) * repeats_ / kRate / rate_;
    return cpu > 0.0 ? output_seconds / cpu : 0.0;
  }

 private:
  double rate_;
  int repeats_;
  std::string in_;
  std::string out_;
  bool available_ = false;
};

// Each iteration is one round: the worker produces a minute of song, then
// SoundTouch alone stretches the same minute, then `soundstretch` does too.
// The three take turns so that a busy machine weighs on all of them alike,
// and every round gives its own ratios.
void BM_StretchWorker(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) / 1000.0;
  const bool stretched = std::abs(rate - 1.0) >= 0.0005;
  const bool smoke = tessaro_bench::smoke();
  const int passes_per_round = smoke ? 2 : static_cast<int>(60 * kRate / kChunk);
  // Every page of the stems is read once before timing: the worker is timed
  // on its work, not on the first touch of freshly mapped files.
  (void)mixed_input();
  audio::EngineShared shared;
  shared.loaded_stems.store(eight_stems());
  // The song loops over the stems' length, as a practice loop would, so the
  // worker runs on without a seek.
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->loop_start_seconds = 0.0;
  plan->duration_seconds = static_cast<double>(kStemFrames) / kRate;
  shared.playback_plan.store(plan);
  shared.playback_rate_milli.store(static_cast<std::uint32_t>(state.range(0)));
  shared.publish(false);
  audio::TimestretchWorker worker(shared);
  LibraryAlone library(rate);
  Floors floors(rate);
  SoundstretchCli cli(rate, smoke ? 1 : 6);

  tessaro_bench::Spread worker_x, library_x, cli_x, vs_library, vs_cli;
  tessaro_bench::Spread read_shares, hand_off_shares, ceilings;
  constexpr double kGoal = 0.9;
  for (auto _ : state) {
    double cpu = 0.0;
    std::size_t frames = 0;
    for (int pass = 0; pass < passes_per_round; ++pass) {
      const double before = thread_cpu_seconds();
      if (worker.pass() != audio::TimestretchWorker::Pass::Produced) {
        state.SkipWithError("the worker did not produce");
        return;
      }
      cpu += thread_cpu_seconds() - before;
      // The renderer's side: taken off the queue, outside the worker's time.
      frames += shared.frame_queues[0]->clear();
    }
    state.SetIterationTime(cpu);
    const double x = static_cast<double>(frames) / kRate / cpu;
    worker_x.add(x);
    if (!stretched) continue;
    const double alone = library.run(passes_per_round);
    // A smoke round is too short for the stretcher to give anything out.
    if (alone <= 0.0 || x <= 0.0) continue;
    library_x.add(alone);
    vs_library.add(x / alone);
    const double processor_cpu = library.last_cpu();
    const double read_share = floors.read(passes_per_round) / processor_cpu;
    const double hand_off_share = floors.hand_off(passes_per_round) / processor_cpu;
    read_shares.add(read_share);
    hand_off_shares.add(hand_off_share);
    ceilings.add(1.0 / (1.0 + read_share + hand_off_share));
    if (cli.available()) {
      if (const double tool = cli.run(); tool > 0.0) {
        cli_x.add(tool);
        vs_cli.add(x / tool);
      }
    }
  }
  // Seconds of output per CPU second, and the worker's figure over each
  // reference's in the same round (above 1: the worker is faster).
  worker_x.report(state, "x");
  state.SetLabel("8 stereo stems at rate " + std::to_string(rate).substr(0, 4));
  if (!stretched) return;
  library_x.report(state, "processor_x");
  vs_library.report(state, "ratio_to_processor");
  // At most 1 meets the goal.
  state.counters["goal_over_ratio_to_processor"] = vs_library.median() > 0.0 ? kGoal / vs_library.median() : 0.0;
  // Shares of the processor's time, and the ratio the worker would show if
  // its work beyond the processor cost no more than these two.
  read_shares.report(state, "context_stem_read_share");
  hand_off_shares.report(state, "context_hand_off_share");
  ceilings.report(state, "context_ratio_ceiling");
  if (!cli_x.empty()) {
    cli_x.report(state, "context_soundstretch_x");
    vs_cli.report(state, "context_ratio_to_soundstretch");
  }
  state.counters["load_average"] = tessaro_bench::load_average();
}

// What /proc says of one thread of this process.
struct ThreadReading {
  std::uint64_t run_ns = 0;     // time spent on a processor (schedstat's first field)
  std::uint64_t voluntary = 0;  // voluntary context switches: the waits it went into
};

std::optional<ThreadReading> read_thread(const std::string& tid) {
  const std::string dir = "/proc/self/task/" + tid;
  ThreadReading reading;
  std::ifstream schedstat(dir + "/schedstat");
  if (!(schedstat >> reading.run_ns)) return std::nullopt;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) reading.voluntary = std::stoull(line.substr(24));
  }
  return reading;
}

// This process's threads by id, with their names.
std::map<std::string, std::string> thread_names() {
  std::map<std::string, std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names[task.path().filename().string()] = name;
  }
  return names;
}

double bench_seconds(double normal) {
  if (tessaro_bench::smoke()) return 2.0;
  const char* value = std::getenv("TESSARO_BENCH_SECONDS");
  const double seconds = value != nullptr ? std::atof(value) : 0.0;
  return seconds > 0.0 ? seconds : normal;
}

// Each iteration is one round: the engine plays the song for a while (its
// stretch thread measured after a second, once the queue is full and the
// rate's new audio has taken over), then pauses, and the processor alone
// does the same song time's work. They take turns so that a busy machine
// weighs on both alike, and every round gives its own ratio.
void BM_StretchThread(benchmark::State& state) {
  using namespace std::chrono_literals;
  const double rate = static_cast<double>(state.range(0)) / 1000.0;
  const bool stretched = std::abs(rate - 1.0) >= 0.0005;
  const double seconds = bench_seconds(15.0);
  const char* sink_env = std::getenv("TESSARO_BENCH_SINK");
  const std::string sink = sink_env != nullptr && *sink_env != '\0' ? sink_env : "stage_a";
  (void)mixed_input();

  // The engine's threads are unnamed: they carry the process's name. The
  // stretch thread is the one of them that runs while the song plays (the
  // output thread waits for commands, the sweeper has ended).
  const auto before = thread_names();
  const std::string process_name = before.at(std::to_string(::getpid()));
  audio::AudioEngine engine;
  std::vector<std::string> engine_threads;
  for (const auto& [tid, name] : thread_names()) {
    if (!before.contains(tid) && name == process_name) engine_threads.push_back(tid);
  }
  core::PoisonMutex<kestrin::KestrinCore> companion;
  audio::AudioRouteInput route{"o", sink, audio::AudioRouteMode::Stereo, {0, 1}};
  const auto opened = audio::initialize_command(engine, companion, {route}, "o", std::nullopt, true);
  if (!opened) {
    state.SkipWithError(("audio_init on " + sink + " failed (the test sound server runs?): " + opened.error()).c_str());
    return;
  }
  const double rate_hz = *opened;
  auto& shared = *engine.shared();
  shared.loaded_stems.store(eight_stems());
  // Looped over the stems' length, as a practice loop would, so that the
  // song plays on without a seek.
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->loop_start_seconds = 0.0;
  plan->duration_seconds = static_cast<double>(kStemFrames) / kRate;
  shared.playback_plan.store(plan);
  shared.publish(false);
  engine.set_playback_rate(rate);
  LibraryAlone library(rate);
  Floors floors(rate);

  tessaro_bench::Spread thread_ms, processor_ms, ratios, wakes, least_queued_ms;
  std::uint64_t underruns = 0;
  for (auto _ : state) {
    engine.play();
    std::this_thread::sleep_for(1s);
    std::map<std::string, ThreadReading> first;
    for (const auto& tid : engine_threads) {
      if (const auto reading = read_thread(tid)) first[tid] = *reading;
    }
    const std::uint64_t position = shared.position_frames.load();
    const std::uint64_t underruns_before = shared.underrun_count.load();
    // How far ahead the queue stays: looked at every 5 ms, a low the render
    // could meet between two looks is at most a few ms below the least seen.
    std::size_t least_queued = std::numeric_limits<std::size_t>::max();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      least_queued = std::min(least_queued, shared.frame_queues[0]->size_approx());
      std::this_thread::sleep_for(5ms);
    }
    std::optional<ThreadReading> worker;
    for (const auto& [tid, then] : first) {
      const auto now = read_thread(tid);
      if (!now || (worker && now->run_ns - then.run_ns <= worker->run_ns)) continue;
      worker = ThreadReading{now->run_ns - then.run_ns, now->voluntary - then.voluntary};
    }
    const double output_seconds = static_cast<double>(shared.position_frames.load() - position) / rate_hz;
    underruns += shared.underrun_count.load() - underruns_before;
    engine.pause();
    if (!worker || worker->run_ns == 0 || !(output_seconds > 0.0)) {
      state.SkipWithError("the engine did not play, or its stretch thread was not found");
      return;
    }
    state.SetIterationTime(seconds);
    const double thread = static_cast<double>(worker->run_ns) / 1e6 / output_seconds;
    // The processor's part of the same output: its song time in chunks.
    const int chunks = static_cast<int>(std::ceil(output_seconds * rate_hz * rate / kChunk));
    double processor_cpu = floors.read(chunks);
    if (stretched) {
      library.run(chunks);
      processor_cpu += library.last_cpu();
    }
    const double processor = processor_cpu * 1000.0 / output_seconds;
    thread_ms.add(thread);
    processor_ms.add(processor);
    ratios.add(thread / processor);
    wakes.add(static_cast<double>(worker->voluntary) / output_seconds);
    least_queued_ms.add(static_cast<double>(least_queued) * 1000.0 / rate_hz);
  }
  thread_ms.report(state, "thread_ms_per_s");
  processor_ms.report(state, "processor_ms_per_s");
  ratios.report(state, "ratio_to_processor");
  wakes.report(state, "wakes_per_s");
  least_queued_ms.report(state, "least_queued_ms");
  state.counters["underruns"] = static_cast<double>(underruns);
  state.counters["load_average"] = tessaro_bench::load_average();
  state.SetLabel("engine thread, 8 stereo stems at rate " + std::to_string(rate).substr(0, 4) + " on " + sink);
}

BENCHMARK(BM_StretchThread)
    ->Arg(800)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(tessaro_bench::iterations(5))
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_StretchWorker)
    ->Arg(800)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(tessaro_bench::iterations(7))
    ->Unit(benchmark::kMillisecond);

}  // namespace
