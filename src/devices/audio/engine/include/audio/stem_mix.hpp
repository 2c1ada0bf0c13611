#pragma once
// The waveform outline drawn from a stem's peak list.
#include <cstdint>
#include <vector>

namespace audio {

// min(buckets, peaks) values: each the largest peak of its share of the list
// (NaN ignored, never below 0), then divided by the largest value when that
// is above 0. Thread-safe: yes. Real-time safe: no.
std::vector<float> bucket_peaks(const std::vector<float>& peaks, std::uint64_t buckets);

}  // namespace audio
