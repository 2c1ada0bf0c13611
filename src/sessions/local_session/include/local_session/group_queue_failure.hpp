#pragma once
// Rules that tie a queue failure to the automatic set a command runs, and the
// JSON forms of failure reports and abort notices. Pure; any thread.

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "group/messages.hpp"

namespace local_session::group_queue_failure {

// What every device shows when the group's automatic transitions stop.
inline constexpr std::string_view kAbortText =
    "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

// Whether the failure belongs to the automatic set `message` runs, for its
// running entry or a later one (an entry that already played matches nothing).
bool matches_run(const group::QueueFailure& failure, const core::json::Json& message);

// Whether `message` runs an automatic set that is playing.
bool automatic_snapshot(const core::json::Json& message);

// {"entryId","planId","runId","type":"queue_failure"}.
core::json::Json failure_json(const group::QueueFailure& failure);

// Builds the abort notice and stores its copy as "queue_abort" in the last
// command; none when the failure does not match or the set is already aborted.
std::optional<core::json::Json> abort_message(core::json::Json& last_command, const group::QueueFailure& failure,
                                              std::string_view sender_id);

}  // namespace local_session::group_queue_failure
