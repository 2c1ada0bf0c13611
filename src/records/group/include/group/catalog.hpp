#pragma once
// The local group catalog: one ready native setlist song per appearance of a
// song in the local setlist, so that the native side can prepare any entry
// of a group plan by itself. Pure functions; any thread. Real-time safe: no.

#include <cstddef>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "group/messages.hpp"

namespace group::catalog {

using core::Result;
using core::json::Json;

inline constexpr std::size_t kMaxItems = 256;
inline constexpr std::size_t kMaxOccurrence = 256;
inline constexpr std::size_t kMaxSongBytes = 4'194'304;

// Reads a catalog argument, refusing more than 256 items before any is read.
Result<std::vector<Resource>> read_local_catalog(const Json& value);

Result<void> parse_local_catalog(const std::vector<Resource>& items);

// Merges freshly prepared songs (already accepted by the binding check) into
// the catalog, keyed by (trackId, entry occurrence).
Result<std::vector<Resource>> merge(std::vector<Resource> catalog, const Json& plan,
                                    const std::vector<Json>& songs);

struct GroupSongs {
  Json plan;
  std::vector<Json> songs;
};

// The songs for a received transport state: the bound ones when they cover
// its entry, else built from the catalog and adapted to the plan.
Result<GroupSongs> songs_from_catalog(const Json& bound_plan, const std::vector<Json>& bound_songs,
                                      const std::vector<Resource>& catalog, const Json& transport);

}  // namespace group::catalog
