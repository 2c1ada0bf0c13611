/*
 * Checks the songs this device can offer to a group and builds from them the songs bound to one
 * plan. Each item is keyed by track id plus occurrence, the same number entry_occurrence gives for
 * a plan entry. Merging stores the songs of a plan under those keys; building looks them up again,
 * adapts copies to the plan's rates and timing, and has validate_binding confirm the result.
 * Nothing is kept between calls.
 */
#include "group/catalog.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "group/plan_checks.hpp"
#include "group/queue_plan.hpp"
#include "group/queue_rules.hpp"

namespace group::catalog {

namespace {

constexpr const char* kTooLarge = "local catalog is too large";
constexpr const char* kNotInCatalog = "this song occurrence is not in the local catalog";

bool is_text_equal(const Json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The track id must agree in the item, its song and the song's plan, since lookups use the first
// while validate_binding compares the other two. A missing member reads as null and so fails.
bool item_valid(const Resource& item) {
  if (item.track_id.empty() || item.track_id.size() > kMaxIdBytes) return false;
  if (item.occurrence < 1 || item.occurrence > kMaxOccurrence) return false;
  if (!item.song.is_object() || !is_text_equal(member(item.song, "trackId"), item.track_id)) return false;
  const Json& plan = member(item.song, "plan");
  if (!plan.is_object() || !is_text_equal(member(plan, "trackId"), item.track_id)) return false;
  const Json& duration = member(plan, "durationSeconds");
  if (!duration.is_number()) return false;
  const double d = duration.get<double>();
  if (!(std::isfinite(d) && d > 0 && d <= 86400)) return false;
  const double s = item.start_seconds;
  return std::isfinite(s) && s >= 0 && s < d;
}

// Preset lead times were set for the local song's rate; the group plays it
// at the entry's rate, so the lead in song seconds scales with the ratio.
Result<void> rescale_preset_leads(Json& song, double local_rate, double entry_rate) {
  Json& presets = song["presets"];
  if (!presets.is_array()) return {};
  // Position of the previous preset, before which the next one may not be prepared; 0 for the
  // first.
  double prev = 0;
  for (Json& block : presets) {
    const Json& at = member(block, "atSec");
    if (!at.is_number()) return core::fail("missing preset position");
    const Json& lead_value = member(block, "repeatPrepareLeadSec");
    if (!lead_value.is_number()) return core::fail("missing preset lead");
    const double at_sec = at.get<double>();
    // Dividing by the local rate gives real seconds, multiplying by the entry's rate gives song
    // seconds again: a lead of 4 at rate 1.0 becomes 5 at rate 1.25. With such presets at 10 and
    // 12, the first is prepared at 5; for the second, 12 - 5 = 7 lies before the previous preset,
    // so it is prepared at 10.
    const double lead = lead_value.get<double>() / local_rate * entry_rate;
    const double candidate = at_sec - lead;
    const double prepare_at = std::isnan(candidate) ? prev : std::max(prev, candidate);
    block["repeatPrepareLeadSec"] = core::json::finite_or_null(lead);
    block["prepareAtSec"] = core::json::finite_or_null(prepare_at);
    prev = at_sec;
  }
  return {};
}

}  // namespace

Result<std::vector<Resource>> read_local_catalog(const Json& value) {
  // Tested before conversion, so an oversized array is refused without building a Resource for
  // each element.
  if (value.is_array() && value.size() > kMaxItems) return core::fail(kTooLarge);
  return core::json::read<std::vector<Resource>>(value);
}

Result<void> parse_local_catalog(const std::vector<Resource>& items) {
  if (items.size() > kMaxItems) return core::fail(kTooLarge);
  std::set<std::pair<std::string, std::uint32_t>> keys;
  std::size_t total = 0;
  for (const auto& item : items) {
    if (!item_valid(item) || !keys.emplace(item.track_id, item.occurrence).second)
      return core::fail("invalid local group catalog");
    // The limit counts the serialized songs, and the sum is tested after each item so that work
    // stops at the first excess.
    total += core::json::dump(item.song).size();
    if (total > kMaxSongBytes) return core::fail("invalid local group catalog");
  }
  return {};
}

Result<std::vector<Resource>> merge(std::vector<Resource> catalog, const Json& plan_value,
                                    const std::vector<Json>& songs) {
  if (auto valid = parse_local_catalog(catalog); !valid) return core::fail(std::move(valid.error()));
  auto plan = read_plan(plan_value);
  if (!plan) return core::fail("invalid group plan");
  for (const Json& song : songs) {
    const auto index = plan::entry_index_of(song);
    if (!index) return core::fail("missing resource entry");
    if (*index >= plan->entries.size()) return core::fail("invalid resource entry");
    const auto& e = plan->entries[*index];
    const std::uint32_t n = entry_occurrence(*plan, *index);
    // The old item goes first, otherwise its key would be held twice and the final check would
    // refuse the catalog. If two songs name the same entry, the later one wins.
    std::erase_if(catalog, [&](const Resource& r) { return r.track_id == e.track_id && r.occurrence == n; });
    catalog.push_back(Resource{e.track_id, song, e.start_seconds, n});
  }
  // Checked again because the new songs may exceed the item or byte limits, or carry a track id
  // other than their entry's.
  if (auto valid = parse_local_catalog(catalog); !valid) return core::fail(std::move(valid.error()));
  return catalog;
}

Result<GroupSongs> songs_from_catalog(const Json& bound_plan, const std::vector<Json>& bound_songs,
                                      const std::vector<Resource>& catalog, const Json& transport) {
  const Json& queue = member(transport, "queue");
  const auto idx_value = plan::entry_index_of(transport);
  // Bound songs are reused when the transport carries the same plan and they cover its entry. An
  // automatic plan bound from entry 2 covers index 2 and later, while a manual plan needs the
  // exact index.
  if (!bound_songs.empty() && idx_value) {
    const auto first = plan::entry_index_of(bound_songs.front());
    if (first && plan::same_plan(queue, bound_plan)) {
      const Json& auto_advance = member(bound_plan, "autoAdvance");
      const bool automatic = auto_advance.is_boolean() && auto_advance.get<bool>();
      if (automatic ? *idx_value >= *first : *idx_value == *first) return GroupSongs{bound_plan, bound_songs};
    }
  }

  auto plan = read_plan(queue);
  if (!plan) return core::fail("missing group plan");
  if (!idx_value) return core::fail("missing entry");
  const std::uint64_t idx = *idx_value;
  const Json& track = member(transport, "trackId");
  const Json& rate = member(transport, "rate");
  const Json& position = member(transport, "position");
  // A missing number becomes NaN, which fails both the rate equality and the position comparison
  // in validate_queue.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!validate_queue(&*plan, idx, track.is_string() ? track.get_ref<const std::string&>() : std::string(),
                      rate.is_number() ? rate.get<double>() : nan,
                      position.is_number() ? position.get<double>() : nan))
    return core::fail("invalid group transport");
  const std::size_t last = plan->automatic() ? plan->entries.size() - 1 : idx;
  if (catalog.empty()) return core::fail(kNotInCatalog);

  std::vector<Json> built;
  for (std::size_t j = idx; j <= last; ++j) {
    const auto& e = plan->entries[j];
    // Counted from the start of the plan, not from idx: with tracks A, B, A and idx 2, the item
    // wanted is A with occurrence 2.
    const std::uint32_t n = entry_occurrence(*plan, j);
    const Resource* item = nullptr;
    for (const auto& r : catalog)
      if (r.track_id == e.track_id && r.occurrence == n) {
        item = &r;
        break;
      }
    if (item == nullptr) return core::fail(kNotInCatalog);
    const Json& duration = member(member(item->song, "plan"), "durationSeconds");
    if (!duration.is_number()) return core::fail("missing local duration");
    const auto off = [](double a, double b) { return std::fabs(a - b) > plan::kTimingTolerance; };
    // A looping entry must return to the point where the local song starts, so its loop start is
    // compared with the item's start.
    if (off(duration.get<double>(), e.duration_seconds) || off(item->start_seconds, e.start_seconds) ||
        (e.loop_start_seconds && off(*e.loop_start_seconds, item->start_seconds)))
      return core::fail("group timing differs from the local catalog");
    if (!item->song.is_object()) return core::fail("invalid resource");
    // The edits below go to a copy, so the catalog keeps its local rates and leads for the next
    // plan.
    Json song = item->song;
    const Json& rate_value = member(song, "playbackRate");
    const double local_rate = rate_value.is_number() ? rate_value.get<double>() : 1.0;
    if (!(std::isfinite(local_rate) && local_rate > 0)) return core::fail("invalid local rate");
    if (auto leads = rescale_preset_leads(song, local_rate, e.rate); !leads) return core::fail(leads.error());
    song["entryIndex"] = static_cast<std::uint64_t>(j);
    song["groupPlanId"] = plan->id;
    song["playbackRate"] = e.rate;
    song["breakAfterSec"] = e.break_after_sec;
    // Stamps from an earlier run must not survive; check_transport_against_plan sets them again
    // where they apply.
    song.erase("executeAtMs");
    song.erase("transitionBarrierRequired");
    Json& song_plan = song["plan"];
    if (!song_plan.is_object()) return core::fail("invalid local plan");
    song_plan.erase("loopStartSeconds");
    if (e.loop_start_seconds) song_plan["loopStartSeconds"] = *e.loop_start_seconds;
    built.push_back(std::move(song));
  }
  // This adds limits not tested above, such as a rate from 0.5 to 1.25: an entry at 0.25 is within
  // plan bounds yet fails here.
  if (auto bound = plan::validate_binding(queue, built); !bound) return core::fail(std::move(bound.error()));
  return GroupSongs{queue, std::move(built)};
}

}  // namespace group::catalog
