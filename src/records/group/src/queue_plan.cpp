/*
 * Reads, writes and checks group plans. Reading settles keys and types through two shape tables,
 * so a plan that reads may still hold unusable values; plan_within_bounds is the separate step
 * that code indexing entries or dividing by rates relies on. entry_occurrence numbers repeated
 * tracks so that catalog items can be matched to entries.
 */
#include "group/queue_plan.hpp"

#include <cmath>
#include <unordered_set>

#include "core/json_record.hpp"

namespace core::json {

namespace {
using group::GroupQueueEntry;
using group::GroupQueuePlan;

// `loopStartSeconds` may be left off at the end of the array form, so the
// array form of an entry has six or seven elements.
constexpr auto kEntryShape = record<GroupQueueEntry>(
    "GroupQueueEntry", required("entryId", &GroupQueueEntry::entry_id),
    required("trackId", &GroupQueueEntry::track_id),
    required("durationSeconds", &GroupQueueEntry::duration_seconds),
    required("startSeconds", &GroupQueueEntry::start_seconds), required("rate", &GroupQueueEntry::rate),
    required("breakAfterSec", &GroupQueueEntry::break_after_sec),
    optional_default("loopStartSeconds", &GroupQueueEntry::loop_start_seconds));

// An absent autoAdvance stays distinct from false, so same_plan sees two different plans there
// although both behave as manual.
constexpr auto kPlanShape = record<GroupQueuePlan>(
    "GroupQueuePlan", required("version", &GroupQueuePlan::version), required("id", &GroupQueuePlan::id),
    optional("autoAdvance", &GroupQueuePlan::auto_advance), required("entries", &GroupQueuePlan::entries));
}  // namespace

Result<GroupQueueEntry> Reader<GroupQueueEntry>::read(const Json& value) { return kEntryShape.read(value); }
Json Writer<GroupQueueEntry>::write(const GroupQueueEntry& value) { return kEntryShape.write(value); }
Result<GroupQueuePlan> Reader<GroupQueuePlan>::read(const Json& value) { return kPlanShape.read(value); }
Json Writer<GroupQueuePlan>::write(const GroupQueuePlan& value) { return kPlanShape.write(value); }

}  // namespace core::json

namespace group {

Result<GroupQueuePlan> read_plan(const Json& value) { return core::json::read<GroupQueuePlan>(value); }

Json entry_json(const GroupQueueEntry& entry) { return core::json::write(entry); }

Json plan_json(const GroupQueuePlan& plan) { return core::json::write(plan); }

namespace {

// Length is counted in bytes, so text outside ASCII reaches the limit with fewer characters.
bool id_within_bounds(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

// Comparisons with a NaN are false, so a value that is not finite fails
// every bound; -0 compares equal to 0.
bool entry_within_bounds(const GroupQueueEntry& e) {
  const double d = e.duration_seconds;
  if (!id_within_bounds(e.entry_id) || !id_within_bounds(e.track_id)) return false;
  if (!(std::isfinite(d) && d > 0 && d <= 86400)) return false;
  if (!(std::isfinite(e.start_seconds) && e.start_seconds >= 0 && e.start_seconds < d)) return false;
  // The lower bound keeps the rate away from zero, since time calculations divide by it.
  if (!(std::isfinite(e.rate) && e.rate >= 0.25 && e.rate <= 4)) return false;
  if (!(std::isfinite(e.break_after_sec) && e.break_after_sec >= 0 && e.break_after_sec <= 600)) return false;
  // Strictly below the duration, because effective_state takes a remainder by duration minus loop
  // start, which must not be zero.
  if (e.loop_start_seconds) {
    const double l = *e.loop_start_seconds;
    if (!(std::isfinite(l) && l >= 0 && l < d)) return false;
  }
  return true;
}

}  // namespace

bool plan_within_bounds(const GroupQueuePlan& plan) {
  if (plan.version != 1 || !id_within_bounds(plan.id)) return false;
  if (plan.entries.empty() || plan.entries.size() > kMaxPlanEntries) return false;
  // The views point into the plan's own strings, which stay unchanged during the loop. A trackId
  // may repeat; an entryId may not.
  std::unordered_set<std::string_view> ids;
  for (const auto& e : plan.entries) {
    if (!entry_within_bounds(e)) return false;
    if (!ids.insert(e.entry_id).second) return false;
  }
  return true;
}

std::uint32_t entry_occurrence(const GroupQueuePlan& plan, std::size_t index) {
  if (index >= plan.entries.size()) return 0;
  const auto& track = plan.entries[index].track_id;
  std::uint32_t n = 0;
  // The entry at index counts itself: tracks A, B, A give 1, 1 and 2.
  for (std::size_t i = 0; i <= index; ++i)
    if (plan.entries[i].track_id == track) ++n;
  return n;
}

}  // namespace group
