#include "app/stage_power_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/audio_engine.hpp"
#include "stage_power/stage_power_state.hpp"

namespace app {

core::Result<void> start_stage_power(App& app, std::shared_ptr<const core::Clock> clock) {
  auto* engine = app.state<audio::AudioEngine>();
  if (engine == nullptr) {
    // Outside a command a missing state is a programming error.
    std::fprintf(stderr, "stage power needs the audio engine state\n");
    std::abort();
  }
  auto emit = [&app](std::string_view event, const Json& payload) { app.emit(event, payload); };
  auto power = stage_power::StagePowerState::start(engine->shared(), std::move(emit), std::move(clock));
  if (!power) return core::fail(power.error());
  // A state registered earlier stays; the worker just started is not needed.
  if (!app.states().try_manage(*power)) (*power)->stop();
  return {};
}

}  // namespace app
