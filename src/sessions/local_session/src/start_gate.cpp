/*
 * Takes a start through two slots: prepare fills the first, commit moves it to the second with its
 * firing moment, and abort_armed takes it out again while that moment lies ahead. There is no
 * timer; callers pass the time in, and a stale preparation is dropped when expire, commit or
 * blocks_join runs.
 */
#include "start_gate.hpp"

#include <cmath>

namespace local_session::group_start {

void StartGate::expire(double now) {
  if (prepared_ && now >= prepared_->deadline) prepared_.reset();
}

core::Result<void> StartGate::prepare(const std::string& command_id, const Json& transport, double now) {
  if (!prepared_) {
    prepared_ = PendingStart{std::string(kMasterOwner), command_id, transport, now + kPreparedLifeMs, false};
    return {};
  }
  // A repeated request keeps the first deadline, so repeating does not prolong the preparation.
  if (prepared_->owner == kMasterOwner && prepared_->command_id == command_id && prepared_->transport == transport)
    return {};
  return core::fail("другой запуск уже согласуется");
}

core::Result<Json> StartGate::commit(const std::string& command_id, double execute_at, double now) {
  expire(now);
  const double ahead = execute_at - now;
  // With now at 10000, moments from 10200 to 11000 pass. A refusal here leaves an unexpired
  // preparation in place, so another commit can follow.
  if (!std::isfinite(execute_at) || !(ahead >= kCommitMinAheadMs && ahead <= kCommitMaxAheadMs))
    return core::fail("срок согласованного запуска устарел");
  if (!prepared_ || prepared_->owner != kMasterOwner || prepared_->command_id != command_id)
    return core::fail("согласование запуска отменено или устарело");
  Json transport = prepared_->transport;
  transport["executeAt"] = execute_at;
  // The deadline now means the firing moment. Published is set at once, so cancel spares this
  // start unless the flag is cleared through armed().
  armed_ = PendingStart{std::string(kMasterOwner), command_id, transport, execute_at, true};
  prepared_.reset();
  join_block_until_ = execute_at;
  return transport;
}

std::optional<std::pair<std::string, Json>> StartGate::abort_armed(const std::optional<std::string>& owner,
                                                                   double now) {
  if (!armed_) return std::nullopt;
  if (owner && armed_->owner != *owner) return std::nullopt;
  // A start whose moment has come counts as fired: the slot is emptied and no cancel state is
  // produced.
  if (now >= armed_->deadline) {
    armed_.reset();
    return std::nullopt;
  }
  PendingStart start = std::move(*armed_);
  armed_.reset();
  Json cancel = std::move(start.transport);
  cancel["playing"] = false;
  cancel["executeAt"] = core::json::finite_or_null(now);
  cancel["cancelledStart"] = start.command_id;
  return std::make_pair(std::move(start.command_id), std::move(cancel));
}

void StartGate::cancel(const std::string& command_id) {
  if (prepared_ && prepared_->owner == kMasterOwner && prepared_->command_id == command_id) prepared_.reset();
  if (armed_ && armed_->owner == kMasterOwner && armed_->command_id == command_id && !armed_->published)
    armed_.reset();
}

bool StartGate::blocks_join(double now) {
  expire(now);
  return prepared_.has_value() || now < join_block_until_;
}

}  // namespace local_session::group_start
