// Audio files as a stem's file may be: the decoder turns them into a PCM
// cache file or refuses them with a text, and leaves nothing behind when it
// refuses. What it writes reads back as stereo samples whose peaks are the
// peaks of those samples, and the cache file goes with its last holder.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "fuzz_check.hpp"
#include "stem_decoder.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of this run's own, and a bound on what one decode may write:
// beyond it a write fails (with its error, not the signal) instead of
// filling the disk.
const fs::path& folder() {
  static const fs::path path = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    fs::path made = fs::temp_directory_path() / ("tessaro-fuzz-stems-" + std::to_string(::getpid()));
    fs::create_directories(made / "cache");
    return made;
  }();
  return path;
}

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = folder() / "input";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path cache = folder() / "cache";
  FUZZ_CHECK(files_in(cache) == 0, "no cache file outlives its stem");
  {
    auto stem = audio::decode_stem(input.string(), 48'000, cache.string());
    if (!stem) {
      FUZZ_CHECK(!stem.error().empty(), "a refused file says why");
      FUZZ_CHECK(files_in(cache) == 0, "a refused file leaves nothing behind");
      return 0;
    }
    FUZZ_CHECK(stem->pcm != nullptr, "a stem has its samples");
    FUZZ_CHECK(stem->pcm->length_bytes() >= stem->frame_count * 2 * sizeof(float), "the samples fit the file");
    const auto samples = stem->samples();
    const std::size_t buckets = static_cast<std::size_t>((stem->frame_count + 1023) / 1024);
    FUZZ_CHECK(stem->peaks && stem->peaks->size() == buckets, "one peak per 1024 frames");
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
      float peak = 0.0f;
      const std::size_t end = std::min<std::size_t>(samples.size(), (bucket + 1) * 2048);
      for (std::size_t i = bucket * 2048; i < end; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
      FUZZ_CHECK((*stem->peaks)[bucket] == peak, "a peak is the peak of its samples");
    }
  }
  FUZZ_CHECK(files_in(cache) == 0, "the cache file goes with its last holder");
  return 0;
}
