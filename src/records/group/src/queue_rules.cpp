/*
 * Reads loosely typed transport JSON and answers simple questions about it. Members that are
 * missing or mistyped lead to null, an empty optional or false, which callers turn into their own
 * errors.
 */
#include "group/queue_rules.hpp"
#include "core/json.hpp"

namespace group {

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

const Json& member(const Json& value, std::string_view key) {
  // One null outlives the calls, so a missing key can still return a reference. For a key that is
  // found, the reference points into value and must not outlive it.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

bool validate_queue(const GroupQueuePlan* queue, std::optional<std::uint64_t> entry_index,
                    std::string_view track_id, double rate, double position) {
  if (queue == nullptr) return !entry_index;
  if (!entry_index || !plan_within_bounds(*queue)) return false;
  if (*entry_index >= queue->entries.size()) return false;
  const auto& e = queue->entries[*entry_index];
  // The rate is compared without tolerance, and a NaN rate or position fails.
  return e.track_id == track_id && e.rate == rate && e.duration_seconds >= position;
}

std::optional<QueueReadyFor> action_target(const Json& value) {
  if (!value.is_object() || !value.contains("queue")) return std::nullopt;
  auto plan = read_plan(value["queue"]);
  if (!plan) return std::nullopt;
  auto index = non_negative_integer(member(value, "entryIndex"));
  if (!index || *index >= plan->entries.size()) return std::nullopt;
  QueueReadyFor out{plan->id, plan->entries[*index].entry_id, std::nullopt};
  // For a manual plan queue_prepared stays unset instead of becoming false.
  if (plan->automatic()) out.queue_prepared = true;
  return out;
}

bool confirmation_required(const Json& value) {
  auto is_true = [](const Json& v) { return v.is_boolean() && v.get<bool>(); };
  return is_true(member(value, "confirmationRequired")) && is_true(member(value, "playing")) &&
         is_true(member(member(value, "queue"), "autoAdvance"));
}

}  // namespace group
