#pragma once
// One output the interface asks for: a stereo or mono channel pair on a
// device, named by an id that stems and the click refer to.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"

namespace audio {

enum class AudioRouteMode : std::uint8_t { Stereo, Mono };

struct AudioRouteInput {
  std::string id;
  std::optional<std::string> device;  // none: the system's default output device
  AudioRouteMode mode = AudioRouteMode::Stereo;
  std::array<std::uint16_t, 2> channels{0, 1};  // 0-based device channels of left and right

  bool operator==(const AudioRouteInput&) const = default;
};

}  // namespace audio

namespace core::json {
template <>
struct Reader<audio::AudioRouteMode> {
  static Result<audio::AudioRouteMode> read(const Json& value);
};
template <>
struct Reader<audio::AudioRouteInput> {
  static Result<audio::AudioRouteInput> read(const Json& value);
};
}  // namespace core::json
