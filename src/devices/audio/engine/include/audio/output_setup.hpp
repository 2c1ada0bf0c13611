#pragma once
// "audio_init": checking the requested outputs, handing the device work to
// the output thread and waiting for it within the driver-open deadline.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/audio_route.hpp"
#include "audio/output_command.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace kestrin {
class KestrinCore;
}

namespace audio {

class AudioEngine;

// How long one driver open may take before "audio_init" gives up on it.
inline constexpr std::chrono::seconds kDriverOpenTimeout{8};

// Makes the outputs ready and answers the engine rate in force. Blocks up to
// the driver-open deadline; runs on the blocking pool. The companion host is
// only consulted in its own output mode, which this platform refuses.
// Thread-safe: yes (concurrent calls fail fast). Real-time safe: no.
core::Result<std::uint32_t> initialize_command(AudioEngine& engine, core::PoisonMutex<kestrin::KestrinCore>& companion,
                                               std::vector<AudioRouteInput> outputs, const std::string& metronome_output_id,
                                               const std::optional<std::string>& output_mode, bool force);

// Starts a new driver open unless the last one is still running.
// Thread-safe: yes. Real-time safe: no.
core::Result<std::shared_ptr<DriverOpenToken>> begin_driver_open(
    core::PoisonMutex<std::shared_ptr<DriverOpenToken>>& token_slot);

}  // namespace audio
