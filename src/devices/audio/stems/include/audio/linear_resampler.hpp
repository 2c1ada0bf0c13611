#pragma once
// Streaming linear interpolation between two sample rates, chunk by chunk,
// with a tail that pads the output to the exact expected length.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio {

struct StemResampler {
  StemResampler(std::uint32_t source, std::uint32_t target)
      : source_rate(source == 0 ? 1 : source), target_rate(target == 0 ? 1 : target) {}

  double position = 0.0;            // source-frame position of the next output frame
  std::uint64_t input_frames = 0;   // source frames received so far
  std::uint64_t output_frames = 0;  // output frames produced so far
  std::uint32_t source_rate;
  std::uint32_t target_rate;
  std::optional<std::array<float, 2>> previous_frame;  // last frame of the previous chunk
};

// Appends the output frames for one chunk of interleaved stereo samples to
// `out`. Equal rates pass the chunk through untouched.
// Thread-safe: no (one resampler per decode). Real-time safe: no.
void resample_chunk(StemResampler& resampler, std::span<const float> samples, std::vector<float>& out);

// The output frames for one chunk: the chunk itself at equal rates (whole
// frames of it, not copied), else `scratch` emptied and filled with them.
// Thread-safe: no. Real-time safe: no.
std::span<const float> resample_span(StemResampler& resampler, std::span<const float> samples,
                                     std::vector<float>& scratch);

// Appends the frames that bring the output up to round(input × target /
// source), each a copy of the last source frame; nothing at equal rates.
// Thread-safe: no. Real-time safe: no.
void resample_flush(StemResampler& resampler, std::vector<float>& out);

}  // namespace audio
