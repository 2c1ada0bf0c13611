// Decode-and-cache time of a five-minute 48 kHz stereo stem, against the
// ffmpeg command line decoding the same file to raw floats in the same run,
// and the memory the process needs at its peak while caching.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/stem_cache.hpp"
#include "bench_support.hpp"

namespace {

constexpr int kSeconds = 300;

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

// Two different tones, one per channel, so the stereo content is real.
std::string source(const std::string& extension, const std::string& codec_args) {
  const std::string path = workspace().path + "/five-minutes." + extension;
  if (!std::filesystem::exists(path)) {
    run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(660*2*PI*t)"
        ":s=48000:d=" + std::to_string(kSeconds) + "' " + codec_args + " '" + path + "'");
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

void decode_and_cache(benchmark::State& state, const std::string& path) {
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("ffmpeg could not make the source file");
    return;
  }
  double ours = 0.0;
  double reference = 0.0;
  long peak_over_start = 0;
  for (auto _ : state) {
    core::PoisonMutex<audio::StemCache> cache;
    cache.lock_ignoring_poison()->directory = workspace().path;
    const long start_rss = proc_status_kib("VmRSS:");
    reset_peak_rss();
    auto begun = std::chrono::steady_clock::now();
    auto stem = audio::prepare_stem_cached(cache, path, 48'000);
    const double elapsed = seconds_since(begun);
    peak_over_start = std::max(peak_over_start, proc_status_kib("VmHWM:") - start_rss);
    if (!stem) {
      state.SkipWithError(stem.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stem->frame_count);
    state.SetIterationTime(elapsed);
    ours += elapsed;

    begun = std::chrono::steady_clock::now();
    run("ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -f f32le -ac 2 -ar 48000 - > /dev/null");
    reference += seconds_since(begun);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ffmpeg_cli_s"] = reference / iterations;
  state.counters["ratio_to_ffmpeg"] = reference > 0.0 ? ours / reference : 0.0;
  state.counters["peak_rss_over_start_MiB"] = static_cast<double>(peak_over_start) / 1024.0;
  state.counters["realtime_x"] = ours > 0.0 ? kSeconds * iterations / ours : 0.0;
}

void BM_DecodeAndCacheFlac(benchmark::State& state) { decode_and_cache(state, source("flac", "-c:a flac")); }
void BM_DecodeAndCacheMp3(benchmark::State& state) {
  decode_and_cache(state, source("mp3", "-c:a libmp3lame -b:a 320k"));
}

BENCHMARK(BM_DecodeAndCacheFlac)->UseManualTime()->Iterations(tessaro_bench::iterations(3))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndCacheMp3)->UseManualTime()->Iterations(tessaro_bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
