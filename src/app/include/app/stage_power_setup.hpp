#pragma once
#include <memory>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace app {

// The setup hook's part for stage power, on the ready event: starts the
// worker ("tessaro-power") on the engine's shared record and registers its
// state. The error is the system's text when the thread cannot start.
// Needs the audio engine state. Thread-safe: main thread, once.
core::Result<void> start_stage_power(App& app,
                                     std::shared_ptr<const core::Clock> clock = core::process_clock());

}  // namespace app
