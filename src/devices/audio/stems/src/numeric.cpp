/*
 * Rounds a double to a whole number first, then clamps it, so a cast only ever sees a value its
 * integer type can hold. The unsigned conversions share one clamp per width, while the signed one
 * checks both ends itself. The rest is saturating and loop arithmetic on frame positions.
 */
#include "audio/numeric.hpp"

#include <cmath>
#include <limits>

namespace audio {
namespace {

// The largest 64-bit integer has no exact double, so the limit is the power of two just above it,
// compared with >=.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;

std::uint64_t to_u64(double whole) {
  if (std::isnan(whole) || whole <= 0.0) return 0;
  if (whole >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(whole);
}

std::uint32_t to_u32(double whole) {
  if (std::isnan(whole) || whole <= 0.0) return 0;
  if (whole >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(whole);
}

}  // namespace

std::uint64_t round_u64(double value) { return to_u64(std::round(value)); }
std::uint32_t round_u32(double value) { return to_u32(std::round(value)); }
std::uint64_t trunc_u64(double value) { return to_u64(std::trunc(value)); }
std::uint32_t trunc_u32(double value) { return to_u32(std::trunc(value)); }
std::uint64_t ceil_u64(double value) { return to_u64(std::ceil(value)); }

std::int64_t trunc_i64(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  if (whole >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (whole <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is always smaller than either operand.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

double milli_rate(std::uint32_t milli) { return static_cast<double>(milli == 0 ? 1 : milli) / 1000.0; }

double fold_into_loop(double x, double start, double end) {
  const double span = end - start;
  if (span == 0.0) return start;
  double rest = std::fmod(x - end, span);
  // fmod keeps the sign of x - end. For x 5 in [10, 14) it gives -1, raised to 3, so the result is
  // 13.
  if (rest < 0.0) rest += std::fabs(span);
  return start + rest;
}

}  // namespace audio
