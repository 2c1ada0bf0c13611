// The streaming linear resampler, the peak list and the cache file writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "audio/linear_resampler.hpp"
#include "audio/pcm_cache_file.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace {

// Frames 0..n-1 with left = i and right = -i, so every output frame shows
// where between two source frames it was taken.
std::vector<float> ramp(std::size_t frames) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(static_cast<float>(i));
    out.push_back(-static_cast<float>(i));
  }
  return out;
}

std::vector<float> resample(std::uint32_t source, std::uint32_t target, const std::vector<float>& in,
                            std::size_t chunk_frames) {
  audio::StemResampler r(source, target);
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += 2 * chunk_frames) {
    const std::size_t n = std::min(in.size() - at, 2 * chunk_frames);
    audio::resample_chunk(r, std::span<const float>(in).subspan(at, n), out);
  }
  audio::resample_flush(r, out);
  EXPECT_EQ(r.output_frames * 2, out.size());
  return out;
}

struct Case {
  std::uint32_t source, target;
  std::size_t frames;
  std::size_t expected;
};

// Output length: round(n × target / source), or one more when the
// interpolation loop itself overshoots while downsampling; n at equal rates.
TEST(StemResampler, FrameCountsAreExactWhateverTheChunking) {
  const Case cases[] = {
      {44100, 48000, 44100, 48000}, {48000, 44100, 48000, 44100}, {22050, 48000, 22050, 48000},
      {96000, 48000, 96000, 48000}, {44100, 48000, 1, 1},         {44100, 48000, 2, 2},
      {44100, 48000, 3, 3},         {48000, 8000, 8, 2},          {48000, 8000, 7, 1},
      {48000, 48000, 12345, 12345}, {24000, 48000, 3, 6},         {44100, 48000, 0, 0},
      {0, 48000, 3, 144000},        {48000, 0, 96000, 2},         {8000, 48000, 4097, 24582},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << "->" << c.target << " n=" << c.frames);
    const auto in = ramp(c.frames);
    const auto whole = resample(c.source, c.target, in, std::max<std::size_t>(c.frames, 1));
    EXPECT_EQ(whole.size() / 2, c.expected);
    for (std::size_t chunk : {1u, 7u, 4096u}) EXPECT_EQ(resample(c.source, c.target, in, chunk), whole);
  }
}

TEST(StemResampler, InterpolatesAndRepeatsTheLastFrameInTheTail) {
  const auto out = resample(24000, 48000, ramp(3), 2);
  const std::vector<float> expected = {0, -0, 0.5f, -0.5f, 1, -1, 1.5f, -1.5f, 2, -2, 2, -2};
  EXPECT_EQ(out, expected);
}

TEST(StemResampler, EqualRatesPassSamplesThroughBitForBit) {
  std::vector<float> in = {0.1f, -0.2f, std::numeric_limits<float>::denorm_min(), 1e30f, -0.0f, 0.3f};
  EXPECT_EQ(resample(44100, 44100, in, 2), in);
}

// Output appended chunk after chunk grows its buffer geometrically, not by
// one chunk's worth per call (which copied the whole output every time).
TEST(StemResampler, AppendingManySmallChunksReallocatesRarely) {
  audio::StemResampler r(44100, 48000);
  std::vector<float> out;
  const std::vector<float> frame = {0.25f, -0.25f};
  std::size_t reallocations = 0;
  for (int i = 0; i < 20000; ++i) {
    const float* before = out.data();
    audio::resample_chunk(r, frame, out);
    if (out.data() != before) ++reallocations;
  }
  EXPECT_EQ(out.size(), 2 * r.output_frames);
  EXPECT_LT(reallocations, 40u);
}

TEST(StemResampler, IgnoresAChunkOfLessThanOneSample) {
  audio::StemResampler r(44100, 48000);
  std::vector<float> out;
  audio::resample_chunk(r, std::span<const float>(), out);
  audio::resample_flush(r, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.input_frames, 0u);
}

TEST(StemPeaks, OneMaximumPerBucketOf1024Frames) {
  audio::PeakAccumulator p;
  std::vector<float> samples(2 * 2050, 0.0f);
  samples[2 * 5 + 1] = -0.7f;                         // right channel counts, as a magnitude
  samples[2 * 1500] = std::numeric_limits<float>::quiet_NaN();  // ignored
  samples[2 * 1501] = 0.25f;
  samples[2 * 2049] = 0.125f;                         // the short last bucket
  audio::accumulate_peaks(p, std::span<const float>(samples).first(2 * 1000));
  audio::accumulate_peaks(p, std::span<const float>(samples).subspan(2 * 1000));
  EXPECT_EQ(audio::finish_peaks(p), (std::vector<float>{0.7f, 0.25f, 0.125f}));
  EXPECT_TRUE(audio::finish_peaks(p).empty());
}

// Every bucket's peak is the largest magnitude in it, a NaN sample passed
// over wherever it falls (within a run of eight, in the odd samples after
// one, or as the whole bucket), however the frames arrive.
TEST(StemPeaks, EachBucketHoldsItsLargestMagnitudeWhereverANaNFalls) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> samples(2 * 5000);
  for (float& s : samples) s = value(random);
  float spike = 0.75f;
  for (std::size_t at : {0u, 3u, 7u, 8u, 13u, 2047u, 2048u, 4001u, 9999u}) {
    samples[at] = kNaN;
    // The bucket's peak comes just before the NaN: comparing the wrong way
    // round would let the NaN replace it.
    if (at >= 1 && samples[at - 1] == samples[at - 1]) samples[at - 1] = spike += 0.01f;
    if (at >= 8 && samples[at - 8] == samples[at - 8]) samples[at - 8] = spike += 0.01f;
  }
  samples[4100] = -std::numeric_limits<float>::infinity();
  samples[4500] = -0.0f;
  std::fill(samples.begin() + 2 * 3072, samples.begin() + 2 * 4096, kNaN);  // a bucket of NaN only: 0
  std::vector<float> expected;
  for (std::size_t first = 0; first < 5000; first += 1024) {
    float peak = 0.0f;
    for (std::size_t i = 2 * first; i < std::min<std::size_t>(2 * (first + 1024), samples.size()); ++i)
      if (std::fabs(samples[i]) > peak) peak = std::fabs(samples[i]);
    expected.push_back(peak);
  }
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1023}, std::size_t{5000}}) {
    audio::PeakAccumulator p;
    for (std::size_t at = 0; at < 5000; at += chunk)
      audio::accumulate_peaks(p, std::span<const float>(samples).subspan(2 * at, 2 * std::min(chunk, 5000 - at)));
    EXPECT_EQ(audio::finish_peaks(p), expected) << "chunks of " << chunk << " frames";
  }
  // A lone sample after the last whole frame is not a frame.
  audio::PeakAccumulator p;
  audio::accumulate_peaks(p, std::vector<float>{0.5f, 0.25f, 0.75f});
  EXPECT_EQ(audio::finish_peaks(p), std::vector<float>{0.5f});
}

// At equal rates a chunk is passed on as it is, not copied; otherwise the
// scratch buffer holds just this chunk's frames.
TEST(StemResampler, PassesAChunkOnInPlaceAtEqualRates) {
  const std::vector<float> in = ramp(100);
  std::vector<float> scratch = {9.0f, 9.0f};
  audio::StemResampler same(48000, 48000);
  const auto passed = audio::resample_span(same, std::span<const float>(in).first(2 * 100 - 1), scratch);
  EXPECT_EQ(passed.data(), in.data());
  EXPECT_EQ(passed.size(), 2u * 99);
  EXPECT_EQ(same.output_frames, 99u);
  EXPECT_EQ(scratch, (std::vector<float>{9.0f, 9.0f}));
  audio::StemResampler up(24000, 48000);
  const auto doubled = audio::resample_span(up, in, scratch);
  EXPECT_EQ(doubled.data(), scratch.data());
  EXPECT_EQ(doubled.size(), 2u * up.output_frames);
  EXPECT_EQ(doubled[2], 0.5f);  // halfway between frames 0 and 1
}

TEST(StemPcmFile, SilenceGoesThroughTheResamplerAndIntoThePeaks) {
  stem_test::TempDir dir;
  auto writer = audio::PcmWriter::create(dir.path());
  ASSERT_TRUE(writer) << writer.error();
  audio::PcmSink sink(std::move(*writer), 44100, 48000);
  ASSERT_TRUE(audio::pcm_write_silence(sink, 10000));
  const std::vector<float> one = {0.5f, 0.5f};
  ASSERT_TRUE(audio::pcm_resample_write(sink, one));
  auto stem = audio::pcm_finish(sink);
  ASSERT_TRUE(stem) << stem.error();
  EXPECT_EQ(stem->frame_count, 10885u);  // round(10001 × 48000 / 44100)
  EXPECT_EQ(stem->peaks->size(), 11u);
  EXPECT_EQ((*stem->peaks)[0], 0.0f);
  // The last output frame lies 0.675 of the way from the silence to 0.5.
  EXPECT_NEAR(stem->peaks->back(), 0.3375f, 1e-4);
  EXPECT_NEAR(stem->samples().back(), 0.3375f, 1e-4);
}

TEST(StemPcmFile, AWriterDroppedBeforeMappingDeletesItsFile) {
  stem_test::TempDir dir;
  {
    auto writer = audio::PcmWriter::create(dir.path());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all(std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(stem_test::cache_files(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(stem_test::cache_files(dir.path()).empty());
  auto missing = audio::PcmWriter::create(dir / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
