#pragma once
// Whether two plans are one plan, whether prepared songs fit an accepted plan,
// and where a received transport state puts the group now. Pure functions of
// their arguments; any thread may call them. Real-time safe: no.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace group::plan {

using core::Result;
using core::json::Json;

// At most this many songs are bound for one run.
inline constexpr std::size_t kMaxBoundSongs = 256;
// Lengths and start positions of local songs may differ from a plan by this.
inline constexpr double kTimingTolerance = 0.001;

struct TransportPreparation {
  std::vector<Json> songs;  // from the effective entry on, stamped
  Json ready_target;        // the QueueReadyFor the state points at
  double position = 0;      // song seconds of the effective entry
  double execute_at_ms = 0; // engine clock
  std::uint64_t entry_index = 0;
  bool playing = false;
};

// Both read as plans and are equal field for field (no bounds checked).
bool same_plan(const Json& a, const Json& b);

// The non-negative integer under "entryIndex" of an object.
std::optional<std::uint64_t> entry_index_of(const Json& value);

Result<void> validate_binding(const Json& plan, const std::vector<Json>& songs);

// `now` is on the native clock; `offset` is engine clock minus native clock.
Result<TransportPreparation> check_transport_against_plan(const Json& plan, const std::vector<Json>& songs,
                                                          const Json& transport, double now, double offset);

}  // namespace group::plan
