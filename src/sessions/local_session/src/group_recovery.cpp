/*
 * Decides whether a group command may act, in normal running and after a lost link. accept() drops
 * ids it has already seen and lets the fence judge the rest. While recovering it holds back all
 * but an explicit stop that is not a snapshot, and such a stop ends the recovery once the fence
 * admits it.
 */
#include "group_recovery.hpp"

#include <algorithm>

#include "group/queue_rules.hpp"

namespace local_session::group_recovery {

using core::json::Json;

namespace {
bool explicit_stop(const Json& action) {
  if (action.is_string()) return action.get_ref<const std::string&>() == "stop";
  const Json& playing = group::member(action, "playing");
  return playing.is_boolean() && !playing.get<bool>();
}
}  // namespace

bool Recovery::seen(std::string_view id) const { return std::find(seen_.begin(), seen_.end(), id) != seen_.end(); }

void Recovery::remember(std::string_view command_id) {
  seen_.emplace_back(command_id);
  // The oldest id goes first, so the list stays at kMaxSeenIds at most.
  if (seen_.size() > kMaxSeenIds) seen_.pop_front();
}

bool Recovery::accept(const Json& message) {
  const Json& id_value = group::member(message, "command_id");
  if (!id_value.is_string()) return false;
  const std::string& id = id_value.get_ref<const std::string&>();
  if (seen(id)) return false;
  const Json& action = group::member(message, "action");
  const Json& snapshot = group::member(message, "snapshot");
  const bool is_snapshot = snapshot.is_boolean() && snapshot.get<bool>();
  if (recovering_ && (is_snapshot || !explicit_stop(action))) {
    // Known to the fence so that older commands and named cancels stay out.
    remember(id);
    fence_.admit(id, action);
    return false;
  }
  // An id the fence refuses is not remembered, and a recovery in progress stays on.
  if (!fence_.admit(id, action)) return false;
  remember(id);
  recovering_ = false;
  return true;
}

}  // namespace local_session::group_recovery
