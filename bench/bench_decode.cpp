// Decode-and-cache time of a five-minute 48 kHz stereo stem (FLAC and MP3),
// and the time to ready of a song of eight such FLAC stems, each beside its
// reference measured in the same run:
// - one stem: the ffmpeg command line decoding the same file to raw floats,
//   timed by ffmpeg itself (`-benchmark`: from the start of its decoding to
//   its end, so the program's start-up and the probing of the file are not
//   in it); the whole process's wall time is kept beside it as
//   `ffmpeg_process_s_*`.
// - the song: the slowest of its eight stems decoded alone, one after
//   another, in the same iteration. A song whose stems decode at once, one
//   per core, is ready in about the time of its slowest stem (goal: at most
//   1.5 times it); decoded one after another it would take eight times as
//   long. `ffmpeg_song_s_*`: eight ffmpeg processes started at once, each
//   decoding one of the stems, until the last has ended (start-ups
//   included: they overlap).
// Every figure is given as min, median and max over the iterations, CPU
// time beside wall time. `load_average` is the machine's one-minute load
// at the end (the machine may be shared).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine_shared.hpp"
#include "audio/stem_cache.hpp"
#include "audio/stem_loading.hpp"
#include "bench_support.hpp"

namespace {

// The song's stems are shorter in the smoke run, which only proves the
// benchmark still works.
int stem_seconds() { return tessaro_bench::smoke() ? 10 : 300; }
constexpr int kSongStems = 8;

// A folder of its own for the sources and the cache files, removed at exit.
struct Workspace {
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

Workspace& workspace() {
  static Workspace folder;
  return folder;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The output of a command built from the bench's own texts.
std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  ::pclose(pipe);
  return text;
}

// Two different tones, one per channel, so the stereo content is real;
// `n` moves them, so the song's stems are different files.
std::string source(const std::string& name, const std::string& codec_args, int n = 0) {
  const std::string path = workspace().path + "/" + name;
  if (!std::filesystem::exists(path)) {
    const std::string left = std::to_string(440 + 55 * n);
    const std::string right = std::to_string(660 + 55 * n);
    run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=0.5*sin(" + left +
        "*2*PI*t)|0.5*sin(" + right + "*2*PI*t):s=48000:d=" + std::to_string(stem_seconds()) + "' " + codec_args +
        " '" + path + "'");
  }
  return path;
}

// Resident memory figures of this process from /proc, in KiB.
long proc_status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10);
  }
  return -1;
}

// Starts a new high-water mark of resident memory (Linux 4.0 and later).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of every thread of this process so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const char* const kFfmpegDecode = "ffmpeg -nostdin -hide_banner -benchmark -i '";
const char* const kFfmpegToNull = "' -f f32le -ac 2 -ar 48000 - 2>&1 >/dev/null";

// ffmpeg decoding `path` by itself: its own measure of the decoding
// (`rtime` of -benchmark) and the wall time of the whole process; 0 when
// it could not be read.
struct FfmpegTimes {
  double decoding_s = 0.0;
  double process_s = 0.0;
};
FfmpegTimes ffmpeg_decode(const std::string& path) {
  const auto begun = std::chrono::steady_clock::now();
  const std::string report = output_of(kFfmpegDecode + path + kFfmpegToNull);
  FfmpegTimes times;
  times.process_s = seconds_since(begun);
  std::smatch found;
  static const std::regex rtime("rtime=([0-9.]+)s");
  if (std::regex_search(report, found, rtime)) times.decoding_s = std::atof(found[1].str().c_str());
  return times;
}

void decode_and_cache(benchmark::State& state, const std::string& path) {
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("ffmpeg could not make the source file");
    return;
  }
  tessaro_bench::Spread ours, ours_cpu, reference, process, ratio;
  long peak_over_start = 0;
  for (auto _ : state) {
    core::PoisonMutex<audio::StemCache> cache;
    cache.lock_ignoring_poison()->directory = workspace().path;
    const long start_rss = proc_status_kib("VmRSS:");
    reset_peak_rss();
    const double cpu_before = process_cpu_seconds();
    const auto begun = std::chrono::steady_clock::now();
    auto stem = audio::prepare_stem_cached(cache, path, 48'000);
    const double elapsed = seconds_since(begun);
    ours_cpu.add(process_cpu_seconds() - cpu_before);
    peak_over_start = std::max(peak_over_start, proc_status_kib("VmHWM:") - start_rss);
    if (!stem) {
      state.SkipWithError(stem.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stem->frame_count);
    state.SetIterationTime(elapsed);
    ours.add(elapsed);

    const FfmpegTimes tool = ffmpeg_decode(path);
    if (tool.decoding_s > 0.0) {
      reference.add(tool.decoding_s);
      ratio.add(elapsed / tool.decoding_s);
    }
    process.add(tool.process_s);
  }
  ours.report(state, "wall_s");
  ours_cpu.report(state, "cpu_s");
  reference.report(state, "ffmpeg_decoding_s");
  process.report(state, "ffmpeg_process_s");
  // Below 1 is faster than ffmpeg's own decoding.
  ratio.report(state, "ratio_to_ffmpeg");
  state.counters["peak_rss_over_start_MiB"] = static_cast<double>(peak_over_start) / 1024.0;
  state.counters["realtime_x"] = ours.median() > 0.0 ? stem_seconds() / ours.median() : 0.0;
  state.counters["load_average"] = tessaro_bench::load_average();
}

void BM_DecodeAndCacheFlac(benchmark::State& state) { decode_and_cache(state, source("stem.flac", "-c:a flac")); }
void BM_DecodeAndCacheMp3(benchmark::State& state) {
  decode_and_cache(state, source("stem.mp3", "-c:a libmp3lame -b:a 320k"));
}

// The song: eight different FLAC stems loaded into an engine record through
// the song-level load, into an empty cache each time.
void BM_SongOfEightFlacStems(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < kSongStems; ++i) paths.push_back(source("song-" + std::to_string(i) + ".flac", "-c:a flac", i));
  for (const auto& path : paths) {
    if (!std::filesystem::exists(path)) {
      state.SkipWithError("ffmpeg could not make the song's stems");
      return;
    }
  }
  std::vector<audio::AudioStemInput> stems;
  for (int i = 0; i < kSongStems; ++i) {
    audio::AudioStemInput stem;
    stem.id = "stem-" + std::to_string(i);
    stem.path = paths[static_cast<std::size_t>(i)];
    stems.push_back(stem);
  }

  tessaro_bench::Spread ready, ready_cpu, slowest, slowest_cpu, ratio, tool, peak, cores_used, cpu_ratio;
  for (auto _ : state) {
    // The song, ready when the load has installed it.
    audio::EngineShared shared;
    core::PoisonMutex<audio::StemCache> cache;
    cache.lock_ignoring_poison()->directory = workspace().path;
    const long start_rss = proc_status_kib("VmRSS:");
    reset_peak_rss();
    double cpu_before = process_cpu_seconds();
    auto begun = std::chrono::steady_clock::now();
    const std::uint64_t generation = shared.transport_generation.load();
    auto loaded = audio::load_stems_into_engine(shared, cache, stems, generation);
    const double song_s = seconds_since(begun);
    const double song_cpu = process_cpu_seconds() - cpu_before;
    peak.add(static_cast<double>(proc_status_kib("VmHWM:") - start_rss) / 1024.0);
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    state.SetIterationTime(song_s);
    ready.add(song_s);
    ready_cpu.add(song_cpu);
    shared.loaded_stems.store(nullptr);

    // Each stem alone, in the same iteration: the slowest is the floor.
    double slowest_s = 0.0;
    double slowest_stem_cpu = 0.0;
    double stems_cpu = 0.0;
    for (const auto& path : paths) {
      core::PoisonMutex<audio::StemCache> alone;
      alone.lock_ignoring_poison()->directory = workspace().path;
      cpu_before = process_cpu_seconds();
      begun = std::chrono::steady_clock::now();
      auto stem = audio::prepare_stem_cached(alone, path, 48'000);
      const double one_s = seconds_since(begun);
      const double one_cpu = process_cpu_seconds() - cpu_before;
      stems_cpu += one_cpu;
      if (!stem) {
        state.SkipWithError(stem.error().c_str());
        return;
      }
      if (one_s > slowest_s) {
        slowest_s = one_s;
        slowest_stem_cpu = one_cpu;
      }
    }
    slowest.add(slowest_s);
    slowest_cpu.add(slowest_stem_cpu);
    ratio.add(song_s / slowest_s);
    cores_used.add(song_cpu / song_s);
    cpu_ratio.add(song_cpu / stems_cpu);

    // ffmpeg, one process per stem, all started at once.
    std::string command = "(";
    for (const auto& path : paths) command += std::string(kFfmpegDecode) + path + kFfmpegToNull + " &\n";
    command += "wait) >/dev/null 2>&1";
    begun = std::chrono::steady_clock::now();
    run(command);
    tool.add(seconds_since(begun));
  }
  ready.report(state, "ready_s");
  ready_cpu.report(state, "ready_cpu_s");
  slowest.report(state, "slowest_stem_s");
  slowest_cpu.report(state, "slowest_stem_cpu_s");
  // At most 1.5 meets the goal.
  ratio.report(state, "ratio_to_slowest_stem");
  // What the load left the song and what decoding at once cost beside
  // decoding one after another: `cores_used` is the song's CPU time over
  // its wall time (a quiet machine gives it a core per stem up to the
  // cores there are), `cpu_ratio_to_stems_alone` its CPU time over that of
  // the stems decoded alone (1: running at once costs no extra work). A
  // wall ratio far above 1.5 with few cores used and a CPU ratio near 1 is
  // the machine's other work, not overhead of loading at once.
  cores_used.report(state, "cores_used");
  cpu_ratio.report(state, "cpu_ratio_to_stems_alone");
  tool.report(state, "ffmpeg_song_s");
  peak.report(state, "peak_rss_over_start_MiB");
  state.counters["stems"] = kSongStems;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  state.counters["load_average"] = tessaro_bench::load_average();
}

BENCHMARK(BM_DecodeAndCacheFlac)->UseManualTime()->Iterations(tessaro_bench::iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndCacheMp3)->UseManualTime()->Iterations(tessaro_bench::iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SongOfEightFlacStems)->UseManualTime()->Iterations(tessaro_bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace
