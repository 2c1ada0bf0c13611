/*
 * Checks transition reports against the running command, and collects confirmations per channel
 * ahead of a timed start. record() keeps the latest expiry and permit of each channel, waiting()
 * arms the barrier once every channel is covered past the deadline, and ready() tells when the
 * wait is over. The caller passes in the current time, which must be on the same clock as the
 * deadline and the expiries.
 */
#include "local_session/group_transition.hpp"

#include <algorithm>
#include <cmath>

#include "local_session/group_queue.hpp"

namespace local_session::group_transition {

using core::json::Json;
using group::member;

namespace {
// How long a confirmation may reach ahead, with slack for clock estimates.
constexpr double kConfirmationSpanMs = 1500;
constexpr double kSlackMs = 100;
// Arming stops this long before the start; from then on it is too late.
constexpr double kArmLeadMs = 200;

bool text_equals(const Json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}
}  // namespace

bool transition_matches(const TransitionReport& report, const Json& message) {
  if (!message.is_object()) return false;
  const Json& action = member(message, "action");
  if (!group_confirmation::required(action)) return false;
  if (member(message, "queue_abort").is_object()) return false;
  if (!text_equals(member(message, "command_id"), report.run_id)) return false;
  const Json& queue = member(action, "queue");
  if (!text_equals(member(queue, "id"), report.plan_id)) return false;
  const auto running = group::non_negative_integer(member(action, "entryIndex"));
  // The reported entry may be the running one or a later one, but not an earlier one: with
  // entryIndex 2, a report for 1 fails and one for 3 goes on to the entryId check.
  if (!running || report.entry_index < *running) return false;
  const Json& entries = member(queue, "entries");
  if (!entries.is_array() || entries.size() <= report.entry_index) return false;
  return text_equals(member(entries[report.entry_index], "entryId"), report.entry_id);
}

ConfirmationBarrier::ConfirmationBarrier(std::string run_id, std::string plan_id, std::vector<std::string> channels,
                                         double deadline)
    : run_id_(std::move(run_id)), plan_id_(std::move(plan_id)), channels_(std::move(channels)), deadline_(deadline) {}

void ConfirmationBarrier::record(const std::string& channel, const group::Confirmation& c, double now) {
  if (done_ || !std::isfinite(now)) return;
  if (armed_ && ready(now)) return;
  if (c.run_id != run_id_ || c.plan_id != plan_id_) return;
  const double until = c.valid_until;
  // At now = 5000 an expiry must lie above 5000 and at 6600 at the latest.
  if (!std::isfinite(until) || until <= now || until > now + kConfirmationSpanMs + kSlackMs) return;
  if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end()) return;
  auto it = valid_until_.find(channel);
  const double stored = it == valid_until_.end() ? 0 : it->second;
  // Expiries only move forward, so an older confirmation that comes late cannot bring back a
  // permit a newer one has erased.
  if (stored >= until) return;
  valid_until_[channel] = until;
  if (c.transition)
    permits_[channel] = *c.transition;
  else
    permits_.erase(channel);
}

bool ConfirmationBarrier::ready(double now) const {
  if (done_) return true;
  // Unarmed, the wait ends at the last arming moment, 9800 for a deadline of 10000. Armed, it ends
  // as soon as one channel's expiry is reached.
  if (!armed_) return now >= deadline_ - kArmLeadMs;
  for (const auto& channel : channels_) {
    auto it = valid_until_.find(channel);
    if (it == valid_until_.end() || it->second <= now) return true;
  }
  return false;
}

bool ConfirmationBarrier::waiting(double now) {
  if (done_ || armed_) return false;
  if (now >= deadline_ - kArmLeadMs) return false;
  for (const auto& channel : channels_) {
    auto it = valid_until_.find(channel);
    // For a deadline of 10000 each channel must be confirmed up to 10100. The call that arms
    // returns true, and later calls return false.
    if (it == valid_until_.end() || it->second < deadline_ + kSlackMs) return false;
  }
  armed_ = true;
  return true;
}

std::optional<double> ConfirmationBarrier::valid_until(const std::string& channel) const {
  auto it = valid_until_.find(channel);
  if (it == valid_until_.end()) return std::nullopt;
  return it->second;
}

std::optional<group::Permit> ConfirmationBarrier::permit(const std::string& channel) const {
  auto it = permits_.find(channel);
  if (it == permits_.end()) return std::nullopt;
  return it->second;
}

}  // namespace local_session::group_transition
