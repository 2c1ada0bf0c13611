// Files that claim more than they hold: timestamps that would make the
// decoder write hours of silence, a stated duration the audio runs far past,
// a header that asks the library for a gigantic allocation, and a cache
// folder too small for what a stem would decode to. Each fails with its text
// at once and leaves no cache file behind. Every file is made here, by ffmpeg
// or byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "stem_decoder.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace {

using stem_test::TempDir;
using stem_test::TmpfsFolder;

struct Claim {
  const char* name;
  const char* file;
  std::string ffmpeg;  // arguments after the output-independent input
  const char* error;   // a regular expression
};

TEST(StemBounds, TimestampsNeverMakeSilenceOutOfNothing) {
  const std::string second = "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=1' ";
  const Claim claims[] = {
      {"Matroska whose audio starts at 86,000 s", "late.mkv", second + "-c:a flac -output_ts_offset 86000",
       "audio timestamps leave a gap of 8600\\d s, more than the 5 s a stem may have"},
      {"M4A whose audio starts at 86,000 s", "late.m4a", second + "-c:a aac -output_ts_offset 86000",
       "audio timestamps leave a gap of 8599\\d s, more than the 5 s a stem may have"},
      {"Matroska that jumps an hour half-way", "jump.mkv",
       second + "-af \"asetpts='PTS+gte(N\\,24000)*3600/TB'\" -c:a flac",
       "audio timestamps leave a gap of 3600 s, more than the 5 s a stem may have"},
      {"M4A that jumps an hour half-way", "jump.m4a",
       second + "-af \"asetpts='PTS+gte(N\\,24000)*3600/TB'\" -c:a aac",
       "audio timestamps leave a gap of 360\\d s, more than the 5 s a stem may have"},
      {"Matroska with a short gap after every packet", "gaps.mkv",
       second + "-af \"asetpts='PTS+N/1024*0.8/TB'\" -c:a flac",
       "audio timestamps leave more silence \\(\\d+ s\\) than the file has audio"},
      {"M4A with a short gap after every packet", "gaps.m4a",
       second + "-af \"asetpts='PTS+N/1024*0.8/TB'\" -c:a aac",
       "audio timestamps leave more silence \\(\\d+ s\\) than the file has audio"},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TmpfsFolder cache(stem_test::kRoomForADayMegabytes);
    const std::string path = dir / c.file;
    ASSERT_TRUE(stem_test::ffmpeg(c.ffmpeg + " " + path));
    auto stem = audio::decode_stem(path, 48000, cache.path());
    ASSERT_FALSE(stem);
    EXPECT_TRUE(std::regex_match(stem.error(), std::regex(c.error))) << stem.error();
    EXPECT_TRUE(stem_test::cache_files(cache.path()).empty());
  }
}

// The same kinds of file within bounds still decode: a few seconds of
// leading silence, and a gap the audio around it outweighs.
TEST(StemBounds, ShortGapsStillBecomeSilence) {
  TempDir dir;
  const std::string late = dir / "late.mkv";
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=1' -c:a flac "
                                "-output_ts_offset 4.5 " + late));
  auto stem = audio::decode_stem(late, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 5u * 48000 + 24000);

  const std::string gap = dir / "gap.mkv";
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=10' "
                                "-af \"asetpts='PTS+gte(N\\,240000)*4/TB'\" -c:a flac " + gap));
  stem = audio::decode_stem(gap, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_NEAR(static_cast<double>(stem->frame_count), 14.0 * 48000, 4608);
}

// Matroska states its duration in its header: audio that runs far past it
// (30 s where 1 s is stated) is refused.
TEST(StemBounds, AudioFarPastTheStatedDurationIsRefused) {
  TempDir dir;
  TmpfsFolder cache(64);
  const std::string path = dir / "short.mkv";
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0:s=48000:d=30' -c:a flac " + path));
  std::string bytes = stem_test::read_bytes(path);
  // The Duration element: ID 0x4489, an 8-byte big-endian float of ms.
  const auto at = bytes.find("\x44\x89\x88");
  ASSERT_NE(at, std::string::npos);
  const double stated = 1000.0;
  std::uint64_t bits;
  std::memcpy(&bits, &stated, 8);
  for (int i = 0; i < 8; ++i) bytes[at + 3 + static_cast<std::size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  stem_test::write_text(path, bytes);

  auto stem = audio::decode_stem(path, 48000, cache.path());
  ASSERT_FALSE(stem);
  EXPECT_TRUE(std::regex_match(stem.error(), std::regex("audio runs far past the duration the file states \\(\\d+ s decoded\\)")))
      << stem.error();
  EXPECT_TRUE(stem_test::cache_files(cache.path()).empty());
}

// A WAV header may claim any sample rate; every sample then becomes the
// engine rate ÷ that rate output frames. 4,000 bytes at 1 Hz would be more
// than an hour at 48 kHz, 1.5 GB of cache: a rate below what any recording
// uses is refused before anything is written.
TEST(StemBounds, ASampleRateNoAudioHasIsRefused) {
  TempDir dir;
  const auto wav = [&](std::uint32_t rate) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int width) {
      for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    put(36 + 4000, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(rate, 4);
    put(rate, 4);
    put(1, 2);
    put(8, 2);
    bytes += "data";
    put(4000, 4);
    for (int i = 0; i < 4000; ++i) bytes.push_back(static_cast<char>(128 + i % 50));
    const std::string path = dir / ("rate-" + std::to_string(rate) + ".wav");
    stem_test::write_text(path, bytes);
    return path;
  };
  for (const std::uint32_t rate : {1u, 100u, 3999u}) {
    auto stem = audio::decode_stem(wav(rate), 48000, dir.path());
    ASSERT_FALSE(stem) << rate;
    EXPECT_EQ(stem.error(), "a sample rate of " + std::to_string(rate) + " Hz is below the 4000 Hz a stem may have");
    EXPECT_TRUE(stem_test::cache_files(dir.path()).empty());
  }
  auto lowest = audio::decode_stem(wav(4000), 48000, dir.path());
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(lowest->frame_count, 48'000u);
}

// Peak memory of this process (VmHWM), in kB.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A 72-byte WAV whose INFO chunk claims 1.5 GB: the library is not allowed
// that allocation, so the file is refused at once without the memory ever
// being taken.
TEST(StemBounds, AHeaderClaimingGigabytesFailsWithoutTakingThem) {
  TempDir dir;
  const std::string path = dir / "claims.wav";
  std::string bytes;
  const auto put = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  constexpr std::uint32_t kClaim = 1'500'000'000;
  bytes += "RIFF";
  put(64, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(48000, 4);
  put(48000 * 4, 4);
  put(4, 2);
  put(16, 2);
  bytes += "LIST";
  put(kClaim + 12, 4);
  bytes += "INFOINAM";
  put(kClaim, 4);
  bytes += "data";
  put(8, 4);
  bytes.append(8, '\0');
  ASSERT_EQ(bytes.size(), 72u);
  stem_test::write_text(path, bytes);

  // Peak memory starts again from what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_kb();
  auto stem = audio::decode_stem(path, 48000, dir.path());
  const long after = peak_kb();
  ASSERT_FALSE(stem);
  EXPECT_EQ(stem.error(), "Invalid data found when processing input");
  EXPECT_LT(after - before, 300 * 1024) << "peak memory grew from " << before << " kB to " << after << " kB";
  EXPECT_TRUE(stem_test::cache_files(dir.path()).empty());
}

// A cache folder without room for the decoded audio: a stem whose container
// states its length fails before anything is written; one that states none
// fails as the folder fills, while some room is left for everything else.
// A small stem still fits.
TEST(StemBounds, ADecodeNeverTakesTheLastOfTheCacheFolder) {
  TmpfsFolder cache(32);
  if (!cache.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN)";
  TempDir media;
  const std::string stated = media / "stated.mkv";
  const std::string unstated = media / "unstated.aac";
  const std::string small = media / "small.flac";
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0:s=48000:d=120' -c:a flac " + stated));
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0:s=48000:d=100' -c:a aac " + unstated));
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0:s=48000:d=5' -c:a flac " + small));

  auto stem = audio::decode_stem(stated, 48000, cache.path());
  ASSERT_FALSE(stem);
  EXPECT_TRUE(std::regex_match(stem.error(), std::regex("not enough free space in \"" + cache.path() +
                                                        "\" for the decoded audio: about 47 MB needed, 3\\d MB free")))
      << stem.error();
  EXPECT_TRUE(stem_test::cache_files(cache.path()).empty());

  stem = audio::decode_stem(unstated, 48000, cache.path());
  ASSERT_FALSE(stem);
  EXPECT_TRUE(std::regex_match(stem.error(), std::regex("not enough free space left in \"" + cache.path() +
                                                        "\" for the decoded audio \\(3\\d MB written, \\d MB free\\)")))
      << stem.error();
  EXPECT_TRUE(stem_test::cache_files(cache.path()).empty());

  stem = audio::decode_stem(small, 48000, cache.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 5u * 48000);
}

}  // namespace
