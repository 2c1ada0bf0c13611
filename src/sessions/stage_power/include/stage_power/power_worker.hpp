#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "core/clock.hpp"
#include "core/json_fwd.hpp"
#include "stage_power/power_channel.hpp"

namespace audio {
struct EngineShared;
}

namespace stage_power {

inline constexpr std::string_view kProblemEvent = "stage-power-problem";
inline constexpr std::string_view kThreadName = "tessaro-power";
// Why the machine is kept awake, as the desktop's services show it.
inline constexpr const char* kReason = "Tessaro: performance";
inline constexpr double kCycleMs = 200.0;
inline constexpr double kRetryMs = 5000.0;

// Broadcasts one event to the page. Thread-safe implementations only.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The worker's thread body: every cycle (at most 200 ms on `clock`, sooner
// when a command arrives) it decides whether a performance is under way (the
// interface asked for it, or the engine plays, holds a start for its preset
// or runs a setlist), takes or gives back the power inhibitors, retries a
// failed acquisition every 5 s or at once on a new request, and reports each
// distinct failure once (log and "stage-power-problem"), then null when it
// clears. Ends on `StopCommand` or when every sender is gone, releasing what
// it holds. Thread-safe: runs on its own thread. Real-time safe: no.
void power_worker(CommandReceiver commands, EventEmitter emit, std::shared_ptr<const audio::EngineShared> engine,
                  std::shared_ptr<const core::Clock> clock);

}  // namespace stage_power
