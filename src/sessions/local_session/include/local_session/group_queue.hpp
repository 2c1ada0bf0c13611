#pragma once
// Queue targets and planned starts of transport states, shared by the LAN
// room, the plan checks and the native group layer. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "group/messages.hpp"
#include "group/queue_rules.hpp"

namespace local_session {

// The plan and entry a transport state points at; equal when planId, entryId
// and queuePrepared are equal (absent equals only absent).
using QueueTarget = group::QueueReadyFor;

// "planId", "entryId", and "queuePrepared" only when present.
inline core::json::Json queue_ready_for_json(const group::QueueReadyFor& target) {
  return group::queue_ready_for_json(target);
}

namespace group_queue {

using group::action_target;
using group::validate_queue;

// The session-clock millisecond at which later entry `k` of the message's
// running queue is planned to start; none past a looping entry.
std::optional<double> entry_state(const core::json::Json& message, std::uint64_t k);

// Whether message.action.queue.entries holds `entry_id` at index `from` or later.
bool find_entry(const core::json::Json& message, std::string_view entry_id, std::uint64_t from);

}  // namespace group_queue

namespace group_confirmation {
// True exactly when "confirmationRequired", "playing" and "queue"."autoAdvance"
// are all the boolean true.
inline bool required(const core::json::Json& value) { return group::confirmation_required(value); }
}  // namespace group_confirmation

}  // namespace local_session
