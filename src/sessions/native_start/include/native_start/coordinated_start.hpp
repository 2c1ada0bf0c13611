#pragma once
// "native_group_start": one automatic set started at the same moment by the
// LAN room and the group server, or by neither. Prepare, commit one second
// ahead, release and confirm run on both channels at once; any failure
// withdraws the start from both and stops local playback. A confirmed start
// is renewed every 300 ms while its first transition is pending.

#include <cstdint>
#include <functional>
#include <string>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "native_start/native_start_state.hpp"

namespace native_start {

using StartDone = std::function<void(core::Result<void>)>;

// Admits the start on the calling thread, then negotiates once it has its
// turn: at once on this thread when no other start negotiates, else later
// on a task, holding no thread while it waits. `done` gets the outcome, at
// the agreed moment or at the failure. A task thread only.
void native_group_start(NativeStartState& state, const std::string& socket_id, std::uint64_t lan_operation,
                        const std::string& command_id, Json action, StartDone done);

// Starts the renewal of a confirmed start on the state's timers; returns at once.
void maintain(NativeStartState& state, const StartPtr& start);

}  // namespace native_start
