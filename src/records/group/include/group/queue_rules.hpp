#pragma once
// Small rules over transport states and plans that the plan checks, the LAN
// room and the native group layer share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_fwd.hpp"
#include "group/messages.hpp"
#include "group/queue_plan.hpp"

namespace group {

// A JSON integer that is not negative (1.0 and -1 are not). Pure.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// The member `key` of an object, or null when the value is not an object or
// lacks it.
const Json& member(const Json& value, std::string_view key);

// Whether a state's queue and entry index fit together: no queue exactly when
// no index; else the plan is within bounds, the entry exists, plays
// `track_id` at exactly `rate` and is at least `position` long. Pure.
bool validate_queue(const GroupQueuePlan* queue, std::optional<std::uint64_t> entry_index,
                    std::string_view track_id, double rate, double position);

// The plan and entry a transport value points at: its queue must read as a
// plan and its entryIndex name an entry. Pure.
std::optional<QueueReadyFor> action_target(const Json& value);

// A state runs under start confirmation exactly when "confirmationRequired",
// "playing" and "queue"."autoAdvance" are all the boolean true. Pure.
bool confirmation_required(const Json& value);

}  // namespace group
