// Audio files as a stem's file may be: the decoder turns them into a PCM
// cache file or refuses them with a text, and leaves nothing behind when it
// refuses. What it writes reads back as stereo samples whose peaks are the
// peaks of those samples, the cache file goes with its last holder, and no
// file makes it write far more than the file can honestly hold.
//
// The first byte of the input picks the file's extension (kExtensions), so
// the format hints of the name are tried too; the rest is the file.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "fuzz_check.hpp"
#include "stem_decoder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48'000;
constexpr std::array<const char*, 20> kExtensions = {
    "",     ".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".mp3", ".m4a", ".mp4",
    ".aac", ".ogg", ".oga",  ".opus", ".mkv", ".mka", ".webm", ".caf", ".txt", ".MP3"};

// What a file can honestly make the decoder write, in seconds of output: the
// most compact audio there is (a lossless frame of one held value, 65,535
// samples in 12 bytes, at the lowest rate a stem may have, 4 kHz) comes to
// under two seconds per byte, and a decoder may add a few seconds of priming,
// padding or gap.
constexpr double kSecondsPerInputByte = 2.0;
constexpr double kSecondsAnyFile = 60.0;
// Past this, what one decode writes fails with the file-size limit's error:
// a finding, not a refusal. Far beyond what any input of the fuzzer's length
// holds honestly, and short of filling the disk.
constexpr std::uint64_t kWriteLimit = std::uint64_t{1} << 30;

std::uint64_t honest_bytes(std::size_t input_bytes) {
  const double seconds = static_cast<double>(input_bytes) * kSecondsPerInputByte + kSecondsAnyFile;
  return static_cast<std::uint64_t>(seconds * kRate) * 2 * sizeof(float);
}

// A folder of this run's own; writes past kWriteLimit fail with their error
// (EFBIG), not the signal.
const fs::path& folder() {
  static const fs::path path = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kWriteLimit, kWriteLimit};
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
  if (size == 0) return 0;
  const fs::path input = folder() / (std::string("input") + kExtensions[data[0] % kExtensions.size()]);
  const std::size_t file_bytes = size - 1;
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(file_bytes));
  }
  const fs::path cache = folder() / "cache";
  FUZZ_CHECK(files_in(cache) == 0, "no cache file outlives its stem");
  {
    auto stem = audio::decode_stem(input.string(), kRate, cache.string());
    fs::remove(input);
    if (!stem) {
      FUZZ_CHECK(!stem.error().empty(), "a refused file says why");
      FUZZ_CHECK(stem.error().find("(os error " + std::to_string(EFBIG) + ")") == std::string::npos,
                 "a file makes the decoder write far more than it can hold");
      FUZZ_CHECK(files_in(cache) == 0, "a refused file leaves nothing behind");
      return 0;
    }
    FUZZ_CHECK(stem->pcm != nullptr, "a stem has its samples");
    FUZZ_CHECK(stem->pcm->length_bytes() >= stem->frame_count * 2 * sizeof(float), "the samples fit the file");
    FUZZ_CHECK(stem->frame_count * 2 * sizeof(float) <= honest_bytes(file_bytes),
               "a file makes the decoder write far more than it can hold");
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
