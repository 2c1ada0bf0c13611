#pragma once
// The group queue plan: the shared, unchanging run of songs every device of a
// group plays, with the timing all devices must agree on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace group {

using core::Result;
using core::json::Json;

inline constexpr std::size_t kMaxPlanEntries = 512;
inline constexpr std::size_t kMaxIdBytes = 128;

struct GroupQueueEntry {
  std::string entry_id;
  std::string track_id;
  double duration_seconds = 0;
  double start_seconds = 0;
  double rate = 0;
  double break_after_sec = 0;
  std::optional<double> loop_start_seconds;

  friend bool operator==(const GroupQueueEntry&, const GroupQueueEntry&) = default;
};

struct GroupQueuePlan {
  std::uint32_t version = 0;
  std::string id;
  std::optional<bool> auto_advance;  // absent, false and true are three values
  std::vector<GroupQueueEntry> entries;

  // Only true makes a plan automatic; absent and false behave alike.
  bool automatic() const { return auto_advance == true; }
  // Field for field, floats exactly (-0 equals 0, as doubles do).
  friend bool operator==(const GroupQueuePlan&, const GroupQueuePlan&) = default;
};

// Reads shape and types only (object or array form); bounds are checked by
// `plan_within_bounds`. Thread-safe: yes (pure). Real-time safe: no.
Result<GroupQueuePlan> read_plan(const Json& value);

// Keys in declaration order; `autoAdvance` and `loopStartSeconds` only when
// set. Written from the field list the plan is read by.
Json plan_json(const GroupQueuePlan& plan);
Json entry_json(const GroupQueueEntry& entry);

// Version 1, id of 1..128 bytes, 1..512 entries, every entry within its bounds
// and no entryId repeated.
bool plan_within_bounds(const GroupQueuePlan& plan);

// 1-based count of entries 0..index whose trackId equals that of entry
// `index`; 0 when there is no such entry.
std::uint32_t entry_occurrence(const GroupQueuePlan& plan, std::size_t index);

}  // namespace group

TS_JSON_RECORD(group::GroupQueueEntry);
TS_JSON_RECORD(group::GroupQueuePlan);
