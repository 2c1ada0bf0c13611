#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/prepared_stem.hpp"

namespace audio {

// One stem of the song being played, with its mix state.
struct LoadedStem {
  std::string id;
  std::shared_ptr<const PreparedStem> prepared;
  bool enabled = true;
  float volume = 1.0f;            // 0..2
  std::int64_t offset_ms = 0;     // −5000..5000
  std::uint64_t output_mask = 1;  // bit i: plays on output i
};

// The stem set of the loaded song; immutable once published, replaced whole.
struct LoadedStems {
  std::vector<LoadedStem> stems;
  std::uint32_t sample_rate = 48000;  // engine rate the stems were prepared at
};

}  // namespace audio
