#pragma once
// "native_group_start": one automatic set started at the same moment by the
// LAN room and the group server, or by neither. Prepare, commit one second
// ahead, release and confirm run on both channels at once; any failure
// withdraws the start from both and stops local playback. A confirmed start
// is renewed every 300 ms while its first transition is pending.

#include <cstdint>
#include <string>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "native_start/native_start_state.hpp"

namespace native_start {

// Blocks until the agreed moment (or the failure); a task thread only.
core::Result<void> native_group_start(NativeStartState& state, const std::string& socket_id,
                                      std::uint64_t lan_operation, const std::string& command_id, Json action);

// Starts the renewal of a confirmed start on its own task; returns at once.
void maintain(NativeStartState& state, const StartPtr& start);

}  // namespace native_start
