#pragma once
#include "app/app.hpp"

namespace app {

// Registers the managed states of the whole program in their fixed order:
// companion host (locked), MIDI (locked), audio engine (its constructor starts
// the engine threads), LAN session, native group, native start, live sockets.
void register_managed_states(App& app);

}  // namespace app
