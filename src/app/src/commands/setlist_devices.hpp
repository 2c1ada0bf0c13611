#pragma once
// What the setlist player reaches besides the engine, wired to the program's
// managed timelines, MIDI outputs and companion host: shared by
// "audio_setlist" and the native audio driver's "setlist".
#include <memory>

#include "app/app.hpp"
#include "audio/audio_engine.hpp"
#include "core/result.hpp"
#include "show/setlist_player.hpp"

namespace app {

// Fails only when a managed state is missing. Thread-safe: yes.
core::Result<audio::setlist::SetlistDevices> setlist_devices(App& app,
                                                             const std::shared_ptr<audio::AudioEngine>& engine);

}  // namespace app
