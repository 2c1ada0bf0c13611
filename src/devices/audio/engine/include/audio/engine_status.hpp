#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"

namespace audio {

// One snapshot of the engine for the interface and the group driver.
struct EngineStatus {
  double position = 0.0;  // song seconds, folded into the loop
  double duration = 0.0;  // track length in song seconds
  bool playing = false;
  std::uint32_t sample_rate = 0;
  double playback_rate = 1.0;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::optional<double> end_remaining_ms;
  std::optional<std::string> track_id;
  bool setlist_active = false;
  bool pedalboard_preparing = false;
  std::optional<std::uint32_t> setlist_index;
  std::optional<std::uint32_t> setlist_prepared_index;
  std::optional<std::string> setlist_plan_id;
  std::uint64_t setlist_generation = 0;
  std::optional<double> transition_wait_ms;
  std::optional<std::string> setlist_error;
};

// The status object with its snake_case keys in order; numbers that are not
// finite become null. Thread-safe: yes. Real-time safe: no.
nlohmann::ordered_json to_json(const EngineStatus& status);

}  // namespace audio
