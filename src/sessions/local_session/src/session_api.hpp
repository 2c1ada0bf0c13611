#pragma once
// Session services the session's own tasks use.

#include "session_core.hpp"

namespace local_session {

// apply_ready on the state's core.
core::Result<void> apply_ready(LocalSessionState::Core& core, bool ready,
                               const std::optional<group::QueueReadyFor>& ready_for);
// The native layers' answer to a LAN command: {"type":"ready",...} applied
// while `operation` is still the session's. Runs on the LAN executor.
void ready_command(LocalSessionState::Core& core, std::uint64_t operation, const Json& message);

}  // namespace local_session
