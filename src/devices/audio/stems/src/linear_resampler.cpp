/*
 * Converts interleaved stereo between sample rates by drawing a straight line between neighbouring
 * source frames. Position and frame counts run over the whole stream, not one chunk, so chunks
 * must arrive in order. The last source frame is kept to bridge into the next chunk, and the
 * flush, after the final chunk, fills the remaining shortfall.
 */
#include "audio/linear_resampler.hpp"

#include <algorithm>
#include <cmath>

#include "audio/numeric.hpp"

namespace audio {

std::span<const float> resample_span(StemResampler& r, std::span<const float> samples,
                                     std::vector<float>& scratch) {
  if (r.source_rate != r.target_rate) {
    scratch.clear();
    resample_chunk(r, samples, scratch);
    // The result views `scratch`, so it holds only until that vector next changes.
    return scratch;
  }
  if (samples.size() < 2) return {};
  const std::size_t n = samples.size() / 2;
  r.input_frames += n;
  r.output_frames += n;
  r.previous_frame = std::array<float, 2>{samples[2 * (n - 1)], samples[2 * (n - 1) + 1]};
  return samples.first(2 * n);
}

void resample_chunk(StemResampler& r, std::span<const float> samples, std::vector<float>& out) {
  if (r.source_rate == r.target_rate) {
    // With equal rates resample_span leaves its scratch argument alone, so what `out` already
    // holds survives.
    const std::span<const float> same = resample_span(r, samples, out);
    out.insert(out.end(), same.begin(), same.end());
    return;
  }
  if (samples.size() < 2) return;
  const std::uint64_t n = samples.size() / 2;
  const std::uint64_t end = r.input_frames + n;
  const double step = static_cast<double>(r.source_rate) / static_cast<double>(r.target_rate);
  // Room for the chunk's output up front, growing geometrically: an exact
  // reserve per call would copy a growing buffer once for every chunk.
  const std::size_t needed =
      out.size() + 2 * static_cast<std::size_t>(ceil_u64(static_cast<double>(n) * r.target_rate /
                                                         static_cast<double>(r.source_rate)));
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  auto frame = [&](std::uint64_t index) -> std::array<float, 2> {
    const std::uint64_t local = index - r.input_frames;
    return {samples[2 * local], samples[2 * local + 1]};
  };
  std::uint64_t o = static_cast<std::uint64_t>(std::floor(r.position));
  // Each output needs its right-hand neighbour in this chunk. Doubling the rate of 4 frames gives
  // positions 0 to 2.5, six outputs; position 3 waits for the next chunk.
  while (o + 1 < end) {
    std::array<float, 2> a;
    // The previous loop ended with o + 1 at or past its end, so o is at most one frame behind this
    // chunk.
    if (o < r.input_frames)
      a = r.previous_frame ? *r.previous_frame : frame(r.input_frames);
    else
      a = frame(o);
    const std::array<float, 2> b = frame(o + 1);
    const float f = static_cast<float>(r.position - static_cast<double>(o));
    out.push_back(a[0] + (b[0] - a[0]) * f);
    out.push_back(a[1] + (b[1] - a[1]) * f);
    r.position += step;
    r.output_frames += 1;
    o = static_cast<std::uint64_t>(std::floor(r.position));
  }
  r.input_frames = end;
  r.previous_frame = std::array<float, 2>{samples[2 * (n - 1)], samples[2 * (n - 1) + 1]};
}

void resample_flush(StemResampler& r, std::vector<float>& out) {
  if (r.source_rate == r.target_rate || r.input_frames == 0) return;
  const std::uint64_t expected = round_u64(static_cast<double>(r.target_rate) *
                                           static_cast<double>(r.input_frames) /
                                           static_cast<double>(r.source_rate));
  // After those 4 doubled frames 8 outputs are expected and 6 exist, so two copies follow.
  if (r.output_frames >= expected) return;
  const std::array<float, 2> last = r.previous_frame.value_or(std::array<float, 2>{0.0f, 0.0f});
  for (std::uint64_t i = r.output_frames; i < expected; ++i) {
    out.push_back(last[0]);
    out.push_back(last[1]);
  }
  r.output_frames = expected;
}

}  // namespace audio
