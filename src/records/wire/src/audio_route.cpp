/*
 * Reads an output route from JSON with a compile-time field table, and adds a reader for the
 * channel pair, which that table needs for its last field.
 */
#include "records/audio_route.hpp"

#include "core/json_record.hpp"

namespace core::json {

// A channel pair is a fixed-size array: exactly two unsigned 16-bit integers.
template <>
struct Reader<std::array<std::uint16_t, 2>> {
  static Result<std::array<std::uint16_t, 2>> read(const Json& value) {
    constexpr std::string_view kExpected = "an array of length 2";
    if (!value.is_array()) return fail(invalid_type(value, kExpected));
    // The length is checked whatever the mode, so a mono route also gives two entries: [2, 3] is
    // read as left 2 and right 3, while [0] is refused.
    if (value.size() != 2) return fail(invalid_length(value.size(), kExpected));
    std::array<std::uint16_t, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
      TS_TRY(channel, Reader<std::uint16_t>::read(value[i]));
      out[i] = channel;
    }
    return out;
  }
};

namespace {

using audio::AudioRouteInput;
using audio::AudioRouteMode;

constexpr std::pair<std::string_view, AudioRouteMode> kModeNames[] = {
    {"stereo", AudioRouteMode::Stereo}, {"mono", AudioRouteMode::Mono}};
constexpr auto kMode = string_enum(kModeNames);

// A missing mode leaves the struct's Stereo in place, but the default pair {0, 1} never stands in
// for missing channels, because that field is required.
constexpr auto kRoute = record<AudioRouteInput>(
    "AudioRouteInput", required("id", &AudioRouteInput::id), optional("device", &AudioRouteInput::device),
    defaulted("mode", &AudioRouteInput::mode), required("channels", &AudioRouteInput::channels));

}  // namespace

Result<AudioRouteMode> Reader<AudioRouteMode>::read(const Json& value) { return kMode.read(value); }
Result<AudioRouteInput> Reader<AudioRouteInput>::read(const Json& value) { return kRoute.read(value); }

}  // namespace core::json
