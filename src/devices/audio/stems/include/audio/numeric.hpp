#pragma once
#include <cstdint>

// Float-to-integer conversions of frame counts, milliseconds and rates.
// Every one saturates at the integer's limits and maps NaN to 0, because a
// wrapped or undefined conversion would move the song to a random place.
// Thread-safe: yes. Real-time safe: yes.
namespace audio {

// Round half away from zero.
std::uint64_t round_u64(double value);
std::uint32_t round_u32(double value);
// Toward zero.
std::uint64_t trunc_u64(double value);
std::int64_t trunc_i64(double value);
std::uint32_t trunc_u32(double value);
// Toward +infinity.
std::uint64_t ceil_u64(double value);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// A rate or volume held ×1000 as a factor; 0 reads as 1 thousandth.
double milli_rate(std::uint32_t milli);

// x folded into [start, end): start + ((x - end) mod (end - start)), the
// remainder taken non-negative.
double fold_into_loop(double x, double start, double end);

}  // namespace audio
