// Decoding real files made by ffmpeg: frame counts, sample values, channel
// folding, resampling, time-line gaps, the cache file's life, and refusal of
// files that are not audio.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <thread>

#include "stem_decoder.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace {

using stem_test::TempDir;

// Left 0.5 × sine 440 Hz, right 0.25 × the same, one second at 48 kHz.
const std::string kStereoSine =
    "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000:d=1' ";

double sine(double amplitude, double frame, double rate) {
  return amplitude * std::sin(2 * std::numbers::pi * 440 * frame / rate);
}

struct Format {
  const char* file;   // its extension picks the container
  const char* codec;  // ffmpeg codec arguments
  bool lossless;
  double tolerance;   // max error (lossless) or RMS error (lossy) per sample
};

class StemFormats : public ::testing::TestWithParam<Format> {};

// Every container and codec decodes to the sine in place: same length for
// lossless codecs (lossy ones may end a block later or earlier), and the
// samples line up with the source, with no encoder delay left in front.
TEST_P(StemFormats, DecodesSineAtItsPlace) {
  const Format& f = GetParam();
  TempDir dir;
  const std::string path = dir / f.file;
  ASSERT_TRUE(stem_test::ffmpeg(kStereoSine + f.codec + " " + path));

  auto stem = audio::decode_stem(path, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  if (f.lossless) {
    EXPECT_EQ(stem->frame_count, 48000u);
  } else {
    EXPECT_GE(stem->frame_count, 48000u - 1024u);
    EXPECT_LE(stem->frame_count, 48000u + 1024u);
  }
  const auto s = stem->samples();
  double max_error = 0, square_sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 2000; i < 46000; ++i) {
    const double left = s[2 * i] - sine(0.5, static_cast<double>(i), 48000);
    const double right = s[2 * i + 1] - sine(0.25, static_cast<double>(i), 48000);
    max_error = std::max({max_error, std::fabs(left), std::fabs(right)});
    square_sum += left * left + right * right;
    count += 2;
  }
  if (f.lossless)
    EXPECT_LT(max_error, f.tolerance);
  else
    EXPECT_LT(std::sqrt(square_sum / static_cast<double>(count)), f.tolerance);
  ASSERT_TRUE(stem->peaks);
  EXPECT_EQ(stem->peaks->size(), (stem->frame_count + 1023) / 1024);
  EXPECT_NEAR((*stem->peaks)[10], 0.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, StemFormats,
    ::testing::Values(Format{"s16.wav", "-c:a pcm_s16le", true, 1e-4},
                      Format{"u8.wav", "-c:a pcm_u8", true, 0.01},
                      Format{"s24.wav", "-c:a pcm_s24le", true, 1e-6},
                      Format{"s32.wav", "-c:a pcm_s32le", true, 1e-6},
                      Format{"f32.wav", "-c:a pcm_f32le", true, 1e-6},
                      Format{"f64.wav", "-c:a pcm_f64le", true, 1e-6},
                      Format{"s16.aiff", "-c:a pcm_s16be", true, 1e-4},
                      Format{"s16.flac", "-c:a flac", true, 1e-4},
                      Format{"s24.flac", "-c:a flac -sample_fmt s32", true, 1e-6},
                      Format{"alac.m4a", "-c:a alac", true, 1e-6},
                      Format{"aac.m4a", "-c:a aac -b:a 192k", false, 0.02},
                      Format{"lame.mp3", "-c:a libmp3lame -b:a 192k", false, 0.02},
                      Format{"vorbis.ogg", "-c:a libvorbis -q:a 6", false, 0.02},
                      Format{"flac.mkv", "-c:a flac", true, 1e-4},
                      Format{"vorbis.webm", "-c:a libvorbis -q:a 6", false, 0.02}),
    [](const auto& param_info) {
      std::string name = param_info.param.file;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

// The argmax of |left| in frames [from, to).
std::size_t loudest(std::span<const float> s, std::size_t from, std::size_t to) {
  std::size_t best = from;
  for (std::size_t i = from; i < to && 2 * i < s.size(); ++i)
    if (std::fabs(s[2 * i]) > std::fabs(s[2 * best])) best = i;
  return best;
}

TEST(StemDecoder, ResamplesToTheEngineRateWithExactLength) {
  TempDir dir;
  const std::string path = dir / "click.wav";
  // Clicks at source frames 4410 and 30870 of one second at 44.1 kHz.
  ASSERT_TRUE(stem_test::ffmpeg(
      "-f lavfi -i 'aevalsrc=0.9*(eq(n\\,4410)+eq(n\\,30870))|0.45*(eq(n\\,4410)+eq(n\\,30870)):s=44100:d=1' "
      "-c:a pcm_f32le " + path));
  auto stem = audio::decode_stem(path, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 48000u);
  const auto s = stem->samples();
  EXPECT_EQ(loudest(s, 0, 20000), 4800u);
  EXPECT_EQ(loudest(s, 20000, 48000), 33600u);
  EXPECT_NEAR(s[2 * 4800], 0.9, 1e-3);
  EXPECT_NEAR(s[2 * 4800 + 1], 0.45, 1e-3);
}

TEST(StemDecoder, FoldsMonoAndSurroundToStereo) {
  TempDir dir;
  const std::string mono = dir / "mono.flac";
  const std::string surround = dir / "surround.wav";
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=0.5' -c:a flac " + mono));
  ASSERT_TRUE(stem_test::ffmpeg(
      "-f lavfi -i 'aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:c=5.1:s=48000:d=0.5' -c:a pcm_f32le " + surround));

  auto mono_stem = audio::decode_stem(mono, 48000, dir.path());
  ASSERT_TRUE(mono_stem) << mono_stem.error();
  ASSERT_EQ(mono_stem->frame_count, 24000u);
  const auto m = mono_stem->samples();
  for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(m[2 * i], m[2 * i + 1]) << i;
  EXPECT_NEAR(m[2 * 30], sine(0.3, 30, 48000), 1e-4);

  auto surround_stem = audio::decode_stem(surround, 48000, dir.path());
  ASSERT_TRUE(surround_stem) << surround_stem.error();
  ASSERT_EQ(surround_stem->frame_count, 24000u);
  const auto s = surround_stem->samples();
  for (std::size_t i = 0; i < 24000; i += 997) {
    EXPECT_FLOAT_EQ(s[2 * i], 0.1f);
    EXPECT_FLOAT_EQ(s[2 * i + 1], 0.2f);
  }
}

// The extension is a hint for the probe, never a verdict over the content.
TEST(StemDecoder, ReadsAudioWhoseExtensionLies) {
  TempDir dir;
  ASSERT_TRUE(stem_test::ffmpeg(kStereoSine + "-c:a flac " + dir / "real.flac"));
  std::filesystem::rename(dir / "real.flac", dir / "named.mp3");
  auto stem = audio::decode_stem(dir / "named.mp3", 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 48000u);
  EXPECT_NEAR(stem->samples()[2 * 100], sine(0.5, 100, 48000), 1e-4);
}

TEST(StemDecoder, FillsALeadingTimestampGapWithSilence) {
  TempDir dir;
  const std::string path = dir / "late.mkv";
  // The first packet is stamped 0.5 s; a click sits at frame 1000 of the audio.
  ASSERT_TRUE(stem_test::ffmpeg(
      "-f lavfi -i 'aevalsrc=0.9*eq(n\\,1000)|0.9*eq(n\\,1000):s=48000:d=1' -c:a flac "
      "-output_ts_offset 0.5 " + path));
  auto stem = audio::decode_stem(path, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 72000u);
  const auto s = stem->samples();
  EXPECT_EQ(loudest(s, 0, 72000), 25000u);
  for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(s[2 * i], 0.0f) << i;
  EXPECT_EQ((*stem->peaks)[0], 0.0f);
}

TEST(StemDecoder, EmptyStreamGivesNoFramesAndAOneFrameFile) {
  TempDir dir;
  const std::string path = dir / "empty.wav";
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'aevalsrc=0:s=48000:d=0' -c:a pcm_s16le " + path));
  auto stem = audio::decode_stem(path, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 0u);
  EXPECT_TRUE(stem->peaks->empty());
  EXPECT_TRUE(stem->samples().empty());
  const auto files = stem_test::cache_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(files[0]), 8u);
}

// The cache file: owner-only, exactly the samples, gone with the last holder.
TEST(StemDecoder, CacheFileHoldsTheSamplesAndGoesWithTheLastHolder) {
  TempDir dir;
  const std::string path = dir / "s.wav";
  ASSERT_TRUE(stem_test::ffmpeg(kStereoSine + "-c:a pcm_f32le " + path));
  std::optional<audio::PreparedStem> stem;
  {
    auto decoded = audio::decode_stem(path, 48000, dir.path());
    ASSERT_TRUE(decoded) << decoded.error();
    stem = *decoded;
  }
  auto files = stem_test::cache_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  // "tessaro-pcm-", the token of this process's owner lock, "-", and six
  // random letters and digits.
  const std::string name = std::filesystem::path(files[0]).filename().string();
  ASSERT_EQ(name.size(), std::string("tessaro-pcm-").size() + 13);
  EXPECT_EQ(name[18], '-');
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  EXPECT_TRUE(std::all_of(name.begin() + 12, name.begin() + 18, alnum)) << name;
  EXPECT_TRUE(std::all_of(name.end() - 6, name.end(), alnum)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir / ("tessaro-owner-" + name.substr(12, 6) + ".lock"))) << name;
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), stem->frame_count * 8);
  const std::string bytes = stem_test::read_bytes(files[0]);
  EXPECT_EQ(std::memcmp(bytes.data(), stem->samples().data(), bytes.size()), 0);

  audio::PreparedStem copy = *stem;
  stem.reset();
  EXPECT_EQ(stem_test::cache_files(dir.path()).size(), 1u);
  copy = audio::PreparedStem{};
  EXPECT_TRUE(stem_test::cache_files(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / ("tessaro-owner-" + name.substr(12, 6) + ".lock")));
}

struct BadFile {
  const char* name;
  const char* file;
  std::function<void(const TempDir&, const std::string&)> make;
  const char* error;
};

// Files that are not audio, are cut short or lie about their format fail with
// a clear text and leave no cache file behind.
TEST(StemDecoder, RefusesFilesThatAreNotAudio) {
  const BadFile cases[] = {
      {"missing", "none.wav", [](const TempDir&, const std::string&) {},
       "No such file or directory (os error 2)"},
      {"text named .mp3", "notes.mp3",
       [](const TempDir&, const std::string& p) { stem_test::write_text(p, std::string(5000, 'x')); },
       "Invalid data found when processing input"},
      {"text named .wav", "notes.wav",
       [](const TempDir&, const std::string& p) { stem_test::write_text(p, "just some words\n"); },
       "Invalid data found when processing input"},
      {"image named .flac", "cover.flac",
       [](const TempDir& d, const std::string& p) {
         ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i color=c=red:s=16x16 -frames:v 1 " + d / "c.png"));
         std::filesystem::rename(d / "c.png", p);
       },
       "unsupported audio format: png_pipe"},
      {"wav header cut short", "cut.wav",
       [](const TempDir& d, const std::string& p) {
         ASSERT_TRUE(stem_test::ffmpeg(kStereoSine + "-c:a pcm_s16le " + d / "full.wav"));
         stem_test::write_text(p, stem_test::read_bytes(d / "full.wav").substr(0, 20));
       },
       "Invalid data found when processing input"},
      {"m4a without its index", "cut.m4a",
       [](const TempDir& d, const std::string& p) {
         ASSERT_TRUE(stem_test::ffmpeg(kStereoSine + "-c:a aac " + d / "full.m4a"));
         const std::string bytes = stem_test::read_bytes(d / "full.m4a");
         stem_test::write_text(p, bytes.substr(0, bytes.size() / 2));
       },
       "Invalid data found when processing input"},
      {"first packet a day late", "late.mkv",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(stem_test::ffmpeg(kStereoSine + "-c:a flac -output_ts_offset 90000 " + p));
       },
       "audio timestamps out of range"},
      {"video without sound", "film.mkv",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i color=c=red:s=16x16:d=0.2 -c:v ffv1 " + p));
       },
       "no audio track"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    stem_test::TmpfsFolder cache(stem_test::kRoomForADayMegabytes);
    const std::string path = dir / c.file;
    c.make(dir, path);
    auto stem = audio::decode_stem(path, 48000, cache.path());
    ASSERT_FALSE(stem);
    EXPECT_EQ(stem.error(), c.error);
    EXPECT_TRUE(stem_test::cache_files(cache.path()).empty());
  }
}

}  // namespace

namespace {

// A stretch of garbage in the middle of a compressed file whose packets carry
// their own times: the packets the decoder rejects are skipped, their time is
// kept as silence, and what follows stays in its place.
TEST(StemDecoder, SkipsPacketsTheDecoderRejectsAndKeepsTheTimeLine) {
  const Format formats[] = {{"c.flac", "-c:a flac", true, 1e-4}, {"c.m4a", "-c:a aac -b:a 192k", false, 0.02}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.file);
    TempDir dir;
    const std::string path = dir / f.file;
    ASSERT_TRUE(stem_test::ffmpeg(
        "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000:d=2' " + std::string(f.codec) +
        " " + path));
    std::string bytes = stem_test::read_bytes(path);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i) bytes[i] = static_cast<char>(i * 7);
    stem_test::write_text(path, bytes);

    auto stem = audio::decode_stem(path, 48000, dir.path());
    ASSERT_TRUE(stem) << stem.error();
    EXPECT_GE(stem->frame_count, 96000u);
    EXPECT_LE(stem->frame_count, 96000u + 1024u);
    const auto s = stem->samples();
    std::size_t silent = 0;
    for (std::size_t i = 0; i < 96000; ++i) silent += s[2 * i] == 0.0f && s[2 * i + 1] == 0.0f;
    EXPECT_GE(silent, 1024u);  // at least one lost packet became silence
    double square_sum = 0;
    for (std::size_t i = 80000; i < 94000; ++i) {
      const double e = s[2 * i] - sine(0.5, static_cast<double>(i), 48000);
      square_sum += e * e;
    }
    EXPECT_LT(std::sqrt(square_sum / 14000), f.tolerance);
  }
}

}  // namespace

namespace {

// Integer samples at the ends of their range, from files whose every bit the
// test wrote: 16-bit samples scale by 1/32768 as they are, 24-bit ones are
// clamped to ±8388607 first, so the most negative one does not reach -1.
TEST(StemDecoder, ScalesIntegerSamplesAtTheEndsOfTheirRange) {
  struct Case {
    int bits;
    std::int32_t left, right;
    float expected_left, expected_right;
  };
  const Case cases[] = {
      {16, -32768, 32767, -1.0f, 32767.0f / 32768.0f},
      {16, 1, -16384, 1.0f / 32768.0f, -0.5f},
      {24, -8388608, 8388607, -8388607.0f / 8388608.0f, 8388607.0f / 8388608.0f},
      {24, -8388607, 1, -8388607.0f / 8388608.0f, 1.0f / 8388608.0f},
      {24, -4194304, 0, -0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits: " << c.left << ", " << c.right);
    TempDir dir;
    const std::string path = dir / "extremes.wav";
    std::vector<std::int32_t> samples;
    for (int frame = 0; frame < 64; ++frame) {
      samples.push_back(c.left);
      samples.push_back(c.right);
    }
    stem_test::write_wav(path, 2, 48000, c.bits, samples);
    auto stem = audio::decode_stem(path, 48000, dir.path());
    ASSERT_TRUE(stem) << stem.error();
    ASSERT_EQ(stem->frame_count, 64u);
    const auto s = stem->samples();
    for (std::size_t frame : {0u, 31u, 63u}) {
      EXPECT_EQ(s[2 * frame], c.expected_left) << frame;
      EXPECT_EQ(s[2 * frame + 1], c.expected_right) << frame;
    }
  }
}

// The same clamp for 24-bit audio inside a lossless codec.
TEST(StemDecoder, ClampsTheMostNegative24BitSampleOfFlac) {
  TempDir dir;
  const std::string wav = dir / "s24.wav";
  const std::string flac = dir / "s24.flac";
  std::vector<std::int32_t> samples;
  for (int frame = 0; frame < 4800; ++frame) {
    samples.push_back(frame % 2 == 0 ? -8388608 : 8388607);
    samples.push_back(frame % 3 == 0 ? -8388608 : 12345);
  }
  stem_test::write_wav(wav, 2, 48000, 24, samples);
  ASSERT_TRUE(stem_test::ffmpeg("-i " + wav + " -c:a flac -sample_fmt s32 " + flac));
  auto stem = audio::decode_stem(flac, 48000, dir.path());
  ASSERT_TRUE(stem) << stem.error();
  ASSERT_EQ(stem->frame_count, 4800u);
  const auto s = stem->samples();
  const float lowest = -8388607.0f / 8388608.0f;
  EXPECT_EQ(s[0], lowest);
  EXPECT_EQ(s[1], lowest);
  EXPECT_EQ(s[2], 8388607.0f / 8388608.0f);
  EXPECT_EQ(s[3], 12345.0f / 8388608.0f);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), lowest);
}

}  // namespace

namespace {

// Another program writing `bytes` into the named pipe at `path`, from a
// thread of its own. Its end is open before the decoder opens the pipe (a
// reader of its own holds the pipe open meanwhile); once the decoder is done,
// writing what the decoder left unread fails and ends.
class PipeWriter {
 public:
  PipeWriter(const std::string& path, std::string bytes)
      : hold_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)),
        thread_([this, bytes = std::move(bytes)] {
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          for (std::size_t at = 0; fd_ >= 0 && at < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
          }
          if (fd_ >= 0) ::close(fd_);
        }) {}
  ~PipeWriter() {
    if (hold_ >= 0) ::close(hold_);
    thread_.join();
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  bool opened() const { return hold_ >= 0 && fd_ >= 0; }

 private:
  int hold_;
  int fd_;
  std::thread thread_;
};

// A named pipe (or any input that cannot seek) is read once from its start:
// a WAV comes through whole, every sample in its place, and a file that can
// only be read by seeking back fails with a text that says why.
TEST(StemDecoder, ReadsANamedPipeFromStartToEndOrSaysItCannot) {
  TempDir dir;
  const std::string fifo = dir / "live.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

  // Two seconds of a ramp that never repeats within the file, 384 KB.
  constexpr std::size_t kFrames = 96000;
  std::vector<std::int32_t> samples;
  for (std::int32_t frame = 0; frame < static_cast<std::int32_t>(kFrames); ++frame) {
    samples.push_back(frame % 65536 - 32768);
    samples.push_back(-(frame % 32768));
  }
  stem_test::write_wav(dir / "ramp.wav", 2, 48000, 16, samples);
  {
    PipeWriter writer(fifo, stem_test::read_bytes(dir / "ramp.wav"));
    ASSERT_TRUE(writer.opened());
    auto stem = audio::decode_stem(fifo, 48000, dir.path());
    ASSERT_TRUE(stem) << stem.error();
    ASSERT_EQ(stem->frame_count, kFrames);
    const auto s = stem->samples();
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      ASSERT_EQ(s[2 * frame], static_cast<float>(samples[2 * frame]) / 32768.0f) << frame;
      ASSERT_EQ(s[2 * frame + 1], static_cast<float>(samples[2 * frame + 1]) / 32768.0f) << frame;
    }
  }

  const std::string one_pass =
      " (read from a pipe or device, once from start to end: a file that must be read out of order, such as an "
      "M4A with its index at the end, decodes only from a regular file)";
  // An M4A keeps its index after the audio: one pass cannot decode it (a
  // short one fits in what the reader buffers, so the file is long).
  ASSERT_TRUE(stem_test::ffmpeg("-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=20' -c:a aac -b:a 192k " +
                                dir / "tail.m4a"));
  const std::string m4a_fifo = dir / "live.m4a";
  ASSERT_EQ(::mkfifo(m4a_fifo.c_str(), 0600), 0) << std::strerror(errno);
  {
    PipeWriter writer(m4a_fifo, stem_test::read_bytes(dir / "tail.m4a"));
    ASSERT_TRUE(writer.opened());
    auto stem = audio::decode_stem(m4a_fifo, 48000, dir.path());
    ASSERT_FALSE(stem);
    EXPECT_EQ(stem.error(), "Invalid data found when processing input" + one_pass);
  }

  EXPECT_TRUE(stem_test::cache_files(dir.path()).empty());
}

}  // namespace
